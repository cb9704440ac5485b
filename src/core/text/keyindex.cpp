// The key lookup's hash and its table growth.
#include "core/text/keyindex.hpp"

#include <functional>

namespace tarnvale::keyindex {

std::uint64_t text_hash(std::string_view key) {
  // The final mix of MurmurHash3: every input bit reaches both halves, so
  // the low bits (the slot) and the high bits (the tag) are independent.
  std::uint64_t h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(key));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

void KeyIndex::reserve(std::size_t n) {
  if (size_ != 0) return;
  std::size_t slots = 16;
  while (slots * 4 < n * 5) slots *= 2;
  if (slots <= slots_.size()) return;
  slots_.assign(slots, Slot{0, 0});
  mask_ = slots - 1;
}

}  // namespace tarnvale::keyindex
