// The interrupt, termination and hang-up handler (and the console's close
// on Windows): ends the engine's whole process tree, removes the
// shared-memory files the tree had mapped (which the engine's own clean-up,
// ended with it, would have removed), then ends the runner with "Cancelled"
// and status 130. A closed standard output (its reader is gone) ends the
// runner the same way, with one line on standard error and status 1.
#include "bindings/bn3/bn3.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/os/platform.hpp"
#include "core/os/lifetime.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tarnvale::bn3 {

constexpr double kStopWait = 3.0;
constexpr const char* kOutputClosedLine =
    "birdnet3_analyze: stopped: standard output was closed; every table written so far is complete\n";

namespace {
const std::string* unfinished_file = nullptr;
}

void set_unfinished_file(const std::string* path) { unfinished_file = path; }

std::unique_lock<std::recursive_mutex> hold_last_word() {
  static std::recursive_mutex gate;
  std::unique_lock<std::recursive_mutex> lock(gate, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

namespace {

// Ends the engine's whole process tree and removes what it leaves behind:
// its shared-memory files and semaphores. Whatever fails on the way, the
// caller ends the process after.
void end_process_tree() {
  std::set<std::string> segments;
  try {
    forget_resource_tracker();
    py::object psutil = py::module_::import("psutil");
    py::object me = psutil.attr("Process")();
    py::list kids = me.attr("children")("recursive"_a = true);
    py::object no_such = psutil.attr("Error");
    // Noted before the kill: the files are found through the processes'
    // mappings (the runner's own and its descendants').
    const std::vector<std::string>& prefixes = engine::shared_segment_prefixes();
    for (std::string& p : lifetime::mapped_segments(me.attr("pid").cast<long long>(), prefixes))
      segments.insert(std::move(p));
    for (py::handle kid : kids)
      for (std::string& p : lifetime::mapped_segments(kid.attr("pid").cast<long long>(), prefixes))
        segments.insert(std::move(p));
    bool waited = true;
    for (py::handle kid : kids) {
      try {
        kid.attr("kill")();
      } catch (py::error_already_set& e) {
        if (e.matches(no_such)) continue;
        if (!e.matches(PyExc_Exception)) throw;
        waited = false;
        break;
      }
    }
    if (waited) psutil.attr("wait_procs")(kids, "timeout"_a = kStopWait);
  } catch (py::error_already_set& e) {
    // Cancelling always ends the same way, whatever failed on the way.
  }
  // The semaphores no process maps any more are released as at a normal exit
  // (their finalizers unlink them), then what is left of the tree's files is
  // removed.
  try {
    release_process_resources(true);
  } catch (py::error_already_set&) {
  }
  lifetime::remove_segments(std::vector<std::string>(segments.begin(), segments.end()));
}

// A second request while the first is carried out (Ctrl+C twice, or a
// termination request right after it) must not start over: only the first
// snapshot of the process tree holds every descendant, since a process
// whose parent was already killed is no longer below the runner. The
// console's close arrives on a thread of its own.
bool already_stopping() {
  static std::atomic<bool> stopping{false};
  return stopping.exchange(true);
}

// A completion call on the engine's dispatcher thread may be moving a table
// into place and printing its lines: let it finish, and let none follow.
// The file being written when the end came is removed.
std::unique_lock<std::recursive_mutex> close_last_word() {
  std::unique_lock<std::recursive_mutex> last_word = hold_last_word();
  if (unfinished_file) platform::remove_file(*unfinished_file);
  return last_word;
}

}  // namespace

void stop(py::object, py::object) {
  if (already_stopping()) return;
  end_process_tree();
  std::unique_lock<std::recursive_mutex> last_word = close_last_word();
  try {
    clear_status_line();
  } catch (py::error_already_set&) {
  }
  try {
    host::print_line(py::str("Cancelled"));
  } catch (py::error_already_set&) {
  }
  std::_Exit(kCancelled);
}

void output_closed() {
  if (already_stopping()) return;
  end_process_tree();
  std::unique_lock<std::recursive_mutex> last_word = close_last_word();
  end_stderr_lines();
  try {
    py::object sys = py::module_::import("sys");
    sys.attr("stdout") = py::none();  // nothing more goes to the closed pipe
    py::object err = sys.attr("stderr");
    if (!err.is_none()) {
      err.attr("write")(py::str(kOutputClosedLine));
      err.attr("flush")();
    }
  } catch (py::error_already_set&) {
  }
  std::_Exit(1);
}

void console_closed() {
  py::gil_scoped_acquire gil;
  stop(py::none(), py::none());
}

}  // namespace tarnvale::bn3
