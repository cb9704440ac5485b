// What a person sees of an analysis: on a terminal only, the status line
// kept below the console lines (while the recordings' lengths are read, then
// while the engine runs), and the hint about the batch size; on any output,
// the closing "Done:" line. Without a terminal nothing is drawn and the
// completion handler pays one null test.
#include "bindings/bn3/bn3.hpp"
#include "bindings/bn3/run_state.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bindings/engine.hpp"
#include "bindings/host.hpp"
#include "core/os/platform.hpp"
#include "core/os/stderr_lines.hpp"
#include "core/text/progress.hpp"
#include "core/time/header.hpp"

namespace py = pybind11;

namespace tarnvale::bn3 {

namespace {

constexpr double kRedrawInterval = 0.25;  // seconds: a few redraws a second at most
constexpr std::size_t kDefaultColumns = 80;

// A cancel has taken the status line off: nothing is drawn after "Cancelled".
bool cancelled = false;

// While the engine's status line is drawn, standard error taken off it (one
// at a time; ended with the status line, or by a cancel before it prints).
std::unique_ptr<platform::StderrLines> stderr_lines;

std::string environment(const char* name) {
  py::object v = py::module_::import("os").attr("environ").attr("get")(name, "");
  return host::to_text_bytes(py::str(v));
}

// The terminal behind standard output, when the host's sys.stdout is the
// process's own stream 1 (not a replacement, not a file the run was sent to).
std::optional<platform::Terminal> stdout_terminal() {
  std::optional<platform::Terminal> t = platform::stdout_terminal();
  if (!t) return std::nullopt;
  try {
    py::object out = py::module_::import("sys").attr("stdout");
    if (out.is_none() || out.attr("fileno")().cast<long long>() != 1) return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
  return t;
}

// The columns a status line may take: one short of the terminal's width, so
// that no terminal wraps it.
std::size_t status_columns() {
  std::optional<platform::Terminal> t = platform::stdout_terminal();
  const std::size_t width = t && t->columns > 0 ? t->columns : kDefaultColumns;
  return width - 1;
}

}  // namespace

class Progress {
 public:
  Progress(progress::Drawing drawing, bool style) : drawing_(drawing), line_(drawing, style) {
    host::set_status_line(&line_);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { clear(); }

  void reading_lengths(std::size_t done, std::size_t total, double now) {
    if (!reading_since_) reading_since_ = now;
    if (now - *reading_since_ < kRedrawInterval || !throttle_.due(now, false)) return;
    draw(progress::lengths_text(done, total, status_columns()));
  }

  void start(std::size_t total, double audio_total, double now) {
    if (closed_) return;
    clear();
    host::set_status_line(&line_);
    f_ = progress::Figures{0, total, 0.0, audio_total, 0.0};
    started_ = now;
    throttle_ = progress::Throttle(kRedrawInterval);
    throttle_.due(now, true);
    // While the engine runs, what its processes write to standard error
    // starts on a row of its own, not at the end of the status line.
    if (!stderr_lines && drawing_ == progress::Drawing::kVt && !cancelled)
      stderr_lines = platform::StderrLines::start("\r\x1b[K");
    draw(progress::status_text(f_, status_columns()));
  }

  void finished(double seconds, double now) {
    if (closed_) return;
    f_.done = std::min(f_.done + 1, f_.total);
    if (seconds > 0) f_.audio_done = std::min(f_.audio_done + seconds, f_.audio_total);
    f_.elapsed = now - started_;
    if (!throttle_.due(now, f_.done == f_.total)) return;
    draw(progress::status_text(f_, status_columns()));
  }

  // Takes the status line off the terminal (no line is drawn below the
  // console lines any more).
  void clear() {
    if (host::status_line() == &line_) host::set_status_line(nullptr);
    host::write_raw(line_.clear());
  }

  // Takes it off for good: a completion call that comes late draws nothing.
  void close() {
    closed_ = true;
    end_stderr_lines();
    clear();
  }

  // The terminal's width changed: the engine's status line is drawn again
  // at once, fitted to the new width.
  void resized() {
    if (closed_ || started_ == 0.0 || host::status_line() != &line_) return;
    draw(progress::status_text(f_, status_columns()));
  }

 private:
  // Once a cancel has taken the status line off, nothing is drawn after
  // "Cancelled" (a completion call may still be under way on the engine's
  // thread).
  void draw(std::string text) {
    if (cancelled) return;
    host::set_status_line(&line_);
    host::write_raw(line_.show(std::move(text)));
  }

  progress::Drawing drawing_;
  progress::StatusLine line_;
  progress::Throttle throttle_{kRedrawInterval};
  progress::Figures f_;
  double started_ = 0.0;
  std::optional<double> reading_since_;
  bool closed_ = false;
};

bool stdout_is_terminal() { return stdout_terminal().has_value(); }

void end_stderr_lines() { stderr_lines.reset(); }

namespace {

// The status line shown, and the handler of the terminal's size change that
// was in place before it (put back when the line is taken off for good).
std::weak_ptr<Progress> g_shown;
py::object g_resize_before;

void on_resize(py::object, py::object) {
  if (std::shared_ptr<Progress> p = g_shown.lock()) p->resized();
}

void watch_resizes(const std::shared_ptr<Progress>& p) {
  py::module_ signal = py::module_::import("signal");
  if (!py::hasattr(signal, "SIGWINCH")) return;  // Windows: no such signal
  g_shown = p;
  if (g_resize_before) return;
  g_resize_before = signal.attr("signal")(signal.attr("SIGWINCH"), py::cpp_function(&on_resize));
}

void unwatch_resizes() {
  g_shown.reset();
  if (!g_resize_before) return;
  py::module_ signal = py::module_::import("signal");
  signal.attr("signal")(signal.attr("SIGWINCH"), g_resize_before);
  g_resize_before = py::object();
}

}  // namespace

std::shared_ptr<Progress> terminal_progress() {
  std::optional<platform::Terminal> t = stdout_terminal();
  const progress::Drawing drawing = progress::drawing_for(t.has_value(), t && t->vt, environment("TERM"));
  if (drawing == progress::Drawing::kNone) return nullptr;
  auto p = std::make_shared<Progress>(drawing, progress::styled(drawing, environment("NO_COLOR")));
  watch_resizes(p);
  return p;
}

void read_lengths(RunState& st) {
  engine::AudioLengths lengths;
  st.seconds.assign(st.files.size(), -1.0);
  st.rates.assign(st.files.size(), 0.0);
  if (st.read_starts) st.starts.assign(st.files.size(), start_time::Start{});
  for (std::size_t i = 0; i < st.files.size(); ++i) {
    const std::string path(st.files[i]);
    // Only a regular file: opening anything else (a FIFO) could wait forever.
    const platform::Kind kind = platform::kind_of_noexcept(path);
    if (kind == platform::Kind::kFile) {
      const engine::AudioLengths::Header h = lengths.header(host::to_str(path));
      st.seconds[i] = h.seconds;
      st.rates[i] = h.rate;  // the top of its selections' band
    }
    if (st.read_starts) st.starts[i] = start_time::recording_start(path, kind);
    if (st.progress) st.progress->reading_lengths(i + 1, st.files.size(), wall_clock());
  }
  if (st.progress) st.progress->clear();
}

double audio_total(const RunState& st) {
  double total = 0.0;
  for (double s : st.seconds)
    if (s > 0) total += s;
  return total;
}

void print_batch_hint(long long batch_size, double audio_seconds) {
  if (!progress::batch_hint_due(batch_size, audio_seconds) || !stdout_is_terminal()) return;
  host::print_line(
      "A larger batch usually runs several times faster with the same tables: try -b 16 (this run uses -b 1)");
}

void start_progress(RunState& st, double now) {
  if (st.progress) st.progress->start(st.files.size(), audio_total(st), now);
}

void note_finished(const RunState& st, std::size_t i, double now) {
  // Held for the call: the job may let go of it meanwhile.
  const std::shared_ptr<Progress> p = st.progress;
  if (p) p->finished(i < st.seconds.size() ? st.seconds[i] : -1.0, now);
}

void end_progress(RunState& st) {
  if (!st.progress) return;
  try {
    unwatch_resizes();
    st.progress->close();
  } catch (py::error_already_set&) {
    // The console itself failed: nothing more to take off it.
  }
}

void clear_status_line() {
  cancelled = true;
  end_stderr_lines();  // what the engine wrote comes before the line that ends the run
  progress::StatusLine* s = host::status_line();
  if (!s) return;
  host::set_status_line(nullptr);
  host::write_raw(s->clear());
}

namespace {

progress::Tally tally_of(const RunState& st, std::size_t skipped, double& audio) {
  progress::Tally t;
  t.skipped = skipped;
  audio = 0.0;
  for (std::size_t i = 0; i < st.files.size(); ++i) {
    const Outcome o = st.settled(i);
    const double seconds = i < st.seconds.size() ? st.seconds[i] : -1.0;
    if (o == Outcome::kUnreadable) ++t.unreadable;
    if (o == Outcome::kPending) ++t.not_analysed;
    // Tables, not recordings: the entries that list a recording again
    // under another table name got theirs too.
    if (o == Outcome::kWritten) t.tables += 1 + (st.further.empty() ? 0 : st.further.of(i).size());
    if (o == Outcome::kWriteFailed) ++t.not_written;
    if (o == Outcome::kChanged) ++t.changed;
    // The engine went through it: its audio counts, written or not.
    if (o != Outcome::kUnreadable && o != Outcome::kPending && seconds > 0) audio += seconds;
  }
  return t;
}

}  // namespace

void print_closing_line(const RunSummary& run, double started) {
  if (!run.st) return;
  clear_status_line();
  double audio = 0.0;
  const progress::Tally t = tally_of(*run.st, run.skipped, audio);
  const std::string line = progress::closing_line(t, audio, wall_clock() - started);
  // A cancel that has printed "Cancelled" lets nothing follow it.
  std::unique_lock<std::recursive_mutex> last_word = hold_last_word();
  host::print_line(line);
}

}  // namespace tarnvale::bn3
