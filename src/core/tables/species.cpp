// Species list files and the names a model knows.
#include "core/tables/species.hpp"

#include "core/text/text.hpp"

namespace tarnvale::species {

std::vector<std::string> list_names(std::string_view bytes) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& name : text::file_list_entries(bytes))
    if (seen.insert(name).second) out.push_back(std::move(name));
  return out;
}

Split split_known(const std::vector<std::string>& names, const std::unordered_set<std::string>& known) {
  Split out;
  for (const std::string& name : names) (known.count(name) ? out.known : out.unknown).push_back(name);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace tarnvale::species
