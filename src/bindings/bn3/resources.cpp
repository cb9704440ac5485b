// What an analysis may use and must not leave behind: the memory line, the
// worker count capped by the CPUs and the memory the process may really use
// (its CPU affinity and control groups' quota; the machine's available
// memory or, where less, the room under its control groups' or job's memory
// limit), and the tie of the engine's processes to the runner's life (with
// the machine kept awake while it runs).
#include "bindings/bn3/bn3.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/run/budget.hpp"
#include "core/text/fmt.hpp"
#include "core/os/lifetime.hpp"
#include "core/os/limits.hpp"
#include "core/os/platform.hpp"
#include "core/paths/paths.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

// The guard helper beside this module (POSIX); none on Windows.
std::string guard_helper() {
#ifdef _WIN32
  return {};
#else
  try {
    py::object os_path = py::module_::import("os").attr("path");
    py::object here = os_path.attr("dirname")(py::module_::import("tarnvale_core.bn3").attr("__file__"));
    return host::to_native(os_path.attr("join")(here, "bn3_guard"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  }
#endif
}

}  // namespace

// The host's resource tracker removes what the engine's processes registered
// once every other holder has ended: the guard lets it do so.
constexpr const char* kResourceTracker = "multiprocessing.resource_tracker";

// The host starts its resource tracker with SIGINT blocked and unblocks it
// after, in the thread that first needs the tracker: started before the tie
// blocks SIGINT, it leaves the tie's mask alone.
void start_resource_tracker() {
  try {
    py::module_::import("multiprocessing.resource_tracker").attr("ensure_running")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
}

std::unique_ptr<lifetime::ProcessTie> tie_engine_processes() {
  start_resource_tracker();
  return std::make_unique<lifetime::ProcessTie>(guard_helper(), engine::shared_segment_prefixes(),
                                                std::vector<std::string>{kResourceTracker});
}

namespace {

// The room the process's own limits leave it (its control groups' memory
// limits, a Windows job's), with the limit that gave it; none without one.
std::optional<limits::MemoryRoom> process_memory_room() {
  std::optional<limits::MemoryRoom> room = limits::memory_room(limits::own_groups().memory);
  if (std::optional<std::uint64_t> job = lifetime::job_memory_limit())
    if (!room || *job < room->room) room = limits::MemoryRoom{*job, *job};
  return room;
}

std::string gb(std::uint64_t bytes) { return fmt::fixed(static_cast<double>(bytes) / 1073741824.0, 1); }

}  // namespace

std::string memory_line() {
  try {
    py::object vm = py::module_::import("psutil").attr("virtual_memory")();
    double gib = 1073741824.0;
    double total = py::float_(vm.attr("total")).cast<double>() / gib;
    double avail = py::float_(vm.attr("available")).cast<double>() / gib;
    return "Memory: " + fmt::fixed(total, 0) + " GB, " + fmt::fixed(avail, 1) + " GB free";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  }
}

WorkerCap cap_workers_by_memory(const py::object& model, long long batch_size, long long workers) {
  WorkerCap cap;
  cap.workers = workers;
  std::optional<std::uint64_t> available;
  try {
    py::object vm = py::module_::import("psutil").attr("virtual_memory")();
    available = vm.attr("available").cast<std::uint64_t>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (std::optional<limits::MemoryRoom> room = process_memory_room())
    if (!available || room->room < *available) {
      available = room->room;
      cap.limit = room->limit;
    }
  if (!available) return cap;  // memory unknown: the CPU cap alone
  cap.available = *available;
  const std::uint64_t model_bytes = engine::model_bytes(model);
  cap.per_worker = budget::worker_estimate(model_bytes, batch_size);
  cap.workers = budget::workers_for_memory({cap.available, cap.per_worker, budget::kRunnerReserve, workers, workers});
  cap.batch = std::max(1LL, batch_size);
  const std::uint64_t room = cap.available > budget::kRunnerReserve ? cap.available - budget::kRunnerReserve : 0;
  if (cap.per_worker > room) cap.batch_that_fits = budget::batch_that_fits(room, model_bytes);
  return cap;
}

std::string memory_reduction_line(long long from, const WorkerCap& cap) {
  const bool none_fits = cap.batch_that_fits >= 0;
  if (cap.workers >= from && !none_fits) return {};
  std::string free = gb(cap.available) + " GB free";
  if (cap.limit != 0) free += " under this process's memory limit of " + gb(cap.limit) + " GB";
  const std::string b = "-b " + std::to_string(cap.batch);
  const std::string would = cap.batch_that_fits > 0 ? "-b " + std::to_string(cap.batch_that_fits) + " would"
                                                     : "not even -b 1 would";
  if (cap.workers < from) {
    std::string line = "Reducing -t from " + std::to_string(from) + " to " + std::to_string(cap.workers) +
                       ": each worker needs about " + gb(cap.per_worker) + " GB, " + free;
    if (none_fits) line += "; not even one fits with " + b + ", " + would;
    return line;
  }
  return "Not even one worker fits with " + b + ": it needs about " + gb(cap.per_worker) + " GB, " + free + "; " +
         would;
}

CpuCap cap_workers_by_cpus(long long requested) {
  CpuCap cap;
  const long long machine = engine::max_workers();
  const std::optional<long long> affinity = platform::affinity_cpus();
  const std::optional<long long> quota = limits::cpu_quota(limits::own_groups().cpu);
  cap.cpus = machine;
  cap.limit = "the machine's logical CPUs";
  if (affinity && *affinity < cap.cpus) {
    cap.cpus = *affinity;
    cap.limit = "its CPU affinity";
  }
  if (quota && *quota < cap.cpus) {
    cap.cpus = *quota;
    cap.limit = "its control group's CPU quota";
  }
  cap.workers = std::max(1LL, std::min(requested, cap.cpus));
  if (cap.workers == requested) cap.limit.clear();  // nothing was cut
  return cap;
}

std::string cpu_reduction_line(long long from, const CpuCap& cap) {
  return "Reducing -t from " + std::to_string(from) + " to " + std::to_string(cap.workers) + ": this process may use " +
         std::to_string(cap.cpus) + (cap.cpus == 1 ? " CPU (" : " CPUs (") + cap.limit + ")";
}

}  // namespace tarnvale::bn3
