// Text decoding and line handling: strict and replacing UTF-8 decoding,
// trimming with the host's white-space set, and its line boundaries.
#include "core/text/text.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnvale::text {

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
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) {
      len = n - i;
      return Fault::kEnd;
    }
    const unsigned char b = s[i + k];
    const bool ok = (k == 1) ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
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
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> n);
  ++i;
  for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

// Start of the code point that ends just before `end`.
std::size_t prev_start(std::string_view s, std::size_t end) {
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
      for (int k = 0; k < 8; ++k) w |= static_cast<std::uint64_t>(s[i + k]) << (8 * k);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t len = 0;
    const Fault f = examine(s, n, i, len);
    if (f != Fault::kNone) throw DecodeError(i, i + len, reason_of(f));
    i += len;
  }
}

bool is_utf8(std::string_view bytes) {
  try {
    validate_utf8(bytes);
    return true;
  } catch (const DecodeError&) {
    return false;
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

ListDecodeError::ListDecodeError(std::string c, std::size_t s, std::size_t e, std::string r, std::size_t l)
    : DecodeError(s, e, std::move(r)), codec(std::move(c)), line(l) {}

namespace {

// Number of the line that starts after `text` (LF, CR LF and a lone CR end a
// line; a CR at the very end may still be followed by its LF, which does not
// matter for the line that follows).
std::size_t line_after(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
    } else if (text[i] == '\r') {
      ++line;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return line;
}


// `bytes` is the whole list; its first two bytes are the byte-order mark.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
  const char* codec = big_endian ? "utf-16-be" : "utf-16-le";
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  const auto fail = [&](std::size_t start, std::size_t end, const char* reason) {
    throw ListDecodeError(codec, start, end, reason, line_after(out));
  };
  const std::size_t n = bytes.size();
  std::size_t i = 2;
  for (; i + 1 < n; i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) fail(i, i + 2, "illegal encoding");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) fail(i, n, "unexpected end of data");
      const char32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) fail(i, i + 2, "illegal UTF-16 surrogate");
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, u);
  }
  if (i < n) fail(i, n, "truncated data");
  return out;
}

}  // namespace

std::string decode_file_list(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE") return utf16_to_utf8(bytes, false);
  if (bytes.substr(0, 2) == "\xFE\xFF") return utf16_to_utf8(bytes, true);
  try {
    validate_utf8(bytes);
  } catch (const DecodeError& e) {
    throw ListDecodeError("utf-8", e.start, e.end, e.reason, line_after(bytes.substr(0, e.start)));
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

namespace {

// The byte order of text that holds NULs without a byte-order mark, when it
// is UTF-16: NULs fill a quarter of the even or of the odd places (the high
// bytes of Latin text), little-endian when the odd ones. None for text of
// one byte a character.
std::optional<bool> utf16_little_endian(std::string_view bytes) {
  std::size_t zeros[2] = {0, 0};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') ++zeros[i % 2];
  if (4 * std::max(zeros[0], zeros[1]) < bytes.size() / 2) return std::nullopt;
  return zeros[1] >= zeros[0];
}

// Number of the line that starts after the first `units` UTF-16 units.
std::size_t utf16_line_after(std::string_view bytes, std::size_t units, bool little) {
  const auto unit = [&](std::size_t u) {
    const auto a = static_cast<unsigned char>(bytes[2 * u]), b = static_cast<unsigned char>(bytes[2 * u + 1]);
    return little ? (b << 8) | a : (a << 8) | b;
  };
  const std::size_t all = bytes.size() / 2;
  std::size_t line = 1;
  for (std::size_t u = 0; u < units; ++u) {
    const int c = unit(u);
    if (c == '\n' || (c == '\r' && (u + 1 >= all || unit(u + 1) != '\n'))) ++line;
  }
  return line;
}

}  // namespace

std::optional<std::size_t> nul_line(std::string_view bytes) {
  if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") return std::nullopt;
  const std::size_t nul = bytes.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  if (const std::optional<bool> little = utf16_little_endian(bytes)) return utf16_line_after(bytes, nul / 2, *little);
  return line_after(bytes.substr(0, nul));
}

std::string_view unquoted(std::string_view entry) {
  if (entry.size() < 3 || entry.front() != '"' || entry.back() != '"') return {};
  const std::string_view inner = entry.substr(1, entry.size() - 2);
  return inner.find('"') == std::string_view::npos ? inner : std::string_view{};
}

std::vector<std::string_view> entry_candidates(std::string_view entry, bool quotes_in_names) {
  const std::string_view inner = unquoted(entry);
  if (inner.empty()) return {entry};
  if (quotes_in_names) return {entry, inner};
  return {inner};
}

std::vector<std::string> file_list_entries(std::string_view raw) {
  const std::string text = decode_file_list(raw);
  std::string_view bytes = text;
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && bytes[j] != '\n' && bytes[j] != '\r') ++j;
    std::string_view line = strip(bytes.substr(i, j - i));
    if (!line.empty()) out.emplace_back(line);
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
  if (start < n) out.push_back(s.substr(start));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tarnvale::text
