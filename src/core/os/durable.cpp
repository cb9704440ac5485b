// Durable folder entries: the set of folders with unsynced names and the
// policy of when they are synced (see durable.hpp).
#include "core/os/durable.hpp"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace tarnvale::durable {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  std::mutex m;
  std::unordered_map<std::string, Clock::time_point> since;  // folder -> first unsynced change
};

Pending& pending() {
  static Pending* p = new Pending;  // lives to the process's immediate exit
  return *p;
}

// The lock is never held during a sync, so a slow disk delays only the
// caller.
void sync_one(const std::string& folder) { platform::sync_folder(folder); }

}  // namespace

void folder_changed(const std::string& folder) {
  Pending& p = pending();
  std::lock_guard<std::mutex> lock(p.m);
  p.since.try_emplace(folder, Clock::now());
}

void sync_due() noexcept {
  try {
    Pending& p = pending();
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> lock(p.m);
      const auto cutoff = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kFolderDelay));
      for (auto it = p.since.begin(); it != p.since.end();) {
        if (it->second <= cutoff) {
          due.push_back(it->first);
          it = p.since.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const std::string& f : due) {
      try {
        sync_one(f);
      } catch (...) {
        folder_changed(f);
      }
    }
  } catch (...) {
  }
}

void sync_all() {
  Pending& p = pending();
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> lock(p.m);
    for (const auto& [f, t] : p.since) all.push_back(f);
    p.since.clear();
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    try {
      sync_one(all[i]);
    } catch (...) {
      for (std::size_t j = i; j < all.size(); ++j) folder_changed(all[j]);
      throw;
    }
  }
}

std::string parent_of(const std::string& path) {
  const std::string pure = paths::pure_text(path, kNativeFlavor);
  std::string_view name = paths::name(pure, kNativeFlavor);
  std::string folder = pure.substr(0, pure.size() - name.size());
  // Drop the separator before the name, but keep a root ("/", "C:\").
  while (folder.size() > 1 && paths::is_sep(folder.back(), kNativeFlavor) &&
         !(folder.size() >= 2 && folder[folder.size() - 2] == ':'))
    folder.pop_back();
  return folder.empty() ? std::string(".") : folder;
}

void make_folders(const std::string& folder) {
  std::vector<std::string> missing;
  std::string p = folder;
  while (platform::kind_of_noexcept(p) == platform::Kind::kNone) {
    missing.push_back(p);
    std::string up = parent_of(p);
    if (up == p) break;
    p = std::move(up);
  }
  platform::make_dirs(folder);
  for (const std::string& m : missing) folder_changed(parent_of(m));
}

}  // namespace tarnvale::durable
