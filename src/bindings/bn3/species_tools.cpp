// The species tools: the location species list and the taxonomy table.
#include "bindings/bn3/bn3.hpp"

#include <string>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/csv.hpp"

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
// failure the temporary file is gone and the error names `target`.
void write_text_lines(const std::string& target, const std::vector<std::string>& lines) {
  host::guarded([&] {
    csv::AtomicWriter out(target, csv::KeepOnFailedMove::kNo);
    for (const std::string& line : lines) {
      out.buffer() += line;
      out.buffer() += kTextNewline;
      out.maybe_flush();
    }
    out.commit();
    return 0;
  });
}

std::string utf8_text(py::handle v) {
  py::str s(v);
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) throw py::error_already_set();
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace

std::vector<std::string> location_species(const py::module_& lib, const py::object& args) {
  py::object geo = engine::load_geo(lib);
  py::object week = args.attr("week");
  if (!week.is_none() && week.equal(py::int_(-1))) week = py::none();
  py::object res = engine::predict_location(geo, args.attr("lat"), args.attr("lon"), week, args.attr("sf_thresh"));
  py::object df = engine::to_dataframe(res);
  std::vector<std::string> names;
  for (py::handle name : df[py::str("species_name")]) names.push_back(utf8_text(name));
  return names;
}

int species_list(const py::object& args) {
  py::module_ lib = engine::bind();
  const std::vector<std::string> lines = location_species(lib, args);
  std::string target = host::to_native(args.attr("species_list"));
  write_text_lines(target, lines);
  host::print_line(std::to_string(lines.size()) + " species");
  return 0;
}

int taxonomy(const py::object& args) {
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
  write_text_lines(host::to_native(args.attr("taxonomy")), lines);
  return 0;
}

}  // namespace tarnvale::bn3
