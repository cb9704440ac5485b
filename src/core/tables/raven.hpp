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

// One detection as a selection. The times and the confidence are the texts
// of the result table's row, so both tables say the same.
struct Selection {
  std::size_t number = 0;  // from 1, in row order
  std::string_view begin;
  std::string_view end;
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
