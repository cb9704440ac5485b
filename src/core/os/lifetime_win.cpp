// The Windows branch of the process lifetime unit: the kill-on-close job the
// runner joins, the console close handler and the keep-awake request.
//
// The runner joins a new job object whose limit kills every process of the
// job when its last handle closes. The handle is not inheritable and never
// closed, so the job's last handle goes when the runner's process ends,
// however it ends (TerminateProcess, a crash, a closed console): every
// process it started after joining (children inherit the job) ends with it.
// Shared memory needs nothing: a mapping ends with its last handle.
#ifdef _WIN32
#include "core/os/lifetime.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>

namespace tarnvale::lifetime {

namespace {

std::atomic<void (*)()> g_on_close{nullptr};

// The job the runner joined: kept open for the rest of the process's life.
HANDLE g_job = nullptr;

// The memory limit of the job the process is in (null: the caller's job,
// the innermost where jobs nest).
std::optional<std::uint64_t> query_memory_limit() noexcept {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
    return std::nullopt;  // in no job
  return least_memory_limit(info.BasicLimitInformation.LimitFlags, info.ProcessMemoryLimit, info.JobMemoryLimit);
}

// The limit as it stood before the tie joined its own job, which has none.
std::optional<std::uint64_t> g_limit_before_tie;

}  // namespace

void* new_kill_on_close_job() noexcept {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

std::optional<std::uint64_t> job_memory_limit() noexcept {
  return g_job ? g_limit_before_tie : query_memory_limit();
}

bool is_close_event(unsigned long ctrl_type) {
  return ctrl_type == CTRL_CLOSE_EVENT || ctrl_type == CTRL_LOGOFF_EVENT || ctrl_type == CTRL_SHUTDOWN_EVENT;
}

int __stdcall console_routine(unsigned long ctrl_type) {
  if (!is_close_event(ctrl_type)) return FALSE;  // Ctrl+C, Ctrl+Break: the host's
  if (void (*fn)() = g_on_close.load()) fn();
  return TRUE;
}

void on_console_close(void (*fn)()) {
  const bool first = g_on_close.exchange(fn) == nullptr;
  if (first) ::SetConsoleCtrlHandler(&console_routine, TRUE);
}

std::vector<std::string> mapped_segments(long long, const std::vector<std::string>&) { return {}; }

void remove_segments(const std::vector<std::string>&) noexcept {}

int guard_main(int, long long, int, const std::vector<std::string>&, const std::vector<std::string>&) { return 0; }

ProcessTie::ProcessTie(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) noexcept {
  if (!g_job) {
    g_limit_before_tie = query_memory_limit();
    HANDLE job = static_cast<HANDLE>(new_kill_on_close_job());
    if (job && ::AssignProcessToJobObject(job, ::GetCurrentProcess()))
      g_job = job;
    else if (job)
      ::CloseHandle(job);
  }
  tied_ = g_job != nullptr;
  // The machine stays awake (the display may sleep) until the run ends.
  awake_ = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
}

ProcessTie::~ProcessTie() {
  if (awake_) ::SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace tarnvale::lifetime

#endif  // _WIN32
