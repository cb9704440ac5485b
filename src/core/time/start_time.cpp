// A recording's start in calendar time (see start_time.hpp): calendar
// arithmetic after the days-from-civil method (eras of 400 years), and the
// readers of each source's text.
#include "core/time/start_time.hpp"

#include <cmath>

namespace tarnvale::start_time {

namespace {

constexpr int kMinYear = 1900;
constexpr int kMaxYear = 9999;
constexpr int kMaxOffsetMinutes = 14 * 60;
// AudioMoth's hexadecimal names are read only from 2015-01-01 on, when such
// recorders appeared.
constexpr std::int64_t kHexFrom = 1420070400;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The number of `n` digits at s[pos]; none when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// A date and time of day read from fixed places of a text.
struct Fields {
  int v[6];  // year, month, day, hour, minute, second
};
struct Place {
  std::size_t pos;
  std::size_t width;
};
// The six numbers at `at` (year first), each all digits; none otherwise.
std::optional<Fields> fields_at(std::string_view s, const Place (&at)[6]) {
  Fields f{};
  for (int i = 0; i < 6; ++i) {
    const std::optional<int> n = digits(s, at[i].pos, at[i].width);
    if (!n) return std::nullopt;
    f.v[i] = *n;
  }
  return f;
}

std::optional<std::int64_t> clock_of(const Fields& f) {
  return clock_seconds(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4], f.v[5]);
}

// "YYYY-MM-DD?HH:MM:SS" and the like: the places of its numbers.
constexpr Place kIsoPlaces[6] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// A fraction of the second (".125") at t[pos], if any; `pos` moves past it.
// False for a separator without digits.
bool skip_fraction(std::string_view t, std::size_t& pos) {
  if (pos >= t.size() || !one_of(t[pos], ".,")) return true;
  const std::size_t from = ++pos;
  while (pos < t.size() && digit(t[pos])) ++pos;
  return pos > from;
}

// 1 or 2 digits at s[pos]; `pos` moves past them.
std::optional<int> short_number(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || !digit(s[pos])) return std::nullopt;
  int v = s[pos++] - '0';
  if (pos < s.size() && digit(s[pos])) v = v * 10 + (s[pos++] - '0');
  return v;
}

std::optional<Start> make(Source src, std::optional<std::int64_t> clock, std::optional<int> offset) {
  if (!clock) return std::nullopt;
  if (offset && (*offset > kMaxOffsetMinutes || *offset < -kMaxOffsetMinutes)) return std::nullopt;
  return Start{src, *clock, offset};
}

// A zone after a time at s[pos]: "Z", "+HH:MM", "+HHMM", "+HH" (or none at
// all: no offset). `pos` moves past it; false when something there is no zone.
bool zone(std::string_view s, std::size_t& pos, std::optional<int>& offset) {
  offset.reset();
  if (pos >= s.size()) return true;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    offset = 0;
    return true;
  }
  if (s[pos] != '+' && s[pos] != '-') return true;
  const int sign = s[pos] == '-' ? -1 : 1;
  const std::optional<int> h = digits(s, pos + 1, 2);
  if (!h) return false;
  std::size_t at = pos + 3;
  int m = 0;
  if (at < s.size() && s[at] == ':') ++at;
  if (const std::optional<int> mm = digits(s, at, 2)) {
    m = *mm;
    at += 2;
  } else if (at > pos + 3) {
    return false;  // "+02:" and no minutes
  }
  if (m > 59) return false;
  pos = at;
  offset = sign * (*h * 60 + m);
  return true;
}

bool separator_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return true;
  const char c = s[pos - 1];
  return !digit(c) && !(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z');
}

bool no_digit_at(std::string_view s, std::size_t pos) { return pos >= s.size() || !digit(s[pos]); }

// "YYYYMMDD_HHMMSS" or "YYYYMMDDTHHMMSS" with a zone after the T form, at
// s[pos]; `matched` tells that the shape is there (a date or not).
std::optional<Start> compact_at(std::string_view s, std::size_t pos, bool& matched) {
  const std::optional<int> date = digits(s, pos, 8);
  if (!date || pos + 15 > s.size() || (s[pos + 8] != '_' && s[pos + 8] != 'T')) return std::nullopt;
  const std::optional<int> time = digits(s, pos + 9, 6);
  if (!time) return std::nullopt;
  std::size_t end = pos + 15;
  std::optional<int> offset;
  if (s[pos + 8] == 'T' && !zone(s, end, offset)) return std::nullopt;
  if (!no_digit_at(s, end)) return std::nullopt;
  matched = true;
  return make(Source::kFileName,
              clock_seconds(*date / 10000, *date / 100 % 100, *date % 100, *time / 10000, *time / 100 % 100,
                            *time % 100),
              offset);
}

// "YYYY-MM-DD[ _T]HH[-:.]MM[-:.]SS" at s[pos].
std::optional<Start> dashed_at(std::string_view s, std::size_t pos, bool& matched) {
  if (pos + 19 > s.size() || s[pos + 4] != '-' || s[pos + 7] != '-' || !one_of(s[pos + 10], " _T") ||
      !one_of(s[pos + 13], "-:.") || !one_of(s[pos + 16], "-:.") || !no_digit_at(s, pos + 19))
    return std::nullopt;
  const std::optional<Fields> f = fields_at(s.substr(pos), kIsoPlaces);
  if (!f) return std::nullopt;
  matched = true;
  return make(Source::kFileName, clock_of(*f), std::nullopt);
}

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Eight hexadecimal digits, at least one a letter (eight decimal digits
// could as well be a date or a counter), from 2015 on: UTC.
std::optional<Start> hex_name(std::string_view stem) {
  if (stem.size() != 8) return std::nullopt;
  std::int64_t v = 0;
  bool letter = false;
  for (char c : stem) {
    const int h = hex_value(c);
    if (h < 0) return std::nullopt;
    letter = letter || h > 9;
    v = v * 16 + h;
  }
  if (!letter || v < kHexFrom) return std::nullopt;
  return Start{Source::kFileName, v, 0};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\0'))
    s.remove_suffix(1);
  return s;
}

void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Whole seconds of a Start (s) text ("12.0", "3"); none for anything else.
std::optional<std::int64_t> whole_seconds(std::string_view t) {
  std::int64_t v = 0;
  std::size_t i = 0;
  for (; i < t.size() && digit(t[i]); ++i) {
    if (v > 1000000000000LL) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  if (i == 0) return std::nullopt;
  if (i < t.size() && t[i] == '.') ++i;
  for (; i < t.size(); ++i)
    if (!digit(t[i])) return std::nullopt;
  return v;
}

}  // namespace

std::string_view source_name(Source s) {
  switch (s) {
    case Source::kGuano:
      return "GUANO";
    case Source::kAudioMoth:
      return "AudioMoth";
    case Source::kBext:
      return "bext";
    case Source::kFileName:
      return "file name";
    case Source::kNone:
      break;
  }
  return {};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
  return m >= 1 && m <= 12 ? kDays[m - 1] : 0;
}

std::optional<std::int64_t> clock_seconds(int y, int mo, int d, int h, int mi, int s) {
  if (y < kMinYear || y > kMaxYear || mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo))) return std::nullopt;
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<Start> parse_iso(std::string_view t) {
  t = trim(t);
  if (t.size() < 19 || t.substr(4, 1) != "-" || t.substr(7, 1) != "-" || !one_of(t[10], "T ") ||
      t.substr(13, 1) != ":" || t.substr(16, 1) != ":")
    return std::nullopt;
  const std::optional<Fields> f = fields_at(t, kIsoPlaces);
  std::size_t pos = 19;
  if (!f || !skip_fraction(t, pos)) return std::nullopt;
  std::optional<int> offset;
  if (!zone(t, pos, offset) || pos != t.size()) return std::nullopt;
  return make(Source::kGuano, clock_of(*f), offset);
}

std::optional<Start> from_guano(std::string_view body) {
  if (body.substr(0, 6) != "GUANO|") return std::nullopt;
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Timestamp") continue;
    return parse_iso(line.substr(colon + 1));
  }
  return std::nullopt;
}

namespace {

// The offset in "(UTC+2)", "(UTC-5:30)", "(UTC)" from t[pos] (after "UTC")
// up to and with its ")"; none when it is no such offset.
std::optional<int> utc_offset(std::string_view t, std::size_t pos) {
  int offset = 0;
  if (pos < t.size() && one_of(t[pos], "+-")) {
    const int sign = t[pos++] == '-' ? -1 : 1;
    const std::optional<int> h = short_number(t, pos);
    if (!h) return std::nullopt;
    int m = 0;
    if (pos < t.size() && t[pos] == ':') {
      const std::optional<int> mm = digits(t, pos + 1, 2);
      if (!mm || *mm > 59) return std::nullopt;
      m = *mm;
      pos += 3;
    }
    offset = sign * (*h * 60 + m);
  }
  if (pos >= t.size() || t[pos] != ')') return std::nullopt;
  return offset;
}

// "HH:MM:SS DD/MM/YYYY": the places of its numbers, year first.
constexpr Place kMothPlaces[6] = {{15, 4}, {12, 2}, {9, 2}, {0, 2}, {3, 2}, {6, 2}};

}  // namespace

std::optional<Start> from_audiomoth(std::string_view c) {
  constexpr std::string_view kLead = "Recorded at ";
  const std::size_t at = c.find(kLead);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view t = c.substr(at + kLead.size());
  // HH:MM:SS DD/MM/YYYY (UTC...)
  if (t.size() < 25 || t.substr(2, 1) != ":" || t.substr(5, 1) != ":" || t.substr(8, 1) != " " ||
      t.substr(11, 1) != "/" || t.substr(14, 1) != "/" || t.substr(19, 5) != " (UTC")
    return std::nullopt;
  const std::optional<Fields> f = fields_at(t, kMothPlaces);
  const std::optional<int> offset = f ? utc_offset(t, 24) : std::nullopt;
  if (!offset) return std::nullopt;
  return make(Source::kAudioMoth, clock_of(*f), offset);
}

std::optional<Start> from_bext(std::string_view body) {
  // Description (256), Originator (32), OriginatorReference (32), then
  // OriginationDate "yyyy-mm-dd" and OriginationTime "hh:mm:ss" (any
  // separator).
  constexpr std::size_t kDate = 320;
  if (body.size() < kDate + 18) return std::nullopt;
  static constexpr Place kPlaces[6] = {{0, 4}, {5, 2}, {8, 2}, {10, 2}, {13, 2}, {16, 2}};
  const std::string_view t = body.substr(kDate, 18);
  const std::optional<Fields> f = fields_at(t, kPlaces);
  if (!f || digit(t[4]) || digit(t[7]) || digit(t[12]) || digit(t[15])) return std::nullopt;
  return make(Source::kBext, clock_of(*f), std::nullopt);
}

std::optional<Start> from_file_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (std::optional<Start> hex = hex_name(stem)) return hex;
  // The first place that has a pattern's shape decides: a shape that is no
  // date gives no time, never a later match.
  for (std::size_t pos = 0; pos + 15 <= stem.size(); ++pos) {
    if (!digit(stem[pos]) || !separator_before(stem, pos)) continue;
    bool matched = false;
    std::optional<Start> got = compact_at(stem, pos, matched);
    if (!matched) got = dashed_at(stem, pos, matched);
    if (matched) return got;
  }
  return std::nullopt;
}

void append_begin(std::string& out, const Start& start, std::string_view offset_text) {
  if (!start.known()) return;
  const std::optional<std::int64_t> add = whole_seconds(offset_text);
  if (!add) return;
  const std::int64_t t = start.clock + *add;
  const std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  const std::int64_t secs = t - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > kMaxYear) return;
  append_two(out, static_cast<unsigned>(y / 100));
  append_two(out, static_cast<unsigned>(y % 100));
  out += '-';
  append_two(out, m);
  out += '-';
  append_two(out, d);
  out += 'T';
  append_two(out, static_cast<unsigned>(secs / 3600));
  out += ':';
  append_two(out, static_cast<unsigned>(secs / 60 % 60));
  out += ':';
  append_two(out, static_cast<unsigned>(secs % 60));
  if (!start.offset_minutes) return;
  const int o = *start.offset_minutes;
  out += o < 0 ? '-' : '+';
  append_two(out, static_cast<unsigned>(std::abs(o) / 60));
  out += ':';
  append_two(out, static_cast<unsigned>(std::abs(o) % 60));
}

std::string begin_text(const Start& start, double offset_s) {
  std::string out;
  if (!(offset_s >= 0) || offset_s > 1e12) return out;
  append_begin(out, start, std::to_string(static_cast<std::int64_t>(std::floor(offset_s))));
  return out;
}

int week_of_date(std::int64_t y, unsigned m, unsigned d) {
  const unsigned days = days_in_month(y, m);
  if (days == 0 || d < 1 || d > days) return 0;
  return static_cast<int>((m - 1) * 4 + 1 + (d - 1) * 4 / days);
}

int week_of(const Start& start) {
  if (!start.known()) return 0;
  const std::int64_t t = start.clock;
  const std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return week_of_date(y, m, d);
}

}  // namespace tarnvale::start_time
