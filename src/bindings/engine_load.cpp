// Loading the library's models, the part of the engine interface that may
// download them: the library's download progress callback, which prints
// what is fetched, ends a download at once when there is no network, and
// remembers why a download failed, so that a model that cannot be had is
// one line naming the folder where the library keeps its models.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/text/fmt.hpp"

namespace tarnvale::engine {

namespace {

// What the host's network stack says when there is no network at all: the
// server's name cannot be looked up, or no route leads anywhere. Waiting
// between tries does not change that (a field laptop, a closed cluster node).
constexpr std::string_view kNoName[] = {"NameResolutionError", "Failed to resolve", "Name or service not known",
                                        "Temporary failure in name resolution", "getaddrinfo failed",
                                        "nodename nor servname"};
constexpr std::string_view kNoRoute[] = {"Network is unreachable", "No route to host", "WinError 10051",
                                         "WinError 10065"};

template <std::size_t N>
bool holds_any(std::string_view text, const std::string_view (&marks)[N]) {
  for (std::string_view m : marks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

std::string offline_reason(std::string_view error) {
  if (holds_any(error, kNoName)) return "no network (the server's name cannot be looked up)";
  if (holds_any(error, kNoRoute)) return "no network (no route to the server)";
  return {};
}

// An error text on one line, cut where it would run long.
std::string one_line(std::string_view text) {
  constexpr std::size_t kLongest = 160;
  std::string out;
  bool space = false;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (blank) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
    if (out.size() >= kLongest) return out + "...";
  }
  return out;
}

std::string megabytes(long long bytes) { return fmt::fixed(static_cast<double>(bytes) / 1e6, 1) + " MB"; }

// What one load's downloads came to.
struct Downloads {
  std::string failure;  // why the last download failed, when one did
  int fifths = 0;       // fifths of the current file reported
};

long long int_or(const py::object& v) { return v.is_none() ? -1 : v.cast<long long>(); }

void on_started(Downloads& d, const py::object& p, const std::string& what, long long total) {
  d.fifths = 0;
  if (int_or(p.attr("attempt")) == 1)
    host::print_line("Downloading " + what + (total > 0 ? " (" + megabytes(total) + ")" : ""));
}

void on_bytes(Downloads& d, const py::object& p, const std::string& what, long long total) {
  if (total <= 0) return;
  const int fifths = static_cast<int>(int_or(p.attr("bytes_done")) * 5 / total);
  if (fifths > d.fifths && fifths < 5) host::print_line("  " + std::to_string(fifths * 20) + "% of " + what);
  d.fifths = std::max(d.fifths, fifths);
}

// A failed try: without a network the download ends here, with no wait and
// no further try; otherwise the library waits and tries again.
void on_failure(Downloads& d, const py::object& p, const std::string& what, bool retrying) {
  const std::string error = p.attr("error").is_none() ? "" : host::to_text_bytes(p.attr("error"));
  const std::string offline = offline_reason(error);
  d.failure = offline.empty() ? one_line(error) : offline;
  if (!retrying) return;
  if (!offline.empty()) throw std::runtime_error(d.failure);
  host::print_line("Download of " + what + " failed, trying again in " +
                   fmt::fixed(p.attr("retry_in_s").cast<double>(), 0) + " s: " + d.failure);
}

void on_progress(Downloads& d, const py::object& p) {
  const std::string status = p.attr("status").cast<std::string>();
  std::string what = host::to_text_bytes(p.attr("description"));  // "Downloading acoustic model v3.0 labels"
  if (what.rfind("Downloading ", 0) == 0) what.erase(0, 12);
  const long long total = int_or(p.attr("bytes_total"));
  if (status == "started") on_started(d, p, what, total);
  if (status == "progress") on_bytes(d, p, what, total);
  if (status == "retrying" || status == "failed") on_failure(d, p, what, status == "retrying");
}

std::string models_folder() {
  try {
    return host::to_native(py::str(py::module_::import("birdnet.utils.local_data").attr("APP_DIR")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return "the library's data folder";
  }
}

// The library's load with the callback in place, restored afterwards.
py::object load_watched(const py::module_& lib, const char* kind) {
  if (!py::hasattr(lib, "set_download_progress_callback")) return lib.attr("load")(kind, "3.0", "onnx");
  auto d = std::make_shared<Downloads>();
  py::object set = lib.attr("set_download_progress_callback");
  py::object previous = set(py::cpp_function([d](py::object p) { on_progress(*d, p); }));
  struct Restore {
    py::object set, previous;
    ~Restore() {
      try {
        set(previous);
      } catch (py::error_already_set&) {
      }
    }
  } restore{set, previous};
  try {
    return lib.attr("load")(kind, "3.0", "onnx");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || d->failure.empty()) throw;
    throw ModelUnavailable("cannot download the BirdNET V3.0 models: " + d->failure +
                           "; the library keeps its models in " + models_folder() +
                           ": copy that folder from a machine that has them, or run once with a network");
  }
}

}  // namespace

py::object load_acoustic(const py::module_& lib) { return load_watched(lib, "acoustic"); }

py::object load_geo(const py::module_& lib) { return load_watched(lib, "geo"); }

}  // namespace tarnvale::engine
