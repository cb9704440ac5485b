// A recording's start in calendar time: the calendar arithmetic (days from
// a civil date and back, no time-zone database, no local zone), the texts
// a start is read from (GUANO's Timestamp, the AudioMoth comment, Broadcast
// WAV's bext date and time, the recorders' file-name patterns and AudioMoth's
// hexadecimal Unix-time names), the text of a window's start in the combined
// table, and the geographic model's week of a date. Pure: the bytes come
// from the caller (header.hpp reads them from a recording).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::start_time {

// Where a start was read from, in the order the sources are tried.
enum class Source : std::uint8_t { kNone, kGuano, kAudioMoth, kBext, kFileName };

// The combined table's "Time source" text of a source ("" for kNone).
std::string_view source_name(Source s);

struct Start {
  Source source = Source::kNone;
  // Seconds since 1970-01-01 00:00:00 on the recording's own clock (the
  // wall-clock time it names, in its own zone).
  std::int64_t clock = 0;
  // The clock's offset from UTC in minutes (east positive), where the
  // source tells it; a UTC time has offset 0.
  std::optional<int> offset_minutes;
  bool known() const { return source != Source::kNone; }
  bool operator==(const Start&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);
unsigned days_in_month(std::int64_t y, unsigned m);

// Seconds since 1970-01-01 00:00:00 of a date and time of day; none when
// the date is no calendar date (month 13, 30 February), the time no time of
// day (25:00, a 60th second) or the year outside 1900-9999.
std::optional<std::int64_t> clock_seconds(int y, int mo, int d, int h, int mi, int s);

// The sources. Each gives none rather than a wrong time.
// GUANO metadata (the body of a WAV's "guan" chunk): its Timestamp field.
std::optional<Start> from_guano(std::string_view body);
// An AudioMoth comment: "Recorded at HH:MM:SS DD/MM/YYYY (UTC)", "(UTC+2)",
// "(UTC-5:30)".
std::optional<Start> from_audiomoth(std::string_view comment);
// A bext chunk's body: OriginationDate and OriginationTime (no offset).
std::optional<Start> from_bext(std::string_view body);
// A file name (its last component; the extension is ignored).
std::optional<Start> from_file_name(std::string_view name);

// An ISO 8601 date and time "YYYY-MM-DDTHH:MM:SS" (a space for the T, a
// fraction of the second and a zone "Z", "+HH:MM", "+HHMM", "+HH"
// allowed), as GUANO writes it.
std::optional<Start> parse_iso(std::string_view text);

// The start of a window `offset_s` seconds into the recording (whole
// seconds, truncated), "YYYY-MM-DDTHH:MM:SS" with "+HH:MM" where the start
// has an offset; empty when the start is unknown or the offset no number.
std::string begin_text(const Start& start, double offset_s);
// The same for an offset given as the result table's Start (s) text.
void append_begin(std::string& out, const Start& start, std::string_view offset_text);

// The geographic model's week (1-48) of the start's date on its own clock:
// four weeks a month, each a quarter of the month's days.
int week_of(const Start& start);
int week_of_date(std::int64_t y, unsigned m, unsigned d);

}  // namespace tarnvale::start_time
