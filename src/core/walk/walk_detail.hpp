// Internal to the folder walk (walk.cpp and walk_pool.cpp): the node of one
// folder as the listing threads fill it and the calling thread reads it, and
// the steps of listing a folder that both the pool and the walk on the
// calling thread take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"
#include "core/walk/walk.hpp"

namespace tarnvale::walk::detail {

// One folder met by the walk.
struct Node {
  struct Entry {
    std::uint64_t head;  // the key's first eight bytes, big-endian, zero-padded
    std::size_t off;     // key bytes in `keys`
    std::size_t len;
    std::size_t idx;  // into `files` or `kids`
    bool dir;
  };

  Node* parent = nullptr;
  std::string path;    // for the identity test ("." for the current folder)
  std::string prefix;  // what a name is appended to ("" for the current folder)
  std::optional<platform::FileId> id;
  std::vector<std::string> files;           // accepted recordings, listing order
  std::vector<platform::FileStamp> stamps;  // theirs, when the walk takes stamps
  std::vector<std::unique_ptr<Node>> kids;  // sub-folders, listing order
  std::string keys;                         // lower-cased names, back to back
  std::vector<Entry> entries;               // files and sub-folders
  bool raw_keys = false;                    // some keys await the host's lower-casing
  std::atomic<bool> ready{false};           // listed and ordered (or skipped)

  std::string_view key(const Entry& e) const { return {keys.data() + e.off, e.len}; }
  std::string list_path() const { return prefix.empty() ? std::string(".") : prefix; }
};

// Takes the folder's identity; false when it is one of its own ancestors.
bool enter(Node& n);

// Lists the folder: its accepted recordings, its sub-folders and their keys,
// ordered unless some key needs the host's lower-casing. Writes nothing but
// `n` (and reads its ancestors' identities). Safe on any thread.
// `listing` is scratch space, reused from folder to folder.
void list_folder(Node& n, const Options& opt, bool host_lower, bool stamps,
                 std::vector<platform::DirEntry>& listing);

// Gives the keys that need it the host's lower-casing, then orders the
// folder. Calling thread only.
void finish_keys(Node& n, const LowerFn& lower_fn);

// Lists the whole tree below `root` into its nodes: on a pool of listing
// threads (Options::threads, default_threads() when 0), or on the calling
// thread alone when one thread is asked for. `poll` and `lower_fn` run on
// the calling thread only; `step`, when given, runs there each time it
// wakes (about every millisecond) and once at the end. Each node's `ready`
// is set (release) once it is listed and ordered or skipped. All threads
// are joined before it returns or throws.
void walk_tree(Node& root, const PollFn& poll, const LowerFn& lower_fn, const Options& opt,
               const std::function<void()>& step = {}, bool stamps = false);

}  // namespace tarnvale::walk::detail
