// What an analysis may use and must not leave behind: the worker count
// capped by the memory available, and the tie of the engine's processes to
// the runner's life (with the machine kept awake while it runs).
#include "bindings/bn3/bn3.hpp"

#include <algorithm>
#include <string>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/budget.hpp"
#include "core/paths.hpp"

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

std::unique_ptr<lifetime::ProcessTie> tie_engine_processes() {
  return std::make_unique<lifetime::ProcessTie>(guard_helper(), engine::shared_segment_prefixes(),
                                                std::vector<std::string>{kResourceTracker});
}

WorkerCap cap_workers_by_memory(const py::object& model, long long batch_size, long long workers) {
  WorkerCap cap;
  cap.workers = workers;
  try {
    py::object vm = py::module_::import("psutil").attr("virtual_memory")();
    cap.available = vm.attr("available").cast<std::uint64_t>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return cap;  // memory unknown: the CPU cap alone
  }
  cap.per_worker = budget::worker_estimate(engine::model_bytes(model), batch_size);
  cap.workers = budget::workers_for_memory({cap.available, cap.per_worker, budget::kRunnerReserve, workers, workers});
  return cap;
}

}  // namespace tarnvale::bn3
