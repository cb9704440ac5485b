// The POSIX branch's interrupt relay: while the tie holds, the runner's
// threads (and so every process it starts, which inherits the mask through
// exec) keep SIGINT blocked but one thread of the tie's, and the signal's
// handler hands it to the runner as it would have come. The terminal sends Ctrl+C's
// SIGINT to its whole foreground group: the engine's processes then leave it
// pending and never act on it, and the runner cancels them as it does on a
// termination request. A relayed signal runs the disposition the runner has
// for it (its handler, or the default end) and then wakes the runner's
// thread from a blocking wait with a signal whose handler does nothing.
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/os/lifetime_posix_detail.hpp"

namespace tarnvale::lifetime::detail {

namespace {

extern "C" void wake_only(int) {}

int wake_signal() { return SIGRTMAX - 2; }

struct Relay {
  pthread_t runner_thread = pthread_self();
  std::atomic<bool> done{false};
  bool was_blocked = false;
  struct sigaction interrupt_before {};
  struct sigaction wake_before {};
  std::thread thread;
};

std::atomic<Relay*> g_relay{nullptr};

// SIGINT's handler while the tie holds, on whichever thread takes it (the
// relay's, or one the runner had before the tie): runs the disposition the
// runner had, as the signal would have, and wakes the runner's thread.
extern "C" void on_interrupt(int sig, siginfo_t* info, void* context) {
  Relay* r = g_relay.load();
  if (!r) return;
  const struct sigaction& was = r->interrupt_before;
  if (was.sa_flags & SA_SIGINFO) {
    if (was.sa_sigaction) was.sa_sigaction(sig, info, context);
  } else if (was.sa_handler == SIG_DFL) {
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);  // the default: the process ends once this returns
  } else if (was.sa_handler != SIG_IGN) {
    was.sa_handler(sig);
  }
  if (!::pthread_equal(::pthread_self(), r->runner_thread)) ::pthread_kill(r->runner_thread, wake_signal());
}

// The one thread of the runner with SIGINT open once the tie holds (every
// other signal blocked): a signal to the whole process finds it.
void relay_loop(Relay* r) {
  sigset_t open;
  sigemptyset(&open);
  sigaddset(&open, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &open, nullptr);
  while (!r->done.load()) ::usleep(100'000);
  ::pthread_sigmask(SIG_BLOCK, &open, nullptr);
}

sigset_t just_interrupt() {
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, SIGINT);
  return just;
}

}  // namespace

void* start_interrupt_relay() noexcept {
  try {
    auto* r = new Relay;
    struct sigaction wake {};
    wake.sa_handler = &wake_only;
    sigemptyset(&wake.sa_mask);
    ::sigaction(wake_signal(), &wake, &r->wake_before);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    r->was_blocked = sigismember(&before, SIGINT) == 1;
    struct sigaction relay {};
    relay.sa_sigaction = &on_interrupt;
    relay.sa_flags = SA_SIGINFO;
    sigemptyset(&relay.sa_mask);
    g_relay = r;
    ::sigaction(SIGINT, &relay, &r->interrupt_before);
    try {
      r->thread = std::thread(relay_loop, r);
    } catch (...) {
    }
    sigaddset(&before, SIGINT);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return r;
  } catch (...) {
    return nullptr;
  }
}

void stop_interrupt_relay(void* relay) noexcept {
  auto* r = static_cast<Relay*>(relay);
  if (!r) return;
  r->done = true;
  if (r->thread.joinable()) r->thread.join();
  // SIGINT's disposition back as it was (unless changed since), then open:
  // one that came since is delivered as usual.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == &on_interrupt) ::sigaction(SIGINT, &r->interrupt_before, nullptr);
  g_relay = nullptr;
  if (!r->was_blocked) {
    const sigset_t just = just_interrupt();
    ::pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  }
  ::sigaction(wake_signal(), &r->wake_before, nullptr);
  delete r;
}

}  // namespace tarnvale::lifetime::detail

#endif  // !_WIN32
