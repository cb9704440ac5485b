// Reading table records back: scan_record on any bytes agrees with a small,
// naive reference reader on where the first record ends, how many fields it
// has, and whether the data ends inside it or is not such a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/tables/csv.hpp"
#include "core/text/text.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;

namespace {

enum class Ref { kRecord, kNeedMore, kBad };

// One record ended by CR LF, read a byte at a time.
Ref reference(std::string_view s, std::size_t& used, std::size_t& fields) {
  std::size_t i = 0;
  fields = 0;
  for (;;) {
    ++fields;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return Ref::kNeedMore;
        if (s[i] != '"') {
          ++i;
          continue;
        }
        if (i + 1 >= s.size()) return Ref::kNeedMore;
        if (s[i + 1] == '"') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (s[i] != ',' && s[i] != '\r') return Ref::kBad;
    } else {
      for (;;) {
        if (i >= s.size()) return Ref::kNeedMore;
        const char c = s[i];
        if (c == '"' || c == '\n') return Ref::kBad;
        if (c == ',' || c == '\r') break;
        ++i;
      }
    }
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return Ref::kNeedMore;
    if (s[i + 1] != '\n') return Ref::kBad;
    used = i + 2;
    break;
  }
  try {
    text::validate_utf8(s.substr(0, used));
  } catch (const text::DecodeError&) {
    return Ref::kBad;
  }
  return Ref::kRecord;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  std::size_t used = 0, fields = 0;
  const Ref want = reference(s, used, fields);
  csv::Record rec;
  const csv::Scan got = csv::scan_record(s, rec);
  FUZZ_CHECK(static_cast<int>(got) == static_cast<int>(want));
  if (got == csv::Scan::kRecord) {
    FUZZ_CHECK(rec.end == used && rec.fields == fields);
    FUZZ_CHECK(rec.end >= 2 && s.substr(rec.end - 2, 2) == "\r\n");
  }
  // Every prefix of a record ends inside it.
  if (got == csv::Scan::kRecord && rec.end > 0) {
    csv::Record part;
    FUZZ_CHECK(csv::scan_record(s.substr(0, rec.end - 1), part) == csv::Scan::kNeedMore);
  }
  return 0;
}
