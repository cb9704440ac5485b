// Internal to the platform units: small helpers both branches use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/os/platform.hpp"

namespace tarnvale::platform::detail {

inline bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// The ends of a file of `size` bytes through read_at(out, n, offset), which
// reads up to n bytes (fewer at the end) and says false on an error: a small
// file in one read, a larger one as its first and last bytes.
template <class ReadAt>
std::optional<FileEnds> read_ends_with(ReadAt&& read_at, std::uint64_t size, std::size_t head, std::size_t tail) {
  FileEnds e;
  e.size = size;
  if (size <= kWholeRead) {
    std::string all;
    if (!read_at(all, static_cast<std::size_t>(size), 0)) return std::nullopt;
    e.size = all.size();
    e.head = all.substr(0, std::min(head, all.size()));
    e.tail = all.substr(all.size() - std::min(tail, all.size()));
  } else if (!read_at(e.head, head, 0) || !read_at(e.tail, tail, size - tail)) {
    return std::nullopt;
  }
  return e;
}

}  // namespace tarnvale::platform::detail
