// The combined table of a season: the rows of many result tables, each with
// the path of its recording, written as one table through the atomic writer.
// Streamed: memory depends on the largest table, not on how many there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tables/csv.hpp"
#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/time/start_time.hpp"

namespace tarnvale::combine {

// The result table's columns and three more: "Path", "Begin date-time"
// (the window's start in calendar time: the recording's start plus Start
// (s)) and "Time source" (where the recording's start was read from).
const std::string& header_record();
// The header of the combined tables written before the last two columns
// came: such a table is still recognised as one (and rebuilt in the new form).
const std::string& old_header_record();

// What became of one table handed to Combiner::add.
enum class Added {
  kCombined,    // all its rows are in the combined table
  kMissing,     // there is no table: nothing to take
  kIncomplete,  // not a complete result table: no row taken
  kUnreadable,  // could not be opened or read: no row taken
};

class Combiner {
 public:
  // Starts the combined table at `target` (its temporary file is created
  // now; nothing reaches `target` before commit()).
  explicit Combiner(std::string target);

  // Appends the rows of the result table at `table`, each followed by
  // `recording` (the recording's path as listed), the window's start in
  // calendar time from the recording's `start` and the start's source
  // (both empty when the start is unknown). A table is taken whole or not
  // at all: it must start with the header record, hold records of seven
  // fields only and end with CR LF.
  Added add(std::string_view recording, const std::string& table, const start_time::Start& start = {});

  // Moves the combined table onto its target. Throws platform::OsError.
  void commit() { out_.commit(); }

  // The temporary file the combined table is written to.
  const std::string& temp() const { return out_.temp(); }
  std::size_t tables() const { return tables_; }
  std::size_t rows() const { return rows_; }

 private:
  // Offsets just past each record of data (header excluded) into ends_;
  // false if data is not a whole table.
  bool whole_table(std::string_view data);
  Added add_large(platform::InFile& in, const std::string& table);
  // Scans the file from its start in chunks; with `emit`, appends its
  // records. Returns the number of rows, or -1 if not a complete table.
  long long stream(platform::InFile& in, bool emit);
  void emit_record(std::string_view record_without_end);

  csv::AtomicWriter out_;
  std::string path_;  // ",<path>," of the table being added
  std::string tail_;  // ",<source>\r\n" of the table being added
  start_time::Start start_;
  std::string buf_;   // reused for every table
  std::vector<std::size_t> ends_;
  std::size_t tables_ = 0;
  std::size_t rows_ = 0;
};

// Why a path cannot take the combined table, told before a run starts.
enum class Unfit {
  kNone,
  kFolder,       // a folder is there
  kNotCombined,  // a file is there that is not a combined table (combined_header.hpp)
  kUnwritable,   // the file could not be written there (`code` tells why)
};
struct Fitness {
  Unfit why = Unfit::kNone;
  int code = 0;  // the system's error code, for kUnwritable
};
// Checks `target` as the combined table's place: what is there now (an
// empty file is no table yet; a device or FIFO is written into), and a
// probe write of the header to a temporary file in its folder (or, where
// that is missing, in the nearest existing folder above it; the missing
// folders are created only when the table is written), removed at once.
// The probe tells a folder that cannot be written (missing rights, a
// read-only or full file system) and a path through a regular file.
Fitness check_target(const std::string& target);

// True when `a` and `b` name the same directory entry, so that writing one
// replaces the other: the same file where both exist, else the same path
// made absolute from `cwd` with its existing folders resolved through their
// links (platform::resolved) and normalised, letters of either case alike
// where the file system of its nearest existing folder compares names so
// (platform::folds_case).
bool same_entry(const std::string& a, const std::string& b, std::string_view cwd);

// Combines the tables of `count` listed recordings in list order into
// `target`. source(i, recording, table) fills in recording i's path as
// listed and its table's path, and returns false when recording i
// contributes no rows (a recording without a table contributes none either).
// refused(table, why) is told of every table there that was not combined; poll() is called now and then (it may throw to stop: the
// target is then left untouched). Returns the combiner's totals.
struct Totals {
  std::size_t tables = 0;
  std::size_t rows = 0;
};
using SourceFn = std::function<bool(std::size_t i, std::string& recording, std::string& table)>;
using RefusedFn = std::function<void(const std::string& table, Added why)>;
Totals combine_tables(const std::string& target, std::size_t count, const SourceFn& source,
                      const RefusedFn& refused, const std::function<void()>& poll = {});

}  // namespace tarnvale::combine
