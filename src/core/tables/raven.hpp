// Raven selection tables: the tab-separated form Raven reads (one header
// record, the columns Raven requires first, then the species, confidence
// and recording columns reviewers know from the 2.4 analyzer), the table's
// name beside its result table, the band its selections span, and its
// writer (the atomic writer of csv.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/tables/csv.hpp"

namespace tarnvale::raven {

// "Selection\tView\tChannel\tBegin Time (s)\t...\tFile Offset (s)\r\n".
const std::string& header_record();

inline constexpr std::string_view kResultSuffix = ".BirdNET.results.csv";
inline constexpr std::string_view kTableSuffix = ".BirdNET.selection.table.txt";

// The selection table beside a result table: X.BirdNET.results.csv gives
// X.BirdNET.selection.table.txt in the same folder (any other name gets the
// suffix appended).
std::string table_name(std::string_view result_table);

// The frequency band of every selection, in whole hertz of the recording.
struct Band {
  long long low_hz = 0;
  long long high_hz = 0;
};
// The run's band-pass limits in the recording's own frequencies: the engine
// filters the audio after changing its speed, so a limit of f Hz there is
// f / speed Hz in the recording (rounded down, as the 2.4 analyzer does).
// A speed that is not a positive number leaves the limits as they are.
Band band_of(long long fmin, long long fmax, double speed);
// The band with its top no higher than `hz` (the model's upper limit over
// the speed, as band_of gives it; the recording's Nyquist frequency).
Band capped(Band band, long long hz);
// The band of one recording: no higher than half its sample rate, the most
// it holds (rounded down; a rate that is not a positive number caps
// nothing).
Band within_recording(Band band, double sample_rate);

// A time in seconds as a selection table writes it: at least three
// decimals, and no more than the value holds. Where the value is an
// engine's sum of window hops (single precision, or double), the last bits
// of that arithmetic are not written: 1.1999999 (0.24 * 5 in single
// precision) is written 1.200, 2.75 is written 2.750, 0.0625 as it is.
// Non-finite values as fmt::fixed writes them.
void append_time(std::string& out, double seconds);

// One detection as a selection. The times are the engine's own (written by
// append_time; the result table rounds them to 0.1 s), the confidence the
// text of the result table's row.
struct Selection {
  std::size_t number = 0;  // from 1, in row order
  double begin = 0.0;
  double end = 0.0;
  std::string_view common;
  std::string_view scientific;
  std::string_view confidence;
  std::string_view path;  // the recording, as Raven should open it
};

// Appends one record. Raven knows no quoting: a tab, CR or LF inside a text
// is written as U+FFFD (so is every byte that is not UTF-8), never as a
// field or record break.
void append_selection(std::string& out, const Selection& s, const Band& band);

// A selection table: the header record first, then the selections, numbered
// from 1. Written through its own temporary file and moved into place in
// one step (csv::AtomicWriter).
class TableWriter {
 public:
  TableWriter(std::string target, Band band);
  void add(Selection s);
  void commit() { out_.commit(); }
  const std::string& target() const { return out_.target(); }

 private:
  csv::AtomicWriter out_;
  Band band_;
  std::size_t count_ = 0;
};

// True when `path` holds a whole selection table (as csv::table_complete).
bool table_complete(const std::string& path) noexcept;

}  // namespace tarnvale::raven
