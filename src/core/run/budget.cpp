// The worker count capped by memory (see budget.hpp).
#include "core/run/budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnvale::budget {

// Adds the base, the weights at 1.5 times the file size rounded up, and 4 MiB per window of a
// batch taken as at least 1; for a 40 MiB model and batch 8 that is 100 + 60 + 32 = 192 MiB,
// summed in double so a huge total saturates rather than wraps.
std::uint64_t worker_estimate(std::uint64_t model_bytes, long long batch_size) {
  const double weights = std::ceil(static_cast<double>(model_bytes) * kWeightsFactor);
  const double windows = static_cast<double>(std::max(1LL, batch_size)) * static_cast<double>(kPerWindow);
  const double total = static_cast<double>(kWorkerBase) + weights + windows;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return total >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(total);
}

long long workers_for_memory(const Request& r) {
  long long n = std::max(1LL, std::min(r.requested, r.cpu_cap));
  if (r.per_worker == 0) return n;
  // A reserve above what is available leaves no room, so `fit` is 0 and the clamp still keeps one
  // worker.
  const std::uint64_t room = r.available > r.reserve ? r.available - r.reserve : 0;
  const std::uint64_t fit = room / r.per_worker;
  if (fit < static_cast<std::uint64_t>(n)) n = std::max<long long>(1, static_cast<long long>(fit));
  return n;
}

long long batch_that_fits(std::uint64_t room, std::uint64_t model_bytes) {
  // `base` is the estimate without windows: a 40 MiB model gives 160 MiB, so a room of 200 MiB
  // fits (200 - 160) / 4 = 10 windows.
  const std::uint64_t base = worker_estimate(model_bytes, 1) - kPerWindow;
  if (room < base + kPerWindow) return 0;
  const std::uint64_t windows = (room - base) / kPerWindow;
  constexpr std::uint64_t kMaxBatch = 2147483647;
  return static_cast<long long>(std::min(windows, kMaxBatch));
}

}  // namespace tarnvale::budget
