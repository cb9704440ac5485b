// The lifetime of the processes an analysis starts, tied to the runner's own:
// whatever ends the runner ends them too. POSIX: a small guard process
// (the `bn3_guard` helper) that waits for the runner's end and then ends
// the runner's former descendants (those it noted while the runner lived,
// and every process below them: never another process) and removes the
// shared-memory segments they had mapped. Windows: a job object with kill-on-close that the runner
// joins (its children inherit it), the console's close and log-off events
// turned into a cancel, and the machine kept awake while an analysis runs.
// While the tie holds on POSIX the runner's threads, and so every process it
// starts, keep SIGINT blocked: one thread of the tie's takes it and runs the
// runner's own handler (a terminal's Ctrl+C reaches only the runner).
// The OS calls live in lifetime_posix*.cpp and lifetime_win.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::lifetime {

// Ties every process the runner starts from now on to the runner's life and
// keeps the machine awake (Windows) until destroyed. `guard_helper` is the
// path of the POSIX guard program, `segment_prefixes` the names (below
// /dev/shm) of the shared-memory files the engine's processes may leave
// behind, `cleaners` texts of the command lines of processes that clean up
// by themselves once the others have ended (given time to do so before
// they are ended too). Never throws: where a tie cannot be made the run goes on as
// before (tied() tells).
class ProcessTie {
 public:
  ProcessTie(const std::string& guard_helper, const std::vector<std::string>& segment_prefixes,
             const std::vector<std::string>& cleaners = {}) noexcept;
  ProcessTie(const ProcessTie&) = delete;
  ProcessTie& operator=(const ProcessTie&) = delete;
  // A normal end: the guard stands down (the processes ended by themselves).
  ~ProcessTie();
  bool tied() const { return tied_; }

 private:
  bool tied_ = false;
  bool awake_ = false;
  bool subreaper_ = false;
  int marker_fd_ = -1;
  long long guard_pid_ = -1;
  int guard_fd_ = -1;
  void* relay_ = nullptr;   // POSIX: the interrupt relay
  void* reaper_ = nullptr;  // Linux: the orphan reaper
};

// The POSIX guard's body (the helper's main): waits on `fd` until the
// runner either writes a byte (a normal end: returns at once) or ends
// without one; then ends the runner's former descendants (those whose
// command line holds one of `cleaners` last, after up to 3 s to end by
// themselves) and removes the segments below /dev/shm they had mapped whose
// names begin with one of `prefixes`. Returns the helper's exit status.
// `runner` is the runner's pid as the runner told it (the guard's parent
// when it starts; a guard whose parent is already another process has no
// runner to note), `marker_fd` its marked file (-1: none; see
// lifetime_posix.cpp).
int guard_main(int fd, long long runner, int marker_fd, const std::vector<std::string>& prefixes,
               const std::vector<std::string>& cleaners);

// The shared-memory files (full paths below /dev/shm) that process `pid`
// has mapped and whose names begin with one of `prefixes`; none where the
// system does not tell (Windows: mappings end with their last handle).
std::vector<std::string> mapped_segments(long long pid, const std::vector<std::string>& prefixes);

// Removes those files; failures are ignored.
void remove_segments(const std::vector<std::string>& paths) noexcept;

// The memory limit of the job object the process belongs to (Windows: the
// least of its per-process and whole-job limits, as it stood before the tie
// joined a job of its own); none elsewhere and where no job limits memory.
std::optional<std::uint64_t> job_memory_limit() noexcept;

// A job's memory limit from its limit flags (JOB_OBJECT_LIMIT_PROCESS_MEMORY
// 0x100, JOB_OBJECT_LIMIT_JOB_MEMORY 0x200) and its per-process and
// whole-job limits: the least of those in force, none without one.
inline std::optional<std::uint64_t> least_memory_limit(unsigned long flags, std::uint64_t per_process,
                                                       std::uint64_t whole_job) noexcept {
  std::optional<std::uint64_t> least;
  if (flags & 0x100UL) least = per_process;
  if ((flags & 0x200UL) && (!least || whole_job < *least)) least = whole_job;
  return least;
}

// Windows: calls `fn` on a console close, log-off or shut-down event, on the
// system's handler thread, and ends the process if `fn` returns (the system
// would end it anyway). Ctrl+C and Ctrl+Break stay with the host. Elsewhere
// does nothing (the terminal's hang-up arrives as a signal).
void on_console_close(void (*fn)());

// The events the console close handler takes as a cancel.
bool is_close_event(unsigned long ctrl_type);

#ifdef _WIN32
// A new job object whose processes all end when its last handle closes
// (opaque handle; null on failure).
void* new_kill_on_close_job() noexcept;
// The console handler routine installed by on_console_close (for tests).
int __stdcall console_routine(unsigned long ctrl_type);
#endif

}  // namespace tarnvale::lifetime
