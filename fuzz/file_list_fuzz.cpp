// File lists: the strict decoder, the line splitting (LF, CR LF, lone CR)
// and the trimming, against a naive reference.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text.hpp"
#include "fuzz_util.hpp"

using namespace tarnvale;

namespace {

// Reference: drop one BOM, fail on invalid UTF-8, split, strip, drop blanks.
bool reference(std::string_view in, std::vector<std::string>& out) {
  if (in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  if (!fuzzref::valid_utf8(in)) return false;
  std::string cur;
  auto flush = [&] {
    const std::string_view t = fuzzref::strip(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n') {
      flush();
    } else if (in[i] == '\r') {
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
      flush();
    } else {
      cur += in[i];
    }
  }
  flush();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> expected;
  // A list that starts with a UTF-16 byte-order mark is read as UTF-16:
  // only the shape of its entries is checked.
  const bool utf16 = in.substr(0, 2) == "\xFF\xFE" || in.substr(0, 2) == "\xFE\xFF";
  const bool ok = utf16 || reference(in, expected);
  std::vector<std::string> got;
  bool decoded = true;
  try {
    got = text::file_list_entries(in);
  } catch (const text::ListDecodeError& e) {
    decoded = false;
    FUZZ_CHECK(e.start < e.end && e.end <= size && e.line >= 1);
  }
  if (utf16 && !decoded) return 0;
  FUZZ_CHECK(decoded == ok);
  if (!ok) return 0;
  if (!utf16) FUZZ_CHECK(got == expected);
  for (const std::string& e : got) {
    FUZZ_CHECK(!e.empty());
    FUZZ_CHECK(fuzzref::valid_utf8(e));
    FUZZ_CHECK(e.find('\n') == std::string::npos && e.find('\r') == std::string::npos);
    FUZZ_CHECK(text::strip(e) == e);
  }
  return 0;
}
