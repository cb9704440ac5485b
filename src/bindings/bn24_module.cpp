// tarnvale_core.bn24: runs the BirdNET 2.4 analyzer (package
// `birdnet_analyzer`, same process) on an explicit list of recordings.
//
// The module takes "--file_list PATH" out of sys.argv, reads the list, and
// before handing over to the analyzer's own `main` replaces two analyzer
// functions:
//   birdnet_analyzer.analyze.utils.get_result_file_names  (at module load in
//     the analyzer's workers, or where it is loaded already; else in `main`)
//   birdnet_analyzer.utils.collect_audio_files            (in `main`)
// Neither replacement is ever undone. A list that cannot be read or is not
// text ends the run with one line (status 1) before anything else is done;
// without the analyzer package installed, every run (`-h` included) ends
// with one line saying how to install it.
//
// The analyzer reads the list's recordings only when its INPUT is a folder;
// with any other INPUT it analyses INPUT itself and never asks for the
// list. `main` therefore reads INPUT with the analyzer's own parser and stops
// with a usage error unless INPUT is an existing folder.
//
// With several files and threads the analyzer names result files inside
// worker processes. Where those start with `spawn` (Windows), each worker
// imports the analyzer afresh and would name results the analyzer's way,
// unless this module is loaded there too. The launcher's main module is not
// always re-run in a worker (the Windows console-script launcher runs a
// zipped __main__, which multiprocessing never re-runs), so the recordings
// handed to the analyzer carry the module with them: they are texts of the
// type `_ListedPath`, a plain str subclass that pickles by reference to this
// module, and unpickling a worker's task loads the module, which replaces
// the naming function before the task runs.
//
// Paths follow the host's native rules (os.path of the running platform).

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "bindings/host.hpp"
#include "bindings/shared_names.hpp"
#include "core/paths/ospath.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/text/text.hpp"

namespace py = pybind11;

namespace tarnvale::bn24 {
namespace {

constexpr const char* kListFlag = "--file_list";
// What installs the analyzer this module was made for.
constexpr const char* kAnalyzerRequirement = "birdnet-analyzer==2.4.0";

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

[[noreturn]] void usage_error(const py::object& message) {
  // A SystemExit carrying a text: the host prints it on stderr, status 1.
  PyErr_SetObject(PyExc_SystemExit, message.ptr());
  throw py::error_already_set();
}

[[noreturn]] void usage_error(const char* message) { usage_error(py::str(message)); }

// A run's list that cannot be read or is not text: one line, status 1,
// before anything else is done.
void list_slip(std::string_view message, int /*status*/) {
  usage_error(host::to_str("birdnet24_analyze: " + std::string(message)));
}

// Set at load when the analyzer package is not installed: every run then
// ends with one line saying how to install it.
bool analyzer_missing = false;

[[noreturn]] void analyzer_missing_error() {
  py::object exe = py::module_::import("sys").attr("executable");
  usage_error(py::str("birdnet24_analyze needs the BirdNET 2.4 analyzer, which is not installed: install it with "
                      "{} -m pip install {}")
                  .format(exe, kAnalyzerRequirement));
}

// Entries of the list file, trimmed, as native path texts (the file list
// format both runners read). The file is read whole (and closed) before
// anything is decoded.
std::vector<std::string> read_list_native(py::handle path) { return host::file_list_entries(host::to_native(path)); }

py::list read_file_list(py::handle path) {
  py::list listed;
  for (const auto& entry : read_list_native(path)) listed.append(host::to_str(paths::normpath(entry, kNativeFlavor)));
  return listed;
}

// The recording a list entry names, normalised: the first of the paths the
// entry may name (as written, or inside the double quotes around it) that
// is an existing file; empty when none is.
std::string listed_recording(const std::string& entry) {
  for (std::string_view candidate : text::entry_candidates(entry, kNativeFlavor != Flavor::Windows)) {
    std::string path = paths::normpath(std::string(candidate), kNativeFlavor);
    if (platform::kind_of_noexcept(path) == platform::Kind::kFile) return path;
  }
  return {};
}

// The result names the analyzer gives a recording: its stem in OUTPUT_PATH.
std::string result_stem(std::string_view recording) {
  return std::string(paths::dot_stem(paths::basename(recording, kNativeFlavor)));
}

// Appends the listed recordings that exist to `files` and reports the others;
// then one line for each group of them that would share result names.
void take_listed(const std::vector<std::string>& listed, py::list& files, const py::object& listed_type) {
  std::vector<std::string> found;
  for (const auto& entry : listed) {
    std::string path = listed_recording(entry);
    if (path.empty()) {
      host::print_line("Not found, skipped: " + paths::normpath(entry, kNativeFlavor));
      continue;
    }
    files.append(listed_type(host::to_str(path)));
    found.push_back(std::move(path));
  }
  shared_names::report(found, result_stem, "name", "only one of them keeps its result files");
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

// INPUT as the analyzer's own parser reads the remaining arguments, or None
// when that parser would stop (a usage error, a help request): the analyzer
// then reports it itself. The parser is kept silent here.
py::object analyzer_input(const py::list& args) {
  static PyObject* stop_type =
      PyErr_NewException("tarnvale_core.bn24._ParserStopped", PyExc_Exception, nullptr);
  if (!stop_type) throw py::error_already_set();
  py::cpp_function stop([](py::args, py::kwargs) {
    PyErr_SetNone(stop_type);
    throw py::error_already_set();
  });
  py::cpp_function quiet([](py::args, py::kwargs) {});

  py::object parser = py::module_::import("birdnet_analyzer.cli").attr("analyzer_parser")();
  parser.attr("error") = stop;
  parser.attr("exit") = stop;
  parser.attr("_print_message") = quiet;
  try {
    py::object ns = parser.attr("parse_args")(args);
    return ns.attr("audio_input");
  } catch (py::error_already_set& e) {
    if (e.matches(stop_type)) return py::none();
    throw;
  }
}

// The analyzer uses INPUT with '/' turned into the native separator and
// collects recordings only when that names a folder (links followed).
bool input_is_folder(const py::object& input) {
  std::string native = host::to_native(input);
  if constexpr (kNativeFlavor == Flavor::Windows)
    for (auto& c : native)
      if (c == '/') c = '\\';
  return platform::kind_of_noexcept(native) == platform::Kind::kDir;
}

// Result names come from the recording's file name: the analyzer's naming
// function replaced by this module's. Bound at load in a worker of the
// analyzer's pool (where a task's recording loads this module) or where the
// analyzer is loaded already; otherwise by `main` once the list is read, so
// that a list slip is one line before the analyzer (and its machine-learning
// library, seconds of start-up and console lines of its own) loads.
void bind_result_naming(const py::object& naming) {
  py::module_::import("birdnet_analyzer.analyze.utils").attr("get_result_file_names") = naming;
}

// A worker started by spawn (or forkserver) has loaded multiprocessing's
// spawn module before it loads this one, as the launcher's main process has
// not.
bool analyzer_loaded_or_worker() {
  py::dict modules = py::module_::import("sys").attr("modules");
  return modules.contains("birdnet_analyzer.analyze.utils") || modules.contains("multiprocessing.spawn");
}

py::object main_impl(py::list files, const py::object& listed_type, const py::object& collector,
                     const py::object& naming) {
  if (analyzer_missing) analyzer_missing_error();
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
  const std::vector<std::string> listed = host::run_list_entries(host::to_native(list_path), &list_slip);
  if (PyList_SetSlice(args.ptr(), i, i + 2, nullptr) < 0) throw py::error_already_set();
  bind_result_naming(naming);

  // Only a folder INPUT makes the analyzer ask for the recordings.
  const py::object input = analyzer_input(args);
  if (!input.is_none() && !input_is_folder(input)) {
    py::object message =
        py::str("--file_list needs INPUT to be an existing folder, not: {}").attr("format")(input);
    PyErr_SetObject(PyExc_SystemExit, message.ptr());
    throw py::error_already_set();
  }

  take_listed(listed, files, listed_type);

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

  // A listed recording's text. Pickled by reference to this module, so that
  // a worker process that receives one loads this module (and with it the
  // result naming) before it analyses anything.
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str("_ListedPath");
  ns["__slots__"] = py::tuple();
  ns["__doc__"] = py::str("A listed recording's path text.");
  py::object type_fn = py::module_::import("builtins").attr("type");
  py::object listed_type = type_fn(
      "_ListedPath",
      py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))),
      ns);
  m.attr("_ListedPath") = listed_type;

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
  py::object naming = m.attr("_result_names_by_basename");

  m.def(
      "main", [files, listed_type, collector, naming]() { return main_impl(files, listed_type, collector, naming); },
      "Takes --file_list PATH out of sys.argv, reads the list and runs the analyzer.");
  m.def(
      "run", [files, listed_type, collector, naming]() { return main_impl(files, listed_type, collector, naming); },
      "Entry point of the launcher: returns what main returns.");

  // Without the analyzer installed the module loads all the same, so that a
  // run (`-h` included) can say how to install it.
  analyzer_missing = py::module_::import("importlib.util").attr("find_spec")("birdnet_analyzer").is_none();
  if (!analyzer_missing && analyzer_loaded_or_worker()) bind_result_naming(naming);
}

}  // namespace
}  // namespace tarnvale::bn24

// Hand-written single-phase initialisation so that a failure while loading
// (an analyzer package that is there but cannot be imported) reaches the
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
