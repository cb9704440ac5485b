// Result tables: the exact comma-separated form (minimal quoting, CR LF after
// every record, UTF-8 without BOM), the reader of that form, and the atomic
// writer (temporary sibling, then one-step replace).
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/os/platform.hpp"

namespace tarnvale::csv {

// Appends one field, enclosed in double quotes only if it holds a comma, a
// double quote, CR or LF (inner quotes doubled).
void append_field(std::string& out, std::string_view field);
// Appends fields separated by commas and ended by CR LF.
void append_record(std::string& out, std::span<const std::string_view> fields);
void append_record(std::string& out, std::initializer_list<std::string_view> fields);

// The seven column titles of a result table, and the header record.
const std::string& header_record();  // "Start (s),End (s),...,model\r\n"
inline constexpr std::string_view kModelTag = "birdnet_v3.0";

// Reading. A record as this form has it: fields separated by commas, each
// either plain (no comma, double quote, CR or LF) or enclosed in double
// quotes with inner quotes doubled (enclosing a field that needs no quotes
// is allowed), ended by CR LF, all of it UTF-8.
enum class Scan {
  kRecord,    // a whole record: `end` is the offset just past its CR LF
  kNeedMore,  // the data ends inside the record
  kBad,       // not such a record (stray quote, CR or LF alone, not UTF-8)
};
struct Record {
  std::size_t end = 0;
  std::size_t fields = 0;
};
// Scans the record that starts at data[0].
Scan scan_record(std::string_view data, Record& rec);

// What is at the target decides how it is written (place.hpp): a folder is
// refused (OsError), a device, FIFO or socket is written into (no temporary
// file, never replaced), and a regular file, or none, is replaced as follows
// under the name where the target's links end, so a link stays a link and
// its target takes the new content.
//
// Writes a file through a temporary file of its own in the same folder, then
// moves it onto the target in one step, so a reader of the target sees the
// previous file or the complete new one. The temporary file's bytes are
// synced to stable storage before the move, and the folder's new name is
// made durable soon after (durable.hpp), so a power cut leaves the previous
// or the complete new file too. Output is buffered and written in
// bounded chunks, so memory does not grow with the size of the file.
//
// The temporary name is the target's with its last suffix replaced by a
// unique token and ".tmp" (x.csv -> x.<token>.tmp); for a result table the
// token goes before the table suffix (x.BirdNET.results.csv ->
// x.<token>.BirdNET.results.tmp; x.BirdNET.selection.table.txt ->
// x.<token>.BirdNET.selection.table.tmp). It is created exclusively, so writers of
// the same target (other threads, other runners on a shared folder) never
// share a temporary file: the last one to finish leaves its whole table.
//
// Without commit(), or when writing fails, the temporary file is removed and
// the target is never touched. When only the final move fails (another
// program holds the target open in a way that forbids replacing it), the
// target is unchanged and the complete temporary file stays behind, so the
// new content is not lost (it is removed by age like any leftover), unless
// the writer was made with KeepOnFailedMove::kNo or the file system refuses
// the target's name itself (platform::name_refused). Every failure throws
// platform::OsError naming the target.
//
// After the first table committed into a folder, the process removes that
// folder's result-table temporaries that nobody has written to for
// kStaleAge: leftovers of runs that were killed (see csv.cpp).
enum class KeepOnFailedMove { kYes, kNo };

class AtomicWriter {
 public:
  explicit AtomicWriter(std::string target, KeepOnFailedMove keep = KeepOnFailedMove::kYes);
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  ~AtomicWriter();

  // Buffer that callers append to; call maybe_flush() after appending.
  std::string& buffer() { return buf_; }
  void maybe_flush();
  void write(std::string_view bytes);
  // Writes what is buffered to the temporary file now. Throws OsError.
  void flush() { flush_buffer(); }
  void commit();

  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }

 private:
  void flush_buffer();
  void discard() noexcept;

  std::string target_;
  std::string dest_;  // where the links of target_ end: the name replaced
  std::string temp_;  // empty when written into a device or FIFO
  std::string buf_;
  platform::OutFile file_;
  KeepOnFailedMove keep_;
  bool stream_ = false;  // a device, FIFO or socket, written into
  bool committed_ = false;
};

// True when `path` holds a whole result table: it starts with the header
// record and ends with CR LF. A missing, unreadable or empty file, one cut
// in the middle of a record, or one whose data never reached the disk
// (zeros, or nothing, where the bytes should be) is not. Costs one small
// read for a table of up to platform::kWholeRead bytes, two tiny ones for a
// larger table. Never throws.
bool table_complete(const std::string& path) noexcept;
// The same test for a table of another kind that starts with `header` and
// ends every record with CR LF (a selection table, raven.hpp).
bool table_complete(const std::string& path, std::string_view header) noexcept;

// Age (seconds without a write) after which a result-table temporary is a
// leftover of a killed run.
inline constexpr double kStaleAge = 3600.0;

// Removes the result-table temporaries ("*.BirdNET.results.tmp", and the
// selection tables' "*.BirdNET.selection.table.tmp") in `folder`
// whose last write is older than `max_age` seconds; returns how many went.
// Never throws.
std::size_t remove_stale_temporaries(const std::string& folder, double max_age = kStaleAge) noexcept;

// A result table: the header record first, then rows added one by one.
class TableWriter {
 public:
  explicit TableWriter(std::string target);
  void row(std::span<const std::string_view> fields);
  void row(std::initializer_list<std::string_view> fields);
  void commit() { out_.commit(); }
  std::string& buffer() { return out_.buffer(); }
  void maybe_flush() { out_.maybe_flush(); }
  const std::string& temp() const { return out_.temp(); }

 private:
  AtomicWriter out_;
};

}  // namespace tarnvale::csv
