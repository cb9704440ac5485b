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

// Whether `name` in `folder` and its case-swapped spelling are one file;
// none when `name` holds no letter or is not there.
std::optional<bool> same_under_swap(const std::string& folder, std::string name) {
  const std::optional<FileId> a = identity(paths::join(folder, name, kNativeFlavor));
  if (!a) return std::nullopt;
  if (!swap_case(name)) return std::nullopt;
  const std::optional<FileId> b = identity(paths::join(folder, name, kNativeFlavor));
  return b && *a == *b;
}

}  // namespace

bool folds_case(const std::string& folder) noexcept {
  try {
    std::vector<DirEntry> entries;
    if (list_dir(folder, entries))
      for (const DirEntry& e : entries)
        if (std::optional<bool> same = same_under_swap(folder, e.name)) return *same;
    // No name to ask about: a probe file of the folder's own, gone at once.
    const std::string probe = paths::join(folder, "tarnvale-case-probe.tmp", kNativeFlavor);
    OutFile f;
    if (!f.open_new(probe)) return same_under_swap(folder, "tarnvale-case-probe.tmp").value_or(false);
    f.close();
    const bool folds = same_under_swap(folder, "tarnvale-case-probe.tmp").value_or(false);
    remove_file(probe);
    return folds;
  } catch (...) {
    return false;
  }
}

std::string resolved(const std::string& path, std::string_view cwd) noexcept {
  std::string abs;
  try {
    abs = paths::absolute(path, cwd, kNativeFlavor);
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(to_fs(abs), ec);
    if (ec) return abs;
    return from_fs(p);
  } catch (...) {
    return abs;
  }
}

}  // namespace tarnvale::platform
