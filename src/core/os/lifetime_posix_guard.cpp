// The POSIX guard's bookkeeping: the runner's family noted while it lives,
// and, once it is gone without a word, that family stopped, ended and its
// shared-memory files removed (see lifetime_posix.cpp for the whole tie).
#ifndef _WIN32
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <thread>

#include "core/os/lifetime.hpp"
#include "core/os/lifetime_posix_detail.hpp"

namespace tarnvale::lifetime {

using namespace detail;

namespace {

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

// The runner's children are noted ten times a second, its whole tree once
// a second.
constexpr int kNoteEveryMs = 100;
constexpr int kNotesPerTree = 10;

// The runner's descendants as noted while it lived (pid and start time),
// those started since the tie (to the clock tick) that are the run's own:
// a child of the runner carries the run's marks, and everything below such
// a child is the run's. A child of the runner's without them is a stranger:
// one the runner adopted as a subreaper (an orphan of a process that was
// never the run's, such as a helper of a program that runs the analysis in
// its own process) or one of that program's own, and so is everything
// below it. Strangers are never noted.
// Orphans below the runner stay its children while it lives (it is their
// subreaper), so a process of the runner's tree is, at any moment, the
// runner's child or below one: a note of the whole tree misses only what
// was born since, and a note of the runner's own children (taken far more
// often, and once more as the runner ends) leaves only what was born below
// them, which is found below them at the end.
struct Family {
  std::map<long long, unsigned long long> members;
  ChildSorter children;
  Marks marks;
  unsigned long long since = 0;  // the tie's start: older processes are not the run's
  unsigned long long whole_at = 0;  // the clock tick the last whole note began at

  bool known(long long pid, unsigned long long start) const {
    auto it = members.find(pid);
    return it != members.end() && it->second == start;
  }

  // Whether the runner's child `kid` is the run's (not yet while unsure).
  bool runs_own(long long kid, unsigned long long start) {
    return known(kid, start) || children.sort(kid, start, marks) == ChildSorter::Verdict::kRunsOwn;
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
          if (pid == runner && !runs_own(kid, st->start)) continue;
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
    children.forget_gone();
    note(runner, true);
  }
};

void ignore_stops_and_hangups() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    ::sigaction(sig, &ign, nullptr);
}

// The files below /dev/shm whose names begin with one of `prefixes`.
std::set<std::string> prefixed_files(const std::vector<std::string>& prefixes) {
  std::set<std::string> out;
  DIR* d = ::opendir("/dev/shm");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const std::string& prefix : prefixes)
      if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0) {
        out.insert("/dev/shm/" + name);
        break;
      }
  }
  ::closedir(d);
  return out;
}

using FileId = std::pair<unsigned long long, unsigned long long>;  // device, inode

// The files below /dev/shm that `pid` maps, by identity: a file mapped under
// another name is found too (a named semaphore is made under a passing name,
// mapped, and then linked to its own, so its maker's mapping shows the
// passing name, deleted).
std::set<FileId> mapped_shm_files(long long pid) {
  std::set<FileId> ids;
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(f, line)) {
    if (line.find(" /dev/shm/") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    const auto colon = dev.find(':');
    if (colon == std::string::npos) continue;
    const unsigned long major = std::strtoul(dev.substr(0, colon).c_str(), nullptr, 16);
    const unsigned long minor = std::strtoul(dev.substr(colon + 1).c_str(), nullptr, 16);
    ids.emplace(static_cast<unsigned long long>(makedev(major, minor)), inode);
  }
  return ids;
}

// The files of `ids` among the prefixed files below /dev/shm.
std::vector<std::string> files_among(const std::set<FileId>& ids, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  for (const std::string& path : prefixed_files(prefixes)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && ids.count({static_cast<unsigned long long>(st.st_dev), st.st_ino}))
      out.push_back(path);
  }
  return out;
}

// The shared-memory files the runner's family maps, noted while it lives:
// a family ended all at once (a group kill, Ctrl+\ at a terminal) leaves no
// mappings to read when the guard comes to clean up. Noted whenever a new
// file with one of the prefixes appears, and with every whole note.
struct Held {
  const std::vector<std::string>& prefixes;
  std::set<std::string> listed;  // the prefixed files at the last look
  std::set<std::string> files;

  void look(long long runner, const Family& family, bool whole) {
    std::set<std::string> now = prefixed_files(prefixes);
    bool fresh = false;
    for (const std::string& f : now) fresh = fresh || !listed.count(f);
    listed = std::move(now);
    if (!fresh && !whole) return;
    std::set<FileId> ids = mapped_shm_files(runner);
    for (const auto& [pid, start] : family.members) ids.merge(mapped_shm_files(pid));
    for (std::string& f : files_among(ids, prefixes)) files.insert(std::move(f));
  }
};

// Waits on `fd` while noting the runner's family and the files it maps.
// True when the runner wrote its byte (a normal end), false when it is gone.
bool wait_for_runner(int fd, long long runner, Family& family, Held& held) {
  family.renew(runner);
  held.look(runner, family, true);
  for (int tick = 1;; ++tick) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kNoteEveryMs);
    if (ready == 0) {
      const bool whole = tick % kNotesPerTree == 0;
      if (whole)
        family.renew(runner);
      else
        family.note(runner, false);
      held.look(runner, family, whole);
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
// up to 3 s to end by themselves), and removes the segments it maps or had
// mapped (`held`).
void end_family(const Found& found, std::set<std::string> segments, const std::vector<std::string>& prefixes,
                const std::vector<std::string>& cleaners) {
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

}  // namespace

int guard_main(int fd, long long runner, int marker_fd, const std::vector<std::string>& prefixes,
               const std::vector<std::string>& cleaners) {
  ignore_stops_and_hangups();
  const Marks marks = read_marks(marker_fd);
  const std::optional<ProcStat> me = read_stat(::getpid());
  if (!me) return 1;
  Family family;
  family.marks = marks;
  family.since = me->start;
  // The runner is the parent that started the guard. One that died before
  // the guard came to look has handed the guard on to another process
  // (init, a subreaper), whose children are not the run's: nothing is
  // noted then, and only what carries the run's marks is taken.
  const bool runner_there = runner > 1 && ::getppid() == runner;
  Held held{prefixes, {}, {}};
  if (runner_there && wait_for_runner(fd, runner, family, held)) return 0;
  // The runner is gone (its children may not have been handed on yet: what
  // is taken does not depend on who their parent is now).
  end_family(stop_family(family, marks, ::getpid()), std::move(held.files), prefixes, cleaners);
  return 0;
}

std::vector<std::string> mapped_segments(long long pid, const std::vector<std::string>& prefixes) {
  return files_among(mapped_shm_files(pid), prefixes);
}

void remove_segments(const std::vector<std::string>& paths) noexcept {
  for (const std::string& p : paths) ::unlink(p.c_str());
}

}  // namespace tarnvale::lifetime

#endif  // !_WIN32
