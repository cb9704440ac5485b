// Tables a person may have worked on: told from the runner's own by their
// first bytes, and moved aside under a free name of their own (aside.hpp).
#include "core/tables/aside.hpp"

#include <optional>

#include "core/os/durable.hpp"
#include "core/os/place.hpp"
#include "core/os/platform.hpp"
#include "core/paths/paths.hpp"

namespace tarnvale::aside {

bool starts_as_written(const std::string& path, std::string_view header) noexcept {
  const std::optional<platform::FileEnds> ends = platform::read_ends(path, header.size(), 0);
  return ends && ends->head == header;
}

std::string aside_name(std::string_view path, std::string_view label, int n) {
  const std::string_view name = paths::name(path, kNativeFlavor);
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = path.size() - name.size() + (dot == std::string_view::npos || dot == 0 ? name.size() : dot);
  std::string out(path.substr(0, cut));
  out += '.';
  out += label;
  if (n > 1) out += "-" + std::to_string(n);
  out += path.substr(cut);
  return out;
}

std::string move_aside(const std::string& path, std::string_view label) {
  for (int n = 1; n < 1000; ++n) {
    std::string to = aside_name(path, label, n);
    if (!platform::move_new(path, to)) continue;
    durable::folder_changed(durable::parent_of(path));
    return to;
  }
  throw platform::OsError(platform::exists_error_code(), path);
}

}  // namespace tarnvale::aside
