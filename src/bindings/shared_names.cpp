// The console lines of recordings that share a result name, for both
// runners: the groups from the core (table_names::shared_groups), the
// comparison as the file system makes it, the line itself.
#include "bindings/shared_names.hpp"

#include "bindings/host.hpp"
#include "core/ospath.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/table_names.hpp"

namespace tarnvale::shared_names {

namespace {

// Names that one file system takes as the same file: on Windows letter case
// does not count.
std::string same_file_key(std::string text, const LowerFn& lower) {
  if constexpr (kNativeFlavor == Flavor::Windows) return tarnvale::lower(text, lower);
  return text;
}

}  // namespace

std::size_t report(const std::vector<std::string>& files, const std::function<std::string(std::string_view)>& name_of,
            std::string_view what, std::string_view note) {
  if (files.size() < 2) return 0;
  const LowerFn lower = host::host_lower();
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  auto key = [&](std::size_t i) { return same_file_key(name_of(files[i]), lower); };
  auto identity = [&](std::size_t i) {
    return same_file_key(paths::normpath(paths::absolute(files[i], cwd, kNativeFlavor), kNativeFlavor), lower);
  };
  const std::vector<std::vector<std::size_t>> groups = table_names::shared_groups(files.size(), key, identity);
  for (const std::vector<std::size_t>& group : groups) {
    std::string line = std::to_string(group.size()) + " recordings share the result " + std::string(what) + " " +
                       name_of(files[group.front()]) + " (" + std::string(note) + "):";
    const char* sep = " ";
    for (std::size_t i : group) {
      line += sep;
      line += files[i];
      sep = " | ";
    }
    host::print_line(line);
  }
  return groups.size();
}

}  // namespace tarnvale::shared_names
