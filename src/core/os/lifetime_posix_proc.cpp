// The POSIX branch of the lifetime unit: what /proc tells of a process
// (its state, parent, start time and children), the run's marks a process
// carries, and a signal that never hits a reused pid.
#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/os/lifetime_posix_detail.hpp"

namespace tarnvale::lifetime::detail {

// The name sits between the first '(' and the last ')', since it may itself hold blanks or
// parentheses; the fields after it are read by position. If there are fewer than 20 of them, the
// result is none.
std::optional<ProcStat> read_stat(long long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  const auto open = line.find('(');
  // rfind, not find: a name such as "a) b" still ends at the true closing parenthesis.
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
      // Index 19 after the name is the start time in clock ticks since boot. Returning here ends
      // the parse as soon as it is read.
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
    // Only wholly numeric entries are pids. For "self", strtoll stops at 's', so *end is not '\0'
    // and the entry is skipped.
    if (end && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// Signals `pid` only while it is still the process started at `start`.
bool signal_same(long long pid, unsigned long long start, int sig) {
  int pfd = -1;
#ifdef SYS_pidfd_open
  // The pidfd is opened before the start time is checked. If the times then match, the descriptor
  // refers to that very process even if the pid is reused later. When it is -1, plain kill is used
  // instead.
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

bool still_there(long long pid, unsigned long long start) {
  std::optional<ProcStat> s = read_stat(pid);
  // A zombie or dead process counts as gone, though its /proc entry remains.
  return s && s->start == start && s->state != 'Z' && s->state != 'X';
}

// Clock ticks since boot now (the unit of a process's start time).
unsigned long long ticks_now() {
  std::ifstream f("/proc/uptime");
  double up = 0;
  if (!(f >> up)) return 0;
  // Seconds of uptime times ticks per second: 12.5 s at 100 ticks gives 1250. An unreadable file
  // gives 0.
  return static_cast<unsigned long long>(up * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

Marks read_marks(int marker_fd) {
  Marks m;
  // The entry is "NAME=token" only when the variable is set and not empty; otherwise it stays
  // empty and carries_entry always answers false.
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
  // environ is NUL-separated. Each entry is compared whole, so "X=ab" does not match "X=abc". An
  // unreadable file yields an empty string and so false.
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
    // stat follows each fd link to the object it opens, and device plus inode identify the marker
    // file.
    if (e->d_name[0] != '.' && ::stat((dir + e->d_name).c_str(), &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Children are listed per thread. False means no task's list could be read, not that there are no
// children.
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

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChildSorter::Verdict ChildSorter::sort(long long pid, unsigned long long start, const Marks& marks) {
  auto it = seen_.find(pid);
  // A pid seen with another start time is a new process, so its record starts over.
  if (it == seen_.end() || it->second.start != start) it = seen_.insert_or_assign(pid, Seen{start}).first;
  Seen& s = it->second;
  // Once decided, a verdict stays for this pid and start.
  if (s.verdict != Verdict::kUnsure) return s.verdict;
  if (carries_marks(pid, marks)) return s.verdict = Verdict::kRunsOwn;
  const long long now = now_ms();
  if (s.first_ms == 0) s.first_ms = now;
  // Without marks, a process becomes a stranger only after kConfirmMs since it was first seen
  // unmarked; until then it stays unsure.
  if (now - s.first_ms >= kConfirmMs) s.verdict = Verdict::kStranger;
  return s.verdict;
}

void ChildSorter::forget_gone() {
  for (auto it = seen_.begin(); it != seen_.end();) {
    std::optional<ProcStat> st = read_stat(it->first);
    // An entry is kept only while its pid still shows the same start time.
    it = st && st->start == it->second.start ? std::next(it) : seen_.erase(it);
  }
}

}  // namespace tarnvale::lifetime::detail

#endif  // !_WIN32
