// Standard error kept off the status line (see stderr_lines.hpp): the pipe,
// the duplicate of the terminal that standard error was, and the reader
// thread that writes whole lines to it. A partial line is written, with a
// line end, once nothing more came for a moment or when the diversion ends.
// When it ends, the reader takes what is still coming until every writer
// has let go of the pipe or a short quiet spell has passed.
#include "core/os/stderr_lines.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#endif

namespace tarnvale::platform {

#ifndef _WIN32

namespace {

constexpr int kTickMs = 50;       // how often the reader looks at the clock and its stop
constexpr int kPartialMs = 200;   // a partial line waits this long for its end
constexpr int kQuietEndMs = 200;  // after the end, this long without a byte ends the reader

bool same_terminal(int a, int b) {
  struct stat sa {}, sb {};
  if (!::isatty(a) || !::isatty(b) || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// Writes all of `text` to `fd`, waiting while it takes nothing; gives up
// only when the terminal fails (it is gone).
void write_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kTickMs);
    } else if (!(n < 0 && errno == EINTR)) {
      return;
    }
  }
}

}  // namespace

struct StderrLines::State {
  int terminal = -1;  // standard error as it was
  int read_end = -1;
  std::string prefix;
  std::string pending;  // bytes of a line not ended yet
  std::chrono::steady_clock::time_point pending_since;
  std::atomic<bool> stopping{false};
  std::thread reader;

  // The whole lines in `pending`, and with `all` the rest too, ended.
  void emit(bool all) {
    const std::size_t end = all ? pending.size() : pending.rfind('\n') + 1;
    if (end == 0 || pending.empty()) return;
    std::string out = prefix + pending.substr(0, end);
    if (out.back() != '\n') out += '\n';
    pending.erase(0, end);
    pending_since = std::chrono::steady_clock::now();
    write_all(terminal, out);
  }

  bool partial_waited() const {
    return !pending.empty() &&
           std::chrono::steady_clock::now() - pending_since >= std::chrono::milliseconds(kPartialMs);
  }

  // One wait for bytes; false once the reader is done.
  bool step() {
    const bool ending = stopping.load();
    pollfd p{read_end, POLLIN, 0};
    const int r = ::poll(&p, 1, ending ? kQuietEndMs : kTickMs);
    if (r < 0) return errno == EINTR;
    if (r == 0) {
      if (partial_waited()) emit(true);
      return !ending;
    }
    char buf[4096];
    const ssize_t n = ::read(read_end, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;  // every writer let go
    if (pending.empty()) pending_since = std::chrono::steady_clock::now();
    pending.append(buf, static_cast<std::size_t>(n));
    emit(false);
    return true;
  }

  void run() {
    while (step()) {
    }
    emit(true);
  }
};

std::unique_ptr<StderrLines> StderrLines::start(std::string prefix) noexcept {
  if (!same_terminal(STDOUT_FILENO, STDERR_FILENO)) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto s = std::make_unique<State>();
  s->prefix = std::move(prefix);
  s->read_end = fds[0];
  s->terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves the new standard error inheritable: the engine's processes get it.
  if (s->terminal < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    if (s->terminal >= 0) ::close(s->terminal);
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  ::close(fds[1]);
  try {
    State* raw = s.get();
    s->reader = std::thread([raw] { raw->run(); });
  } catch (...) {
    ::dup2(s->terminal, STDERR_FILENO);
    ::close(s->terminal);
    ::close(s->read_end);
    return nullptr;
  }
  return std::unique_ptr<StderrLines>(new StderrLines(std::move(s)));
}

StderrLines::~StderrLines() {
  // The runner's own writes go to the terminal again at once; what its
  // children still write reaches the reader until they let go or fall quiet.
  ::dup2(s_->terminal, STDERR_FILENO);
  s_->stopping = true;
  if (s_->reader.joinable()) s_->reader.join();
  ::close(s_->read_end);
  ::close(s_->terminal);
}

#else

struct StderrLines::State {};

std::unique_ptr<StderrLines> StderrLines::start(std::string) noexcept { return nullptr; }

StderrLines::~StderrLines() = default;

#endif

StderrLines::StderrLines(std::unique_ptr<State> s) : s_(std::move(s)) {}

}  // namespace tarnvale::platform
