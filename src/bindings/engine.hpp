// The engine interface: the one place that names the operations of the
// BirdNET V3.0 library. Everything else in the runner goes through here.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnvale::engine {

namespace py = pybind11;

// Binds the library (imported when a job starts, never at module load).
py::module_ bind();

// The acoustic and geographic models ("acoustic"/"geo", "3.0", "onnx"). A
// model the library has not kept yet is downloaded, with a console line per
// file and per fifth of it; a download that finds no network ends at once
// (the library's waits between tries are for a server that is there) and,
// like one that failed every try, throws ModelUnavailable (engine_load.cpp).
py::object load_acoustic(const py::module_& lib);
py::object load_geo(const py::module_& lib);

// A model the library could not download: the one line that says why and
// where the library keeps its models.
struct ModelUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Settings of one acoustic run.
struct RunSettings {
  py::object min_conf;
  py::object overlap;
  py::object fmin;
  py::object fmax;
  py::object speed;
  long long workers = 1;
  long long batch_size = 1;
  // The species the run keeps (a list of the model's labels) and the
  // detection sensitivity; None leaves the library's default (every
  // species, sensitivity 1.0) and is not passed at all.
  py::object species = py::none();
  py::object sensitivity = py::none();
};

// The library's own check of a predict call's inputs, which fails the whole
// call over a single path that is missing or has a suffix it does not read.
// Built from the library's list of readable suffixes when it offers one,
// else from the list of the version the runner was tested with.
class InputCheck {
 public:
  explicit InputCheck(const py::module_& lib);
  // True for an existing regular file (links followed) whose suffix the
  // library reads. Looks at the file system now: call it right before predict.
  bool accepts(const std::string& native_path) const;
  // True when the library reads the path's suffix (the file is not looked at).
  bool reads_suffix(std::string_view native_path) const { return suffixes_.count(library_suffix(native_path)) > 0; }
  // The suffix as the library compares it: pathlib's suffix, upper-cased.
  static std::string library_suffix(std::string_view native_path);

 private:
  std::unordered_set<std::string> suffixes_;
};

// The largest worker count the library takes: the machine's logical CPUs.
long long max_workers();

// The acoustic model's prediction over an iterable of recording texts, with
// the completion callback called once per finished recording. Where the
// library offers a prediction session, all recordings go through one
// session (its workers start and load the model once) in groups whose
// result the library holds in this process is bounded (core/run/grouping.hpp):
// by a budget of window slots per group, with recordings grouped by length.
// Otherwise one predict call takes them all. `lengths`, when given, holds
// each recording's length in seconds in the order of `paths` (negative:
// unknown), as AudioLengths read them; otherwise they are read here.
// Returns a result that answers unprocessed_files() for the whole run;
// raises on an engine failure.
py::object predict_files(const py::object& model, const py::object& paths, const RunSettings& s,
                         const py::object& on_file_complete, const std::vector<double>* lengths = nullptr);

// The length of a recording in seconds as its audio header tells it (the
// library's audio reader, soundfile); negative when it cannot be told.
class AudioLengths {
 public:
  AudioLengths();
  double seconds(const py::handle& path) const;
  // The same header's length and sample rate (Hz; 0 when it cannot be told).
  struct Header {
    double seconds = -1.0;
    double rate = 0.0;
  };
  Header header(const py::handle& path) const;

 private:
  py::object info_;
};

// The inputs the engine left unprocessed; nullopt when the result object
// offers no such operation (a null answer gives an empty list). A per-file
// result answers for its own recording: non-empty means it was unreadable.
std::optional<py::list> unprocessed_files(const py::object& result);

// A per-file (or geographic) result's detection table.
py::object to_dataframe(const py::handle& res);
// The same table as the library's structured array (one record per
// detection), which its data frame is made from; None when the result
// offers no such operation.
py::object detection_records(const py::handle& res);
// The optional `inputs` of a per-file result (None when absent).
py::object result_inputs(const py::handle& res);

// Geographic predict for a place and optional week.
py::object predict_location(const py::object& geo, const py::object& lat, const py::object& lon,
                            const py::object& week, const py::object& min_confidence);

// The names (below /dev/shm) of the shared-memory files the library's
// processes create and map while they analyse: its ring buffers, and the
// semaphores of the host's process queues it uses.
const std::vector<std::string>& shared_segment_prefixes();

// Size in bytes of the acoustic model's file; 0 when it cannot be told.
std::uint64_t model_bytes(const py::object& model);

// The values of a place that the geographic model takes.
enum class GeoValue { kLatitude, kLongitude, kWeek, kMinConfidence };
// The geographic model's own test of one value: empty when it takes
// `value`, else the range it takes as the library states it ("[-90, 90]",
// "[0.0, 1.0)"). Where the library offers no such test, the limits of the
// version the runner was tested with (birdnet 1.3.1) decide.
std::string geo_value_refused(GeoValue which, const py::object& value);

// Class labels of a model, and the acoustic model's file path.
py::object species_labels(const py::object& model);
py::object model_path(const py::object& model);
// The acoustic model's upper band limit in Hz (the highest frequency it
// hears, at speed 1); none when the model does not tell it.
std::optional<long long> model_upper_hz(const py::object& model);

}  // namespace tarnvale::engine
