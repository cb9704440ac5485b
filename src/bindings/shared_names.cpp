// The console lines of recordings that share a result name, for both
// runners: the groups from the core (table_names::shared_groups), the
// comparison as the file system makes it, the line itself.
#include "bindings/shared_names.hpp"

#include "bindings/host.hpp"
#include "core/paths/ospath.hpp"
#include "core/os/platform.hpp"

namespace tarnvale::shared_names {

// Only the Windows flavor folds case, through tarnvale::lower with the given callback; any other
// flavor keeps the text as it stands.
std::string same_file_key(std::string text, const LowerFn& lower) {
  if constexpr (kNativeFlavor == Flavor::Windows) return tarnvale::lower(text, lower);
  return text;
}

std::vector<std::string> lines(const std::vector<std::string>& files, const NameOf& name_of,
                               const table_names::TextOf& identity, const LowerFn& lower, std::string_view what,
                               std::string_view note) {
  std::vector<std::string> out;
  // Fewer than two files cannot share a name, so no groups are sought.
  if (files.size() < 2) return out;
  auto key = [&](std::size_t i) { return same_file_key(name_of(files[i]), lower); };
  // Groups form on the result name's key, while identity decides whether two members are the same
  // recording.
  for (const std::vector<std::size_t>& group : table_names::shared_groups(files.size(), key, identity)) {
    // E.g. three files whose first name is a.csv give "3 recordings share the result table a.csv
    // (NOTE): x | y | z".
    std::string line = std::to_string(group.size()) + " recordings share the result " + std::string(what) + " " +
                       name_of(files[group.front()]) + " (" + std::string(note) + "):";
    const char* sep = " ";
    for (std::size_t i : group) {
      line += sep;
      line += files[i];
      sep = " | ";
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::size_t report(const std::vector<std::string>& files, const NameOf& name_of, std::string_view what,
                   std::string_view note) {
  const LowerFn lower = host::host_lower();
  // The working folder is read once; a failure to read it becomes the host's OSError.
  const std::string cwd = host::guarded([] { return platform::cwd(); });
  // Relative paths are made absolute and normalised, so "x.wav" and "./x.wav" count as one
  // recording.
  auto identity = [&](std::size_t i) {
    return same_file_key(paths::normpath(paths::absolute(files[i], cwd, kNativeFlavor), kNativeFlavor), lower);
  };
  const std::vector<std::string> found = lines(files, name_of, identity, lower, what, note);
  for (const std::string& line : found) host::print_line(line);
  return found.size();
}

}  // namespace tarnvale::shared_names
