// Path texts in both flavours: pure-path parsing and forms, joining, names,
// suffixes and stems, result table names, and lexical normalisation.
#include "core/paths.hpp"

#include <stdexcept>

namespace tarnvale {

// Empty text counts as ASCII; any byte of 0x80 or above makes the result false.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

namespace {
// Only 'A' to 'Z' change; every other byte, including the bytes of multibyte characters, passes
// through unchanged.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string lower(std::string_view s, const LowerFn& non_ascii) {
  // Text with a non-ASCII byte goes entirely to non_ascii when one is given; otherwise only the
  // ASCII letters are lowered.
  if (non_ascii && !is_ascii(s)) return non_ascii(s);
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace paths {

namespace {

constexpr char sep_of(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

// Only ASCII letters make a drive, so "1:x" has no drive.
bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Drive, root and the rest of one path text whose separators are already
// unified (the pure-path rules of each flavour).
struct Root {
  // The drive, for example "C:", "\\srv\sh" or "\\?\C:"; always empty for POSIX.
  std::string drv;
  // The root: empty, "/", "//" or "\".
  std::string root;
  // The text after drive and root, with separators left in.
  std::string rel;
};

Root split_root_posix(std::string_view part) {
  Root r;
  if (!part.empty() && part[0] == '/') {
    std::size_t n = part.find_first_not_of('/');
    if (n == std::string_view::npos) n = part.size();
    // Exactly two leading slashes give the root "//"; "///a" gives root "/" and rel "a".
    r.root = (n == 2) ? "//" : "/";
    r.rel = std::string(part.substr(n));
  } else {
    r.rel = std::string(part);
  }
  return r;
}

// `part` uses '\' only.
Root split_root_windows(std::string_view part_in) {
  const char sep = '\\';
  std::string prefix;
  std::string store;
  std::string_view part = part_in;
  auto at = [&](std::size_t i) -> char { return i < part.size() ? part[i] : '\0'; };
  auto has = [&](std::size_t i) { return i < part.size(); };
  char first = has(0) ? part[0] : 0;
  char second = has(1) ? part[1] : 0;
  bool first_ok = has(0), second_ok = has(1);
  // An extended-length prefix is set aside and the remaining text is parsed on its own. For
  // "\\?\UNC\srv\sh", store becomes "\\srv\sh", so the UNC rule below applies.
  if (second_ok && first_ok && second == sep && first == sep) {
    // Extended-length prefix "\\?\" (and "\\?\UNC\").
    if (part.substr(0, 4) == "\\\\?\\") {
      prefix = std::string(part.substr(0, 4));
      std::string_view rest = part.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        prefix += std::string(rest.substr(0, 3));
        store.assign(1, '\\');
        store += rest.substr(3);
        part = store;
      } else {
        part = rest;
      }
    }
    first_ok = has(0);
    second_ok = has(1);
    first = first_ok ? part[0] : 0;
    second = second_ok ? part[1] : 0;
  }
  const bool third_ok = has(2);
  const char third = at(2);
  // The UNC rule needs two separators but not three, a server followed by a separator, and a
  // non-empty share: "\\srv\sh\a" gives drv "\\srv\sh", root "\" and rel "a". "\\srv" falls
  // through and gives root "\" with rel "srv".
  if (second_ok && first_ok && second == sep && first == sep && !(third_ok && third == sep)) {
    std::size_t index = part.find(sep, 2);
    if (index != std::string_view::npos) {
      std::size_t index2 = part.find(sep, index + 1);
      if (index2 != index + 1) {
        if (index2 == std::string_view::npos) index2 = part.size();
        Root r;
        if (!prefix.empty())
          r.drv = prefix + std::string(part.substr(1, index2 - 1));
        else
          r.drv = std::string(part.substr(0, index2));
        r.root.assign(1, '\\');
        // The min covers the case where index2 is the end of the text and nothing follows the
        // share.
        r.rel = std::string(part.substr(std::min(index2 + 1, part.size())));
        return r;
      }
    }
  }
  Root r;
  bool f_ok = first_ok;
  char f = first;
  // After a drive letter, the third original character decides the root: "C:\a" has root "\",
  // while "C:a" has none and stays drive-relative.
  if (second_ok && second == ':' && first_ok && is_drive_letter(first)) {
    r.drv = std::string(part.substr(0, 2));
    part = part.substr(2);
    f_ok = third_ok;
    f = third;
  }
  if (f_ok && f == sep) {
    r.root.assign(1, '\\');
    std::size_t n = part.find_first_not_of(sep);
    part = n == std::string_view::npos ? std::string_view{} : part.substr(n);
  }
  // The prefix goes in front of any drive found, so "\\?\C:\x" gives drv "\\?\C:".
  r.drv = prefix + r.drv;
  r.rel = std::string(part);
  return r;
}

struct Parsed {
  std::string drv;
  std::string root;
  // An anchored text has drive and root joined into one first entry; other texts have no such
  // entry.
  std::vector<std::string> parts;  // drv+root first when present
};

// Pure-path parsing of a sequence of path texts (later absolute ones win).
Parsed parse_parts(const std::vector<std::string_view>& in, Flavor f) {
  const char sep = sep_of(f);
  Parsed out;
  std::vector<std::string> rev;  // collected in reverse
  // The unified copies live in bufs so that the views returned by unify stay valid while the
  // components are gathered.
  std::vector<std::string> bufs(in.size());
  std::vector<std::string_view> items(in.begin(), in.end());
  std::string drv, root;
  std::size_t k = items.size();
  auto unify = [&](std::size_t idx) -> std::string_view {
    if (f == Flavor::Windows) {
      bufs[idx].assign(items[idx]);
      for (char& c : bufs[idx])
        if (c == '/') c = '\\';
      return bufs[idx];
    }
    return items[idx];
  };
  // Texts are walked from the last, with components pushed in reverse. The walk stops at the first
  // anchored text, because everything before it is dropped: POSIX {"a","/b","c"} gives parts
  // ["/","b","c"].
  while (k > 0) {
    --k;
    if (items[k].empty()) continue;
    std::string_view part = unify(k);
    Root r = f == Flavor::Windows ? split_root_windows(part) : split_root_posix(part);
    drv = r.drv;
    root = r.root;
    std::string_view rel = r.rel;
    // components of rel in reverse order
    std::size_t end = rel.size();
    while (true) {
      // When end reaches 0 the search result is discarded, so the first component is taken and the
      // loop ends. Empty and "." components are dropped; ".." is kept.
      std::size_t pos = rel.rfind(sep, end == 0 ? std::string_view::npos : end - 1);
      if (end == 0) pos = std::string_view::npos;
      std::size_t start = (pos == std::string_view::npos) ? 0 : pos + 1;
      std::string_view x = rel.substr(start, end - start);
      if (!x.empty() && x != ".") rev.emplace_back(x);
      if (pos == std::string_view::npos) break;
      end = pos;
    }
    if (!drv.empty() || !root.empty()) {
      // A root without a drive (Windows "\b") looks further left for a drive only: {"C:a","\b"}
      // gives "C:\b", and the components of "C:a" are not kept.
      if (drv.empty()) {
        while (k > 0) {
          --k;
          if (items[k].empty()) continue;
          std::string_view p2 = unify(k);
          Root r2 = f == Flavor::Windows ? split_root_windows(p2) : split_root_posix(p2);
          drv = r2.drv;
          if (!drv.empty()) break;
        }
      }
      break;
    }
  }
  if (!drv.empty() || !root.empty()) rev.push_back(drv + root);
  out.parts.assign(rev.rbegin(), rev.rend());
  out.drv = std::move(drv);
  out.root = std::move(root);
  return out;
}

std::string format(const Parsed& p, Flavor f) {
  const char sep = sep_of(f);
  std::string s;
  std::size_t i = 0;
  if (!p.drv.empty() || !p.root.empty()) {
    // The anchor is printed as it is, without a separator after it; a text with no parts prints as
    // ".".
    s = p.drv + p.root;
    i = 1;
  }
  for (std::size_t j = i; j < p.parts.size(); ++j) {
    if (j > i) s += sep;
    s += p.parts[j];
  }
  if (s.empty()) s.assign(1, '.');
  return s;
}

std::string ascii_lower_str(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = ascii_lower(c);
  return o;
}

Parsed join_parsed(Parsed a, Parsed b, Flavor f) {
  // Drive comparison folds case only for Windows.
  auto fold = [&](const std::string& s) { return f == Flavor::Windows ? ascii_lower_str(s) : s; };
  // A rooted b without a drive keeps a's drive. A drive-relative b whose drive matches a's is
  // appended to a, and a relative b is appended too. Any other b replaces a: Windows "C:\x" joined
  // with "c:y" gives "C:\x\y", and with "D:y" gives "D:y".
  if (!b.root.empty()) {
    if (b.drv.empty() && !a.drv.empty()) {
      Parsed r;
      r.drv = a.drv;
      r.root = b.root;
      r.parts.push_back(a.drv + b.root);
      // b.parts[0] is b's root alone here, so it is replaced by a's drive plus that root.
      r.parts.insert(r.parts.end(), b.parts.begin() + 1, b.parts.end());
      return r;
    }
  } else if (!b.drv.empty()) {
    if (b.drv == a.drv || fold(b.drv) == fold(a.drv)) {
      a.parts.insert(a.parts.end(), b.parts.begin() + 1, b.parts.end());
      return a;
    }
  } else {
    a.parts.insert(a.parts.end(), b.parts.begin(), b.parts.end());
    return a;
  }
  return b;
}

// ntpath.splitdrive: returns the length of the drive part.
std::size_t nt_splitdrive(std::string_view p) {
  // Length in bytes of the first character (the host counts characters).
  std::size_t first = 1;
  if (!p.empty()) {
    const auto c = static_cast<unsigned char>(p[0]);
    // The sequence length comes from the UTF-8 lead byte, so for "é:" the colon is looked for at
    // index 2.
    first = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (first > p.size()) first = p.size();
    // A lead byte without its continuation bytes is a character of its own
    // (as each undecodable byte is for the host).
    for (std::size_t k = 1; k < first; ++k)
      if ((static_cast<unsigned char>(p[k]) & 0xC0) != 0x80) {
        first = 1;
        break;
      }
  }
  if (p.size() > first) {
    std::string normp(p);
    for (char& c : normp)
      if (c == '/') c = '\\';
    if (normp[0] == '\\' && normp[1] == '\\') {
      std::string head = ascii_lower_str(std::string_view(normp).substr(0, 8));
      // With the extended UNC prefix the server search starts after it; "\\server\share\x" yields
      // 14, the length of "\\server\share".
      std::size_t start = (head == "\\\\?\\unc\\") ? 8 : 2;
      std::size_t index = normp.find('\\', start);
      if (index == std::string::npos) return p.size();
      std::size_t index2 = normp.find('\\', index + 1);
      if (index2 == std::string::npos) return p.size();
      return index2;
    }
    // Any character before a colon forms a drive; it need not be a letter.
    if (normp[first] == ':') return first + 1;
  }
  return 0;
}

}  // namespace

// '/' is a separator in both flavours; '\' is one only for Windows.
bool is_sep(char c, Flavor f) { return c == '/' || (f == Flavor::Windows && c == '\\'); }

std::string pure_text(std::string_view p, Flavor f) { return format(parse_parts({p}, f), f); }

std::vector<std::string> parts(std::string_view p, Flavor f) { return parse_parts({p}, f).parts; }

// Appends the same parts that parts() gives for one text, without building vectors: the anchor
// first, then each component, separated by NUL bytes. POSIX "/a/./b" appends "/", NUL, "a", NUL,
// "b".
void append_parts_key(std::string& key, std::string_view p, Flavor f) {
  const char sep = sep_of(f);
  std::string_view rel = p;
  Root r;
  std::string unified;
  // Only a text that starts with a separator or has a colon second can carry a drive or root, so
  // other texts skip the root split.
  const bool maybe_anchored =
      !p.empty() && (is_sep(p[0], f) || (f == Flavor::Windows && p.size() >= 2 && p[1] == ':'));
  // A copy is made only when there is a '/' to rewrite.
  if (f == Flavor::Windows && p.find('/') != std::string_view::npos) {
    unified.assign(p);
    for (char& c : unified)
      if (c == '/') c = '\\';
    rel = unified;
  }
  bool first = true;
  if (maybe_anchored) {
    r = f == Flavor::Windows ? split_root_windows(rel) : split_root_posix(rel);
    if (!r.drv.empty() || !r.root.empty()) {
      key += r.drv;
      key += r.root;
      first = false;
    }
    rel = r.rel;
  }
  std::size_t i = 0;
  const std::size_t n = rel.size();
  while (i <= n) {
    std::size_t j = rel.find(sep, i);
    if (j == std::string_view::npos) j = n;
    const std::size_t len = j - i;
    if (len != 0 && !(len == 1 && rel[i] == '.')) {
      if (!first) key += '\0';
      key.append(rel.data() + i, len);
      first = false;
    }
    i = j + 1;
  }
}

// Returns a view into p, not into the parsed copy, so the result lives as long as p's storage.
std::string_view name(std::string_view p, Flavor f) {
  Parsed pp = parse_parts({p}, f);
  const std::size_t anchored = (!pp.drv.empty() || !pp.root.empty()) ? 1 : 0;
  // A text that is only an anchor, such as "/" or "C:\", has no name.
  if (pp.parts.size() == anchored) return {};
  const std::string& last = pp.parts.back();
  // The name is the tail of the last segment that is neither empty nor ".".
  std::size_t end = p.size();
  // Segments of p are scanned from the end for one whose tail equals the last part. "a/b/." skips
  // "." and returns "b", and Windows "C:b" returns the tail "b" of the segment "C:b".
  while (true) {
    std::size_t start = end;
    while (start > 0 && !is_sep(p[start - 1], f)) --start;
    std::string_view seg = p.substr(start, end - start);
    if (!seg.empty() && seg != "." && seg.size() >= last.size() &&
        seg.substr(seg.size() - last.size()) == last)
      return seg.substr(seg.size() - last.size());
    if (start == 0) break;
    end = start - 1;
  }
  return {};  // not reached for parsed input
}

std::string_view suffix(std::string_view file_name) {
  std::size_t i = file_name.rfind('.');
  // The dot must be neither first nor last: ".bashrc" and "a." have no suffix, and "a.tar.gz"
  // gives ".gz".
  if (i != std::string_view::npos && i > 0 && i < file_name.size() - 1) return file_name.substr(i);
  return {};
}

std::string_view stem(std::string_view file_name) {
  std::size_t i = file_name.rfind('.');
  // Uses the same dot rule as suffix, so stem plus suffix always rebuilds the name.
  if (i != std::string_view::npos && i > 0 && i < file_name.size() - 1) return file_name.substr(0, i);
  return file_name;
}

const std::vector<std::string>& audio_suffixes() {
  static const std::vector<std::string> v{".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"};
  return v;
}

bool is_audio_suffix(std::string_view suf) {
  // Every listed suffix is 4 or 5 bytes, so other lengths fail early and buf never overflows.
  if (suf.size() < 4 || suf.size() > 5) return false;
  char buf[5];
  for (std::size_t i = 0; i < suf.size(); ++i) buf[i] = ascii_lower(suf[i]);
  std::string_view low(buf, suf.size());
  // Non-ASCII bytes can never lower to ASCII letters except through special
  // cases (KELVIN SIGN etc.) that are longer than the suffixes accepted here,
  // but a 4..5-byte text holding one would not match a pure-ASCII entry.
  for (const auto& s : audio_suffixes())
    if (low == s) return true;
  return false;
}

bool is_audio_name(std::string_view file_name) {
  // Names that start with "._" are rejected whatever their suffix.
  if (file_name.size() >= 2 && file_name[0] == '.' && file_name[1] == '_') return false;
  return is_audio_suffix(suffix(file_name));
}

std::string join(std::string_view dir, std::string_view child, Flavor f) {
  return format(join_parsed(parse_parts({dir}, f), parse_parts({child}, f), f), f);
}

bool is_absolute(std::string_view p, Flavor f) {
  Parsed pp = parse_parts({p}, f);
  // A Windows path needs both drive and root to be absolute; "\x" and "C:x" are not.
  if (f == Flavor::Windows) return !pp.drv.empty() && !pp.root.empty();
  return !pp.root.empty();
}

std::string absolute(std::string_view p, std::string_view cwd, Flavor f) {
  if (is_absolute(p, f)) return pure_text(p, f);
  // Like the host, the working folder and this path's parts are parsed
  // again as separate texts.
  Parsed own = parse_parts({p}, f);
  // The working folder comes first, then p's parts; nothing is normalised, so POSIX "a/../b" in
  // "/w" gives "/w/a/../b".
  std::vector<std::string_view> items{cwd};
  for (const std::string& x : own.parts) items.push_back(x);
  return format(parse_parts(items, f), f);
}

std::string result_name(std::string_view out_dir, std::string_view audio, Flavor f) {
  // Only the last suffix is stripped, so "x/song.mp3" gives "song" with kResultSuffix added,
  // placed under out_dir.
  std::string child(stem(name(audio, f)));
  child += kResultSuffix;
  return join(out_dir, child, f);
}

std::string temp_sibling(std::string_view target, Flavor f) {
  Parsed pp = parse_parts({target}, f);
  const std::size_t anchored = (!pp.drv.empty() || !pp.root.empty()) ? 1 : 0;
  // A target with no name, such as "/", throws instead of naming a sibling.
  if (pp.parts.size() == anchored) throw std::invalid_argument("path has an empty name");
  std::string& nm = pp.parts.back();
  std::string_view suf = suffix(nm);
  // The last suffix is replaced: "a.tar.gz" gives "a.tar.tmp", and "notes" gives "notes.tmp".
  nm.resize(nm.size() - suf.size());
  nm += ".tmp";
  return format(pp, f);
}

std::string normpath(std::string_view p, Flavor f) {
  if (f == Flavor::Posix) {
    if (p.empty()) return ".";
    int initial = 0;
    if (p[0] == '/') {
      initial = 1;
      // Two leading slashes are kept as they are; three or more collapse to one.
      if (p.size() >= 2 && p[1] == '/' && !(p.size() >= 3 && p[2] == '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      std::string_view c = p.substr(i, j - i);
      i = j + 1;
      if (c.empty() || c == ".") continue;
      // ".." survives only at the start of a relative path or after another ".."; under a root it
      // is dropped.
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
    if (out.empty()) out.assign(1, '.');
    return out;
  }
  std::string path(p);
  for (char& c : path)
    if (c == '/') c = '\\';
  std::size_t d = nt_splitdrive(path);
  std::string prefix = path.substr(0, d);
  std::string_view rest = std::string_view(path).substr(d);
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
  // Only a rooted path drops a leading ".."; a drive-relative one keeps it.
  const bool prefix_sep = !prefix.empty() && prefix.back() == '\\';
  while (i < comps.size()) {
    if (comps[i].empty() || comps[i] == ".") {
      comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (comps[i] == "..") {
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
  // With a drive but no components, the drive alone is returned: "C:a\.." gives "C:".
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
  // The drive is skipped, so "\\server\share" has the base name "".
  std::string_view rest = p.substr(nt_splitdrive(p));
  std::size_t i = rest.size();
  while (i > 0 && !is_sep(rest[i - 1], f)) --i;
  return rest.substr(i);
}

std::string os_join(std::string_view a, std::string_view b, Flavor f) {
  if (f == Flavor::Posix) {
    std::string path(a);
    // An absolute b replaces a; otherwise a single '/' is put between them unless a is empty or
    // already ends in one.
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
    if (!p_drive.empty() || result_drive.empty()) result_drive = p_drive;
    result_path = std::string(p_path);
    done = true;
  } else if (!p_drive.empty() && p_drive != result_drive) {
    // Drives that differ only in case keep a's path under b's spelling of the drive.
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
  // A UNC drive gets a backslash before a relative path; a colon drive such as "C:" does not.
  if (!result_path.empty() && !is_s(result_path[0]) && !result_drive.empty() &&
      result_drive.back() != ':')
    return result_drive + "\\" + result_path;
  return result_drive + result_path;
}

std::string_view dot_stem(std::string_view base) {
  std::size_t i = base.rfind('.');
  // Cuts at any last dot, even a leading one: ".bashrc" gives "".
  return i == std::string_view::npos ? base : base.substr(0, i);
}

}  // namespace paths
}  // namespace tarnvale
