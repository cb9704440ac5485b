// Result tables: the exact comma-separated form (minimal quoting, CR LF after
// every record, UTF-8 without BOM) and the atomic writer (temporary sibling,
// then one-step replace).
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/platform.hpp"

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

// Writes a file through its temporary sibling. Output is buffered and written
// in bounded chunks, so memory does not grow with the size of the table.
// commit() closes the temporary file and moves it onto the target in one
// step; without commit() the target is never touched. Every failure throws
// platform::OsError naming the file concerned.
class AtomicWriter {
 public:
  explicit AtomicWriter(std::string target);
  // With an explicit temporary file (same folder as the target).
  AtomicWriter(std::string target, std::string temp);
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  ~AtomicWriter();

  // Buffer that callers append to; call maybe_flush() after appending.
  std::string& buffer() { return buf_; }
  void maybe_flush();
  void write(std::string_view bytes);
  void commit();

  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }

 private:
  std::string target_;
  std::string temp_;
  std::string buf_;
  platform::OutFile file_;
  bool committed_ = false;
};

// A result table: the header record first, then rows added one by one.
class TableWriter {
 public:
  explicit TableWriter(std::string target);
  void row(std::span<const std::string_view> fields);
  void row(std::initializer_list<std::string_view> fields);
  void commit() { out_.commit(); }
  std::string& buffer() { return out_.buffer(); }
  void maybe_flush() { out_.maybe_flush(); }

 private:
  AtomicWriter out_;
};

}  // namespace tarnvale::csv
