// The os.path rules of both flavours (posixpath and ntpath) that the 2.4
// runner and the table naming follow: the drive split, lexical normalisation,
// base names, joining and the stem before the last dot. Pure functions over
// path texts, like the pure-path rules in paths.cpp.
#include "core/paths/ospath.hpp"

#include <cstddef>
#include <vector>

#include "core/paths/paths_detail.hpp"

namespace tarnvale {
namespace paths {

using detail::ascii_lower_str;

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_nt_sep(char c) { return c == '\\' || c == '/'; }

// Length in bytes of the first character (the host counts characters). A
// lead byte without its continuation bytes is a character of its own (as
// each undecodable byte is for the host); "" counts as one.
std::size_t first_char_size(std::string_view p) {
  if (p.empty()) return 1;
  const auto c = static_cast<unsigned char>(p[0]);
  std::size_t first = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (first > p.size()) first = p.size();
  for (std::size_t k = 1; k < first; ++k)
    if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) return 1;
  return first;
}

// The drive of a text that opens with "\\" ('\' only): "\\server\share" or
// "\\?\UNC\server\share", the whole text when the share's end is missing.
std::size_t unc_drive_size(std::string_view normp) {
  const std::size_t start = ascii_lower_str(normp.substr(0, 8)) == "\\\\?\\unc\\" ? 8 : 2;
  const std::size_t index = normp.find('\\', start);
  if (index == npos) return normp.size();
  const std::size_t index2 = normp.find('\\', index + 1);
  return index2 == npos ? normp.size() : index2;
}

// ntpath.splitdrive: returns the length of the drive part.
std::size_t nt_splitdrive(std::string_view p) {
  const std::size_t first = first_char_size(p);
  if (p.size() <= first) return 0;
  const std::string normp = detail::nt_seps(p);
  if (normp[0] == '\\' && normp[1] == '\\') return unc_drive_size(normp);
  return normp[first] == ':' ? first + 1 : 0;
}

// The names after a path's anchor, "" and "." left out and each ".." taking
// out the name before it; a ".." with no name before it is dropped at a root
// and kept in a relative path.
std::vector<std::string_view> resolve_names(std::string_view rest, char sep, bool rooted) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find(sep, i);
    if (j == npos) j = rest.size();
    const std::string_view c = rest.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c != "..")
      names.push_back(c);
    else if (!names.empty() && names.back() != "..")
      names.pop_back();
    else if (!rooted)
      names.push_back(c);
  }
  return names;
}

// normpath of both flavours: the anchor as it stands, then the resolved
// names of `rest`; "." for nothing at all.
std::string normalised(std::string anchor, std::string_view rest, char sep) {
  const bool rooted = !anchor.empty() && anchor.back() == sep;
  const std::vector<std::string_view> names = resolve_names(rest, sep, rooted);
  std::string out = std::move(anchor);
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += sep;
    out += names[k];
  }
  if (out.empty()) out.assign(1, '.');
  return out;
}

// posixpath keeps one leading '/', or two when there are exactly two.
std::string posix_anchor(std::string_view p) {
  if (p.empty() || p[0] != '/') return {};
  const bool two = p.size() >= 2 && p[1] == '/' && !(p.size() >= 3 && p[2] == '/');
  return two ? "//" : "/";
}

std::string posix_join(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string path(a);
  if (!path.empty() && path.back() != '/') path += '/';
  path += b;
  return path;
}

// A Windows path as ntpath.join holds it: drive and the rest.
struct NtSplit {
  std::string drive;
  std::string path;
};

// ntpath.join of one more text `b` onto `r`.
void nt_join_onto(NtSplit& r, std::string_view b) {
  const std::size_t db = nt_splitdrive(b);
  const std::string_view drive = b.substr(0, db);
  const std::string_view path = b.substr(db);
  if (!path.empty() && is_nt_sep(path[0])) {
    // Rooted: it replaces the path, and the drive when it names one.
    if (!drive.empty() || r.drive.empty()) r.drive = drive;
    r.path = path;
    return;
  }
  if (!drive.empty() && drive != r.drive) {
    const bool other_drive = ascii_lower_str(drive) != ascii_lower_str(r.drive);
    r.drive = drive;  // the same drive in another case takes the new spelling
    if (other_drive) {
      r.path = path;
      return;
    }
  }
  if (!r.path.empty() && !is_nt_sep(r.path.back())) r.path += '\\';
  r.path += path;
}

std::string nt_join(std::string_view a, std::string_view b) {
  const std::size_t da = nt_splitdrive(a);
  NtSplit r{std::string(a.substr(0, da)), std::string(a.substr(da))};
  nt_join_onto(r, b);
  // A share and a path that is not rooted are kept apart by a '\'.
  if (!r.path.empty() && !is_nt_sep(r.path[0]) && !r.drive.empty() && r.drive.back() != ':')
    return r.drive + "\\" + r.path;
  return r.drive + r.path;
}

}  // namespace

std::string normpath(std::string_view p, Flavor f) {
  if (f == Flavor::Posix) return normalised(posix_anchor(p), p, '/');
  // ntpath: the drive, and one '\' for the separators after it.
  const std::string path = detail::nt_seps(p);
  const std::size_t d = nt_splitdrive(path);
  std::string anchor = path.substr(0, d);
  if (d < path.size() && path[d] == '\\') anchor += '\\';
  return normalised(std::move(anchor), std::string_view(path).substr(d), '\\');
}

std::string_view basename(std::string_view p, Flavor f) {
  if (f == Flavor::Posix) {
    std::size_t i = p.rfind('/');
    return i == std::string_view::npos ? p : p.substr(i + 1);
  }
  std::string_view rest = p.substr(nt_splitdrive(p));
  std::size_t i = rest.size();
  while (i > 0 && !is_sep(rest[i - 1], f)) --i;
  return rest.substr(i);
}

std::string os_join(std::string_view a, std::string_view b, Flavor f) {
  return f == Flavor::Posix ? posix_join(a, b) : nt_join(a, b);
}

std::string_view dot_stem(std::string_view base) {
  std::size_t i = base.rfind('.');
  return i == std::string_view::npos ? base : base.substr(0, i);
}

}  // namespace paths
}  // namespace tarnvale
