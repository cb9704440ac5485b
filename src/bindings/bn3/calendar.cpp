// Recordings in calendar time at the runner's level: --week_by_date (each
// recording's own week of the geographic model, the union of the weeks'
// species handed to the engine, each recording's rows kept to its week's)
// and --list_times (each recording's start as the runner reads it).
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/time/header.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// Singular only for exactly one: 1 gives "1 recording", while 0 and 2 give "0 recordings" and "2
// recordings".
std::string recordings(std::size_t n) { return std::to_string(n) + (n == 1 ? " recording" : " recordings"); }

std::string week_text(const py::object& args) {
  py::object week = args.attr("week");
  // Both an absent --week and its default of -1 read as the whole year.
  if (week.is_none() || week.equal(py::int_(-1))) return "all year";
  return "week " + std::to_string(week.cast<long long>());
}

// "Each recording in its own week: week 17 (3 recordings), ..." and, where
// recordings have no start time, the line counting them.
void print_weeks(const std::size_t (&counts)[WeekFilter::kWeeks + 1], const py::object& args) {
  std::string line = "Each recording in its own week:";
  bool any = false;
  for (int w = 1; w <= WeekFilter::kWeeks; ++w) {
    // Week slots with no recording are skipped, so only weeks that hold recordings appear in the
    // line.
    if (counts[w] == 0) continue;
    line += std::string(any ? ", " : " ") + "week " + std::to_string(w) + " (" + recordings(counts[w]) + ")";
    any = true;
  }
  // When every counted recording sits in slot 0, the line ends with "none has a start time"
  // instead of a week list.
  host::print_line(any ? line : line + " none has a start time");
  if (counts[0] > 0)
    host::print_line(recordings(counts[0]) + " with no start time: filtered to " + week_text(args));
}

}  // namespace

bool WeekFilter::keeps(std::size_t i, std::string_view label) const {
  // An index past the week table falls back to slot 0, the no-start-time slot. The binary search
  // relies on each slot being sorted, which weekly_species does before storing it.
  const std::vector<std::string>& list = species[i < week.size() ? week[i] : 0];
  return std::binary_search(list.begin(), list.end(), label,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

std::vector<std::string> weekly_species(const py::module_& lib, const py::object& args, RunState& st) {
  auto filter = std::make_shared<WeekFilter>();
  // Every file starts in slot 0, so files beyond st.starts keep the no-start-time list.
  filter->week.assign(st.files.size(), 0);
  std::size_t counts[WeekFilter::kWeeks + 1] = {};
  for (std::size_t i = 0; i < st.files.size() && i < st.starts.size(); ++i) {
    const int w = start_time::week_of(st.starts[i]);
    // week_of's result also indexes counts, so it must lie in 0..kWeeks.
    filter->week[i] = static_cast<std::uint8_t>(w);
    ++counts[w];
  }
  print_weeks(counts, args);
  py::object geo = engine::load_geo(lib);
  std::vector<std::string> all;  // the union, in the order first met
  std::unordered_set<std::string> seen;
  for (int w = 0; w <= WeekFilter::kWeeks; ++w) {
    if (counts[w] == 0) continue;
    // Slot 0 asks the geographic model with the user's --week (or all year), so undated recordings
    // are filtered as a plain run would filter them.
    std::vector<std::string> names = location_species_in(geo, args, w == 0 ? args.attr("week") : py::int_(w));
    for (const std::string& n : names)
      if (seen.insert(n).second) all.push_back(n);
    // Sorting comes after the union is built, so the union keeps the model's order while the slot
    // gets the order that keeps() searches.
    std::sort(names.begin(), names.end());
    filter->species[w] = std::move(names);
  }
  st.weeks = std::move(filter);
  return all;
}

bool week_keeps(const RunState& st, std::size_t i, py::handle label) {
  // Without a week filter, or for a label that is not a str, the row is kept.
  if (!st.weeks || !PyUnicode_Check(label.ptr())) return true;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(label.ptr(), &n);
  // A null pointer means Python has an error set, which is raised as it stands.
  if (!p) throw py::error_already_set();
  return st.weeks->keeps(i, std::string_view(p, static_cast<std::size_t>(n)));
}

start_time::Start listed_start(const std::vector<std::size_t>& run_to_season, const RunState* st, std::size_t i,
                               std::string_view path) {
  // run_to_season is searched as a sorted list; the position r where i is found indexes the run's
  // stored starts.
  const auto it = std::lower_bound(run_to_season.begin(), run_to_season.end(), i);
  const auto r = static_cast<std::size_t>(it - run_to_season.begin());
  if (it != run_to_season.end() && *it == i && st && r < st->starts.size()) return st->starts[r];
  // When i is not part of this run, the start is read from the file itself.
  return start_time::recording_start(std::string(path));
}

int list_times(const py::object& args) {
  std::vector<platform::FileStamp> stamps;
  std::vector<std::optional<platform::FileId>> ids;
  const std::vector<std::string> files = is_nonempty_text(args.attr("file_list"))
                                             ? read_file_list_run(args.attr("file_list"), stamps, ids)
                                             : collect_audio_run(args.attr("input"), stamps);
  std::size_t none = 0;
  for (const std::string& f : files) {
    const start_time::Start s = start_time::recording_start(f);
    if (!s.known()) ++none;
    // Each line has three tab-separated fields: the path, the start as text, and where the start
    // was read from.
    host::print_line(f + "\t" + start_time::begin_text(s, 0.0) + "\t" + std::string(start_time::source_name(s.source)));
  }
  host::print_line(std::to_string(none) + " of " + recordings(files.size()) + " have no start time");
  return 0;
}

}  // namespace tarnvale::bn3
