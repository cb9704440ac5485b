// How many engine workers fit in the machine's memory: each worker process
// loads its own copy of the acoustic model, so the worker count the command
// line asks for is also capped by the memory that is available. Pure
// functions, no system calls: the binding measures, this unit decides.
#pragma once

#include <cstdint>

namespace tarnvale::budget {

// What one worker process is expected to hold: the interpreter with the
// inference runtime, the model's weights as the runtime keeps them (a bit
// more than the file), and the audio windows of one batch with the
// runtime's working memory for them.
inline constexpr std::uint64_t kMiB = 1024ull * 1024ull;
inline constexpr std::uint64_t kWorkerBase = 100 * kMiB;
inline constexpr double kWeightsFactor = 1.5;
inline constexpr std::uint64_t kPerWindow = 4 * kMiB;
// Kept for the runner itself, the engine's audio reader process and its
// bookkeeping process while the workers run.
inline constexpr std::uint64_t kRunnerReserve = 384 * kMiB;

std::uint64_t worker_estimate(std::uint64_t model_bytes, long long batch_size);

struct Request {
  std::uint64_t available = 0;   // bytes of physical memory available now
  std::uint64_t per_worker = 0;  // expected bytes per worker
  std::uint64_t reserve = 0;     // bytes kept for everything but the workers
  long long requested = 1;       // workers asked for (at least 1)
  long long cpu_cap = 1;         // most workers the engine takes
};

// The worker count: the request, capped by the CPU cap and by the number of
// workers whose expected memory fits in what is available after the
// reserve; never below 1 (one worker runs even when it does not fit).
long long workers_for_memory(const Request& r);

// The largest batch size with which one worker's expected memory fits in
// `room` bytes (what is available after the reserve); 0 when none does.
long long batch_that_fits(std::uint64_t room, std::uint64_t model_bytes);

}  // namespace tarnvale::budget
