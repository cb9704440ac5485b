#include "core/walk.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/platform.hpp"

namespace tarnvale::walk {

namespace {

constexpr char kSep = kNativeFlavor == Flavor::Windows ? '\\' : '/';

struct Walker {
  std::vector<std::string>& out;
  std::vector<platform::FileId> ancestors;

  // `prefix` is the folder's text form ready for a name to be appended
  // (empty for the current folder, ending in a separator or a bare drive
  // otherwise).
  void visit(std::string& prefix) {
    std::vector<platform::DirEntry> entries;
    const std::string os_path = prefix.empty() ? std::string(".") : prefix;
    if (!platform::list_dir(os_path, entries)) return;  // unlistable: skipped silently
    const std::size_t base = prefix.size();
    for (const auto& e : entries) {
      if (e.is_dir || !paths::is_audio_name(e.name)) continue;
      std::string p;
      p.reserve(base + e.name.size());
      p.append(prefix).append(e.name);
      out.push_back(std::move(p));
    }
    for (const auto& e : entries) {
      if (!e.is_dir) continue;
      prefix.resize(base);
      prefix += e.name;
      const std::optional<platform::FileId> id = platform::dir_identity(prefix);
      if (id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) continue;
      prefix += kSep;
      if (id) ancestors.push_back(*id);
      visit(prefix);
      if (id) ancestors.pop_back();
    }
    prefix.resize(base);
  }
};

}  // namespace

std::vector<std::string> collect(std::string_view root) {
  std::vector<std::string> out;
  const std::string base = paths::pure_text(root, kNativeFlavor);
  std::string prefix;
  if (base != ".") {
    const std::vector<std::string> comps = paths::parts(base, kNativeFlavor);
    const bool anchor_only = comps.size() == 1 && (paths::name(base, kNativeFlavor).empty());
    prefix = base;
    if (!anchor_only) prefix += kSep;
  }
  const std::string os_root = prefix.empty() ? std::string(".") : base;
  if (platform::kind_of_noexcept(os_root) != platform::Kind::kDir) return out;
  Walker w{out, {}};
  if (auto id = platform::dir_identity(os_root)) w.ancestors.push_back(*id);
  w.visit(prefix);
  return out;
}

void sort_paths(std::vector<std::string>& paths, Flavor f, const LowerFn& lower_fn) {
  const std::size_t n = paths.size();
  if (n < 2) return;
  // One key per path (its lower-cased components joined by '\0'), all kept
  // in a single arena: bytewise order of UTF-8 is code point order, and '\0'
  // below every other character puts a component before its extensions.
  std::string arena;
  std::size_t total = 0;
  for (const auto& p : paths) total += p.size() + 1;
  arena.reserve(total + total / 8);
  std::vector<std::size_t> offs(n + 1);
  std::string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    offs[i] = arena.size();
    const std::size_t at = arena.size();
    paths::append_parts_key(arena, paths[i], f);
    std::string_view raw(arena.data() + at, arena.size() - at);
    if (is_ascii(raw)) {
      for (std::size_t k = at; k < arena.size(); ++k)
        if (arena[k] >= 'A' && arena[k] <= 'Z') arena[k] = static_cast<char>(arena[k] + 32);
    } else {
      scratch = lower(raw, lower_fn);
      arena.resize(at);
      arena += scratch;
    }
  }
  offs[n] = arena.size();
  auto key = [&](std::size_t i) { return std::string_view(arena.data() + offs[i], offs[i + 1] - offs[i]); };
  // Sort records carry the first eight key bytes after the prefix common to
  // all keys, so most comparisons never touch the arena.
  std::size_t common = offs[1] - offs[0];
  const std::string_view k0 = key(0);
  for (std::size_t i = 1; i < n && common > 0; ++i) {
    const std::string_view k = key(i);
    std::size_t m = 0;
    const std::size_t lim = std::min(common, k.size());
    while (m < lim && k[m] == k0[m]) ++m;
    common = m;
  }
  struct Rec {
    std::uint64_t head;
    std::size_t idx;
  };
  std::vector<Rec> recs(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = key(i);
    std::uint64_t h = 0;
    for (std::size_t b = 0; b < 8; ++b) {
      const std::size_t pos = common + b;
      h = (h << 8) | (pos < k.size() ? static_cast<unsigned char>(k[pos]) : 0u);
    }
    recs[i] = {h, i};
  }
  std::sort(recs.begin(), recs.end(), [&](const Rec& a, const Rec& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = key(a.idx).compare(key(b.idx));
    return c < 0 || (c == 0 && a.idx < b.idx);
  });
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = recs[i].idx;
  std::vector<std::string> sorted;
  sorted.reserve(n);
  for (std::size_t i : idx) sorted.push_back(std::move(paths[i]));
  paths.swap(sorted);
}

std::vector<std::string> collect_audio(std::string_view input, const LowerFn& lower_fn) {
  const std::string text = paths::pure_text(input, kNativeFlavor);
  if (platform::kind_of(text) == platform::Kind::kFile) return {text};
  std::vector<std::string> found = collect(input);
  sort_paths(found, kNativeFlavor, lower_fn);
  return found;
}

}  // namespace tarnvale::walk
