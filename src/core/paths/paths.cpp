// Path texts in both flavours, as the host's pure paths treat them: root
// splitting, parsing and text forms, joining, names, absolute paths, result
// table names and the writer's temporary sibling, sort keys, suffixes and
// stems, and which file names are recordings. The os.path rules live in
// ospath.cpp.
#include "core/paths/paths.hpp"

#include "core/paths/paths_detail.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarnvale {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string lower(std::string_view s, const LowerFn& non_ascii) {
  if (non_ascii && !is_ascii(s)) return non_ascii(s);
  std::string out(s);
  for (char& c : out) c = paths::detail::ascii_lower(c);
  return out;
}

namespace paths {

using detail::ascii_lower;
using detail::ascii_lower_str;

namespace {

constexpr char sep_of(Flavor f) { return f == Flavor::Windows ? '\\' : '/'; }

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Drive, root and the rest of one path text whose separators are already
// unified (the pure-path rules of each flavour).
struct Root {
  std::string drv;
  std::string root;
  std::string rel;
};

Root split_root_posix(std::string_view part) {
  Root r;
  if (!part.empty() && part[0] == '/') {
    std::size_t n = part.find_first_not_of('/');
    if (n == std::string_view::npos) n = part.size();
    r.root = (n == 2) ? "//" : "/";
    r.rel = std::string(part.substr(n));
  } else {
    r.rel = std::string(part);
  }
  return r;
}

// Character `i` of a text, '\0' past its end (never a separator, ':' or a
// drive letter).
char char_at(std::string_view s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }

// The extended-length prefix "\\?\" (and "\\?\UNC") moved from `part` to
// `prefix`; the rest of a "\\?\UNC\" path goes on as "\server\share...",
// held in `store`. `part` uses '\' only.
std::string_view cut_extended(std::string_view part, std::string& prefix, std::string& store) {
  if (part.substr(0, 4) != "\\\\?\\") return part;
  prefix = std::string(part.substr(0, 4));
  const std::string_view rest = part.substr(4);
  if (rest.substr(0, 4) != "UNC\\") return rest;
  prefix += std::string(rest.substr(0, 3));
  store.assign(1, '\\');
  store += rest.substr(3);
  return store;
}

// "\\server\share" and the rest, when `part` (after any extended-length
// prefix) is such a path: server and share both there, no two separators in
// a row after the first two.
bool split_unc(std::string_view part, const std::string& prefix, Root& r) {
  const char sep = '\\';
  if (char_at(part, 0) != sep || char_at(part, 1) != sep || char_at(part, 2) == sep) return false;
  const std::size_t index = part.find(sep, 2);
  if (index == std::string_view::npos) return false;
  std::size_t index2 = part.find(sep, index + 1);
  if (index2 == index + 1) return false;
  if (index2 == std::string_view::npos) index2 = part.size();
  // After "\\?\UNC" the path goes on from its single '\'.
  r.drv = prefix.empty() ? std::string(part.substr(0, index2)) : prefix + std::string(part.substr(1, index2 - 1));
  r.root.assign(1, sep);
  r.rel = std::string(part.substr(std::min(index2 + 1, part.size())));
  return true;
}

// `part` uses '\' only.
Root split_root_windows(std::string_view part) {
  const char sep = '\\';
  std::string prefix;
  std::string store;
  part = cut_extended(part, prefix, store);
  Root r;
  if (split_unc(part, prefix, r)) return r;
  r.drv = prefix;
  if (char_at(part, 1) == ':' && is_drive_letter(char_at(part, 0))) {
    r.drv += part.substr(0, 2);
    part = part.substr(2);
  }
  if (char_at(part, 0) == sep) {
    r.root.assign(1, sep);
    std::size_t n = part.find_first_not_of(sep);
    part = n == std::string_view::npos ? std::string_view{} : part.substr(n);
  }
  r.rel = std::string(part);
  return r;
}

// Drive, root and the rest of one path text of the flavour.
Root split_root(std::string_view part, Flavor f) {
  if (f == Flavor::Posix) return split_root_posix(part);
  if (part.find('/') == std::string_view::npos) return split_root_windows(part);
  return split_root_windows(detail::nt_seps(part));
}

struct Parsed {
  std::string drv;
  std::string root;
  std::vector<std::string> parts;  // drv+root first when present
};

// The names of `rel` from the last to the first, "" and "." left out.
void push_names_reversed(std::vector<std::string>& rev, std::string_view rel, char sep) {
  std::size_t end = rel.size();
  while (true) {
    const std::size_t pos = end == 0 ? std::string_view::npos : rel.rfind(sep, end - 1);
    const std::size_t start = (pos == std::string_view::npos) ? 0 : pos + 1;
    const std::string_view x = rel.substr(start, end - start);
    if (!x.empty() && x != ".") rev.emplace_back(x);
    if (pos == std::string_view::npos) return;
    end = pos;
  }
}

// The drive of the last text before `in[k]` that names one ("" for none):
// a rooted text without a drive takes it, as ("C:", "/", "a") gives "C:\a".
std::string drive_before(const std::vector<std::string_view>& in, std::size_t k, Flavor f) {
  while (k > 0) {
    --k;
    if (in[k].empty()) continue;
    std::string drv = split_root(in[k], f).drv;
    if (!drv.empty()) return drv;
  }
  return {};
}

// Pure-path parsing of a sequence of path texts (later absolute ones win):
// read from the last text back to the first that is anchored.
Parsed parse_parts(const std::vector<std::string_view>& in, Flavor f) {
  const char sep = sep_of(f);
  Parsed out;
  std::vector<std::string> rev;  // collected in reverse
  std::size_t k = in.size();
  while (k > 0) {
    --k;
    if (in[k].empty()) continue;
    Root r = split_root(in[k], f);
    push_names_reversed(rev, r.rel, sep);
    out.drv = std::move(r.drv);
    out.root = std::move(r.root);
    if (!out.drv.empty() || !out.root.empty()) {
      if (out.drv.empty()) out.drv = drive_before(in, k, f);
      rev.push_back(out.drv + out.root);
      break;
    }
  }
  out.parts.assign(rev.rbegin(), rev.rend());
  return out;
}

std::string format(const Parsed& p, Flavor f) {
  const char sep = sep_of(f);
  std::string s;
  std::size_t i = 0;
  if (!p.drv.empty() || !p.root.empty()) {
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

Parsed join_parsed(Parsed a, Parsed b, Flavor f) {
  auto fold = [&](const std::string& s) { return f == Flavor::Windows ? ascii_lower_str(s) : s; };
  if (!b.root.empty()) {
    if (b.drv.empty() && !a.drv.empty()) {
      Parsed r;
      r.drv = a.drv;
      r.root = b.root;
      r.parts.push_back(a.drv + b.root);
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

}  // namespace

bool is_sep(char c, Flavor f) { return c == '/' || (f == Flavor::Windows && c == '\\'); }

std::string pure_text(std::string_view p, Flavor f) { return format(parse_parts({p}, f), f); }

std::vector<std::string> parts(std::string_view p, Flavor f) { return parse_parts({p}, f).parts; }

namespace {

// Whether `p` may open with a drive or root (the full split is done only
// then).
bool may_be_anchored(std::string_view p, Flavor f) {
  return !p.empty() && (is_sep(p[0], f) || (f == Flavor::Windows && p.size() >= 2 && p[1] == ':'));
}

// The names of `rel`, "" and "." left out, each after a '\0' but the very
// first of the key (`first`).
void append_names_key(std::string& key, std::string_view rel, char sep, bool first) {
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

}  // namespace

void append_parts_key(std::string& key, std::string_view p, Flavor f) {
  std::string_view rel = p;
  std::string unified;
  if (f == Flavor::Windows && p.find('/') != std::string_view::npos) {
    unified = detail::nt_seps(p);
    rel = unified;
  }
  if (!may_be_anchored(p, f)) return append_names_key(key, rel, sep_of(f), true);
  const Root r = f == Flavor::Windows ? split_root_windows(rel) : split_root_posix(rel);
  key += r.drv;
  key += r.root;
  append_names_key(key, r.rel, sep_of(f), r.drv.empty() && r.root.empty());
}

std::string_view name(std::string_view p, Flavor f) {
  Parsed pp = parse_parts({p}, f);
  const std::size_t anchored = (!pp.drv.empty() || !pp.root.empty()) ? 1 : 0;
  if (pp.parts.size() == anchored) return {};
  const std::string& last = pp.parts.back();
  // The name is the tail of the last segment that is neither empty nor ".".
  std::size_t end = p.size();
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
  if (i != std::string_view::npos && i > 0 && i < file_name.size() - 1) return file_name.substr(i);
  return {};
}

std::string_view stem(std::string_view file_name) {
  std::size_t i = file_name.rfind('.');
  if (i != std::string_view::npos && i > 0 && i < file_name.size() - 1) return file_name.substr(0, i);
  return file_name;
}

const std::vector<std::string>& audio_suffixes() {
  static const std::vector<std::string> v{".aif", ".aiff", ".flac", ".mp3", ".ogg", ".opus", ".wav"};
  return v;
}

bool is_audio_suffix(std::string_view suf) {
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
  if (file_name.size() >= 2 && file_name[0] == '.' && file_name[1] == '_') return false;
  return is_audio_suffix(suffix(file_name));
}

std::string join(std::string_view dir, std::string_view child, Flavor f) {
  return format(join_parsed(parse_parts({dir}, f), parse_parts({child}, f), f), f);
}

bool is_absolute(std::string_view p, Flavor f) {
  Parsed pp = parse_parts({p}, f);
  if (f == Flavor::Windows) return !pp.drv.empty() && !pp.root.empty();
  return !pp.root.empty();
}

std::string absolute(std::string_view p, std::string_view cwd, Flavor f) {
  if (is_absolute(p, f)) return pure_text(p, f);
  // Like the host, the working folder and this path's parts are parsed
  // again as separate texts.
  Parsed own = parse_parts({p}, f);
  std::vector<std::string_view> items{cwd};
  for (const std::string& x : own.parts) items.push_back(x);
  return format(parse_parts(items, f), f);
}

std::string result_name(std::string_view out_dir, std::string_view audio, Flavor f) {
  std::string child(stem(name(audio, f)));
  child += kResultSuffix;
  return join(out_dir, child, f);
}

std::string temp_sibling(std::string_view target, Flavor f) {
  Parsed pp = parse_parts({target}, f);
  const std::size_t anchored = (!pp.drv.empty() || !pp.root.empty()) ? 1 : 0;
  if (pp.parts.size() == anchored) throw std::invalid_argument("path has an empty name");
  std::string& nm = pp.parts.back();
  std::string_view suf = suffix(nm);
  nm.resize(nm.size() - suf.size());
  nm += ".tmp";
  return format(pp, f);
}

}  // namespace paths
}  // namespace tarnvale
