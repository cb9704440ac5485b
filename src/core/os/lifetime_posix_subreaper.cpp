// The POSIX branch's subreaper: while the tie holds, orphans below the
// runner stay its children, so the guard and the cancel find them. The
// runner may share its process with a program of its own (an analysis run
// in-process): orphans of that program's processes come to the runner too.
// Those carry no mark of the run; nothing waits for them, so a thread of the
// tie's reaps each as soon as it ends (and goes on after the tie for those
// still running then). The runner's children from before the tie, those
// carrying the run's marks and those first seen already ended are left to
// whoever waits for them.
#ifndef _WIN32
#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#endif

#include "core/os/lifetime_posix_detail.hpp"

namespace tarnvale::lifetime::detail {

#ifdef __linux__
bool become_subreaper() {
  int was = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &was) == 0 && !was && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

namespace {

using Known = std::map<long long, unsigned long long>;  // pid -> start time

struct Reaper {
  std::atomic<bool> tie_holds{true};
  Marks marks;
  ChildSorter sorter;
  Known passed;    // not to be reaped: the runner's children before the tie, those not found strangers while running
  Known orphans;   // found strangers while running: reaped once ended
  Known unsure;    // seen without the marks once: sorted again
  unsigned rounds = 0;

  bool seen(const Known& k, long long pid, unsigned long long start) const {
    auto it = k.find(pid);
    return it != k.end() && it->second == start;
  }

  // Sorts the runner's children not sorted yet (after the tie, only those
  // still unsure then): a child found a stranger while it runs is an
  // orphan; one that ended before is passed.
  void sort_children(bool tie_held) {
    std::vector<long long> kids;
    children_of(::getpid(), kids);
    for (long long kid : kids) {
      std::optional<ProcStat> st = read_stat(kid);
      if (!st || seen(passed, kid, st->start) || seen(orphans, kid, st->start)) continue;
      if (!tie_held && !seen(unsure, kid, st->start)) continue;
      unsure.erase(kid);
      if (st->state == 'Z' || st->state == 'X') {
        passed[kid] = st->start;
        continue;
      }
      const ChildSorter::Verdict v = sorter.sort(kid, st->start, marks);
      if (v == ChildSorter::Verdict::kStranger) orphans[kid] = st->start;
      if (v == ChildSorter::Verdict::kRunsOwn) passed[kid] = st->start;
      if (v == ChildSorter::Verdict::kUnsure) unsure[kid] = st->start;
    }
  }

  // Reaps the orphans that ended; forgets what is gone.
  void reap() {
    for (auto it = orphans.begin(); it != orphans.end();) {
      const pid_t r = ::waitpid(static_cast<pid_t>(it->first), nullptr, WNOHANG);
      it = r == 0 ? std::next(it) : orphans.erase(it);
    }
    if (++rounds % 100 == 0) {  // every few seconds: what ended is forgotten
      for (auto it = passed.begin(); it != passed.end();) {
        std::optional<ProcStat> st = read_stat(it->first);
        it = st && st->start == it->second ? std::next(it) : passed.erase(it);
      }
      sorter.forget_gone();
    }
  }

  // Sorts while the tie holds and, after it, what was adopted just before
  // its end until that is sorted; reaps until no orphan is left.
  void run() {
    for (bool held = true; held || !unsure.empty() || !orphans.empty();) {
      const bool holds = tie_holds.load();
      sort_children(held);
      held = holds;
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(holds || !unsure.empty() ? 50 : 200));
    }
  }
};

}  // namespace

void* start_orphan_reaper(int marker_fd) noexcept {
  try {
    auto reaper = std::make_shared<Reaper>();
    reaper->marks = read_marks(marker_fd);
    std::vector<long long> before;
    children_of(::getpid(), before);
    for (long long kid : before)
      if (std::optional<ProcStat> st = read_stat(kid)) reaper->passed[kid] = st->start;
    sigset_t all, mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &mask);  // the thread takes no signal
    try {
      std::thread([reaper] { reaper->run(); }).detach();
    } catch (...) {
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      return nullptr;
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return new std::shared_ptr<Reaper>(reaper);
  } catch (...) {
    return nullptr;
  }
}

void stop_orphan_reaper(void* handle) noexcept {
  auto* reaper = static_cast<std::shared_ptr<Reaper>*>(handle);
  if (!reaper) return;
  (*reaper)->tie_holds = false;
  delete reaper;
}
#else
void* start_orphan_reaper(int) noexcept { return nullptr; }
void stop_orphan_reaper(void*) noexcept {}
#endif

}  // namespace tarnvale::lifetime::detail

#endif  // !_WIN32
