#include "core/csv.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"

namespace tarnvale::csv {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

namespace {
// True if the field holds a character that forces quoting; `high` tells
// whether it holds any byte outside ASCII. A plain loop: the library's
// find_first_of searches the four-character set once per byte.
inline bool needs_quotes(std::string_view field, bool& high) {
  unsigned char any = 0;
  bool quote = false;
  for (char c : field) {
    any |= static_cast<unsigned char>(c);
    if (c == ',' || c == '"' || c == '\r' || c == '\n') quote = true;
  }
  high = (any & 0x80) != 0;
  return quote;
}

bool is_utf8(std::string_view s) {
  try {
    text::validate_utf8(s);
    return true;
  } catch (const text::DecodeError&) {
    return false;
  }
}
}  // namespace

void append_field(std::string& out, std::string_view field) {
  bool high = false;
  const bool quote = needs_quotes(field, high);
  // A table is UTF-8 whatever its fields hold: the bytes of a file name that
  // is not UTF-8 (possible on POSIX) are written as U+FFFD, as the host's
  // "replace" decoding shows them.
  if (high && !is_utf8(field)) {
    const std::string fixed = text::decode_replace(field);
    append_field(out, fixed);
    return;
  }
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_record(std::string& out, std::span<const std::string_view> fields) {
  // A record of one empty field is written as "" so that it cannot be read
  // back as a blank line (as the host's csv module writes it).
  if (fields.size() == 1 && fields[0].empty()) {
    out += "\"\"\r\n";
    return;
  }
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    append_field(out, f);
  }
  out += "\r\n";
}

void append_record(std::string& out, std::initializer_list<std::string_view> fields) {
  append_record(out, std::span<const std::string_view>(fields.begin(), fields.size()));
}

const std::string& header_record() {
  static const std::string h =
      "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n";
  return h;
}

AtomicWriter::AtomicWriter(std::string target)
    : target_(std::move(target)), temp_(paths::temp_sibling(target_, kNativeFlavor)), file_(temp_) {
  buf_.reserve(kChunk + 4096);
}

AtomicWriter::AtomicWriter(std::string target, std::string temp)
    : target_(std::move(target)), temp_(std::move(temp)), file_(temp_) {
  buf_.reserve(kChunk + 4096);
}

AtomicWriter::~AtomicWriter() {
  // Without commit() the target stays as it was; the temporary file is
  // closed by OutFile's destructor and left for the next write to reuse.
}

void AtomicWriter::maybe_flush() {
  if (buf_.size() >= kChunk) {
    file_.write(buf_);
    buf_.clear();
  }
}

void AtomicWriter::write(std::string_view bytes) {
  buf_ += bytes;
  maybe_flush();
}

void AtomicWriter::commit() {
  if (committed_) return;
  if (!buf_.empty()) {
    file_.write(buf_);
    buf_.clear();
  }
  file_.close();
  platform::replace_file(temp_, target_);
  committed_ = true;
}

TableWriter::TableWriter(std::string target) : out_(std::move(target)) {
  out_.buffer() += header_record();
}

void TableWriter::row(std::span<const std::string_view> fields) {
  append_record(out_.buffer(), fields);
  out_.maybe_flush();
}

void TableWriter::row(std::initializer_list<std::string_view> fields) {
  append_record(out_.buffer(), fields);
  out_.maybe_flush();
}

}  // namespace tarnvale::csv
