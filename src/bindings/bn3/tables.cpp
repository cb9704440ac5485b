// The result tables of one analysis job as a whole: how they are named
// (--keep_folders), one recording for the entries of a file list that name
// one file (a table for each name they ask for), which recordings of the
// list would share a table, the sub-folders they go into, whether a table
// is complete, and the selection table beside each (--raven_tables),
// written before its result table.
#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"
#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "bindings/shared_names.hpp"
#include "core/tables/csv.hpp"
#include "core/os/durable.hpp"
#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/tables/aside.hpp"
#include "core/tables/raven.hpp"
#include "core/tables/table_names.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// A band limit as given: an integer beyond the range of long long (which the
// engine refuses, as it refuses any limit outside its band) as the nearest
// one, so that the engine, not the selection tables, answers it.
long long band_limit(const py::object& v) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  return n;
}

}  // namespace

void set_table_naming(RunState& st, const py::object& args) {
  st.raven.reset();
  if (py::bool_(py::getattr(args, "raven_tables", py::bool_(false))))
    st.raven = raven::band_of(band_limit(args.attr("fmin")), band_limit(args.attr("fmax")),
                              args.attr("audio_speed").cast<double>());
  st.naming = TableNaming{};
  st.naming.keep_folders = py::bool_(py::getattr(args, "keep_folders", py::bool_(false)));
  if (!st.naming.keep_folders) return;
  py::object file_list = args.attr("file_list");
  if (!is_nonempty_text(file_list)) st.naming.root = host::to_native(args.attr("input"));
  st.naming.cwd = host::guarded([] { return platform::cwd(); });
}

void cap_band_to_model(RunState& st, const py::object& args, const py::object& model) {
  if (!st.raven) return;
  if (std::optional<long long> top = engine::model_upper_hz(model))
    st.raven = raven::capped(*st.raven, raven::band_of(0, *top, args.attr("audio_speed").cast<double>()).high_hz);
}

namespace {

using shared_names::same_file_key;

// One line per group of recordings of `files` that share a table; a
// recording is told by identity(i).
std::vector<std::string> table_lines(const RunState& st, const std::vector<std::string>& files,
                                     const table_names::TextOf& identity, const LowerFn& lower) {
  std::string note = "the last one written replaces the others";
  if (!st.naming.keep_folders) note += "; --keep_folders keeps them apart";
  return shared_names::lines(
      files, [&st](std::string_view audio) { return result_name_native(st, audio); }, identity, lower, "table",
      note);
}

// How the recordings of `files` are told apart: where `ids` tells the file
// an entry names, by the first entry naming the same file (first[i]); else
// by the path made absolute on `cwd` and normalised.
table_names::TextOf recording_identity(const std::vector<std::string>& files,
                                       const std::vector<std::optional<platform::FileId>>& ids,
                                       const std::string& cwd, const LowerFn& lower, std::vector<std::size_t>& first) {
  table_names::TextOf by_path = [&files, &cwd, &lower](std::size_t i) {
    return same_file_key(paths::normpath(paths::absolute(files[i], cwd, kNativeFlavor), kNativeFlavor), lower);
  };
  if (ids.empty()) return by_path;
  first = table_names::first_of_same_file(ids, by_path);
  return [&first](std::size_t i) { return std::to_string(first[i]); };
}

// Entry i names the same file as entry first[i]: each recording stays once,
// at its first entry, and a later entry that asks for a table of another
// name becomes one of its further entries. One line per recording listed
// more than once.
std::vector<std::string> merge_same_files(RunState& st, std::vector<std::string>& files,
                                          std::vector<platform::FileStamp>& stamps,
                                          const std::vector<std::size_t>& first, const LowerFn& lower) {
  std::map<std::size_t, std::vector<std::size_t>> again;  // by the recording's first entry
  std::vector<std::size_t> position(files.size());        // in the merged list
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (first[i] == i)
      position[i] = next++;
    else
      again[first[i]].push_back(i);
  }
  std::vector<std::string> lines;
  for (const auto& [head, rest] : again) {
    std::vector<std::string> asked{same_file_key(result_name_native(st, files[head]), lower)};
    std::string entries = files[head];
    for (std::size_t i : rest) {
      entries += " | " + files[i];
      std::string table = same_file_key(result_name_native(st, files[i]), lower);
      if (std::find(asked.begin(), asked.end(), table) != asked.end()) continue;
      asked.push_back(std::move(table));
      st.further.add(position[head], files[i]);
    }
    lines.push_back(std::to_string(rest.size() + 1) + " entries of the list name one recording, analysed once for " +
                    std::to_string(asked.size()) + " table(s): " + entries);
  }
  st.further.seal();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (first[i] != i || position[i] == i) continue;
    files[position[i]] = std::move(files[i]);
    stamps[position[i]] = stamps[i];
  }
  files.resize(next);
  stamps.resize(next);
  return lines;
}

}  // namespace

std::vector<std::string> settle_recordings(RunState& st, std::vector<std::string>& files,
                                           std::vector<platform::FileStamp>& stamps,
                                           const std::vector<std::optional<platform::FileId>>& ids) {
  const LowerFn lower = host::host_lower();
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  std::vector<std::size_t> first;
  const table_names::TextOf identity = recording_identity(files, ids, cwd, lower, first);
  std::vector<std::string> shared = table_lines(st, files, identity, lower);
  std::vector<std::string> lines;
  if (!first.empty()) lines = merge_same_files(st, files, stamps, first, lower);
  lines.insert(lines.end(), std::make_move_iterator(shared.begin()), std::make_move_iterator(shared.end()));
  return lines;
}

std::vector<std::string> shared_table_lines(const RunState& st, const std::vector<std::string>& files,
                                            const std::vector<std::optional<platform::FileId>>& ids) {
  const LowerFn lower = host::host_lower();
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  std::vector<std::size_t> first;
  return table_lines(st, files, recording_identity(files, ids, cwd, lower, first), lower);
}

std::vector<FurtherTable> further_tables(const RunState& st, std::size_t i) {
  std::vector<FurtherTable> out;
  for (std::string_view entry : st.further.of(i)) out.push_back({result_name_native(st, entry), entry});
  return out;
}

void make_table_folders(const RunState& st, const TextList& files) {
  if (!st.naming.keep_folders) return;
  std::vector<std::string> each;
  for (std::size_t i = 0; i < files.size(); ++i) each.emplace_back(files[i]);
  make_table_folders(st, each);
}

void make_table_folders(const RunState& st, const std::vector<std::string>& files) {
  if (!st.naming.keep_folders) return;
  std::unordered_set<std::string> made;
  std::string last;
  host::guarded([&] {
    // A folder that cannot be made (a file in its place, no right to make
    // it) costs only the tables that go there: each of their writes fails
    // and says so ("Could not write"), and the others are analysed.
    auto make = [&](std::string_view p) {
      std::string folder = durable::parent_of(result_name_native(st, p));
      if (folder == last) return;
      last = folder;
      if (!made.insert(folder).second) return;
      try {
        durable::make_folders(folder);
      } catch (const platform::OsError&) {
      }
    };
    for (const std::string& p : files) make(p);
    for (std::string_view p : st.further.all()) make(p);
    return 0;
  });
}

// A selection table beside a complete result table is the pair of one
// analysis whatever it holds now: a reviewer's columns, line ends or rows
// are theirs to keep.
bool table_pair_complete(const RunState& st, const std::string& table) {
  return csv::table_complete(table) &&
         (!st.raven || platform::kind_of_noexcept(raven::table_name(table)) != platform::Kind::kNone);
}

void clear_selection_place(const RunState& st, const std::string& table) {
  const std::string selections = raven::table_name(table);
  if (platform::kind_of_noexcept(selections) != platform::Kind::kFile) return;
  if (st.raven) {
    if (aside::starts_as_written(selections, raven::header_record())) return;
    host::print_line("Kept the reviewed selection table as " + aside::move_aside(selections, "reviewed"));
  } else {
    host::print_line("Selection table of an earlier analysis moved aside: " + aside::move_aside(selections, "earlier"));
  }
}

bool has_complete_table(const RunState& st, std::string_view audio) {
  return table_pair_complete(st, result_name_native(st, audio));
}

void write_header_only_tables(const RunState& st, const std::string& table) {
  clear_selection_place(st, table);
  if (st.raven) {
    raven::TableWriter selections(raven::table_name(table), *st.raven);
    selections.commit();
  }
  csv::TableWriter empty(table);
  empty.commit();
}

bool has_complete_tables(const RunState& st, std::size_t i, std::string_view audio) {
  if (!has_complete_table(st, audio)) return false;
  for (const FurtherTable& t : further_tables(st, i))
    if (!table_pair_complete(st, t.table)) return false;
  return true;
}

}  // namespace tarnvale::bn3
