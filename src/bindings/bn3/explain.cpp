// Explaining an engine failure: the reason line and an excerpt of the
// engine's own log, named in the failure's text.
#include "bindings/bn3/bn3.hpp"

#include <optional>
#include <string>

#include "bindings/host.hpp"
#include "core/run/logscan.hpp"
#include "core/os/platform.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

// The engine may still be writing its log when the failure arrives.
constexpr int kLogAttempts = 20;
constexpr double kLogPause = 0.1;

namespace {

py::object failure_mark() { return py::module_::import("tarnvale_core.bn3").attr("FAILURE_MARK"); }

}  // namespace

py::list library_log(const py::object& err, long long keep) {
  if (keep < 1) throw py::value_error("keep must be at least 1");
  std::string message = host::to_text_bytes(py::str(err));
  std::optional<std::string> log = logscan::find_log_path(message);
  py::list out;
  // A path with a NUL byte cannot name a file: no log to show.
  if (!log || log->find('\0') != std::string::npos) return out;
  const std::string& path = *log;
  py::object sleep = py::module_::import("time").attr("sleep");
  std::string bytes;
  bool found = false;
  for (int attempt = 0; attempt < kLogAttempts; ++attempt) {
    try {
      bytes = platform::read_file(path);
      found = logscan::has_lines(bytes);
    } catch (const platform::OsError&) {
      found = false;
    }
    if (found) break;
    sleep(kLogPause);
  }
  if (!found) return out;
  py::object mark = failure_mark();
  auto non_ascii = [&](std::string_view line) {
    return !mark.attr("search")(py::str(line.data(), line.size())).is_none();
  };
  for (const std::string& line : logscan::excerpt(bytes, static_cast<std::size_t>(keep), non_ascii))
    out.append(py::str(line));
  return out;
}

void explain(const py::object& err) {
  host::print_line(py::str("BirdNET V3.0 stopped: ") + py::str(err));
  py::list detail = library_log(err, static_cast<long long>(logscan::kKeep));
  if (py::len(detail) == 0) return;
  host::print_line(py::str("--- from the BirdNET library's own log ---"));
  for (py::handle line : detail) host::print_line(line);
  host::print_line(py::str("---"));
}

}  // namespace tarnvale::bn3
