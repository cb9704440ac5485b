// Result table names that keep a recording's sub-folder, the search for
// recordings of one list that share a table name, and for entries of one
// list that name the same file.
#include "core/tables/table_names.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/paths/ospath.hpp"

namespace tarnvale::table_names {

namespace {

// Folder names for an anchor (PurePath.parts' first item): "/" gives none,
// "C:\" gives "C", "\\srv\share\" gives "srv", "share", and the
// extended-length forms "\\?\C:\" and "\\?\UNC\srv\share\" the same.
void anchor_folders(std::string_view anchor, Flavor f, std::vector<std::string>& out) {
  // Runs of separators give no empty pieces, so "\\srv\share\" splits into "srv" and "share", and
  // "/" gives no piece at all.
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : anchor) {
    if (paths::is_sep(c, f)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  // A "?" or "." piece marks an extended-length or device prefix and is skipped; "UNC" is skipped
  // only right after it. Trace "\\?\UNC\srv\share\": pieces "?", "UNC", "srv", "share" give "srv",
  // "share". Trailing colons are cut, so "C:" becomes "C".
  bool extended = false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string p = pieces[i];
    if (p == "?" || p == ".") {
      extended = true;
      continue;
    }
    if (extended && i == 1 && p == "UNC") continue;
    while (!p.empty() && p.back() == ':') p.pop_back();
    if (!p.empty()) out.push_back(std::move(p));
  }
}

// An anchor is a part that starts with a separator, or, for Windows, one whose second character is
// a colon ("C:" or "C:\").
bool is_anchor(const std::string& part, Flavor f) {
  if (part.empty()) return false;
  if (paths::is_sep(part[0], f)) return true;
  return f == Flavor::Windows && part.size() >= 2 && part[1] == ':';
}

// The folders of a path: its parts without the last (the file name), the
// anchor turned into folder names.
std::vector<std::string> folders_of(std::string_view p, Flavor f) {
  // An empty path has no parts and gives no folders; a bare file name gives none either, since its
  // only part is dropped as the file name.
  std::vector<std::string> parts = paths::parts(p, f);
  std::vector<std::string> out;
  if (parts.empty()) return out;
  parts.pop_back();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 0 && is_anchor(parts[0], f))
      anchor_folders(parts[0], f, out);
    else if (parts[i] != "..")  // only an anchored path can still hold one
      out.push_back(parts[i]);
  }
  return out;
}

}  // namespace

// The root test is lexical on whole parts: root "in" and audio "in/a/b/x.wav" give parts [in] and
// [in, a, b, x.wav], so the result is [a, b]. An audio outside the root falls through to the
// file-list rule below.
std::vector<std::string> kept_folders(std::string_view root, std::string_view audio, std::string_view cwd, Flavor f) {
  if (!root.empty()) {
    const std::vector<std::string> rp = paths::parts(paths::pure_text(root, f), f);
    std::vector<std::string> ap = paths::parts(paths::pure_text(audio, f), f);
    if (ap.size() >= rp.size() && std::equal(rp.begin(), rp.end(), ap.begin())) {
      // A recording directly in the root (two parts against one) or the root itself has no
      // sub-folder.
      if (ap.size() <= rp.size() + 1) return {};
      return std::vector<std::string>(ap.begin() + static_cast<std::ptrdiff_t>(rp.size()), ap.end() - 1);
    }
  }
  const std::string norm = paths::normpath(audio, f);
  const std::vector<std::string> np = paths::parts(norm, f);
  // A normalised relative path can only start with "..", never hold one later, so checking the
  // first part decides whether it leaves the working folder.
  const bool leaves = !np.empty() && (np[0] == ".." || is_anchor(np[0], f));
  if (!leaves) return folders_of(norm, f);
  return folders_of(paths::normpath(paths::absolute(audio, cwd, f), f), f);
}

std::string kept_result_name(std::string_view out_dir, std::string_view root, std::string_view audio,
                             std::string_view cwd, Flavor f) {
  std::string out(out_dir);
  // Each kept folder is joined in turn below the output folder; result_name then puts the table's
  // file name under the last one.
  for (const std::string& d : kept_folders(root, audio, cwd, f)) out = paths::join(out, d, f);
  return paths::result_name(out, audio, f);
}

std::vector<std::vector<std::size_t>> shared_groups(std::size_t n, const TextOf& key, const TextOf& identity) {
  // Only a hash and a position per item are held; key texts are built again only inside runs of
  // equal hashes.
  std::vector<std::pair<std::uint64_t, std::size_t>> hashed;
  hashed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) hashed.emplace_back(std::hash<std::string>{}(key(i)), i);
  // Sorting the pairs puts equal hashes next to each other and, within a hash, positions in
  // ascending (list) order.
  std::sort(hashed.begin(), hashed.end());
  std::vector<std::vector<std::size_t>> groups;
  // Each pass handles the run [a, b) of one hash value; a run of one cannot share a table and is
  // skipped.
  for (std::size_t a = 0; a < hashed.size();) {
    std::size_t b = a + 1;
    while (b < hashed.size() && hashed[b].first == hashed[a].first) ++b;
    if (b - a > 1) {
      // Positions of one hash, in list order: split by exact key.
      std::vector<std::pair<std::string, std::vector<std::size_t>>> by_key;
      for (std::size_t k = a; k < b; ++k) {
        const std::size_t i = hashed[k].second;
        std::string kt = key(i);
        // A hash collision between different keys ends in separate entries here, so only truly
        // equal keys are grouped.
        auto it = std::find_if(by_key.begin(), by_key.end(), [&](const auto& g) { return g.first == kt; });
        if (it == by_key.end()) by_key.emplace_back(std::move(kt), std::vector<std::size_t>{i});
        else it->second.push_back(i);
      }
      for (auto& [kt, positions] : by_key) {
        std::vector<std::size_t> distinct;
        std::vector<std::string> seen;
        for (std::size_t i : positions) {
          // The first position of each identity is kept; later ones with the same identity (one
          // recording listed twice) are dropped.
          std::string id = identity(i);
          if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
          seen.push_back(std::move(id));
          distinct.push_back(i);
        }
        if (distinct.size() > 1) groups.push_back(std::move(distinct));
      }
    }
    a = b;
  }
  // Each group's positions are ascending, so front() is its first position and this gives the
  // documented order.
  std::sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  return groups;
}

std::vector<std::size_t> first_of_same_file(const std::vector<std::optional<platform::FileId>>& ids,
                                            const TextOf& fallback) {
  struct IdHash {
    std::size_t operator()(const platform::FileId& id) const {
      return std::hash<std::uint64_t>{}(id.ino * 0x9E3779B97F4A7C15ULL ^ id.dev);
    }
  };
  // Entries with a file identity and those without are matched only within their own map, never
  // across the two.
  std::unordered_map<platform::FileId, std::size_t, IdHash> by_id;
  std::unordered_map<std::string, std::size_t> by_text;
  std::vector<std::size_t> first(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // try_emplace inserts only when the key is absent and returns the stored element either way,
    // so each entry gets the position of the first entry with its key.
    if (ids[i])
      first[i] = by_id.try_emplace(*ids[i], i).first->second;
    else
      first[i] = by_text.try_emplace(fallback(i), i).first->second;
  }
  return first;
}

}  // namespace tarnvale::table_names
