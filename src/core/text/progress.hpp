// What a person sees of a run's progress, as text: the status line kept at
// the bottom of a terminal (recordings and audio done of the total, the
// speed, the time left), fitted to the terminal's width; the bytes that
// draw, redraw and erase it around the console lines; how often it is
// redrawn; and the run's closing "Done:" line. Pure: the caller writes the
// texts and reads the clock and the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::progress {

// A span of wall time as a person reads it, rounded to whole seconds
// (minutes from an hour on, hours from a day on): "45 s", "5 min 12 s",
// "5 min", "2 h 5 min", "3 d 4 h". Negative or not a number: "0 s".
std::string duration_text(double seconds);

// The unit an amount of audio is told in: seconds below 100 s, minutes
// below 100 min, hours from there on.
enum class Unit { kSeconds, kMinutes, kHours };
Unit audio_unit(double seconds);
// The amount in that unit, with its symbol: "42 s", "12.5 min", "6.9 h".
std::string audio_amount(double seconds, Unit unit);
// Both amounts in the unit of the larger: "0.6/6.9 h".
std::string audio_pair(double done, double total);

// The speed as a multiple of real time ("80x", "3.8x", "0.05x"); empty when
// no wall time has passed.
std::string speed_text(double audio_seconds, double wall_seconds);

// Where a run stands. Audio amounts in seconds; 0 when no length is known.
struct Figures {
  std::size_t done = 0;
  std::size_t total = 0;
  double audio_done = 0.0;
  double audio_total = 0.0;
  double elapsed = 0.0;  // wall seconds since the engine started
};

// Seconds left at the speed so far: by audio where lengths are known, else
// by recordings. None before anything is done or once everything is.
std::optional<double> time_left(const Figures& f);

// Display columns of a UTF-8 text (one per code point: the texts drawn are
// of one-column characters).
std::size_t columns_of(std::string_view utf8);
// The text cut to at most `columns` display columns, never inside a
// character.
std::string cut_to_width(std::string_view utf8, std::size_t columns);

// The status line in at most `columns` columns: "37/412 recordings |
// 0.6/6.9 h of audio | 80x real time | 4 min 30 s left", dropping the speed,
// then the audio, then the words, then the time left where it does not fit,
// and cut as a last resort.
std::string status_text(const Figures& f, std::size_t columns);

// The line of a status that reads lengths before a run: "Reading the
// recordings' lengths: 1200/50000".
std::string lengths_text(std::size_t done, std::size_t total, std::size_t columns);

// How the status line can be drawn on the terminal behind standard output.
enum class Drawing {
  kNone,   // not drawn (no terminal, or one that moves no cursor)
  kPlain,  // carriage return and spaces only (a console without escape sequences)
  kVt,     // escape sequences: erase to the end of the line
};
// The drawing for a terminal (or none): `vt` when it takes escape
// sequences; `term` is the TERM setting, a "dumb" one gets no status line.
Drawing drawing_for(bool terminal, bool vt, std::string_view term);
// True when the status line may be styled (dimmed): escape sequences and
// no NO_COLOR setting of a non-empty value.
bool styled(Drawing d, std::string_view no_color);

// The status line on a terminal, as the bytes to write: it stays on the
// last line, below every console line, one line tall (the caller fits the
// text to the width, one column short of it so that no terminal wraps).
class StatusLine {
 public:
  StatusLine(Drawing drawing, bool style) : drawing_(drawing), style_(style && drawing == Drawing::kVt) {}

  // Shows `text` in place of what is shown now.
  std::string show(std::string text);
  // Written before a console line: takes the status line off the last line.
  std::string before_line() const;
  // Written after the console line and its line end: the status line again.
  std::string after_line() const;
  // Takes the status line off for good (until show); nothing when none is shown.
  std::string clear();

  bool showing() const { return !shown_.empty(); }
  const std::string& shown() const { return shown_; }

 private:
  std::string erase(std::size_t columns) const;
  std::string drawn(const std::string& text) const;

  Drawing drawing_;
  bool style_;
  std::string shown_;
};

// Redraws on completions at most every `interval` seconds of the caller's
// clock (the runner has no timer of its own), and always when forced.
class Throttle {
 public:
  explicit Throttle(double interval) : interval_(interval) {}
  bool due(double now, bool force = false);

 private:
  double interval_;
  std::optional<double> last_;
};

// What became of a run's recordings, for the closing line.
struct Tally {
  std::size_t tables = 0;
  std::size_t skipped = 0;
  std::size_t unreadable = 0;
  std::size_t not_written = 0;
  std::size_t changed = 0;
  std::size_t not_analysed = 0;  // the engine never finished them (a failed run)
};

// "Done: 412 tables, 3 unreadable, 1 not written; 6.9 h of audio in 5 min
// 12 s (80x real time)": counts that are not zero (tables always), then the
// audio analysed, the wall time and the speed ("Done: 3 tables in 2 s" when
// no length is known).
std::string closing_line(const Tally& t, double audio_seconds, double wall_seconds);

// Audio beyond which a batch of 1 earns the hint that a larger batch runs
// faster: an hour.
inline constexpr double kBatchHintAudio = 3600.0;
bool batch_hint_due(long long batch_size, double audio_total);

}  // namespace tarnvale::progress
