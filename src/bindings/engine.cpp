// The BirdNET V3.0 library's operations, each named once: binding the
// library, loading models, the prediction calls, a result's records and
// inputs, the suffixes it reads and the workers it allows.
#include "bindings/engine.hpp"

#include <algorithm>
#include <cstddef>

#include "bindings/host.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"

namespace tarnvale::engine {

using namespace pybind11::literals;

namespace {

// The suffixes birdnet 1.3.1 reads (its soundfile formats), for a library
// that does not say.
constexpr std::string_view kKnownSuffixes[] = {
    ".AIFC", ".AIFF", ".AU",   ".AVR", ".CAF",  ".FLAC", ".HTK", ".IRCAM", ".MAT4", ".MAT5",
    ".MP3",  ".MPC2K", ".NIST", ".OGG", ".OPUS", ".PAF",  ".PVF", ".RAW",   ".RF64", ".SD2",
    ".SDS",  ".SVX",  ".VOC",  ".W64", ".WAV",  ".WAVEX", ".WVE", ".XI"};

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

InputCheck::InputCheck(const py::module_&) {
  try {
    py::object formats = py::module_::import("birdnet.utils.helper").attr("SF_FORMATS");
    std::unordered_set<std::string> learnt;
    for (py::handle f : formats) learnt.insert(host::to_text_bytes(py::str(f).attr("upper")()));
    suffixes_ = std::move(learnt);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    for (std::string_view s : kKnownSuffixes) suffixes_.emplace(s);
  }
}

std::string InputCheck::library_suffix(std::string_view native_path) {
  std::string_view name = paths::name(native_path, kNativeFlavor);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  std::string_view suffix = name.substr(dot);
  if (!is_ascii(suffix)) return host::to_text_bytes(host::to_str(suffix).attr("upper")());
  std::string out(suffix);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool InputCheck::accepts(const std::string& native_path) const {
  if (platform::kind_of_noexcept(native_path) != platform::Kind::kFile) return false;
  return suffixes_.count(library_suffix(native_path)) > 0;
}

long long max_workers() {
  // The library compares n_workers with psutil's logical CPU count.
  py::object n;
  try {
    n = py::module_::import("psutil").attr("cpu_count")("logical"_a = true);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    n = py::module_::import("os").attr("cpu_count")();
  }
  long long count = n.is_none() ? 0 : n.cast<long long>();
  return std::max<long long>(1, count);
}

py::module_ bind() { return py::module_::import("birdnet"); }

py::object load_acoustic(const py::module_& lib) { return lib.attr("load")("acoustic", "3.0", "onnx"); }

py::object load_geo(const py::module_& lib) { return lib.attr("load")("geo", "3.0", "onnx"); }

py::object predict_files(const py::object& model, const py::object& paths, const RunSettings& s,
                         const py::object& on_file_complete) {
  return model.attr("predict")(paths, "top_k"_a = py::none(), "default_confidence_threshold"_a = s.min_conf,
                               "overlap_duration_s"_a = s.overlap, "bandpass_fmin"_a = s.fmin,
                               "bandpass_fmax"_a = s.fmax, "speed"_a = s.speed, "n_workers"_a = s.workers,
                               "batch_size"_a = s.batch_size, "on_file_complete"_a = on_file_complete);
}

std::optional<py::list> unprocessed_files(const py::object& result) {
  if (!py::hasattr(result, "get_unprocessed_files")) return std::nullopt;
  py::object files = result.attr("get_unprocessed_files")();
  py::list out;
  if (files.is_none()) return out;
  // Any iterable (the library gives a set of paths); never its truth value.
  for (py::handle f : files) out.append(f);
  return out;
}

py::object to_dataframe(const py::handle& res) { return res.attr("to_dataframe")(); }

py::object detection_records(const py::handle& res) {
  py::object method = py::getattr(res, "to_structured_array", py::none());
  return method.is_none() ? py::none() : method();
}

py::object result_inputs(const py::handle& res) { return py::getattr(res, "inputs", py::none()); }

py::object predict_location(const py::object& geo, const py::object& lat, const py::object& lon,
                            const py::object& week, const py::object& min_confidence) {
  return geo.attr("predict")(lat, lon, "week"_a = week, "min_confidence"_a = min_confidence);
}

py::object species_labels(const py::object& model) { return model.attr("species_list"); }

py::object model_path(const py::object& model) { return model.attr("model_path"); }

const std::vector<std::string>& shared_segment_prefixes() {
  static const std::vector<std::string> prefixes{"bn_", "sem.mp-"};
  return prefixes;
}

std::uint64_t model_bytes(const py::object& model) {
  try {
    py::object st = py::module_::import("os").attr("stat")(model_path(model));
    return st.attr("st_size").cast<std::uint64_t>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return 0;
  }
}

}  // namespace tarnvale::engine
