// The POSIX branch of the process lifetime unit: the guard process and the
// shared-memory files the engine's processes map.
//
// The guard is a child of the runner, started with posix_spawn (no fork
// handlers, no copy of the runner's memory) and handed the read end of a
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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarnvale::lifetime {

namespace {

// The runner's write end, closed in children forked without exec.
std::atomic<int> g_runner_end{-1};
void close_in_fork_child() {
  const int fd = g_runner_end.exchange(-1);
  if (fd >= 0) ::close(fd);
}

struct ProcStat {
  long long ppid = 0;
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
  // Fields after the name: state, ppid, ..., start time (20th).
  for (int i = 0; i < 20 && rest >> tok; ++i) {
    switch (i) {
      case 0: s.state = tok.empty() ? '?' : tok[0]; break;
      case 1: s.ppid = std::atoll(tok.c_str()); break;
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

// Clock ticks since boot now (the unit of a process's start time).
unsigned long long ticks_now() {
  std::ifstream f("/proc/uptime");
  double up = 0;
  if (!(f >> up)) return 0;
  return static_cast<unsigned long long>(up * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// What every process started below the runner since the tie carries from
// its birth: an environment entry holding a random token (kept through exec
// where the environment is passed on, as the host's process starters do)
// and an open file of the runner's own (kept through fork). Nothing else
// can carry either.
constexpr const char* kTieVariable = "TARNVALE_RUN_TIE";

struct Marks {
  std::string entry;  // "NAME=token", empty when unknown
  bool has_file = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Marks read_marks(int marker_fd) {
  Marks m;
  if (const char* token = std::getenv(kTieVariable); token && *token)
    m.entry = std::string(kTieVariable) + "=" + token;
  struct stat st;
  if (marker_fd >= 0 && ::fstat(marker_fd, &st) == 0) {
    m.has_file = true;
    m.dev = st.st_dev;
    m.ino = st.st_ino;
  }
  return m;
}

bool carries_entry(long long pid, const std::string& entry) {
  if (entry.empty()) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool carries_file(long long pid, const Marks& m) {
  if (!m.has_file) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    struct stat st;
    if (e->d_name[0] != '.' && ::stat((dir + e->d_name).c_str(), &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The runner's children are noted ten times a second, its whole tree once
// a second.
constexpr int kNoteEveryMs = 100;
constexpr int kNotesPerTree = 10;

// The children of every thread of `pid` (the system lists them per thread).
// False when the system does not list them.
bool children_of(long long pid, std::vector<long long>& out) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return false;
  bool listed = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream kids("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/children");
    if (!kids) continue;
    listed = true;
    long long kid;
    while (kids >> kid) out.push_back(kid);
  }
  ::closedir(d);
  return listed;
}

// The runner's descendants as noted while it lived (pid and start time),
// those started since the tie (to the clock tick).
// Orphans below the runner stay its children while it lives (it is their
// subreaper), so a process of the runner's tree is, at any moment, the
// runner's child or below one: a note of the whole tree misses only what
// was born since, and a note of the runner's own children (taken far more
// often, and once more as the runner ends) leaves only what was born below
// them, which is found below them at the end.
struct Family {
  std::map<long long, unsigned long long> members;
  unsigned long long since = 0;  // the tie's start: older processes are not the run's
  unsigned long long whole_at = 0;  // the clock tick the last whole note began at

  bool known(long long pid, unsigned long long start) const {
    auto it = members.find(pid);
    return it != members.end() && it->second == start;
  }

  // Adds the runner's children (and, with `whole`, everything below them).
  void note(long long runner, bool whole) {
    std::vector<long long> todo{runner};
    while (!todo.empty()) {
      const long long pid = todo.back();
      todo.pop_back();
      std::vector<long long> kids;
      children_of(pid, kids);
      for (long long kid : kids)
        if (std::optional<ProcStat> st = read_stat(kid); st && st->start >= since) {
          const bool fresh = !known(kid, st->start);
          members[kid] = st->start;
          if (whole && fresh) todo.push_back(kid);
        }
    }
  }

  // A whole note replaces the last one (ended processes are dropped).
  void renew(long long runner) {
    whole_at = ticks_now();
    members.clear();
    note(runner, true);
  }
};

void ignore_stops_and_hangups() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(sig, &ign, nullptr);
}

// Waits on `fd` while noting the runner's family. True when the runner
// wrote its byte (a normal end), false when it is gone.
bool wait_for_runner(int fd, long long runner, Family& family) {
  family.renew(runner);
  for (int tick = 1;; ++tick) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kNoteEveryMs);
    if (ready == 0) {
      if (tick % kNotesPerTree == 0)
        family.renew(runner);
      else
        family.note(runner, false);
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    char byte = 0;
    ssize_t n;
    do n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return true;
    // The runner's files close before its children are handed on: those
    // still listed now are noted too.
    family.note(runner, false);
    return false;
  }
}

using Found = std::map<long long, unsigned long long>;  // pid -> start time

// Whether the process `pid` with `s` is one of the runner's former
// descendants: noted as one; below one found already (and started after
// it); or started since the last whole note (which a note may have missed)
// and carrying the run's marks.
bool of_the_family(long long pid, const ProcStat& s, const Found& found, const Family& family, const Marks& marks) {
  if (family.known(pid, s.start)) return true;
  const auto parent = found.find(s.ppid);
  if (parent != found.end() && s.start >= parent->second) return true;
  const bool unnoted = s.start >= family.since && s.start + 1 >= family.whole_at;
  return unnoted && (carries_entry(pid, marks.entry) || carries_file(pid, marks));
}

// The runner's former descendants, each stopped (a stopped process cannot
// fork), found round by round until no more are. Nothing else.
Found stop_family(const Family& family, const Marks& marks, long long self) {
  Found found;
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    for (long long pid : all_pids()) {
      if (pid == self || found.count(pid)) continue;
      std::optional<ProcStat> s = read_stat(pid);
      if (!s || s->state == 'Z' || s->state == 'X' || !of_the_family(pid, *s, found, family, marks)) continue;
      if (!signal_same(pid, s->start, SIGSTOP)) continue;
      found.emplace(pid, s->start);
      grew = true;
    }
    if (!grew) break;
  }
  return found;
}

// Kills the stopped family, the cleaners last (let go on first, then given
// up to 3 s to end by themselves), and removes the segments it had mapped.
void end_family(const Found& found, const std::vector<std::string>& prefixes,
                const std::vector<std::string>& cleaners) {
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
}

#ifdef __linux__
// Orphans below the runner stay its children while the tie holds. False
// when it already was a subreaper (it stays one) or cannot become one.
bool become_subreaper() {
  int was = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &was) == 0 && !was && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}
#endif

}  // namespace

int guard_main(int fd, long long runner, int marker_fd, const std::vector<std::string>& prefixes,
               const std::vector<std::string>& cleaners) {
  ignore_stops_and_hangups();
  const Marks marks = read_marks(marker_fd);
  const std::optional<ProcStat> me = read_stat(::getpid());
  if (!me) return 1;
  Family family;
  family.since = me->start;
  // The runner is the parent that started the guard. One that died before
  // the guard came to look has handed the guard on to another process
  // (init, a subreaper), whose children are not the run's: nothing is
  // noted then, and only what carries the run's marks is taken.
  const bool runner_there = runner > 1 && ::getppid() == runner;
  if (runner_there && wait_for_runner(fd, runner, family)) return 0;
  // The runner is gone (its children may not have been handed on yet: what
  // is taken does not depend on who their parent is now).
  end_family(stop_family(family, marks, ::getpid()), prefixes, cleaners);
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
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}
#endif

}  // namespace

ProcessTie::ProcessTie(const std::string& guard_helper, const std::vector<std::string>& prefixes,
                       const std::vector<std::string>& cleaners) noexcept {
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
  if (guard_fd_ < 0) return;
#ifdef __linux__
  if (subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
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
