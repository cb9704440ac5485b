// Text decoding and line handling: strict and replacing UTF-8 decoding,
// trimming with the host's white-space set, and its line boundaries.
#include "core/text.hpp"

#include <cstdint>

namespace tarnvale::text {

// The message gives only the start position; the end of the bad range and the reason stay
// available as fields.
DecodeError::DecodeError(std::size_t s, std::size_t e, std::string r)
    : std::runtime_error("'utf-8' codec can't decode byte at position " + std::to_string(s) + ": " + r),
      start(s),
      end(e),
      reason(std::move(r)) {}

namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

enum class Fault { kNone, kStart, kCont, kEnd };

// Examines the sequence starting at `i`. On success returns kNone and sets
// `len` to its length. On failure returns the reason and sets `len` to the
// number of bytes the host's decoder reports as the bad range.
Fault examine(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& len) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    len = 1;
    return Fault::kNone;
  }
  // Bytes 0x80 to 0xC1 are continuation bytes or leads of overlong two-byte forms, and leads above
  // 0xF4 would encode beyond U+10FFFF; either is a one-byte fault.
  if (c < 0xC2 || c > 0xF4) {
    len = 1;
    return Fault::kStart;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0xE0) {
    need = 1;
  } else if (c < 0xF0) {
    need = 2;
    // Only the second byte has a narrowed range: 0xE0 and 0xF0 exclude overlong forms, 0xED
    // excludes surrogates, and 0xF4 excludes values above U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Running out of bytes before a bad one is found makes the whole rest the bad range:
    // "\xE2\x82" at the end gives length 2.
    if (i + k >= n) {
      len = n - i;
      return Fault::kEnd;
    }
    const unsigned char b = s[i + k];
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      // The faulting byte is left out of the range, so decode_replace resumes at it: "\xE2\x41"
      // gives one U+FFFD, then "A".
      len = k;
      return Fault::kCont;
    }
  }
  len = need + 1;
  return Fault::kNone;
}

const char* reason_of(Fault f) {
  switch (f) {
    case Fault::kStart:
      return "invalid start byte";
    case Fault::kCont:
      return "invalid continuation byte";
    // Only faults reach here, so the default stands for kEnd.
    default:
      return "unexpected end of data";
  }
}

// Decodes one code point of valid UTF-8 at i; advances i.
char32_t next_cp(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte is trusted to be valid: the mask 0x3F >> n keeps its payload bits, 0x1F for
  // two-byte, 0x0F for three-byte and 0x07 for four-byte sequences.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> n);
  ++i;
  // The loop stops at the end of the text, so a truncated sequence cannot read past it.
  for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Start of the code point that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
  // Requires end > 0; it walks back over at most three continuation bytes and never before index
  // 0.
  std::size_t i = end - 1;
  int guard = 0;
  while (i > 0 && is_cont(static_cast<unsigned char>(s[i])) && guard < 3) {
    --i;
    ++guard;
  }
  return i;
}

bool is_line_break(char32_t c) {
  switch (c) {
    // These are the code points splitlines treats as line ends, including the C1 next-line,
    // separator characters 0x1C to 0x1E, and the Unicode line and paragraph separators.
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

void validate_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      // The eight bytes are packed into one word so that a single mask test finds any byte with
      // its high bit set; on one, the loop falls back to examining one sequence at a time.
      for (int k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>(s[i + k]) << (8 * k);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t len = 0;
    const Fault f = examine(s, n, i, len);
    // The first fault ends the check; the error carries the range [i, i + len).
    if (f != Fault::kNone) throw DecodeError(i, i + len, reason_of(f));
    i += len;
  }
}

std::string decode_replace(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = 0;
    // examine always reports a length of at least one, so the loop advances on every fault, and
    // each faulty range becomes one U+FFFD.
    const Fault f = examine(s, n, i, len);
    if (f == Fault::kNone)
      out.append(bytes.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

bool is_space(char32_t cp) {
  // In the ASCII range the white space is space, tab through carriage return, and the separator
  // controls 0x1C to 0x1F.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Works one code point at a time from the end, so a multi-byte space such as U+3000 is removed
    // whole; it relies on the text being valid UTF-8.
    std::size_t st = prev_start(s, end);
    std::size_t j = st;
    if (!is_space(next_cp(s, j))) break;
    end = st;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) {
  s = rstrip(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::vector<std::string> file_list_entries(std::string_view bytes) {
  // Validation runs before the mark is removed, so invalid bytes anywhere throw before any entry
  // is made.
  validate_utf8(bytes);
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && bytes[j] != '\n' && bytes[j] != '\r') ++j;
    std::string_view line = strip(bytes.substr(i, j - i));
    if (!line.empty()) out.emplace_back(line);
    // A CR followed by LF counts as one break.
    if (j < n && bytes[j] == '\r' && j + 1 < n && bytes[j + 1] == '\n') ++j;
    i = j + 1;
  }
  return out;
}

std::vector<std::string_view> splitlines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t j = i;
    const char32_t cp = next_cp(s, j);
    if (is_line_break(cp)) {
      out.push_back(s.substr(start, i - start));
      if (cp == 0x0D && j < n && s[j] == '\n') ++j;
      start = j;
    }
    i = j;
  }
  // A text ending in a break adds no empty last line: "a\n" gives ["a"], and an empty text gives
  // none.
  if (start < n) out.push_back(s.substr(start));
  return out;
}

}  // namespace tarnvale::text
