// The folder walk's listing threads: a pool that grows with the folders
// waiting, lists them (and nothing else) off the calling thread, and hands
// folders whose keys need the host's lower-casing back to the calling
// thread; and the walk of the whole tree, on the pool or on the calling
// thread alone, and how many threads a walk takes. All of the walk's
// threading is here.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"
#include "core/walk/walk_detail.hpp"

namespace tarnvale::walk::detail {

namespace {

// Folders listed by a pool of threads that grows with the folders waiting
// (up to `max` threads). The threads only list; the calling thread polls,
// lower-cases through the host and otherwise waits.
class Pool {
 public:
  Pool(const Options& opt, unsigned max, bool host_lower, bool stamps)
      : opt_(opt), max_(max), host_lower_(host_lower), stamps_(stamps) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { shut_down(); }

  // Lists the tree below `root`. `step`, when given, runs on the calling
  // thread each time it wakes (about every millisecond) and once at the end.
  void run(Node& root, const PollFn& poll, const LowerFn& lower_fn, const std::function<void()>& step) {
    std::unique_lock lock(m_);
    todo_.push_back(&root);
    pending_ = 1;
    spawn_locked();
    if (threads_.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::vector<Node*> batch;
    const auto every = step ? kStepEvery : kPollEvery;
    for (;;) {
      main_cv_.wait_for(lock, every, [&] { return error_ || pending_ == 0 || !to_lower_.empty(); });
      if (error_) std::rethrow_exception(error_);
      batch.swap(to_lower_);
      const bool done = pending_ == 0;
      lock.unlock();
      for (Node* n : batch) {
        finish_keys(*n, lower_fn);
        n->ready.store(true, std::memory_order_release);
      }
      batch.clear();
      if (step) step();
      if (done) return;
      if (poll) poll();
      lock.lock();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kPollEvery{5};
  static constexpr std::chrono::milliseconds kStepEvery{1};

  void spawn_locked() {
    if (stop_ || threads_.size() >= max_) return;
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the ones running carry on.
    }
  }

  void work() {
    std::vector<platform::DirEntry> listing;
    std::unique_lock lock(m_);
    while (Node* n = next_locked(lock)) {
      lock.unlock();
      bool listed = false;
      try {
        listed = list_one(*n, listing);
      } catch (...) {
        lock.lock();
        fail_locked(std::current_exception());
        return;
      }
      lock.lock();
      if (listed) hand_on_locked(*n);
      if (--pending_ == 0) main_cv_.notify_one();
    }
  }

  // The next folder to list, waiting for one; nullptr once the pool stops.
  Node* next_locked(std::unique_lock<std::mutex>& lock) {
    while (!stop_ && todo_.empty()) {
      ++idle_;
      work_cv_.wait(lock);
      --idle_;
    }
    if (stop_) return nullptr;
    Node* n = todo_.back();
    todo_.pop_back();
    return n;
  }

  // Lists one folder, off the lock; false when it is not entered.
  bool list_one(Node& n, std::vector<platform::DirEntry>& listing) {
    bool listed = false;
    if (enter(n)) {
      list_folder(n, opt_, host_lower_, stamps_, listing);
      listed = true;
    }
    if (!n.raw_keys) n.ready.store(true, std::memory_order_release);
    return listed;
  }

  // The first error stops every thread and wakes the calling thread to
  // throw it.
  void fail_locked(std::exception_ptr e) {
    if (!error_) error_ = std::move(e);
    stop_ = true;
    work_cv_.notify_all();
    main_cv_.notify_one();
  }

  // A listed folder's sub-folders queued, with threads woken or started for
  // them, and its keys handed to the calling thread when they need the
  // host's lower-casing.
  void hand_on_locked(Node& n) {
    // Sub-folders are taken last in, first out, in their order where it is
    // known: the walk then follows the order in which the paths are handed
    // on, and little is left to hand on when the last listing ends.
    const std::size_t k = n.kids.size();
    if (n.raw_keys) {
      for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) todo_.push_back(it->get());
    } else {
      for (auto it = n.entries.rbegin(); it != n.entries.rend(); ++it)
        if (it->dir) todo_.push_back(n.kids[it->idx].get());
    }
    pending_ += k;
    for (std::size_t i = 0; i < k && i < idle_; ++i) work_cv_.notify_one();
    for (std::size_t i = idle_; i + 1 < k && threads_.size() < max_; ++i) spawn_locked();
    if (n.raw_keys) {
      to_lower_.push_back(&n);
      main_cv_.notify_one();
    }
  }

  void shut_down() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  const Options& opt_;
  const unsigned max_;
  const bool host_lower_;
  const bool stamps_;
  std::mutex m_;
  std::condition_variable work_cv_;  // listing threads wait here for folders
  std::condition_variable main_cv_;  // the calling thread waits here
  std::vector<Node*> todo_;          // folders waiting to be listed
  std::vector<Node*> to_lower_;      // listed folders whose keys need the host
  std::size_t pending_ = 0;          // folders waiting or being listed
  std::size_t idle_ = 0;             // listing threads waiting for a folder
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

}  // namespace

void walk_tree(Node& root, const PollFn& poll, const LowerFn& lower_fn, const Options& opt,
               const std::function<void()>& step, bool stamps) {
  const unsigned threads = opt.threads == 0 ? default_threads() : opt.threads;
  const bool host_lower = static_cast<bool>(lower_fn);
  if (threads > 1) {
    if (poll) poll();
    Pool pool(opt, threads, host_lower, stamps);
    pool.run(root, poll, lower_fn, step);
    return;
  }
  std::vector<platform::DirEntry> listing;
  std::vector<Node*> todo{&root};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    if (enter(*n)) {
      if (poll) poll();
      list_folder(*n, opt, host_lower, stamps, listing);
      if (n->raw_keys) finish_keys(*n, lower_fn);
      for (auto it = n->kids.rbegin(); it != n->kids.rend(); ++it) todo.push_back(it->get());
    }
    n->ready.store(true, std::memory_order_relaxed);
  }
  if (step) step();
}

}  // namespace tarnvale::walk::detail

namespace tarnvale::walk {

unsigned default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(2 * cores, 8u, 16u);
}

}  // namespace tarnvale::walk
