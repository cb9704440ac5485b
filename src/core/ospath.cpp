// The os.path rules of both flavours (posixpath and ntpath) that the 2.4
// runner and the table naming follow: the drive split, lexical normalisation,
// base names, joining and the stem before the last dot. Pure functions over
// path texts, like the pure-path rules in paths.cpp.
#include "core/ospath.hpp"

#include <cstddef>
#include <vector>

#include "core/paths_detail.hpp"

namespace tarnvale {
namespace paths {

using detail::ascii_lower_str;

namespace {

// ntpath.splitdrive: returns the length of the drive part.
std::size_t nt_splitdrive(std::string_view p) {
  // Length in bytes of the first character (the host counts characters).
  std::size_t first = 1;
  // The drive test needs the byte length of the first character, because a colon that follows it
  // marks a drive.
  if (!p.empty()) {
    const auto c = static_cast<unsigned char>(p[0]);
    // A UTF-8 lead byte gives the sequence length: 0xF0 and above is four bytes, 0xE0 three, 0xC0
    // two, anything lower one. For "é:" (0xC3 0xA9 ':') first is 2, so the colon is looked for at
    // index 2.
    first = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A text that ends inside a multibyte sequence is clamped so that later indexing stays in
    // range.
    if (first > p.size()) first = p.size();
    // A lead byte without its continuation bytes is a character of its own
    // (as each undecodable byte is for the host).
    for (std::size_t k = 1; k < first; ++k)
      if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) {
        first = 1;
        break;
      }
  }
  // A drive needs at least one byte after the first character, so an empty or one-character text
  // has drive length 0.
  if (p.size() > first) {
    std::string normp(p);
    for (char& c : normp)
      if (c == '/') c = '\\';
    if (normp[0] == '\\' && normp[1] == '\\') {
      std::string head = ascii_lower_str(std::string_view(normp).substr(0, 8));
      // The extended UNC prefix is matched case-insensitively, and the search starts after it so
      // the prefix is not taken as the server. For "\\server\share\x" the separators are at 8 and
      // 14, so the drive is "\\server\share" (14 bytes).
      std::size_t start = (head == "\\\\?\\unc\\") ? 8 : 2;
      std::size_t index = normp.find('\\', start);
      // With no separator after the server, or none after the share, the whole text counts as the
      // drive.
      if (index == std::string::npos) return p.size();
      std::size_t index2 = normp.find('\\', index + 1);
      if (index2 == std::string::npos) return p.size();
      return index2;
    }
    // Any first character followed by a colon forms a drive such as "C:"; the character is not
    // checked to be a letter.
    if (normp[first] == ':') return first + 1;
  }
  return 0;
}

}  // namespace

std::string normpath(std::string_view p, Flavor f) {
  if (f == Flavor::Posix) {
    if (p.empty()) return ".";
    int initial = 0;
    if (p[0] == '/') {
      initial = 1;
      // Exactly two leading slashes are kept; one, or three or more, collapse to one: "//a" stays
      // "//a" and "///a" becomes "/a".
      if (p.size() >= 2 && p[1] == '/' && !(p.size() >= 3 && p[2] == '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    // The `<=` bound also visits the text after the last slash; i ends at size+1.
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      i = j + 1;
      if (c.empty() || c == ".") continue;
      // A ".." that cannot cancel a name is kept: at the start of a relative path or after another
      // "..". Under a root it is dropped. "a/../../b" gives "../b" and "/.." gives "/".
      if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == ".."))
        comps.push_back(c);
      else if (!comps.empty())
        comps.pop_back();
    }
    std::string out(static_cast<std::size_t>(initial), '/');
    for (std::size_t k = 0; k < comps.size(); ++k) {
      if (k) out += '/';
      out += comps[k];
    }
    // A relative path that cancels out completely, such as "a/..", becomes ".".
    if (out.empty()) out.assign(1, '.');
    return out;
  }
  std::string path(p);
  for (char& c : path)
    if (c == '/') c = '\\';
  std::size_t d = nt_splitdrive(path);
  std::string prefix = path.substr(0, d);
  std::string_view rest = std::string_view(path).substr(d);
  // Any run of separators after the drive becomes a single root backslash in the prefix.
  if (!rest.empty() && rest[0] == '\\') {
    prefix += '\\';
    std::size_t n = rest.find_first_not_of('\\');
    rest = n == std::string_view::npos ? std::string_view{} : rest.substr(n);
  }
  std::vector<std::string_view> comps;
  {
    std::size_t i = 0;
    while (true) {
      std::size_t j = rest.find('\\', i);
      if (j == std::string_view::npos) {
        comps.push_back(rest.substr(i));
        break;
      }
      comps.push_back(rest.substr(i, j - i));
      i = j + 1;
    }
  }
  std::size_t i = 0;
  // Only a rooted path drops a ".." at its front; "C:..\a" keeps it.
  const bool prefix_sep = !prefix.empty() && prefix.back() == '\\';
  while (i < comps.size()) {
    if (comps[i].empty() || comps[i] == ".") {
      comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (comps[i] == "..") {
      // A ".." removes itself and the name before it: "a\..\b" gives [b], and i steps back so that
      // the new neighbour is checked.
      if (i > 0 && comps[i - 1] != "..") {
        comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i - 1),
                    comps.begin() + static_cast<std::ptrdiff_t>(i + 1));
        --i;
      } else if (i == 0 && prefix_sep) {
        comps.erase(comps.begin());
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  std::string out = prefix;
  // "." is returned only when there is no drive either, so "C:a\.." gives "C:".
  if (prefix.empty() && comps.empty()) return ".";
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '\\';
    out += comps[k];
  }
  return out;
}

std::string_view basename(std::string_view p, Flavor f) {
  if (f == Flavor::Posix) {
    std::size_t i = p.rfind('/');
    return i == std::string_view::npos ? p : p.substr(i + 1);
  }
  // The drive is skipped first, so "C:x" gives "x" and "\\server\share" gives "".
  std::string_view rest = p.substr(nt_splitdrive(p));
  std::size_t i = rest.size();
  while (i > 0 && !is_sep(rest[i - 1], f)) --i;
  return rest.substr(i);
}

std::string os_join(std::string_view a, std::string_view b, Flavor f) {
  if (f == Flavor::Posix) {
    std::string path(a);
    // An absolute b replaces a: "a" + "/b" gives "/b", while "a/" + "b" gives "a/b".
    if (!b.empty() && b[0] == '/')
      path = std::string(b);
    else if (path.empty() || path.back() == '/')
      path += b;
    else {
      path += '/';
      path += b;
    }
    return path;
  }
  auto is_s = [](char c) { return c == '\\' || c == '/'; };
  std::size_t da = nt_splitdrive(a);
  std::string result_drive(a.substr(0, da));
  std::string result_path(a.substr(da));
  std::size_t db = nt_splitdrive(b);
  std::string p_drive(b.substr(0, db));
  std::string_view p_path = b.substr(db);
  bool done = false;
  if (!p_path.empty() && is_s(p_path[0])) {
    // A rooted b keeps a's drive unless b has its own: "C:\x" joined with "\y" gives "C:\y".
    if (!p_drive.empty() || result_drive.empty()) result_drive = p_drive;
    result_path = std::string(p_path);
    done = true;
  } else if (!p_drive.empty() && p_drive != result_drive) {
    // Drives that differ only in letter case keep a's path and take b's spelling; drives that
    // really differ restart from b.
    if (ascii_lower_str(p_drive) != ascii_lower_str(result_drive)) {
      result_drive = p_drive;
      result_path = std::string(p_path);
      done = true;
    } else {
      result_drive = p_drive;
    }
  }
  if (!done) {
    if (!result_path.empty() && !is_s(result_path.back())) result_path += '\\';
    result_path += p_path;
  }
  // A UNC drive needs a backslash before a relative path ("\\s\sh" with "x" gives "\\s\sh\x"), but
  // a colon drive does not ("C:" with "x" gives "C:x").
  if (!result_path.empty() && !is_s(result_path[0]) && !result_drive.empty() &&
      result_drive.back() != ':')
    return result_drive + "\\" + result_path;
  return result_drive + result_path;
}

// Unlike stem, this cuts at the last dot wherever it is: ".bashrc" gives "" and "a." gives "a".
std::string_view dot_stem(std::string_view base) {
  std::size_t i = base.rfind('.');
  return i == std::string_view::npos ? base : base.substr(0, i);
}

}  // namespace paths
}  // namespace tarnvale
