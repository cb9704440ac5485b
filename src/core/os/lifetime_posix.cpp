// The POSIX branch of the process lifetime unit: the guard process and the
// shared-memory files the engine's processes map.
//
// The guard is a child of the runner in a session of its own, started with
// posix_spawn (no fork handlers, no copy of the runner's memory) and handed the read end of a
// pipe whose write end only the runner holds (close-on-exec, and closed in
// children forked without exec). It waits on that pipe: a byte means the
// run ended normally, end of file means the runner is gone however it ended
// (killed, crashed, hung up). The runner is its descendants' subreaper
// while the tie holds (Linux), so a descendant whose parent ends stays
// below it. While it lives the guard notes its children ten times a second
// and its whole tree once a second (small reads of /proc), and notes its
// children once more when the pipe closes. When the runner is gone the
// guard takes the processes noted and every process below them (started
// after its parent), and nothing else: a process that was never below the
// runner is never signalled, whatever its session, group or parent. It
// stops them (stopped ones cannot fork), notes the /dev/shm files they map,
// kills them all and removes those files. A process named as a cleaner (the
// host's resource tracker, which removes what the engine registered once
// every other holder has ended) is let go on first and ended only if it has
// not ended within 3 s. Every signal goes through a pidfd opened and then
// checked against the process's start time, so a reused pid is never hit.
#ifndef _WIN32
#include "core/os/lifetime.hpp"

#include <fcntl.h>
#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "core/os/lifetime_posix_detail.hpp"

extern char** environ;

namespace tarnvale::lifetime {

using namespace detail;

namespace {

// The runner's write end, closed in children forked without exec.
std::atomic<int> g_runner_end{-1};
void close_in_fork_child() {
  const int fd = g_runner_end.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::uint64_t> job_memory_limit() noexcept { return std::nullopt; }

void on_console_close(void (*)()) {}

bool is_close_event(unsigned long) { return false; }

namespace {

#ifdef __linux__
// Gives the run its marks (see Marks) before anything is started below the
// runner; returns the marked file (open across exec, at 10 or above, so
// that it never sits where the guard's descriptors go), -1 without one.
int make_marks() {
  std::random_device random;
  char token[64];
  std::snprintf(token, sizeof token, "%d-%08x%08x", static_cast<int>(::getpid()), random(), random());
  ::setenv(kTieVariable, token, 1);
  const int fd = static_cast<int>(::syscall(SYS_memfd_create, "tarnvale-run", 0));
  if (fd < 0) return -1;
  const int high = ::fcntl(fd, F_DUPFD, 10);
  ::close(fd);
  return high;
}

void drop_marks(int marker) {
  ::unsetenv(kTieVariable);
  if (marker >= 0) ::close(marker);
}

// Starts the guard with the pipe's read end as descriptor 3 and the marked
// file as 4; its pid, or -1.
pid_t spawn_guard(const std::string& helper, int read_end, int marker, const std::vector<std::string>& prefixes,
                  const std::vector<std::string>& cleaners) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, read_end, 3);
  std::vector<std::string> args{helper, "3", "--runner", std::to_string(::getpid())};
  if (marker >= 0) {
    posix_spawn_file_actions_adddup2(&fa, marker, 4);
    args.insert(args.end(), {"--marker", "4"});
  }
  for (const std::string& c : cleaners) args.insert(args.end(), {"--cleaner", c});
  args.insert(args.end(), prefixes.begin(), prefixes.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A session (and process group) of its own: a kill of the runner's group,
  // the terminal's Ctrl+\\ and its hang-up leave the guard to clean up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, helper.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}
#endif

}  // namespace

ProcessTie::ProcessTie(const std::string& guard_helper, const std::vector<std::string>& prefixes,
                       const std::vector<std::string>& cleaners) noexcept {
  relay_ = start_interrupt_relay();
#ifdef __linux__
  try {
    if (guard_helper.empty() || ::access(guard_helper.c_str(), X_OK) != 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const int rd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10);
    ::close(p[0]);
    const int marker = rd >= 0 ? make_marks() : -1;
    const pid_t pid = rd >= 0 ? spawn_guard(guard_helper, rd, marker, prefixes, cleaners) : -1;
    if (rd >= 0) ::close(rd);
    if (pid < 0) {
      drop_marks(marker);
      ::close(p[1]);
      return;
    }
    static std::once_flag at_fork;
    std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, &close_in_fork_child); });
    subreaper_ = become_subreaper();
    if (subreaper_) reaper_ = start_orphan_reaper(marker);
    marker_fd_ = marker;
    guard_pid_ = pid;
    guard_fd_ = p[1];
    g_runner_end = p[1];
    tied_ = true;
  } catch (...) {
  }
#else
  (void)guard_helper;
  (void)prefixes;
  (void)cleaners;
#endif
}

ProcessTie::~ProcessTie() {
  stop_interrupt_relay(relay_);
  if (guard_fd_ < 0) return;
#ifdef __linux__
  if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  stop_orphan_reaper(reaper_);
  drop_marks(marker_fd_);
#endif
  g_runner_end = -1;
  const char done = 'x';
  (void)!::write(guard_fd_, &done, 1);
  ::close(guard_fd_);
  // The guard ends at once; collect it so that it leaves no zombie.
  const pid_t pid = static_cast<pid_t>(guard_pid_);
  for (int i = 0; i < 200; ++i) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarnvale::lifetime

#endif  // !_WIN32