// Small, deliberately naive references shared by the fuzz targets: a UTF-8
// decoder to code points, the host's white-space and line-boundary sets, and
// an abort-on-failure check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

#define FUZZ_CHECK(cond)                                                        \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// Length of the maximal subpart at s[i]: the well-formed sequence there
// (ok = true), or the longest prefix of one (at least one byte).
struct Sub {
  std::size_t len;
  bool ok;
  bool truncated;  // ran into the end of the input
  bool bad_start;  // s[i] cannot begin any sequence
};

inline Sub subpart(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true, false, false};
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b == 0xE0) need = 2, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
  else if (b == 0xED) need = 2, hi = 0x9F;
  else if (b == 0xF0) need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) need = 3;
  else if (b == 0xF4) need = 3, hi = 0x8F;
  else return {1, false, false, true};
  std::size_t j = i + 1;
  int k = 0;
  while (k < need && j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) break;
    ++j, ++k;
  }
  return {j - i, k == need, k < need && j == s.size(), false};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Sub p = subpart(s, i);
    if (!p.ok) return false;
    i += p.len;
  }
  return true;
}

// bytes.decode("utf-8", "replace"), re-encoded.
inline std::string replace_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const Sub p = subpart(s, i);
    if (p.ok) out.append(s.substr(i, p.len));
    else out += "\xEF\xBF\xBD";
    i += p.len;
  }
  return out;
}

// Code points of valid UTF-8, each with its byte offset.
struct Cp {
  char32_t cp;
  std::size_t at, len;
};
inline std::vector<Cp> code_points(std::string_view s) {
  std::vector<Cp> out;
  for (std::size_t i = 0; i < s.size();) {
    const Sub p = subpart(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = p.len == 1 ? b : b & (0xFF >> (p.len + 1));
    for (std::size_t k = 1; k < p.len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, i, p.len});
    i += p.len;
  }
  return out;
}

// str.isspace(), written out from the host's table.
inline bool space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

inline std::string_view strip(std::string_view s, bool left = true) {
  const auto cps = code_points(s);
  std::size_t a = 0, b = cps.size();
  while (left && a < b && space(cps[a].cp)) ++a;
  while (b > a && space(cps[b - 1].cp)) --b;
  if (a == b) return {};
  return s.substr(cps[a].at, cps[b - 1].at + cps[b - 1].len - cps[a].at);
}

// str.splitlines() on valid UTF-8.
inline std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  const auto cps = code_points(s);
  std::string cur;
  bool open = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i].cp;
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
        c == 0x85 || c == 0x2028 || c == 0x2029) {
      if (c == '\r' && i + 1 < cps.size() && cps[i + 1].cp == '\n') ++i;
      out.push_back(cur);
      cur.clear();
      open = false;
    } else {
      cur.append(s.substr(cps[i].at, cps[i].len));
      open = true;
    }
  }
  if (open) out.push_back(cur);
  return out;
}

}  // namespace fuzzref
