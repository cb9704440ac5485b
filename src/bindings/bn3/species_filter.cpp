// What an analysis keeps and how readily it detects: the species filter
// (--slist, or --filter_by_location at --lat/--lon in --week), checked and
// read before the model loads and handed to the engine as the model's own
// labels, and the detection sensitivity (--sensitivity).
#include "bindings/bn3/bn3.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/os/platform.hpp"
#include "core/tables/species.hpp"
#include "core/text/text.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// The 2.4 analyzer's range of --sensitivity, which the library checks too.
constexpr double kMinSensitivity = 0.5;
constexpr double kMaxSensitivity = 1.5;
// --sf_thresh when not given.
constexpr double kDefaultSfThresh = 0.03;

std::vector<std::string> read_list(const std::string& path) {
  std::string bytes;
  try {
    bytes = platform::read_file(path);
  } catch (const platform::OsError& e) {
    usage_exit("--slist " + path + ": " + platform::reason_text(e.code));
  }
  if (const std::optional<std::size_t> line = text::nul_line(bytes))
    usage_exit("--slist " + path + " is not UTF-8 text (line " + std::to_string(*line) +
               " holds a NUL byte); save it as UTF-8, or as UTF-16 with its byte-order mark");
  std::vector<std::string> names;
  try {
    names = species::list_names(bytes);
  } catch (const text::ListDecodeError& e) {
    usage_exit("--slist " + path + " is not " + e.encoding_name() + " text (line " + std::to_string(e.line) +
               "); save it as UTF-8 or UTF-16");
  }
  if (names.empty()) usage_exit("--slist " + path + " names no species (one a line, as --species_list writes them)");
  return names;
}

// The UTF-8 form of a host text (a label, a number's text).
std::string text_of(const py::handle& v) {
  py::str s(py::reinterpret_borrow<py::object>(v));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

// The model's labels, as the library compares them.
std::unordered_set<std::string> model_labels(const py::object& model) {
  std::unordered_set<std::string> out;
  for (py::handle label : engine::species_labels(model)) out.insert(text_of(label));
  return out;
}

}  // namespace

void check_filter_options(const py::object& parser, const py::object& args) {
  if (py::bool_(args.attr("filter_by_location")) && (args.attr("lat").is_none() || args.attr("lon").is_none()))
    parser.attr("error")("--filter_by_location needs --lat and --lon");
  if (py::bool_(args.attr("week_by_date")) && !py::bool_(args.attr("filter_by_location")))
    parser.attr("error")("--week_by_date needs --filter_by_location");
  // The place of the filter (--slist wins over it) within the model's ranges.
  if (py::bool_(args.attr("filter_by_location")) && !is_nonempty_text(args.attr("slist"))) {
    const std::string problem = check_place_options(args);
    if (!problem.empty()) parser.attr("error")(host::to_str(problem));
  }
  const double s = args.attr("sensitivity").cast<double>();
  if (!(s >= kMinSensitivity && s <= kMaxSensitivity)) parser.attr("error")("--sensitivity must be 0.5-1.5");
}

py::object sensitivity_for_engine(const py::object& args) {
  py::object s = args.attr("sensitivity");
  return s.cast<double>() == 1.0 ? py::object(py::none()) : s;
}

SpeciesFilter::SpeciesFilter(const py::object& args) : args_(args) {
  if (is_nonempty_text(args.attr("slist"))) {
    kind_ = Kind::kList;
    source_ = host::to_native(args.attr("slist"));
    names_ = read_list(source_);
  } else if (py::bool_(args.attr("filter_by_location"))) {
    kind_ = Kind::kPlace;
  }
}

namespace {

// The place options given to an analysis without --filter_by_location
// (which alone makes them filter), in the order of the help: "--lat and
// --lon". Empty when none is given or the flag is.
std::string unused_place_options(const py::object& args) {
  if (py::bool_(args.attr("filter_by_location"))) return {};
  std::vector<std::string> given;
  if (!args.attr("lat").is_none()) given.emplace_back("--lat");
  if (!args.attr("lon").is_none()) given.emplace_back("--lon");
  const py::object week = args.attr("week");
  const py::object thresh = args.attr("sf_thresh");
  if (!week.is_none() && !week.equal(py::int_(-1))) given.emplace_back("--week");
  if (!thresh.is_none() && !thresh.equal(py::float_(kDefaultSfThresh))) given.emplace_back("--sf_thresh");
  std::string out;
  for (std::size_t i = 0; i < given.size(); ++i)
    out += (i == 0 ? "" : i + 1 == given.size() ? " and " : ", ") + given[i];
  return out;
}

}  // namespace

void SpeciesFilter::fetch(const py::module_& lib, RunState& st) {
  if (kind_ == Kind::kList && py::bool_(args_.attr("filter_by_location")))
    host::print_line("--slist " + source_ + " is used, not --filter_by_location");
  const std::string unused = unused_place_options(args_);
  if (!unused.empty())
    host::print_line(unused + (unused.find(' ') == std::string::npos ? " filters" : " filter") +
                     " only with --filter_by_location: nothing is filtered by place");
  if (kind_ != Kind::kPlace) return;
  names_ = by_date() ? weekly_species(lib, args_, st) : location_species(lib, args_);
  if (names_.empty()) usage_exit("no species expected " + place() + " (--sf_thresh " + text_of(args_.attr("sf_thresh")) + ")");
}

bool SpeciesFilter::by_date() const { return py::bool_(args_.attr("week_by_date")); }

std::string SpeciesFilter::place() const {
  std::string out = "at " + text_of(args_.attr("lat")) + ", " + text_of(args_.attr("lon"));
  if (by_date()) return out + " in each recording's own week";
  py::object week = args_.attr("week");
  if (week.is_none() || week.equal(py::int_(-1))) return out + " all year";
  return out + " in week " + text_of(week);
}

py::object SpeciesFilter::for_engine(const py::object& model) const {
  if (kind_ == Kind::kNone) return py::none();
  const species::Split split = species::split_known(names_, model_labels(model));
  const std::string whose = kind_ == Kind::kList ? "of --slist " + source_ : "expected " + place();
  if (split.known.empty())
    usage_exit("none of the " + std::to_string(names_.size()) + " species " + whose + " is in the model");
  if (kind_ == Kind::kList)
    host::print_line("Filtering to " + std::to_string(split.known.size()) + " species of " + source_);
  else
    host::print_line("Filtering to " + std::to_string(split.known.size()) + " species expected " + place());
  if (!split.unknown.empty())
    host::print_line(std::to_string(split.unknown.size()) + " species " + whose +
                     " not in the model, left out: " + species::joined(split.unknown));
  py::list out;
  for (const std::string& name : split.known) out.append(py::str(name));
  return out;
}

}  // namespace tarnvale::bn3
