// Discovery of recordings: the recursive folder walk with its name filter and
// the component-wise, case-insensitive ordering.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace tarnvale::walk {

// How a walk lists its folders.
struct Options {
  // Listing threads. 0 takes default_threads(); 1 walks on the calling
  // thread alone.
  unsigned threads = 0;
  // Lists one folder as platform::list_dir does (used when empty). It is
  // called from the listing threads, so it must be safe to call from
  // several threads at once.
  std::function<bool(const std::string&, std::vector<platform::DirEntry>&)> list;
  // Takes one recording's stamp as platform::file_stamp does (used when
  // empty); called from the listing threads, like `list`.
  std::function<platform::FileStamp(const std::string&)> stamp;
};

// Listing threads of a walk when none are asked for: twice the processors,
// at least 8 and at most 16. Listing a folder on a USB disk or a network
// share mostly waits for the device, so more listings than processors are
// kept in flight, but not without bound.
unsigned default_threads();

// Walks the tree under `root` (top down, hidden folders included, links to
// folders followed, never into a folder that is one of its own ancestors),
// and returns the accepted recording paths in walk order: the files of a
// folder in listing order, then the contents of each sub-folder in listing
// order. Each path is the text form of PurePath(root) joined with the
// sub-folder names and the file name. Folders that cannot be listed are
// skipped silently; a missing root or a root that is not a folder gives
// nothing.
// Folders are listed by a pool of threads; everything else, `poll` included,
// runs on the calling thread. `poll`, when given, is called before the first
// folder is listed and then between folders: once per folder before it is
// listed when the walk runs on the calling thread alone, otherwise each time
// the calling thread wakes (listings to hand on, or every few milliseconds
// while listings are under way), so a caller can react to a cancel request
// during a long walk. It may throw or end the process; the walk then stops
// listing and the exception is passed on once the threads have finished
// their current folders.
using PollFn = std::function<void()>;
std::vector<std::string> collect(std::string_view root, const PollFn& poll = {}, const Options& opt = {});

// Sorts path texts by their components (PurePath.parts), each lower-cased
// (str.lower through `lower` for non-ASCII), compared element by element by
// code point, a prefix first. Stable for equal keys.
void sort_paths(std::vector<std::string>& paths, Flavor f, const LowerFn& lower);

// The whole of collect_audio: a single existing file is returned as is
// (text form); otherwise the walk's paths in the order of sort_paths (walk
// order for equal keys), each folder's entries ordered as soon as it is
// listed. `lower` is only ever called on the calling thread. Throws
// platform::OsError when the test of `input` fails for a reason other than
// absence.
std::vector<std::string> collect_audio(std::string_view input, const LowerFn& lower, const PollFn& poll = {},
                                       const Options& opt = {});

// Same, handing each path to `sink` (on the calling thread, in order) as
// soon as its place is known, while later folders are still being listed.
// An exception from `sink` ends the walk as one from `poll` does.
using PathSink = std::function<void(std::string&&)>;
void collect_audio_to(std::string_view input, const LowerFn& lower, const PollFn& poll, const Options& opt,
                      const PathSink& sink);

// Same, with each recording's stamp (size and modification time) as the
// walk saw it: one metadata query per accepted recording, made on the
// listing threads right after its folder was listed (unknown when it fails).
using StampedSink = std::function<void(std::string&&, const platform::FileStamp&)>;
void collect_audio_stamped(std::string_view input, const LowerFn& lower, const PollFn& poll, const Options& opt,
                           const StampedSink& sink);

}  // namespace tarnvale::walk
