// A lookup from key texts to positions in a list that keeps no copy of the
// keys. Each slot holds 32 bits of the key's 64-bit hash (the other bits pick
// the slot) and the position; the key of a position is rebuilt from the list
// when needed (the caller's key_of), so every hit is confirmed on the full
// text and two keys with the same hash never answer for each other.
// Open addressing with linear probing, at most four fifths full: 8 bytes per
// slot, 10 to 20 bytes per entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarnvale::keyindex {

// The default hash: the standard library's, mixed so that both halves are
// usable.
std::uint64_t text_hash(std::string_view key);

class KeyIndex {
 public:
  using Hash = std::uint64_t (*)(std::string_view);

  explicit KeyIndex(Hash hash = &text_hash) : hash_(hash) {}

  // Makes room for n entries (call before the first insert; an index that
  // fills up grows by itself, rebuilding the keys it holds).
  void reserve(std::size_t n);
  std::size_t size() const { return size_; }
  // Bytes held by the slots.
  std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

  // Adds position pos under key. When an equal key is already present, pos
  // takes its place (the later entry wins). key_of(p) returns the key of
  // position p (anything comparable with a string_view).
  template <class KeyOf>
  void insert(std::string_view key, std::size_t pos, KeyOf&& key_of) {
    if (pos >= kMaxEntries) throw std::length_error("too many entries for a key index");
    if ((size_ + 1) * 5 > slots_.size() * 4) rehash(std::max<std::size_t>(16, slots_.size() * 2), key_of);
    const std::uint64_t h = hash_(key);
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pos == 0) {
        s = Slot{tag, static_cast<std::uint32_t>(pos + 1)};
        ++size_;
        return;
      }
      if (s.tag == tag && key_of(static_cast<std::size_t>(s.pos - 1)) == key) {
        s.pos = static_cast<std::uint32_t>(pos + 1);
        return;
      }
    }
  }

  // The position stored under key, or none.
  template <class KeyOf>
  std::optional<std::size_t> find(std::string_view key, KeyOf&& key_of) const {
    if (size_ == 0) return std::nullopt;
    const std::uint64_t h = hash_(key);
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return std::nullopt;
      if (s.tag == tag && key_of(static_cast<std::size_t>(s.pos - 1)) == key)
        return static_cast<std::size_t>(s.pos - 1);
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t pos;  // position + 1; 0 marks an empty slot
  };

  static constexpr std::size_t kMaxEntries = 0xFFFFFFFEu;

  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  template <class KeyOf>
  void rehash(std::size_t slots, KeyOf& key_of) {
    std::vector<Slot> old(slots, Slot{0, 0});
    old.swap(slots_);
    mask_ = slots - 1;
    for (const Slot& s : old) {
      if (s.pos == 0) continue;
      const std::uint64_t h = hash_(key_of(static_cast<std::size_t>(s.pos - 1)));
      std::size_t i = h & mask_;
      while (slots_[i].pos != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  Hash hash_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnvale::keyindex
