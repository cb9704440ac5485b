// What the POSIX branch of the lifetime unit reads of a process in /proc
// (its state, parent, start time, children and the run's marks), shared by
// the guard's bookkeeping, the tie and the subreaper. Linux only where /proc
// tells; elsewhere the reads find nothing.
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::lifetime::detail {

struct ProcStat {
  long long ppid = 0;
  unsigned long long start = 0;  // clock ticks after boot
  char state = '?';
  std::string comm;
};

std::optional<ProcStat> read_stat(long long pid);
std::vector<long long> all_pids();
// Signals `pid` only while it is still the process started at `start`.
bool signal_same(long long pid, unsigned long long start, int sig);
bool still_there(long long pid, unsigned long long start);
// Clock ticks since boot now (the unit of a process's start time).
unsigned long long ticks_now();
// The children of every thread of `pid` (the system lists them per thread).
// False when the system does not list them.
bool children_of(long long pid, std::vector<long long>& out);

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

Marks read_marks(int marker_fd);
bool carries_entry(long long pid, const std::string& entry);
bool carries_file(long long pid, const Marks& m);
#ifdef __linux__
// Orphans below the runner stay its children while the tie holds. False
// when it already was a subreaper (it stays one) or cannot become one.
bool become_subreaper();
#endif
// While the runner is a subreaper: reaps the orphans it adopts that carry
// none of the run's marks (`marker_fd`: the run's marked file) as soon as
// they end (see lifetime_posix_subreaper.cpp). Null where it cannot start.
void* start_orphan_reaper(int marker_fd) noexcept;
// The tie ends: no more children are taken as orphans; those taken are
// still reaped as they end.
void stop_orphan_reaper(void* reaper) noexcept;

// While it runs, the calling thread (and every thread and process it starts)
// keeps SIGINT blocked and a thread of its own hands the signal on (see
// lifetime_posix_interrupt.cpp). Null where it cannot start.
void* start_interrupt_relay() noexcept;
// Stops it on the thread that started it; SIGINT is then as before.
void stop_interrupt_relay(void* relay) noexcept;

inline bool carries_marks(long long pid, const Marks& m) { return carries_entry(pid, m.entry) || carries_file(pid, m); }

// Sorts the runner's children into the run's own and strangers (adopted
// orphans, a host program's own). A child started by the runner shows
// neither mark for a moment (between closing its files and its exec it
// still shares the runner's memory, whose first environment lacks the
// entry): a child without the marks is a stranger only once it has been
// seen without them twice, `kConfirmMs` or more apart. Each verdict is kept.
class ChildSorter {
 public:
  enum class Verdict { kRunsOwn, kStranger, kUnsure };
  static constexpr long long kConfirmMs = 50;
  Verdict sort(long long pid, unsigned long long start, const Marks& marks);
  // Forgets the processes that have ended.
  void forget_gone();

 private:
  struct Seen {
    unsigned long long start = 0;
    Verdict verdict = Verdict::kUnsure;
    long long first_ms = 0;  // when first seen without the marks
  };
  std::map<long long, Seen> seen_;
};

}  // namespace tarnvale::lifetime::detail

#endif  // !_WIN32
