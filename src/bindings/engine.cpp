// The BirdNET V3.0 library's operations, each named once: binding the
// library, loading models, the prediction calls (many recordings through one
// prediction session in bounded groups), a result's records and inputs, the
// suffixes it reads and the workers it allows.
#include "bindings/engine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "bindings/host.hpp"
#include "core/run/grouping.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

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

namespace {

// A group's result cells the runner may hold whatever the worker count
// (56 MiB at the library's 7 bytes a cell), and the windows a group gives
// each batch slot of the workers at the least. Between two groups the
// workers pause for about one batch's time (the group's last batches, the
// next group's first): 64 windows a slot keep that near 1/64 of a group's
// time or below, and the cell floor keeps groups long enough where batches
// are small.
constexpr std::uint64_t kCellFloor = std::uint64_t{1} << 23;
constexpr std::uint64_t kWindowsPerSlot = 64;
constexpr double kWindowSeconds = 3.0;  // the V3.0 models' window
constexpr std::size_t kMappedBlock = 256 * 1024;

bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

double real_or(const py::object& v, double fallback) {
  try {
    return py::float_(v).cast<double>();
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return fallback;
  }
}

// The window count of a recording as the library will cut it, from its
// length (1 when the length is unknown: the engine reports the recording).
class WindowCounter {
 public:
  WindowCounter(const py::object& model, const RunSettings& s) {
    double window = kWindowSeconds;
    py::object size = py::getattr(model, "get_segment_size_s", py::none());
    if (!size.is_none()) {
      try {
        window = real_or(size(), kWindowSeconds);
      } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
      }
    }
    hop_ = (window - real_or(s.overlap, 0.0)) * real_or(s.speed, 1.0);
  }

  std::uint64_t operator()(double seconds) const { return grouping::window_count(seconds, hop_); }

 private:
  double hop_ = kWindowSeconds;
};

// What the run tells about unprocessed inputs, gathered over its groups;
// each group's own result (which holds that group's result cells) is
// dropped as soon as it has been asked.
class RunOutcome {
 public:
  // A recording that is gone by the time its group starts: the library
  // would refuse the whole group over it, where a single call would have
  // found it unreadable.
  void gone(const py::object& path) {
    offered_ = true;
    files_.append(path);
  }
  void take(const py::object& group_result) {
    if (std::optional<py::list> unread = unprocessed_files(group_result)) {
      offered_ = true;
      for (py::handle f : *unread) files_.append(f);
    }
  }
  py::object result() const {
    py::object out = py::module_::import("types").attr("SimpleNamespace")();
    if (offered_) {
      py::list files = files_;
      out.attr("get_unprocessed_files") = py::cpp_function([files]() { return files; });
    }
    return out;
  }

 private:
  bool offered_ = false;
  py::list files_;
};

// The keywords of a prediction (call or session) with these settings. The
// species filter and the sensitivity go only where the run sets them, so a
// run without them makes exactly the call it always made.
py::dict run_keywords(const RunSettings& s, const py::object& on_file_complete) {
  py::dict kw("top_k"_a = py::none(), "default_confidence_threshold"_a = s.min_conf,
              "overlap_duration_s"_a = s.overlap, "bandpass_fmin"_a = s.fmin, "bandpass_fmax"_a = s.fmax,
              "speed"_a = s.speed, "n_workers"_a = s.workers, "batch_size"_a = s.batch_size);
  if (!s.species.is_none()) kw["custom_species_list"] = s.species;
  if (!s.sensitivity.is_none()) kw["sigmoid_sensitivity"] = s.sensitivity;
  kw["on_file_complete"] = on_file_complete;
  return kw;
}

py::object predict_once(const py::object& model, const py::object& paths, const RunSettings& s,
                        const py::object& on_file_complete) {
  return model.attr("predict")(paths, **run_keywords(s, on_file_complete));
}

std::uint64_t class_count(const py::object& model) {
  try {
    return py::len(species_labels(model));
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return 1;
  }
}

// The window slots one group may take for a model of `classes` outputs and
// the run's workers and batch size.
std::uint64_t group_budget(std::uint64_t classes, const RunSettings& s) {
  return grouping::budget_for(classes, static_cast<std::uint64_t>(std::max<long long>(1, s.workers)),
                              static_cast<std::uint64_t>(std::max<long long>(1, s.batch_size)), kCellFloor,
                              kWindowsPerSlot);
}

}  // namespace

AudioLengths::AudioLengths() {
  try {
    info_ = py::module_::import("soundfile").attr("info");
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
}

double AudioLengths::seconds(const py::handle& path) const { return header(path).seconds; }

AudioLengths::Header AudioLengths::header(const py::handle& path) const {
  if (!info_) return {};
  try {
    py::object info = info_(path);
    const double frames = real_or(info.attr("frames"), 0.0);
    const double rate = real_or(info.attr("samplerate"), 0.0);
    if (!(rate > 0)) return {};
    return {frames / rate, rate};
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return {};
  }
}

py::object predict_files(const py::object& model, const py::object& paths, const RunSettings& s,
                         const py::object& on_file_complete, const std::vector<double>* lengths) {
  if (!py::hasattr(model, "predict_session")) return predict_once(model, paths, s, on_file_complete);

  grouping::Planner planner(group_budget(class_count(model), s));
  const WindowCounter windows(model, s);
  std::optional<AudioLengths> read_lengths;
  if (!lengths) read_lengths.emplace();
  py::dict keywords = run_keywords(s, on_file_complete);
  keywords["max_n_files"] = py::int_(planner.max_group_size());
  py::object session = model.attr("predict_session")(**keywords);

  RunOutcome outcome;
  std::unordered_map<std::size_t, py::object> waiting;  // recordings not yet in a group
  auto run_group = [&](const grouping::Group& group) {
    py::list batch;
    for (std::size_t id : group) {
      auto it = waiting.find(id);
      if (platform::kind_of_noexcept(host::to_text_bytes(it->second)) == platform::Kind::kFile)
        batch.append(std::move(it->second));
      else
        outcome.gone(it->second);
      waiting.erase(it);
    }
    if (py::len(batch) == 0) return;
    outcome.take(session.attr("run")(std::move(batch)));
    // The group's result is gone: give its pages back, or the C library's
    // heap keeps them and the next groups' results land beside them.
    platform::release_free_memory();
  };

  session.attr("__enter__")();
  // The groups' results are large blocks of varying sizes, freed one after
  // the other: mapped on their own they leave nothing behind. Set once the
  // workers have started, so that their own memory is managed as before.
  platform::map_large_blocks(kMappedBlock);
  try {
    std::size_t next = 0;
    for (py::handle item : paths) {
      const std::size_t id = next++;
      waiting.emplace(id, py::reinterpret_borrow<py::object>(item));
      const double seconds = lengths ? (id < lengths->size() ? (*lengths)[id] : -1.0) : read_lengths->seconds(item);
      if (std::optional<grouping::Group> full = planner.add(id, windows(seconds))) run_group(*full);
    }
    for (const grouping::Group& rest : planner.finish()) run_group(rest);
  } catch (py::error_already_set& e) {
    session.attr("__exit__")(e.type(), e.value(), e.trace());
    throw;
  } catch (...) {
    session.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  session.attr("__exit__")(py::none(), py::none(), py::none());
  return outcome.result();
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

namespace {

struct GeoLimit {
  const char* config;     // the library's class that tests the value
  const char* validator;  // and its test
  double low;             // the limits of birdnet 1.3.1, for a library without the test
  double high;
  bool high_open;
  const char* range;
};

constexpr GeoLimit kGeoLimits[] = {
    {"RunConfig", "validate_latitude", -90, 90, false, "[-90, 90]"},
    {"RunConfig", "validate_longitude", -180, 180, false, "[-180, 180]"},
    {"RunConfig", "validate_week", 1, 48, false, "[1, 48]"},
    {"PredictionConfig", "validate_min_confidence", 0, 1, true, "[0.0, 1.0)"},
};

// The interval a refusal of the library names ("... in interval [-90, 90].").
std::string stated_range(const py::error_already_set& e, const char* fallback) {
  py::object found = py::module_::import("re").attr("search")(R"re(interval\s+([\[(][^\])]*[\])]))re", py::str(e.value()));
  if (found.is_none()) return fallback;
  return host::to_text_bytes(found.attr("group")(1));
}

}  // namespace

std::string geo_value_refused(GeoValue which, const py::object& value) {
  const GeoLimit& limit = kGeoLimits[static_cast<int>(which)];
  py::object test;
  try {
    test = py::module_::import("birdnet.geo.inference.configs").attr(limit.config).attr(limit.validator);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
  }
  if (!test) {
    const double v = value.cast<double>();  // NaN fails both comparisons
    const bool inside = v >= limit.low && (limit.high_open ? v < limit.high : v <= limit.high);
    return inside ? std::string() : std::string(limit.range);
  }
  try {
    test(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return stated_range(e, limit.range);
  }
  return {};
}

py::object species_labels(const py::object& model) { return model.attr("species_list"); }

py::object model_path(const py::object& model) { return model.attr("model_path"); }

std::optional<long long> model_upper_hz(const py::object& model) {
  try {
    if (!py::hasattr(model, "get_sig_fmax")) return std::nullopt;
    return model.attr("get_sig_fmax")().cast<long long>();
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return std::nullopt;
  } catch (const py::cast_error&) {
    return std::nullopt;
  }
}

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
