// The POSIX branch of the process lifetime unit: the guard process and the
// shared-memory files the engine's processes map.
//
// The guard is a child of the runner, started with posix_spawn (no fork
// handlers, no copy of the runner's memory) and handed the read end of a
// pipe whose write end only the runner holds (close-on-exec, and closed in
// children forked without exec). It waits on that pipe: a byte means the
// run ended normally, end of file means the runner is gone however it ended
// (killed, crashed, hung up). While it waits it notes the runner's
// descendants once a second (a few small reads of /proc). When the runner
// is gone, reparented like every other orphan of the runner, it takes as
// the runner's former descendants those of the last note, and the processes
// that now have its own new parent (or still the runner) as parent, share
// its session and process group and were started after the last note (and
// not before itself; to the system's clock tick): a process alive at the
// last note that was not below the runner is never taken. It stops them,
// adds their descendants (stopped ones cannot fork), notes the /dev/shm
// files they map, kills them all and removes those files. A process named
// as a cleaner (the host's resource tracker, which removes what the engine
// registered once every other holder has ended) is let go on first and
// ended only if it has not ended within 3 s. Every signal goes through a
// pidfd opened and then checked against the process's start time, so a
// reused pid is never hit.
#ifndef _WIN32
#include "core/lifetime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnvale::lifetime {

namespace {

constexpr const char* kGuardName = "bn3_guard";

// The runner's write end, closed in children forked without exec.
std::atomic<int> g_runner_end{-1};
void close_in_fork_child() {
  const int fd = g_runner_end.exchange(-1);
  if (fd >= 0) ::close(fd);
}

struct ProcStat {
  long long ppid = 0;
  long long pgrp = 0;
  long long session = 0;
  unsigned long long start = 0;  // clock ticks after boot
  char state = '?';
  std::string comm;
};

std::optional<ProcStat> read_stat(long long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string tok;
  // Fields after the name: state, ppid, pgrp, session, ..., start time (20th).
  for (int i = 0; i < 20 && rest >> tok; ++i) {
    switch (i) {
      case 0: s.state = tok.empty() ? '?' : tok[0]; break;
      case 1: s.ppid = std::atoll(tok.c_str()); break;
      case 2: s.pgrp = std::atoll(tok.c_str()); break;
      case 3: s.session = std::atoll(tok.c_str()); break;
      case 19: s.start = std::strtoull(tok.c_str(), nullptr, 10); return s;
      default: break;
    }
  }
  return std::nullopt;
}

std::vector<long long> all_pids() {
  std::vector<long long> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long long pid = std::strtoll(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// Signals `pid` only while it is still the process started at `start`.
bool signal_same(long long pid, unsigned long long start, int sig) {
  int pfd = -1;
#ifdef SYS_pidfd_open
  pfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#endif
  std::optional<ProcStat> s = read_stat(pid);
  bool ok = s && s->start == start;
  if (ok) {
#ifdef SYS_pidfd_send_signal
    if (pfd >= 0)
      ok = ::syscall(SYS_pidfd_send_signal, pfd, sig, nullptr, 0) == 0;
    else
#endif
      ok = ::kill(static_cast<pid_t>(pid), sig) == 0;
  }
  if (pfd >= 0) ::close(pfd);
  return ok;
}

bool is_cleaner(long long pid, const std::vector<std::string>& cleaners) {
  if (cleaners.empty()) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  for (const std::string& mark : cleaners)
    if (!mark.empty() && cmd.find(mark) != std::string::npos) return true;
  return false;
}

bool still_there(long long pid, unsigned long long start) {
  std::optional<ProcStat> s = read_stat(pid);
  return s && s->start == start && s->state != 'Z' && s->state != 'X';
}

constexpr int kNoteEveryMs = 1000;

// Clock ticks since boot now (the unit of a process's start time).
unsigned long long ticks_now() {
  std::ifstream f("/proc/uptime");
  double up = 0;
  if (!(f >> up)) return 0;
  return static_cast<unsigned long long>(up * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// The runner's descendants as last noted (pid and start time), and the
// clock tick the note began at (0: no note, every orphan counts).
struct Family {
  std::map<long long, unsigned long long> members;
  unsigned long long since = 0;

  bool known(long long pid, unsigned long long start) const {
    auto it = members.find(pid);
    return it != members.end() && it->second == start;
  }

  void note(long long runner) {
    const unsigned long long begun = ticks_now();
    std::map<long long, unsigned long long> seen;
    std::vector<long long> todo{runner};
    bool listed = false;
    while (!todo.empty()) {
      const long long pid = todo.back();
      todo.pop_back();
      DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children");
        if (!kids) continue;
        listed = true;
        long long kid;
        while (kids >> kid)
          if (!seen.count(kid))
            if (std::optional<ProcStat> st = read_stat(kid)) {
              seen.emplace(kid, st->start);
              todo.push_back(kid);
            }
      }
      ::closedir(d);
    }
    if (!listed || begun == 0) return;  // the system does not list children
    members = std::move(seen);
    since = begun > 0 ? begun - 1 : 0;
  }
};

void ignore_stops_and_hangups() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(sig, &ign, nullptr);
}

}  // namespace

int guard_main(int fd, const std::vector<std::string>& prefixes, const std::vector<std::string>& cleaners) {
  ignore_stops_and_hangups();
  const pid_t runner = ::getppid();
  const std::optional<ProcStat> me = read_stat(::getpid());
  if (!me) return 1;
  // While the runner lives, its descendants are noted once a second: at its
  // end, an orphan the last note missed must be younger than that note.
  Family family;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kNoteEveryMs);
    if (ready == 0) {
      family.note(runner);
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    char byte = 0;
    ssize_t n;
    do n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return 0;  // a normal end
    break;
  }

  // The runner is gone. Its children are reparented after its files are
  // closed: wait until this guard, one of them, has been.
  for (int i = 0; i < 400 && ::getppid() == runner; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long long reaper = ::getppid();
  const long long self = ::getpid();

  std::map<long long, unsigned long long> found;  // pid -> start time, all stopped
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    for (long long pid : all_pids()) {
      if (pid == self || found.count(pid)) continue;
      std::optional<ProcStat> s = read_stat(pid);
      if (!s || s->state == 'Z' || s->state == 'X') continue;
      const bool orphan = family.known(pid, s->start) ||
                          ((s->ppid == reaper || s->ppid == runner) && s->pgrp == me->pgrp &&
                           s->session == me->session && s->start >= std::max(me->start, family.since) &&
                           s->comm != kGuardName);
      if (!orphan && !found.count(s->ppid)) continue;
      if (!signal_same(pid, s->start, SIGSTOP)) continue;
      found.emplace(pid, s->start);
      grew = true;
    }
    if (!grew) break;
  }
  std::set<std::string> segments;
  for (const auto& [pid, start] : found)
    for (std::string& p : mapped_segments(pid, prefixes)) segments.insert(std::move(p));
  std::map<long long, unsigned long long> last;
  for (const auto& [pid, start] : found)
    if (is_cleaner(pid, cleaners))
      last.emplace(pid, start);
    else
      signal_same(pid, start, SIGKILL);
  for (const auto& [pid, start] : last) signal_same(pid, start, SIGCONT);
  for (int i = 0; i < 150; ++i) {
    bool any = false;
    for (const auto& [pid, start] : last) any = any || still_there(pid, start);
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& [pid, start] : last) signal_same(pid, start, SIGKILL);
  remove_segments(std::vector<std::string>(segments.begin(), segments.end()));
  return 0;
}

std::vector<std::string> mapped_segments(long long pid, const std::vector<std::string>& prefixes) {
  static const std::string kDir = "/dev/shm/";
  static const std::string kDeleted = " (deleted)";
  std::set<std::string> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    const auto at = line.find(kDir);
    if (at == std::string::npos) continue;
    if (line.size() >= kDeleted.size() && line.compare(line.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      continue;
    const std::string path = line.substr(at);
    const std::string name = path.substr(kDir.size());
    if (name.find('/') != std::string::npos) continue;
    for (const std::string& prefix : prefixes)
      if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) {
        out.insert(path);
        break;
      }
  }
  return {out.begin(), out.end()};
}

void remove_segments(const std::vector<std::string>& paths) noexcept {
  for (const std::string& p : paths) ::unlink(p.c_str());
}

void on_console_close(void (*)()) {}

bool is_close_event(unsigned long) { return false; }

ProcessTie::ProcessTie(const std::string& guard_helper, const std::vector<std::string>& prefixes,
                       const std::vector<std::string>& cleaners) noexcept {
#ifdef __linux__
  try {
    if (guard_helper.empty() || ::access(guard_helper.c_str(), X_OK) != 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // The read end goes to the guard as descriptor 3 (dup2 onto another
    // number drops close-on-exec there).
    int rd = p[0];
    if (rd == 3) {
      rd = ::fcntl(p[0], F_DUPFD_CLOEXEC, 4);
      ::close(p[0]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (rd >= 0) posix_spawn_file_actions_adddup2(&fa, rd, 3);
    std::vector<std::string> args{guard_helper, "3"};
    for (const std::string& c : cleaners) {
      args.push_back("--cleaner");
      args.push_back(c);
    }
    args.insert(args.end(), prefixes.begin(), prefixes.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = rd >= 0 ? ::posix_spawn(&pid, guard_helper.c_str(), &fa, nullptr, argv.data(), environ) : -1;
    posix_spawn_file_actions_destroy(&fa);
    if (rd >= 0) ::close(rd);
    if (rc != 0) {
      ::close(p[1]);
      return;
    }
    static std::once_flag at_fork;
    std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, &close_in_fork_child); });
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
  if (guard_fd_ < 0) return;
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
