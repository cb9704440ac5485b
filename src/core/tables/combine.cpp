// The combined table of a season (see combine.hpp). A table is checked whole
// before any of its rows is written, so a table that is not complete never
// leaves part of itself behind: a table of up to kWhole bytes is read once
// and checked in memory, a larger one is read twice in chunks (checked, then
// copied) through one open handle, so both passes see the same file even if
// its name is given to a new table in between.
#include "core/tables/combine.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "core/paths/ospath.hpp"
#include "core/tables/combined_header.hpp"
#include "core/os/place.hpp"

namespace tarnvale::combine {

namespace {

constexpr std::size_t kWhole = 1 << 20;
constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kFields = 7;

// A failed read of a table being combined (not of the combined table).
struct ReadFailed {};

std::size_t read_some(platform::InFile& in, char* buf, std::size_t n) {
  try {
    return in.read(buf, n);
  } catch (const platform::OsError&) {
    throw ReadFailed{};
  }
}

bool starts_with(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

}  // namespace

const std::string& old_header_record() {
  static const std::string h = [] {
    const std::string& table = csv::header_record();
    return table.substr(0, table.size() - 2) + ",Path\r\n";
  }();
  return h;
}

const std::string& header_record() {
  static const std::string h = [] {
    const std::string& old = old_header_record();
    return old.substr(0, old.size() - 2) + ",Begin date-time,Time source\r\n";
  }();
  return h;
}

Combiner::Combiner(std::string target) : out_(std::move(target)) { out_.buffer() += header_record(); }

void Combiner::emit_record(std::string_view record) {
  std::string& b = out_.buffer();
  b += record;
  b += path_;
  // The first field, Start (s), a number the result table writes unquoted.
  if (start_.known()) start_time::append_begin(b, start_, record.substr(0, record.find(',')));
  b += tail_;
}

bool Combiner::whole_table(std::string_view data) {
  const std::string& head = csv::header_record();
  if (!starts_with(data, head)) return false;
  ends_.clear();
  std::size_t pos = head.size();
  csv::Record rec;
  while (pos < data.size()) {
    if (csv::scan_record(data.substr(pos), rec) != csv::Scan::kRecord || rec.fields != kFields) return false;
    pos += rec.end;
    ends_.push_back(pos);
  }
  return true;
}

long long Combiner::stream(platform::InFile& in, bool emit) {
  const std::string& head = csv::header_record();
  in.rewind();
  std::string pending;
  bool header_seen = false;
  long long rows = 0;
  csv::Record rec;
  for (;;) {
    const std::size_t had = pending.size();
    pending.resize(had + kChunk);
    const std::size_t got = read_some(in, pending.data() + had, kChunk);
    pending.resize(had + got);
    const bool eof = got == 0;
    std::size_t pos = 0;
    if (!header_seen) {
      if (pending.size() < head.size() && !eof) continue;
      if (!starts_with(pending, head)) return -1;
      pos = head.size();
      header_seen = true;
    }
    // A record that spans chunks is scanned again from its start once more
    // of it has arrived; only a single record of many megabytes makes that
    // costly.
    while (pos < pending.size()) {
      const csv::Scan s = csv::scan_record(std::string_view(pending).substr(pos), rec);
      if (s == csv::Scan::kNeedMore) break;
      if (s == csv::Scan::kBad || rec.fields != kFields) return -1;
      if (emit) emit_record(std::string_view(pending).substr(pos, rec.end - 2));
      pos += rec.end;
      ++rows;
    }
    pending.erase(0, pos);
    if (emit) out_.maybe_flush();
    if (eof) return pending.empty() ? rows : -1;
  }
}

Added Combiner::add_large(platform::InFile& in, const std::string& table) {
  long long rows = 0;
  try {
    rows = stream(in, false);
  } catch (const ReadFailed&) {
    return Added::kUnreadable;
  }
  if (rows < 0) return Added::kIncomplete;
  // Rows are written from here on: a table that now reads differently
  // cannot be taken back out, so the combined table as a whole fails.
  long long again = -1;
  try {
    again = stream(in, true);
  } catch (const ReadFailed&) {
  }
  if (again != rows) throw std::runtime_error("table changed or became unreadable while being combined: " + table);
  ++tables_;
  rows_ += static_cast<std::size_t>(rows);
  return Added::kCombined;
}

Added Combiner::add(std::string_view recording, const std::string& table, const start_time::Start& when) {
  platform::InFile in;
  try {
    if (!in.open(table)) return Added::kMissing;
  } catch (const platform::OsError&) {
    return Added::kUnreadable;
  }
  path_.assign(1, ',');
  csv::append_field(path_, recording);
  path_ += ',';
  start_ = when;
  tail_.assign(1, ',');
  tail_ += start_time::source_name(when.source);
  tail_ += "\r\n";

  if (buf_.size() < kWhole + 1) buf_.resize(kWhole + 1);
  std::size_t have = 0;
  try {
    // The size the file had when opened tells when it has all been read,
    // without one more call to find its end.
    const std::uint64_t size = in.size();
    for (;;) {
      const std::size_t got = read_some(in, buf_.data() + have, buf_.size() - have);
      have += got;
      if (got == 0 || have == buf_.size() || (size > 0 && have >= size)) break;
    }
  } catch (const ReadFailed&) {
    return Added::kUnreadable;
  }
  if (have > kWhole) return add_large(in, table);

  const std::string_view data(buf_.data(), have);
  if (!whole_table(data)) return Added::kIncomplete;
  std::size_t start = csv::header_record().size();
  for (std::size_t end : ends_) {
    emit_record(data.substr(start, end - 2 - start));
    start = end;
  }
  out_.maybe_flush();
  ++tables_;
  rows_ += ends_.size();
  return Added::kCombined;
}

Totals combine_tables(const std::string& target, std::size_t count, const SourceFn& source,
                      const RefusedFn& refused, const std::function<void()>& poll) {
  Combiner c(target);
  std::string recording;
  std::string table;
  for (std::size_t i = 0; i < count; ++i) {
    if (poll && i % 256 == 0) poll();
    if (!source(i, recording, table)) continue;
    const Added a = c.add(recording, table);
    if (a == Added::kIncomplete || a == Added::kUnreadable) refused(table, a);
  }
  c.commit();
  return {c.tables(), c.rows()};
}

namespace {

// Error codes in the system's own numbering (what reason_text tells).
#ifdef _WIN32
constexpr int kNotAFolder = 267;  // ERROR_DIRECTORY
constexpr int kNoFolder = 3;      // ERROR_PATH_NOT_FOUND
constexpr int kIoFailed = 1117;   // ERROR_IO_DEVICE
#else
constexpr int kNotAFolder = ENOTDIR;
constexpr int kNoFolder = ENOENT;
constexpr int kIoFailed = EIO;
#endif

// The folder part of a path text ("." for a bare name).
std::string folder_of(const std::string& p) {
  const std::string_view name = paths::name(p, kNativeFlavor);
  std::string folder = p.substr(0, p.size() - name.size());
  return folder.empty() ? std::string(".") : folder;
}

bool names_alike(std::string_view a, std::string_view b, bool fold) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (fold) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

// How the existing file at `path` looks as a combined table (kOther when it
// cannot be read).
Existing existing_table(const std::string& path) {
  std::optional<platform::FileEnds> ends = platform::read_ends(path, kHeaderRead, 0);
  if (!ends) return Existing::kOther;
  return recognise(ends->head, ends->size);
}

// Creates a temporary file beside `target` (in `folder`), writes the header
// to it and removes it; the system's error code when that fails.
int probe_write(const std::string& folder, const std::string& target) {
  try {
    csv::AtomicWriter probe(paths::join(folder, paths::name(target, kNativeFlavor), kNativeFlavor));
    probe.write(header_record());
    probe.flush();
  } catch (const platform::OsError& e) {
    return e.code == 0 ? kIoFailed : e.code;
  }
  return 0;
}

}  // namespace

Fitness check_target(const std::string& target) {
  try {
    switch (platform::kind_of(target)) {
      case platform::Kind::kDir:
        return {Unfit::kFolder, 0};
      case platform::Kind::kOther:
        // A device or FIFO: written into, never replaced.
        return {};
      case platform::Kind::kFile:
        if (existing_table(target) == Existing::kOther) return {Unfit::kNotCombined, 0};
        break;
      case platform::Kind::kNone:
        break;
    }
    // The nearest folder that exists, from the target's own upwards.
    std::string folder = folder_of(target);
    for (int depth = 0; depth < 4096; ++depth) {
      folder = paths::pure_text(folder, kNativeFlavor);
      const platform::Kind k = platform::kind_of(folder);
      if (k == platform::Kind::kDir) {
        const int code = probe_write(folder, target);
        return code == 0 ? Fitness{} : Fitness{Unfit::kUnwritable, code};
      }
      if (k != platform::Kind::kNone) return {Unfit::kUnwritable, kNotAFolder};
      std::string up = paths::pure_text(folder_of(folder), kNativeFlavor);
      if (up == folder) break;
      folder = std::move(up);
    }
    return {Unfit::kUnwritable, kNoFolder};
  } catch (const platform::OsError& e) {
    return {Unfit::kUnwritable, e.code};
  }
}

namespace {

// The nearest folder of `path` (absolute) that exists.
std::string nearest_folder(std::string path) {
  for (int depth = 0; depth < 4096; ++depth) {
    std::string up = paths::pure_text(folder_of(path), kNativeFlavor);
    if (up == path) break;
    path = std::move(up);
    if (platform::kind_of_noexcept(path) == platform::Kind::kDir) return path;
  }
  return path;
}

}  // namespace

bool same_entry(const std::string& a_text, const std::string& b_text, std::string_view cwd) {
  if (!names_alike(paths::name(a_text, kNativeFlavor), paths::name(b_text, kNativeFlavor), true)) return false;
  // Folders resolved through their links, as the writer follows them.
  const std::string a = paths::normpath(platform::resolved(a_text, cwd), kNativeFlavor);
  const std::string b = paths::normpath(platform::resolved(b_text, cwd), kNativeFlavor);
  const std::optional<platform::FileId> file_a = platform::dir_identity(a);
  const std::optional<platform::FileId> file_b = platform::dir_identity(b);
  if (file_a && file_b && *file_a == *file_b) return true;
  if (a == b) return true;
  // Spellings that differ only in letter case name one entry where the
  // file system says so (some give each spelling a number of its own).
  return names_alike(a, b, true) && platform::folds_case(nearest_folder(a));
}

}  // namespace tarnvale::combine
