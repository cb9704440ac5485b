// Windows path texts as pure functions: UTF-8 to UTF-16 and back (lone
// surrogates kept), full paths, and the extended-length form.
#include "core/paths/winpath.hpp"

#include "core/text/text.hpp"

#include <vector>

namespace tarnvale::winpath {

namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
inline bool is_sep(char c) { return c == '\\' || c == '/'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// How the system reads the start of a path (RtlDetermineDosPathNameType_U).
enum class Form { kRelative, kRooted, kDriveAbsolute, kDriveRelative, kUnc, kDevice };

Form form_of(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // "\\.\", "\\?\" (and their '/' spellings), or the bare "\\." / "\\?".
    if (p.size() >= 3 && (p[2] == '.' || p[2] == '?') && (p.size() == 3 || is_sep(p[3]))) return Form::kDevice;
    return Form::kUnc;
  }
  if (!p.empty() && is_sep(p[0])) return Form::kRooted;
  if (p.size() >= 2 && p[1] == ':' && is_letter(p[0]))
    return p.size() >= 3 && is_sep(p[2]) ? Form::kDriveAbsolute : Form::kDriveRelative;
  return Form::kRelative;
}

// A current folder as the system may report it (possibly extended-length),
// in its plain form.
std::string plain(std::string s) {
  if (s.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + s.substr(8);
  if (s.size() >= 6 && s.rfind("\\\\?\\", 0) == 0 && is_letter(s[4]) && s[5] == ':') return s.substr(4);
  return s;
}

// Root of an absolute text ("C:" or "\\server\share", separators as '\')
// and the offset where the rest begins; false for a UNC path without share.
bool split_root(std::string_view p, std::string& root, std::size_t& rest) {
  if (form_of(p) == Form::kUnc) {
    std::size_t i = 2;
    const std::size_t server = i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    if (i == server || i >= p.size()) return false;
    const std::size_t share = ++i;
    while (i < p.size() && !is_sep(p[i])) ++i;
    if (i == share) return false;
    root = "\\\\";
    root.append(p.substr(server, share - 1 - server)).append("\\").append(p.substr(share, i - share));
    rest = i;
    return true;
  }
  root = std::string(p.substr(0, 2));
  rest = 2;
  return true;
}

// A name as the system keeps it: a folder's name loses one final dot, the
// last name every final dot and space ("" when nothing is left).
std::string kept_name(std::string_view name, bool last) {
  if (!last) return std::string(name.back() == '.' ? name.substr(0, name.size() - 1) : name);
  std::size_t n = name.size();
  while (n > 0 && (name[n - 1] == '.' || name[n - 1] == ' ')) --n;
  return std::string(name.substr(0, n));
}

// The names after the root as the system resolves them: runs of separators
// as one, "." dropped, ".." taking out the name before it (never the root).
std::vector<std::string> resolved_names(std::string_view rest) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    if (i == start) break;
    const std::string_view name = rest.substr(start, i - start);
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    std::string kept = kept_name(name, i >= rest.size());
    if (!kept.empty()) names.push_back(std::move(kept));
  }
  return names;
}

// The full path of a root and the names after it: a share with no names
// stays without its final '\', a trailing separator is kept.
std::string collapse(std::string_view root, std::string_view rest) {
  const std::vector<std::string> names = resolved_names(rest);
  std::string out(root);
  const bool unc = root.size() > 2;
  const bool trailing = !rest.empty() && is_sep(rest.back());
  if (!unc || !names.empty() || trailing) out += '\\';
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += '\\';
    out += names[k];
  }
  if (trailing && !names.empty()) out += '\\';
  return out;
}

std::string full_of_absolute(std::string_view p) {
  std::string root;
  std::size_t rest = 0;
  if (!split_root(p, root, rest)) return std::string(p);
  return collapse(root, p.substr(rest));
}

}  // namespace

std::optional<std::u16string> to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char16_t>(b0);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if (b0 >= 0xC2 && b0 < 0xE0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (!is_cont(b)) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);  // a surrogate stays a single unit
    }
    i += len;
  }
  return out;
}

std::string to_wtf8(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t cp = u[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    text::append_utf8(out, cp);
  }
  return out;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (!is_cont(b)) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

namespace {

// The current folder in its plain form ("" when there is none to ask).
std::string current(const CwdFn& cwd) { return plain(cwd ? cwd() : std::string()); }

bool has_full_root(std::string_view base) {
  const Form bf = form_of(base);
  return bf == Form::kUnc || bf == Form::kDriveAbsolute;
}

// "\x": on the root of the current folder.
std::string full_of_rooted(std::string_view path, const CwdFn& cwd) {
  const std::string base = current(cwd);
  std::string root;
  std::size_t rest = 0;
  if (!has_full_root(base) || !split_root(base, root, rest)) return std::string(path);
  return collapse(root, path);
}

// "D:x": in the current folder when it is on that drive, else in the
// drive's own current folder, else at the drive's root.
std::string full_of_drive_relative(std::string_view path, const CwdFn& cwd, const DriveCwdFn& drive_cwd) {
  const char drive = upper(path[0]);
  const auto on_drive = [drive](const std::string& b) { return b.size() >= 2 && b[1] == ':' && upper(b[0]) == drive; };
  std::string base = current(cwd);
  if (!on_drive(base)) {
    base = plain(drive_cwd ? drive_cwd(drive) : std::string());
    if (!on_drive(base)) base = std::string(1, drive) + ":\\";
  }
  return full_of_absolute(base + "\\" + std::string(path.substr(2)));
}

// "x": in the current folder.
std::string full_of_relative(std::string_view path, const CwdFn& cwd) {
  const std::string base = current(cwd);
  if (!has_full_root(base)) return std::string(path);
  return full_of_absolute(base + "\\" + std::string(path));
}

}  // namespace

std::string full_path(std::string_view path, const CwdFn& cwd, const DriveCwdFn& drive_cwd) {
  switch (form_of(path)) {
    case Form::kDevice:
      return std::string(path);
    case Form::kUnc:
    case Form::kDriveAbsolute:
      return full_of_absolute(path);
    case Form::kRooted:
      return full_of_rooted(path, cwd);
    case Form::kDriveRelative:
      return full_of_drive_relative(path, cwd, drive_cwd);
    case Form::kRelative:
      break;
  }
  return full_of_relative(path, cwd);
}

std::size_t root_length(std::string_view full) {
  const Form f = form_of(full);
  if (f == Form::kDriveAbsolute) return 3;
  if (f != Form::kUnc) return 0;
  std::string root;
  std::size_t rest = 0;
  if (!split_root(full, root, rest)) return 0;
  return rest < full.size() ? rest + 1 : rest;
}

std::string system_path(std::string_view path, const CwdFn& cwd, const DriveCwdFn& drive_cwd) {
  const Form f = form_of(path);
  if (f == Form::kDevice) return std::string(path);
  const std::size_t own = utf16_length(path);
  // Resolution never lengthens an absolute path: a short one needs no work.
  if (own <= kPlainLimit && (f == Form::kDriveAbsolute || f == Form::kUnc)) return std::string(path);
  std::string full = full_path(path, cwd, drive_cwd);
  const Form ff = form_of(full);
  if (own <= kPlainLimit && utf16_length(full) <= kPlainLimit) return std::string(path);
  if (ff == Form::kDriveAbsolute) return "\\\\?\\" + full;
  if (ff == Form::kUnc && root_length(full) != 0) return "\\\\?\\UNC\\" + full.substr(2);
  return std::string(path);  // no full form to extend (no current folder, no share)
}

}  // namespace tarnvale::winpath
