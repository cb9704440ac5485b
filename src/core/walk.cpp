#include "core/walk.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/platform.hpp"

namespace tarnvale::walk {

namespace {

constexpr char kSep = kNativeFlavor == Flavor::Windows ? '\\' : '/';

struct Rec {
  std::uint64_t word;  // key bytes [depth, depth + 8), big-endian, zero-padded
  std::size_t idx;
};

inline std::uint64_t load_word(const char* key, std::size_t len, std::size_t depth) {
  std::uint64_t w = 0;
  if (depth + 8 <= len) {
    const auto* p = reinterpret_cast<const unsigned char*>(key + depth);
    for (int b = 0; b < 8; ++b) w = (w << 8) | p[b];
    return w;
  }
  for (std::size_t b = 0; b < 8; ++b) {
    const std::size_t pos = depth + b;
    w = (w << 8) | (pos < len ? static_cast<unsigned char>(key[pos]) : 0u);
  }
  return w;
}

// Sorts recs[0, n) by their keys (arena[offs[idx], offs[idx + 1])) from byte
// `depth` on, bytewise with a prefix first, equal keys by index. All keys
// agree on their first `depth` bytes.
void sort_by_words(Rec* recs, std::size_t n, std::size_t depth, const char* arena, const std::size_t* offs) {
  const auto len_of = [&](const Rec& r) { return offs[r.idx + 1] - offs[r.idx]; };
  if (n <= 16) {
    std::sort(recs, recs + n, [&](const Rec& a, const Rec& b) {
      const std::string_view ka(arena + offs[a.idx] + depth, len_of(a) - depth);
      const std::string_view kb(arena + offs[b.idx] + depth, len_of(b) - depth);
      const int c = ka.compare(kb);
      return c < 0 || (c == 0 && a.idx < b.idx);
    });
    return;
  }
  bool all_equal = true;
  for (std::size_t i = 0; i < n; ++i) {
    recs[i].word = load_word(arena + offs[recs[i].idx], len_of(recs[i]), depth);
    all_equal = all_equal && recs[i].word == recs[0].word;
  }
  if (!all_equal) std::sort(recs, recs + n, [](const Rec& a, const Rec& b) { return a.word < b.word; });
  const std::size_t next = depth + 8;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && recs[j].word == recs[i].word) ++j;
    if (j - i > 1) {
      // Equal zero-padded words: a key ending within them is a prefix of
      // every longer one (which holds zero bytes there), so it goes first,
      // shorter keys before longer ones, then by index.
      Rec* mid = std::partition(recs + i, recs + j, [&](const Rec& r) { return len_of(r) <= next; });
      std::sort(recs + i, mid, [&](const Rec& a, const Rec& b) {
        const std::size_t la = len_of(a), lb = len_of(b);
        return la != lb ? la < lb : a.idx < b.idx;
      });
      const std::size_t rest = static_cast<std::size_t>(recs + j - mid);
      if (rest > 1) sort_by_words(mid, rest, next, arena, offs);
    }
    i = j;
  }
}


struct Walker {
  std::vector<std::string>& out;
  std::vector<platform::FileId> ancestors;
  const PollFn& poll;

  // `prefix` is the folder's text form ready for a name to be appended
  // (empty for the current folder, ending in a separator or a bare drive
  // otherwise).
  void visit(std::string& prefix) {
    if (poll) poll();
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

std::vector<std::string> collect(std::string_view root, const PollFn& poll) {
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
  Walker w{out, {}, poll};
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
  // Most-significant-first sort on eight-byte words: the records are sorted
  // by the word at the current depth, and every run of equal words is then
  // sorted again by the next word. Long shared folder prefixes cost one cheap
  // pass per eight bytes instead of a full string comparison per pair.
  std::vector<Rec> recs(n);
  for (std::size_t i = 0; i < n; ++i) recs[i] = {0, i};
  sort_by_words(recs.data(), n, 0, arena.data(), offs.data());
  std::vector<std::string> sorted;
  sorted.reserve(n);
  for (const Rec& r : recs) sorted.push_back(std::move(paths[r.idx]));
  paths.swap(sorted);
}

std::vector<std::string> collect_audio(std::string_view input, const LowerFn& lower_fn, const PollFn& poll) {
  const std::string text = paths::pure_text(input, kNativeFlavor);
  if (platform::kind_of(text) == platform::Kind::kFile) return {text};
  std::vector<std::string> found = collect(input, poll);
  sort_paths(found, kNativeFlavor, lower_fn);
  return found;
}

}  // namespace tarnvale::walk
