// Discovery of recordings: listing one folder (name filter, keys, the order
// of its entries), the walk's root, handing on the recordings in walk order
// or in component-wise case-insensitive order while the walk goes on, and
// the ordering of given path lists. The listing threads are in
// walk_pool.cpp.
#include "core/walk/walk.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/os/platform.hpp"
#include "core/walk/walk_detail.hpp"

namespace tarnvale::walk {

using detail::Node;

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

void ascii_lower(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
}

// Component order within one folder: the lower-cased name, then a file
// before a folder of the same name (its path is a prefix of everything in
// the folder), then listing order.
void order_entries(Node& n) {
  for (auto& e : n.entries) e.head = load_word(n.keys.data() + e.off, e.len, 0);
  std::sort(n.entries.begin(), n.entries.end(), [&n](const Node::Entry& a, const Node::Entry& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = n.key(a).compare(n.key(b));
    if (c != 0) return c < 0;
    if (a.dir != b.dir) return b.dir;
    return a.idx < b.idx;
  });
}

}  // namespace

namespace detail {

// Takes the folder's identity; false when it is one of its own ancestors.
bool enter(Node& n) {
  n.id = platform::dir_identity(n.path);
  if (!n.id) return true;
  for (const Node* a = n.parent; a != nullptr; a = a->parent)
    if (a->id == n.id) return false;
  return true;
}

// Lists the folder: its accepted recordings, its sub-folders and their keys,
// ordered unless some key needs the host's lower-casing. Writes nothing but
// `n` (and reads its ancestors' identities).
// `listing` is scratch space, reused from folder to folder.
void list_folder(Node& n, const Options& opt, bool host_lower, bool stamps,
                 std::vector<platform::DirEntry>& listing) {
  listing.clear();
  const std::string where = n.list_path();
  const bool ok = opt.list ? opt.list(where, listing) : platform::list_dir(where, listing);
  if (!ok) return;  // unlistable: skipped silently
  const std::size_t base = n.prefix.size();
  std::size_t names = 0;
  for (const auto& e : listing) names += e.name.size();
  n.keys.reserve(names);
  n.entries.reserve(listing.size());
  n.files.reserve(listing.size());
  for (const auto& e : listing) {
    if (e.is_dir) {
      auto kid = std::make_unique<Node>();
      kid->parent = &n;
      kid->path.reserve(base + e.name.size() + 1);
      kid->path.append(n.prefix).append(e.name);
      kid->prefix.reserve(kid->path.size() + 1);
      kid->prefix.append(kid->path).push_back(kSep);
      n.entries.push_back({0, n.keys.size(), e.name.size(), n.kids.size(), true});
      n.kids.push_back(std::move(kid));
    } else if (paths::is_audio_name(e.name)) {
      std::string p;
      p.reserve(base + e.name.size());
      p.append(n.prefix).append(e.name);
      n.entries.push_back({0, n.keys.size(), e.name.size(), n.files.size(), false});
      if (stamps) n.stamps.push_back(opt.stamp ? opt.stamp(p) : platform::file_stamp(p));
      n.files.push_back(std::move(p));
    } else {
      continue;
    }
    const std::size_t at = n.keys.size();
    n.keys += e.name;
    if (host_lower && !is_ascii(e.name))
      n.raw_keys = true;
    else
      ascii_lower(n.keys.data() + at, e.name.size());
  }
  if (!n.raw_keys) order_entries(n);
}

// Gives the keys that need it the host's lower-casing, then orders the
// folder. Calling thread only.
void finish_keys(Node& n, const LowerFn& lower_fn) {
  std::string keys;
  keys.reserve(n.keys.size());
  for (auto& e : n.entries) {
    const std::string_view k = n.key(e);
    const std::size_t at = keys.size();
    if (is_ascii(k))
      keys += k;  // lowered already
    else
      keys += lower_fn(k);
    e.off = at;
    e.len = keys.size() - at;
  }
  n.keys.swap(keys);
  n.raw_keys = false;
  order_entries(n);
}

}  // namespace detail

namespace {

// The node of the walk's root, or nothing when the root is not a folder.
std::unique_ptr<Node> root_node(std::string_view root) {
  const std::string base = paths::pure_text(root, kNativeFlavor);
  auto n = std::make_unique<Node>();
  if (base != ".") {
    const std::vector<std::string> comps = paths::parts(base, kNativeFlavor);
    const bool anchor_only = comps.size() == 1 && paths::name(base, kNativeFlavor).empty();
    n->prefix = base;
    if (!anchor_only) n->prefix += kSep;
  }
  n->path = n->prefix.empty() ? std::string(".") : base;
  if (platform::kind_of_noexcept(n->path) != platform::Kind::kDir) return nullptr;
  return n;
}

std::size_t count_files(const Node& root) {
  std::size_t n = 0;
  std::vector<const Node*> todo{&root};
  while (!todo.empty()) {
    const Node* f = todo.back();
    todo.pop_back();
    n += f->files.size();
    for (const auto& k : f->kids) todo.push_back(k.get());
  }
  return n;
}

// The recordings in walk order: a folder's files, then each sub-folder's
// contents.
std::vector<std::string> in_walk_order(Node& root) {
  std::vector<std::string> out;
  out.reserve(count_files(root));
  std::vector<std::pair<Node*, std::size_t>> stack;
  const auto open = [&](Node* n) {
    for (auto& f : n->files) out.push_back(std::move(f));
    stack.emplace_back(n, 0);
  };
  open(&root);
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    if (next == n->kids.size()) {
      stack.pop_back();
      continue;
    }
    open(n->kids[next++].get());
  }
  return out;
}

// Hands on the recordings in component order, as far as the folders listed
// so far allow (folders are ordered as they are listed; the walk order of
// the tree is known from the start). Sub-folders whose names differ only in
// case form one group whose entries are merged (stably, so walk order
// decides between equal keys), just as a sort of the whole paths
// interleaves them. Calling thread only.
class SortedOutput {
 public:
  SortedOutput(Node& root, const StampedSink& sink) : sink_(sink), group_{&root} {}

  // Hands on what can be handed on; true once everything has been.
  bool advance() {
    if (!started_) {
      if (!group_.front()->ready.load(std::memory_order_acquire)) return false;
      open();
      started_ = true;
    }
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.pos == f.items.size()) {
        stack_.pop_back();
        continue;
      }
      const Item& it = f.items[f.pos];
      if (!it.e->dir) {
        const auto& stamps = it.node->stamps;
        sink_(std::move(it.node->files[it.e->idx]),
              stamps.empty() ? platform::FileStamp{} : stamps[it.e->idx]);
        ++f.pos;
        continue;
      }
      std::size_t end = f.pos + 1;
      while (end < f.items.size() && f.items[end].e->dir && f.items[end].key() == it.key()) ++end;
      group_.clear();
      for (std::size_t k = f.pos; k < end; ++k) {
        Node* kid = f.items[k].node->kids[f.items[k].e->idx].get();
        if (!kid->ready.load(std::memory_order_acquire)) return false;
        group_.push_back(kid);
      }
      f.pos = end;
      open();  // `f` is not used again: the stack may move
    }
    return true;
  }

 private:
  struct Item {
    Node* node;
    const Node::Entry* e;
    std::string_view key() const { return node->key(*e); }
  };
  struct Frame {
    std::vector<Item> items;
    std::size_t pos = 0;
  };

  void open() {
    Frame f;
    for (Node* n : group_)
      for (const auto& e : n->entries) f.items.push_back({n, &e});
    if (group_.size() > 1)
      std::stable_sort(f.items.begin(), f.items.end(), [](const Item& a, const Item& b) {
        const int c = a.key().compare(b.key());
        return c != 0 ? c < 0 : (!a.e->dir && b.e->dir);
      });
    stack_.push_back(std::move(f));
  }

  const StampedSink& sink_;
  std::vector<Node*> group_;
  std::vector<Frame> stack_;
  bool started_ = false;
};

}  // namespace

std::vector<std::string> collect(std::string_view root, const PollFn& poll, const Options& opt) {
  std::unique_ptr<Node> top = root_node(root);
  if (!top) return {};
  detail::walk_tree(*top, poll, nullptr, opt);
  return in_walk_order(*top);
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

namespace {

void collect_audio_impl(std::string_view input, const LowerFn& lower_fn, const PollFn& poll, const Options& opt,
                        const StampedSink& sink, bool stamps) {
  const std::string text = paths::pure_text(input, kNativeFlavor);
  platform::FileStamp stamp;
  if (platform::kind_and_stamp(text, stamp) == platform::Kind::kFile) {
    sink(std::string(text), stamp);
    return;
  }
  std::unique_ptr<Node> top = root_node(input);
  if (!top) return;
  SortedOutput out(*top, sink);
  detail::walk_tree(*top, poll, lower_fn, opt, [&out] { out.advance(); }, stamps);
  if (!out.advance()) throw std::logic_error("walk ended with folders not listed");
}

}  // namespace

void collect_audio_to(std::string_view input, const LowerFn& lower_fn, const PollFn& poll, const Options& opt,
                      const PathSink& sink) {
  collect_audio_impl(input, lower_fn, poll, opt,
                     [&sink](std::string&& p, const platform::FileStamp&) { sink(std::move(p)); }, false);
}

void collect_audio_stamped(std::string_view input, const LowerFn& lower_fn, const PollFn& poll, const Options& opt,
                           const StampedSink& sink) {
  collect_audio_impl(input, lower_fn, poll, opt, sink, true);
}

std::vector<std::string> collect_audio(std::string_view input, const LowerFn& lower_fn, const PollFn& poll,
                                       const Options& opt) {
  std::vector<std::string> out;
  collect_audio_to(input, lower_fn, poll, opt, [&out](std::string&& p) { out.push_back(std::move(p)); });
  return out;
}

}  // namespace tarnvale::walk
