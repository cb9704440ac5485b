// The bn3 module: its constants and the functions it exports.
#include "bindings/bn3/bn3.hpp"

#include <string>

#include "bindings/host.hpp"
#include "core/tables/csv.hpp"
#include "core/run/logscan.hpp"
#include "core/paths/paths.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {
// The alternatives FAILURE_MARK is compiled from. library_log gives a lambda that searches each
// log line with it to logscan::excerpt, so lines naming an exception, a death or a traceback count
// for the excerpt.
constexpr std::string_view kFailurePattern =
    "encountered an exception|callback raised|Error during inference|exceeds|died|Traceback";
}  // namespace

PYBIND11_MODULE(bn3, m) {
  using namespace tarnvale;
  using namespace tarnvale::bn3;
  m.doc() = "BirdNET V3.0 runner: analysis of recordings, location species lists and taxonomy export.";

  py::list audio_ext;
  // AUDIO_EXT is built from paths::audio_suffixes() and handed to the host as a frozenset.
  for (const std::string& s : paths::audio_suffixes()) audio_ext.append(py::str(s));
  m.attr("AUDIO_EXT") = py::module_::import("builtins").attr("frozenset")(audio_ext);
  m.attr("HEADER") = py::list(py::make_tuple("Start (s)", "End (s)", "Scientific name", "Common name", "Confidence",
                                             "File", "model"));
  m.attr("MODEL_TAG") = py::str(csv::kModelTag.data(), csv::kModelTag.size());
  py::object re = py::module_::import("re");
  // Compiled once, when the module is imported, with case ignored.
  m.attr("FAILURE_MARK") = re.attr("compile")(py::str(kFailurePattern.data(), kFailurePattern.size()),
                                               re.attr("IGNORECASE"));

  m.def("collect_audio", &collect_audio_list, "inp"_a,
        "Recordings under a folder (recursive, ordered), or the single file named.");
  // No run's list is passed to the resolver here: each missing entry is printed as it comes, and a
  // list naming no existing file returns an empty list rather than ending with a usage error.
  m.def("read_file_list", [](py::object path) { return native_list(read_file_list_native(path)); }, "path"_a,
        "Recordings named in a file list (UTF-8, or UTF-16 with its byte-order mark), one per line; missing entries are reported and skipped.");
  m.def("result_name",
        [](py::object out_dir, py::object audio) {
          // Always the plain name from the output folder, never the kept-folder name
          // result_name_native can choose.
          return host::to_str(paths::result_name(host::to_native(out_dir), host::to_native(audio), kNativeFlavor));
        },
        "out_dir"_a, "audio"_a, "Path of the result table for a recording.");
  m.def("split_label", &split_label, "label"_a, "Scientific and common name of a species label.");
  // Each row's None fields become empty text, and non-text values go through str().
  m.def("write_rows", [](py::object path, py::object rows) { write_rows_native(host::to_native(path), rows); },
        "path"_a, "rows"_a, "Writes a result table atomically (temporary file, then one-step replace).");
  m.def("memory_line", [] { return host::to_str(memory_line()); }, "The memory report line, or ''.");
  // The default keep is logscan::kKeep; a keep below 1 raises ValueError.
  m.def("library_log", &library_log, "err"_a, "keep"_a = static_cast<long long>(logscan::kKeep),
        "Excerpt of the engine's own log named in an engine error.");
  register_engine_inputs(m);
  m.def("analyse", &analyse, "args"_a, "The analysis job.");
  m.def("species_list", &species_list, "args"_a, "The location species list job.");
  m.def("taxonomy", &taxonomy, "args"_a, "The taxonomy export job.");
  m.def("main", &main_entry, "Parses the command line and runs one job; returns its status.");
#ifdef TARNVALE_HANDLER_STEPS
  // Exported only in builds that define TARNVALE_HANDLER_STEPS.
  m.def("_handler_steps", &handler_steps, "Per-step times of the completion handler since the last call.");
#endif
  // Unlike main, which returns the status, run ends the process with it.
  m.def("run", &run_entry, "Runs the program and ends the process with its status.");
}

