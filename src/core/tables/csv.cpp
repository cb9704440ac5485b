// Result tables: field quoting and records, their reader, the atomic writer
// (a temporary file of the writer's own, then one-step replace) and the
// removal of temporaries left by killed runs.
#include "core/tables/csv.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/os/durable.hpp"
#include "core/os/place.hpp"
#include "core/os/platform.hpp"
#include "core/paths/paths.hpp"
#include "core/text/text.hpp"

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

}  // namespace

void append_field(std::string& out, std::string_view field) {
  bool high = false;
  const bool quote = needs_quotes(field, high);
  // A table is UTF-8 whatever its fields hold: the bytes of a file name that
  // is not UTF-8 (possible on POSIX) are written as U+FFFD, as the host's
  // "replace" decoding shows them.
  if (high && !text::is_utf8(field)) {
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

namespace {
// Bytes that end a plain field or make it malformed.
struct Stops {
  bool stop[256] = {};
  constexpr Stops() {
    stop[static_cast<unsigned char>(',')] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
    stop[static_cast<unsigned char>('\n')] = true;
  }
};
constexpr Stops kStops;
}  // namespace

namespace {
// How one field of a record ends.
enum class FieldEnd { kAtStop, kNeedMore, kBad };

// Past a quoted field, from the byte after its opening quote to the byte
// after its closing one, which must be ',' or CR.
inline FieldEnd skip_quoted(const char*& p, const char* end, unsigned char& high) {
  for (;;) {
    while (p < end && *p != '"') high |= static_cast<unsigned char>(*p++);
    if (p + 1 >= end) return FieldEnd::kNeedMore;  // no closing quote yet, or nothing after it
    if (p[1] != '"') break;
    p += 2;
  }
  ++p;  // past the closing quote
  return *p == ',' || *p == '\r' ? FieldEnd::kAtStop : FieldEnd::kBad;
}

// Past the field that starts at p, to the ',' or CR that ends it; the bytes
// of the field are or-ed into `high`.
inline FieldEnd skip_field(const char*& p, const char* end, unsigned char& high) {
  if (p < end && *p == '"') return skip_quoted(++p, end, high);
  while (p < end && !kStops.stop[static_cast<unsigned char>(*p)]) high |= static_cast<unsigned char>(*p++);
  if (p == end) return FieldEnd::kNeedMore;
  return *p == '"' || *p == '\n' ? FieldEnd::kBad : FieldEnd::kAtStop;
}
}  // namespace

Scan scan_record(std::string_view data, Record& rec) {
  const char* const begin = data.data();
  const char* const end = begin + data.size();
  const char* p = begin;
  unsigned char high = 0;
  std::size_t fields = 0;
  for (;;) {
    ++fields;
    const FieldEnd f = skip_field(p, end, high);
    if (f != FieldEnd::kAtStop) return f == FieldEnd::kNeedMore ? Scan::kNeedMore : Scan::kBad;
    if (*p == ',') {
      ++p;
      continue;
    }
    // *p is CR: the record ends with CR LF.
    if (p + 1 >= end) return Scan::kNeedMore;
    if (p[1] != '\n') return Scan::kBad;
    p += 2;
    break;
  }
  if ((high & 0x80) && !text::is_utf8(std::string_view(begin, static_cast<std::size_t>(p - begin)))) return Scan::kBad;
  rec.end = static_cast<std::size_t>(p - begin);
  rec.fields = fields;
  return Scan::kRecord;
}

const std::string& header_record() {
  static const std::string h =
      "Start (s),End (s),Scientific name,Common name,Confidence,File,model\r\n";
  return h;
}

namespace {

constexpr std::string_view kTempTail = ".tmp";
// The temporaries of the tables a run writes per recording (its result
// table and its selection table): the token goes before these tails, and
// the sweep removes leftovers by them.
constexpr std::string_view kTableTempTails[] = {".BirdNET.results.tmp", ".BirdNET.selection.table.tmp"};

std::string_view table_temp_tail(std::string_view name) {
  for (std::string_view tail : kTableTempTails)
    if (name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail) return tail;
  return {};
}

// A token that no other writer (thread, process or machine) is likely to
// pick at the same time: 8 base-36 digits from a generator seeded once per
// process from the system's entropy, clock and process number (through os/)
// and an address. Exclusive creation makes a collision harmless; this only
// keeps it rare.
std::string unique_token() {
  static std::mutex m;
  static std::mt19937_64 gen = [] {
    const std::array<std::uint64_t, 4> sys = platform::seed_material();
    int local = 0;
    std::seed_seq seq{sys[0], sys[1], sys[2], sys[3],
                      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)),
                      static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }();
  std::uint64_t v;
  {
    std::lock_guard<std::mutex> lock(m);
    v = gen();
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(8, '0');
  for (char& c : out) {
    c = kDigits[v % 36];
    v /= 36;
  }
  return out;
}

// Shortens the final name of `head` to at most kShortName bytes (whole
// UTF-8 characters); false when it is that short already.
constexpr std::size_t kShortName = 32;
bool shorten_name(std::string& head) {
  const std::size_t name_len = paths::name(head, kNativeFlavor).size();
  if (name_len <= kShortName) return false;
  std::size_t keep = head.size() - name_len + kShortName;
  while (keep > head.size() - name_len && (static_cast<unsigned char>(head[keep]) & 0xC0) == 0x80) --keep;
  head.resize(keep);
  return true;
}

std::string folder_of(const std::string& path) {
  const std::size_t name_len = paths::name(path, kNativeFlavor).size();
  std::string folder = path.substr(0, path.size() - name_len);
  return folder.empty() ? std::string(".") : folder;
}

// Each output folder is swept once per process, after its first table.
void sweep_once(const std::string& folder) {
  static std::mutex m;
  static std::unordered_set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(m);
    if (!swept.insert(folder).second) return;
  }
  remove_stale_temporaries(folder);
}

}  // namespace

// Why leftovers are removed by age: a writer's temporary file lives from its
// creation to the move onto the target, which takes as long as formatting
// one recording's rows (the rows are in memory; nothing waits on the engine
// in between), and each 64 KiB written refreshes its modification time. A
// result-table temporary untouched for an hour therefore belongs to a
// writer that is gone (killed, or its machine crashed); the margin also
// covers clock differences between machines that share an output folder.
// A writer whose process was stopped for longer than that finds its
// temporary gone and reports a failed write for that one recording, which
// a rerun with --skip_existing_results completes. The sweep runs once per
// folder and process, so killed runs leave at most the temporaries of the
// last hour, and it costs one listing of the folder per run.
std::size_t remove_stale_temporaries(const std::string& folder, double max_age) noexcept {
  std::size_t removed = 0;
  try {
    std::vector<platform::DirEntry> entries;
    if (!platform::list_dir(folder, entries)) return 0;
    for (const auto& e : entries) {
      if (e.is_dir || table_temp_tail(e.name).empty()) continue;
      const std::string p = paths::join(folder, e.name, kNativeFlavor);
      const std::optional<double> age = platform::modified_age(p);
      if (age && *age > max_age && platform::remove_file(p)) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

AtomicWriter::AtomicWriter(std::string target, KeepOnFailedMove keep) : target_(std::move(target)), keep_(keep) {
  buf_.reserve(kChunk + 4096);
  // What is there decides how it is written: a folder never; a device,
  // FIFO or socket written into; a regular file (or none) replaced where
  // the links of the name end, the links kept.
  platform::OutPlace place;
  try {
    place = platform::out_place(target_);
  } catch (const platform::OsError& e) {
    throw platform::OsError(e.code, target_);
  }
  if (place.kind == platform::Place::kFolder) throw platform::OsError(platform::folder_error_code(), target_);
  if (place.kind == platform::Place::kStream) {
    try {
      file_.open_into(target_);
    } catch (const platform::OsError& e) {
      throw platform::OsError(e.code, target_);
    }
    stream_ = true;
    return;
  }
  dest_ = std::move(place.path);
  std::string head = paths::temp_sibling(dest_, kNativeFlavor);
  std::string_view tail = table_temp_tail(head);
  if (tail.empty()) tail = kTempTail;
  head.resize(head.size() - tail.size());
  std::optional<int> first_error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = head;
    temp_ += '.';
    temp_ += unique_token();
    temp_ += tail;
    try {
      if (file_.open_new(temp_)) return;
    } catch (const platform::OsError& e) {
      // The token may have made the name too long although the target's own
      // name fits (limits count bytes on some file systems, UTF-16 units on
      // others, and a share may report it as any error): one more try with
      // a short name. A failure that is not about the name (a missing
      // folder) fails again and is reported as it first came.
      if (!first_error) {
        first_error = e.code;
        if (shorten_name(head)) continue;
      }
      throw platform::OsError(*first_error, target_);
    }
  }
  throw std::runtime_error("no free temporary name for " + target_);
}

AtomicWriter::~AtomicWriter() {
  if (!committed_) discard();
}

void AtomicWriter::discard() noexcept {
  try {
    file_.close();
  } catch (...) {
  }
  if (!stream_) platform::remove_file(temp_);
}

void AtomicWriter::flush_buffer() {
  try {
    file_.write(buf_);
  } catch (const platform::OsError& e) {
    discard();
    throw platform::OsError(e.code, target_);
  }
  buf_.clear();
}

void AtomicWriter::maybe_flush() {
  if (buf_.size() >= kChunk) flush_buffer();
}

void AtomicWriter::write(std::string_view bytes) {
  buf_ += bytes;
  maybe_flush();
}

void AtomicWriter::commit() {
  if (committed_) return;
  if (!buf_.empty()) flush_buffer();
  if (stream_) {
    // A device or FIFO has its bytes once they are written.
    try {
      file_.close();
    } catch (const platform::OsError& e) {
      throw platform::OsError(e.code, target_);
    }
    committed_ = true;
    return;
  }
  // The bytes reach stable storage before the file takes its name: after a
  // power cut the target holds the previous or the complete new content,
  // never a name over data that never reached the disk.
  try {
    file_.sync();
    file_.close();
  } catch (const platform::OsError& e) {
    discard();
    throw platform::OsError(e.code, target_);
  }
  try {
    platform::replace_file(temp_, dest_);
  } catch (const platform::OsError& e) {
    // A name the file system refuses will never take the table: nothing to
    // keep the temporary file for.
    if (keep_ == KeepOnFailedMove::kNo || platform::name_refused(e.code)) discard();
    committed_ = true;  // nothing (more) to discard
    throw platform::OsError(e.code, target_);
  }
  committed_ = true;
  durable::folder_changed(durable::parent_of(dest_));
  durable::sync_due();
  if (!table_temp_tail(temp_).empty()) sweep_once(folder_of(dest_));
}

bool table_complete(const std::string& path) noexcept { return table_complete(path, header_record()); }

bool table_complete(const std::string& path, std::string_view header) noexcept {
  const std::optional<platform::FileEnds> ends = platform::read_ends(path, header.size(), 2);
  return ends && ends->size >= header.size() && ends->head == header && ends->tail == "\r\n";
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
