// Internal to paths.cpp and ospath.cpp: the ASCII case folding both use
// (drive letters and share names compare without case on Windows) and the
// Windows text with one separator.
#pragma once

#include <string>
#include <string_view>

namespace tarnvale::paths::detail {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lower_str(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = ascii_lower(c);
  return o;
}

// A Windows path text with every '/' turned into '\'.
inline std::string nt_seps(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c == '/') c = '\\';
  return o;
}

}  // namespace tarnvale::paths::detail
