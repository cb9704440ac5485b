// tarnvale_core.bn24: runs the BirdNET 2.4 analyzer (package
// `birdnet_analyzer`, same process) on an explicit list of recordings.
//
// The module takes "--file_list PATH" out of sys.argv, reads the list, and
// before handing over to the analyzer's own `main` replaces two analyzer
// functions:
//   birdnet_analyzer.analyze.utils.get_result_file_names  (at module load)
//   birdnet_analyzer.utils.collect_audio_files            (in `main`)
// Neither replacement is ever undone.
//
// Paths follow the host's native rules (os.path of the running platform).

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "bindings/host.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace py = pybind11;

namespace tarnvale::bn24 {
namespace {

constexpr const char* kListFlag = "--file_list";

struct ResultKind {
  const char* kind;
  const char* suffix;
};
// Always considered in this order.
constexpr ResultKind kResultKinds[] = {
    {"table", ".BirdNET.selection.table.txt"},
    {"audacity", ".BirdNET.results.txt"},
    {"kaleidoscope", ".BirdNET.results.kaleidoscope.csv"},
    {"csv", ".BirdNET.results.csv"},
};

[[noreturn]] void usage_error(const char* message) {
  // A SystemExit carrying a text: the host prints it on stderr, status 1.
  PyErr_SetObject(PyExc_SystemExit, py::str(message).ptr());
  throw py::error_already_set();
}

// Entries of the list file, trimmed and normalised, as native path texts.
// The file is read whole (and closed) before anything is decoded.
std::vector<std::string> read_list_native(py::handle path) {
  std::vector<std::string> entries = host::file_list_entries(host::to_native(path));
  for (auto& entry : entries) entry = paths::normpath(entry, kNativeFlavor);
  return entries;
}

py::list read_file_list(py::handle path) {
  py::list listed;
  for (const auto& entry : read_list_native(path)) listed.append(host::to_str(entry));
  return listed;
}

py::dict result_names_by_basename(py::handle fpath) {
  py::module_ cfg = py::module_::import("birdnet_analyzer.config");
  py::object result_types = cfg.attr("RESULT_TYPES");
  const std::string out_dir = host::to_native(cfg.attr("OUTPUT_PATH"));

  const std::string native = host::to_native(fpath);
  const std::string stem(paths::dot_stem(paths::basename(native, kNativeFlavor)));

  py::dict names;
  for (const auto& rk : kResultKinds) {
    py::str kind(rk.kind);
    const int held = PySequence_Contains(result_types.ptr(), kind.ptr());
    if (held < 0) throw py::error_already_set();
    if (held == 0) continue;
    names[kind] = host::to_str(paths::os_join(out_dir, stem + rk.suffix, kNativeFlavor));
  }
  return names;
}

// Position of the first item equal to the list option, or -1.
Py_ssize_t find_list_flag(const py::list& args) {
  py::str flag(kListFlag);
  const Py_ssize_t n = static_cast<Py_ssize_t>(args.size());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const int eq = PyObject_RichCompareBool(PyList_GET_ITEM(args.ptr(), i), flag.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return i;
  }
  return -1;
}

py::object main_impl(py::list files, const py::object& collector) {
  py::module_ sys = py::module_::import("sys");
  py::list args = py::reinterpret_steal<py::list>(
      PySequence_List(sys.attr("argv").ptr()));
  if (!args) throw py::error_already_set();
  if (PyList_SetSlice(args.ptr(), 0, 1, nullptr) < 0) throw py::error_already_set();

  const Py_ssize_t i = find_list_flag(args);
  if (i < 0) usage_error("birdnet24_analyze needs --file_list");
  if (i + 1 >= static_cast<Py_ssize_t>(args.size())) usage_error("--file_list needs a file");

  // The whole list is read before the first existence test.
  const py::object list_path = args[static_cast<size_t>(i + 1)];
  const std::vector<std::string> listed = read_list_native(list_path);
  if (PyList_SetSlice(args.ptr(), i, i + 2, nullptr) < 0) throw py::error_already_set();

  for (const auto& entry : listed) {
    if (platform::kind_of_noexcept(entry) == platform::Kind::kFile)
      files.append(host::to_str(entry));
    else
      host::print_line("Not found, skipped: " + entry);
  }

  py::module_ bn_utils = py::module_::import("birdnet_analyzer.utils");
  bn_utils.attr("collect_audio_files") = collector;

  py::list new_argv;
  new_argv.append(sys.attr("argv")[py::int_(0)]);
  for (auto item : args) new_argv.append(item);
  sys.attr("argv") = new_argv;

  py::module_ cli = py::module_::import("birdnet_analyzer.analyze.cli");
  return cli.attr("main")();
}

void init_module(py::module_& m) {
  m.doc() = "Runs the BirdNET 2.4 analyzer on the recordings of a file list.";
  m.attr("_LIST_FLAG") = py::str(kListFlag);

  m.def("read_file_list", &read_file_list, py::arg("path"),
        "Reads a file list: one path per line, trimmed and normalised; blank lines skipped.");
  m.def("_result_names_by_basename", &result_names_by_basename, py::arg("fpath"),
        "Result file names from the recording's file name alone, in OUTPUT_PATH.");

  // Recordings of the list that exist; lives for the rest of the process.
  py::list files;
  m.def(
      "_collect_listed_files",
      [files](const py::object& /*_path*/, const py::object& /*max_files*/) {
        py::list copy;
        for (auto item : files) copy.append(item);
        return copy;
      },
      py::arg("_path"), py::arg("max_files") = py::none(),
      "A new list holding the listed recordings that exist. Both arguments are ignored.");
  py::object collector = m.attr("_collect_listed_files");

  m.def(
      "main", [files, collector]() { return main_impl(files, collector); },
      "Takes --file_list PATH out of sys.argv, reads the list and runs the analyzer.");
  m.def(
      "run", [files, collector]() { return main_impl(files, collector); },
      "Entry point of the launcher: returns what main returns.");

  // Bound at load: result names come from the recording's file name.
  py::module_ an_utils = py::module_::import("birdnet_analyzer.analyze.utils");
  an_utils.attr("get_result_file_names") = m.attr("_result_names_by_basename");
}

}  // namespace
}  // namespace tarnvale::bn24

// Hand-written single-phase initialisation so that a failure while loading
// (above all, the analyzer package not being importable) reaches the
// importer as the original exception rather than wrapped in a generic one.
PYBIND11_PLUGIN_IMPL(bn24) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef def{};
  try {
    auto m = py::module_::create_extension_module("bn24", nullptr, &def);
    tarnvale::bn24::init_module(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
