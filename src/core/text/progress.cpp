// The progress texts of a run: durations, amounts of audio, the speed, the
// status line fitted to a width and the bytes that draw it, the redraw
// rate, and the closing line.
#include "core/text/progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/text/fmt.hpp"

namespace tarnvale::progress {

namespace {

// The escape sequence that erases from the cursor to the end of the line; only kVt drawing writes
// it, while kPlain pads with spaces instead.
constexpr std::string_view kEraseToEnd = "\x1b[K";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kNormal = "\x1b[0m";
constexpr std::string_view kSep = " | ";

long long rounded(double v) { return static_cast<long long>(std::llround(v)); }

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Empty parts are skipped, so a piece left out draws no doubled separator: {"3/5 recordings", "",
// "1 min left"} gives "3/5 recordings | 1 min left".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kSep;
    out += p;
  }
  return out;
}

}  // namespace

// Each tier rounds the original seconds again rather than the tier below, so 3599.6 s rounds to s
// = 3600, leaves the minutes tier, and m = 60 gives "1 h".
std::string duration_text(double seconds) {
  if (!(seconds > 0)) return "0 s";
  // The cap also keeps llround within the range of long long.
  if (seconds > 1e12) seconds = 1e12;  // beyond any run: keeps the arithmetic exact
  const long long s = rounded(seconds);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) {
    const long long rest = s % 60;
    return std::to_string(s / 60) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
  }
  // Whole minutes come from rounding the seconds, not from s / 60: 7530 s is 125.5 min, which
  // rounds to 126 and gives "2 h 6 min".
  const long long m = rounded(seconds / 60.0);
  if (m < 24 * 60) {
    const long long rest = m % 60;
    return std::to_string(m / 60) + " h" + (rest ? " " + std::to_string(rest) + " min" : "");
  }
  const long long h = rounded(seconds / 3600.0);
  const long long rest = h % 24;
  return std::to_string(h / 24) + " d" + (rest ? " " + std::to_string(rest) + " h" : "");
}

// The limits sit where rounding would show a three-digit amount: 99.5 s would print "100 s", and
// 5997 s (99.95 min) would print "100.0 min".
Unit audio_unit(double seconds) {
  if (seconds < 99.5) return Unit::kSeconds;
  if (seconds < 99.95 * 60.0) return Unit::kMinutes;
  return Unit::kHours;
}

namespace {

// Negative or NaN amounts print as zero.
std::string amount_number(double seconds, Unit unit) {
  if (!(seconds > 0)) seconds = 0;
  switch (unit) {
    case Unit::kSeconds:
      return std::to_string(rounded(seconds));
    case Unit::kMinutes:
      return fmt::fixed(seconds / 60.0, 1);
    case Unit::kHours:
      // kHours breaks out to the return below the switch, so every path returns a value.
      break;
  }
  return fmt::fixed(seconds / 3600.0, 1);
}

const char* unit_symbol(Unit unit) {
  switch (unit) {
    case Unit::kSeconds:
      return "s";
    case Unit::kMinutes:
      return "min";
    case Unit::kHours:
      break;
  }
  return "h";
}

}  // namespace

std::string audio_amount(double seconds, Unit unit) {
  return amount_number(seconds, unit) + " " + unit_symbol(unit);
}

std::string audio_pair(double done, double total) {
  // The unit comes from the larger amount, so both share it: 2160 of 24840 s is in hours, giving
  // "0.6/6.9 h".
  const Unit unit = audio_unit(std::max(done, total));
  return amount_number(done, unit) + "/" + audio_amount(total, unit);
}

// The limits switch precision where rounding would add a digit: 80.4 gives "80x", 3.84 gives
// "3.8x" and 0.05 gives "0.05x".
std::string speed_text(double audio_seconds, double wall_seconds) {
  if (!(wall_seconds > 0) || !(audio_seconds >= 0)) return {};
  const double x = audio_seconds / wall_seconds;
  if (x >= 9.95) return std::to_string(rounded(x)) + "x";
  if (x >= 0.095) return fmt::fixed(x, 1) + "x";
  return fmt::fixed(x, 2) + "x";
}

// The audio rate is preferred when both audio figures are positive: 22680 s of audio left at 60 s
// elapsed per 2160 s done is 630 s; otherwise the same ratio is taken over recordings.
std::optional<double> time_left(const Figures& f) {
  if (f.done == 0 || f.done >= f.total || !(f.elapsed > 0)) return std::nullopt;
  if (f.audio_done > 0 && f.audio_total > 0)
    return std::max(0.0, f.audio_total - f.audio_done) * f.elapsed / f.audio_done;
  return static_cast<double>(f.total - f.done) * f.elapsed / static_cast<double>(f.done);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
// once.
std::size_t columns_of(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Stops at the start of the code point after the first `columns` ones; zero columns gives an empty
// text.
std::string cut_to_width(std::string_view utf8, std::size_t columns) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (seen == columns) return std::string(utf8.substr(0, i));
    ++seen;
  }
  return std::string(utf8);
}

std::string status_text(const Figures& f, std::size_t columns) {
  const std::string count = std::to_string(f.done) + "/" + std::to_string(f.total);
  const std::string audio = f.audio_total > 0 ? audio_pair(f.audio_done, f.audio_total) + " of audio" : "";
  // The speed is measured over audio done; it stays empty until some audio is done.
  const std::string speed = f.audio_done > 0 ? speed_text(f.audio_done, f.elapsed) : "";
  const std::optional<double> left_s = time_left(f);
  const std::string left = left_s ? duration_text(*left_s) + " left" : "";
  const std::string recordings = count + (f.total == 1 ? " recording" : " recordings");
  // Widest first; the first that fits is drawn.
  const std::vector<std::string> variants = {
      joined({recordings, audio, speed.empty() ? "" : speed + " real time", left}),
      joined({recordings, audio, left}),
      joined({recordings, left}),
      joined({count, left}),
  };
  for (const std::string& v : variants)
    if (columns_of(v) <= columns) return v;
  // When even "count | time left" is too wide, the bare count is cut to the width.
  return cut_to_width(count, columns);
}

std::string lengths_text(std::size_t done, std::size_t total, std::size_t columns) {
  const std::string count = std::to_string(done) + "/" + std::to_string(total);
  const std::string full = "Reading the recordings' lengths: " + count;
  // The words are dropped whole, leaving only the count, which is cut when it is still too wide.
  return columns_of(full) <= columns ? full : cut_to_width(count, columns);
}

Drawing drawing_for(bool terminal, bool vt, std::string_view term) {
  // A non-terminal or a "dumb" TERM gets no drawing, whatever `vt` says.
  if (!terminal || term == "dumb") return Drawing::kNone;
  return vt ? Drawing::kVt : Drawing::kPlain;
}

bool styled(Drawing d, std::string_view no_color) { return d == Drawing::kVt && no_color.empty(); }

std::string StatusLine::erase(std::size_t columns) const {
  if (drawing_ == Drawing::kVt) return "\r" + std::string(kEraseToEnd);
  // Without escape sequences the old text is blanked with `columns` spaces, and the cursor returns
  // to the start of the line.
  return "\r" + std::string(columns, ' ') + "\r";
}

std::string StatusLine::drawn(const std::string& text) const {
  if (!style_) return text;
  return std::string(kDim) + text + std::string(kNormal);
}

// With kNone nothing is written and shown_ is kept, so showing() stays false. A kPlain line that
// shrinks is padded with as many spaces as it lost, so no tail of the old text stays visible.
std::string StatusLine::show(std::string text) {
  if (drawing_ == Drawing::kNone) return {};
  std::string out = "\r" + drawn(text);
  const std::size_t was = columns_of(shown_), now = columns_of(text);
  if (drawing_ == Drawing::kVt)
    out += kEraseToEnd;
  else if (was > now)
    out += std::string(was - now, ' ');
  shown_ = std::move(text);
  return out;
}

// Erases only the columns the shown text fills; nothing when no line is shown.
std::string StatusLine::before_line() const {
  if (shown_.empty()) return {};
  return erase(columns_of(shown_));
}

std::string StatusLine::after_line() const {
  if (shown_.empty()) return {};
  return drawn(shown_);
}

// Erases the line first, then forgets it, so the later before_line and after_line calls write
// nothing.
std::string StatusLine::clear() {
  std::string out = before_line();
  shown_.clear();
  return out;
}

bool Throttle::due(double now, bool force) {
  if (!force && last_ && now - *last_ < interval_ && now >= *last_) return false;
  last_ = now;
  return true;
}

std::string closing_line(const Tally& t, double audio_seconds, double wall_seconds) {
  std::string out = "Done: " + count_of(t.tables, "table", "tables");
  const std::pair<std::size_t, std::string_view> others[] = {
      {t.skipped, "skipped"},         {t.unreadable, "unreadable"}, {t.not_written, "not written"},
      {t.changed, "changed"},         {t.not_analysed, "not analysed"},
  };
  // Only the nonzero counts are added, in this fixed order, after the tables count, which is
  // always given.
  for (const auto& [n, what] : others)
    if (n > 0) out += ", " + std::to_string(n) + " " + std::string(what);
  const std::string wall = duration_text(wall_seconds);
  // With no known audio the line ends at the wall time: "Done: 3 tables in 2 s".
  if (!(audio_seconds > 0)) return out + " in " + wall;
  out += "; " + audio_amount(audio_seconds, audio_unit(audio_seconds)) + " of audio in " + wall;
  const std::string speed = speed_text(audio_seconds, wall_seconds);
  if (!speed.empty()) out += " (" + speed + " real time)";
  return out;
}

// True only for batches of at most one whose total audio exceeds an hour.
bool batch_hint_due(long long batch_size, double audio_total) {
  return batch_size <= 1 && audio_total > kBatchHintAudio;
}

}  // namespace tarnvale::progress
