// What both branches share of where a writer's bytes go (place.hpp): the
// case-folding probe of a folder and paths resolved through their links.
#include "core/os/place.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/os/platform.hpp"
#include "core/paths/paths.hpp"

namespace tarnvale::platform {

namespace {

// The name with every ASCII letter in the other case; false when it holds
// no letter.
bool swap_case(std::string& name) {
  bool any = false;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      any = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      any = true;
    }
  }
  return any;
}

std::optional<FileId> identity(const std::string& path) {
  FileStamp stamp;
  std::optional<FileId> id;
  try {
    if (kind_and_stamp(path, stamp, &id) == Kind::kNone) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return id;
}

// Whether the case-swapped spelling of `name` in `folder` finds it: it is
// there under that spelling, and it is the same file, or no entry of the
// folder's listing (`names`) has that spelling (some file systems give each
// spelling a number of its own). None when `name` holds no letter or is not
// there.
std::optional<bool> same_under_swap(const std::string& folder, std::string name, const std::vector<DirEntry>& names) {
  const std::optional<FileId> a = identity(paths::join(folder, name, kNativeFlavor));
  if (!a) return std::nullopt;
  if (!swap_case(name)) return std::nullopt;
  const std::optional<FileId> b = identity(paths::join(folder, name, kNativeFlavor));
  if (!b) return false;
  if (*a == *b) return true;
  for (const DirEntry& e : names)
    if (e.name == name) return false;
  return true;
}

}  // namespace

bool folds_case(const std::string& folder) noexcept {
  try {
    std::vector<DirEntry> entries;
    if (list_dir(folder, entries))
      for (const DirEntry& e : entries)
        if (std::optional<bool> same = same_under_swap(folder, e.name, entries)) return *same;
    // No name to ask about: a probe file of the folder's own, gone at once.
    constexpr std::string_view kProbe = "tarnvale-case-probe.tmp";
    const std::string probe = paths::join(folder, kProbe, kNativeFlavor);
    OutFile f;
    if (!f.open_new(probe)) return same_under_swap(folder, std::string(kProbe), entries).value_or(false);
    f.close();
    entries.push_back({std::string(kProbe), false});
    const bool folds = same_under_swap(folder, std::string(kProbe), entries).value_or(false);
    remove_file(probe);
    return folds;
  } catch (...) {
    return false;
  }
}

namespace {

constexpr int kMaxLinks = 40;

// `abs` with every link among its parts replaced by where it points, the
// links followed even where they point to nothing yet.
std::filesystem::path follow_links(const std::filesystem::path& abs, int& hops) {
  namespace fs = std::filesystem;
  fs::path cur = abs.root_path();
  for (const fs::path& part : abs.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / part;
    std::error_code ec;
    if (hops < kMaxLinks && fs::is_symlink(fs::symlink_status(next, ec))) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++hops;
        next = follow_links((target.is_absolute() ? target : cur / target).lexically_normal(), hops);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

std::string resolved(const std::string& path, std::string_view cwd) noexcept {
  std::string abs;
  try {
    abs = paths::absolute(path, cwd, kNativeFlavor);
    int hops = 0;
    return from_fs(follow_links(to_fs(abs).lexically_normal(), hops));
  } catch (...) {
    return abs;
  }
}

}  // namespace tarnvale::platform
