// The species tools: the location species list and the taxonomy table, the
// check of a place's options against the geographic model's ranges, and the
// one-line answers to a file or a value the tools cannot use.
#include "bindings/bn3/bn3.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/tables/csv.hpp"
#include "core/tables/species.hpp"
#include "core/os/durable.hpp"
#include "core/os/platform.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

#ifdef _WIN32
constexpr std::string_view kTextNewline = "\r\n";
#else
constexpr std::string_view kTextNewline = "\n";
#endif

namespace {

// Writes text lines through a temporary file and one-step replace. On any
// failure the temporary file is gone, the file in place is as it was, and
// the error (platform::OsError) is the system's.
void write_text_lines(const std::string& target, const std::vector<std::string>& lines) {
  csv::AtomicWriter out(target, csv::KeepOnFailedMove::kNo);
  for (const std::string& line : lines) {
    out.buffer() += line;
    out.buffer() += kTextNewline;
    out.maybe_flush();
  }
  out.commit();
}

// "--species_list cannot be written: FILE (REASON)"
std::string unwritable(const char* option, const std::string& target, const std::string& reason) {
  return std::string(option) + " cannot be written: " + target + " (" + reason + ")";
}

// Why the file an option names cannot be the tool's output, told before
// anything is loaded: it is a folder, or its folder does not exist. Empty
// when it may be (whether the place is writable shows when it is written).
std::string output_problem(const char* option, const std::string& target) {
  using platform::Kind;
  const Kind there = platform::kind_of_noexcept(target);
  if (there == Kind::kDir) return unwritable(option, target, "a folder");
  if (there == Kind::kFile) {
    const std::optional<platform::FileEnds> ends = platform::read_ends(target, 16, 0);
    if (ends && species::looks_like_audio(ends->head))
      return std::string(option) + " is a recording, not replaced: " + target;
  }
  std::string folder = durable::parent_of(target);
  if (folder.empty()) return {};
  const Kind kind = platform::kind_of_noexcept(folder);
  if (kind == Kind::kNone) return unwritable(option, target, "the folder " + folder + " does not exist");
  if (kind != Kind::kDir) return unwritable(option, target, folder + " is not a folder");
  return {};
}

// Writes the tool's file; when the system refuses, returns the line that
// says so (nothing has been replaced).
std::string write_output(const char* option, const std::string& target, const std::vector<std::string>& lines) {
  try {
    write_text_lines(target, lines);
  } catch (const platform::OsError& e) {
    return unwritable(option, target, platform::reason_text(e.code));
  }
  return {};
}

// Ends a tool with one line on standard error ("PROG: error: MESSAGE"),
// status 1, through the host's exit (its exit handlers run), as the
// analysis's slips end.
[[noreturn]] void tool_failed(const std::string& message) { usage_exit(message, 1); }

std::string utf8_text(py::handle v) {
  py::str s(v);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

std::string check_place_options(const py::object& args) {
  struct Option {
    const char* name;
    engine::GeoValue value;
    const char* what;
  };
  static constexpr Option kOptions[] = {
      {"lat", engine::GeoValue::kLatitude, "range"},
      {"lon", engine::GeoValue::kLongitude, "range"},
      {"week", engine::GeoValue::kWeek, "weeks"},
      {"sf_thresh", engine::GeoValue::kMinConfidence, "range"},
  };
  for (const Option& o : kOptions) {
    py::object v = py::getattr(args, o.name, py::none());
    if (v.is_none()) continue;
    // -1 is the whole year, passed to the model as no week.
    if (o.value == engine::GeoValue::kWeek && v.equal(py::int_(-1))) continue;
    const std::string range = engine::geo_value_refused(o.value, v);
    if (range.empty()) continue;
    std::string line = "--" + std::string(o.name) + " " + host::to_text_bytes(py::str(v)) +
                       " is outside the geographic model's " + o.what + " " + range;
    if (o.value == engine::GeoValue::kWeek) line += " (48 weeks, four per month; -1 = all year)";
    return line;
  }
  return {};
}

std::vector<std::string> location_species(const py::module_& lib, const py::object& args) {
  return location_species_in(engine::load_geo(lib), args, args.attr("week"));
}

std::vector<std::string> location_species_in(const py::object& geo, const py::object& args, py::object week) {
  if (!week.is_none() && week.equal(py::int_(-1))) week = py::none();
  py::object res = engine::predict_location(geo, args.attr("lat"), args.attr("lon"), week, args.attr("sf_thresh"));
  py::object df = engine::to_dataframe(res);
  std::vector<std::string> names;
  for (py::handle name : df[py::str("species_name")]) names.push_back(utf8_text(name));
  return names;
}

int species_list(const py::object& args) {
  const std::string target = host::to_native(args.attr("species_list"));
  std::string problem = check_place_options(args);
  if (problem.empty()) problem = output_problem("--species_list", target);
  if (!problem.empty()) tool_failed(problem);

  py::module_ lib = engine::bind();
  const std::vector<std::string> lines = location_species(lib, args);
  problem = write_output("--species_list", target, lines);
  if (!problem.empty()) tool_failed(problem);
  host::print_line(std::to_string(lines.size()) + " species");
  return 0;
}

int taxonomy(const py::object& args) {
  const std::string target = host::to_native(args.attr("taxonomy"));
  std::string problem = output_problem("--taxonomy", target);
  if (!problem.empty()) tool_failed(problem);

  py::module_ lib = engine::bind();
  py::object acoustic = engine::load_acoustic(lib);
  py::object geo = engine::load_geo(lib);

  py::set known;
  for (py::handle label : engine::species_labels(geo)) known.add(split_label(py::reinterpret_borrow<py::object>(label))[0]);

  py::dict klass;
  py::object pathlib = py::module_::import("pathlib");
  py::object folder = pathlib.attr("Path")(engine::model_path(acoustic)).attr("parent").attr("parent");
  py::object raw = py::none();
  if (py::bool_(folder.attr("is_dir")())) {
    for (py::handle p : folder.attr("glob")("labels_raw-*.csv")) {
      raw = py::reinterpret_borrow<py::object>(p);
      break;
    }
  }
  if (!raw.is_none()) {
    py::object io = py::module_::import("io");
    py::object f = io.attr("open")(raw, "r", "encoding"_a = "utf-8-sig", "newline"_a = "");
    try {
      // A row shorter than the header yields empty texts for its missing
      // fields, so its class is "".
      py::object reader = py::module_::import("csv").attr("DictReader")(f, "delimiter"_a = ";", "restval"_a = "");
      for (py::handle row : reader) {
        py::object sci = row[py::str("sci_name")];
        py::object cls = row.attr("get")("class", "");
        klass[sci] = cls.is_none() ? py::str("") : cls;
      }
    } catch (...) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
  }

  std::vector<std::string> lines;
  for (py::handle label : engine::species_labels(acoustic)) {
    py::tuple split = split_label(py::reinterpret_borrow<py::object>(label));
    py::object latin = split[0];
    py::object cls = klass.attr("get")(latin, "");
    std::string line = utf8_text(latin) + "~" + utf8_text(split[1]) + "~" + utf8_text(cls) + "~" +
                       (known.contains(latin) ? "1" : "0");
    lines.push_back(std::move(line));
  }
  problem = write_output("--taxonomy", target, lines);
  if (!problem.empty()) tool_failed(problem);
  return 0;
}

}  // namespace tarnvale::bn3
