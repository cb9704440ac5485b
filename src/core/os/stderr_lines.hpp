// Standard error kept off the status line: while a status line is drawn on
// the terminal that standard error also is, what the runner's process and
// its children write to standard error goes through a pipe and one reader
// thread, which writes it to the terminal line by line, each write preceded
// by the given prefix (the bytes that clear the status line's row). The
// status line is drawn again at its next redraw. POSIX only; on Windows
// nothing is diverted (start() gives none).
#pragma once

#include <memory>
#include <string>

namespace tarnvale::platform {

class StderrLines {
 public:
  // Diverts standard error as above, or gives none when standard error is
  // not the terminal behind standard output or the pipe cannot be made.
  // Never throws.
  static std::unique_ptr<StderrLines> start(std::string prefix) noexcept;
  StderrLines(const StderrLines&) = delete;
  StderrLines& operator=(const StderrLines&) = delete;
  // Puts standard error back, writes what is left in the pipe (a last
  // partial line ended by a line end) and ends the reader.
  ~StderrLines();

  struct State;

 private:
  explicit StderrLines(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace tarnvale::platform
