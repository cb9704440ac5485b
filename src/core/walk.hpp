// Discovery of recordings: the recursive folder walk with its name filter and
// the component-wise, case-insensitive ordering.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"

namespace tarnvale::walk {

// Walks the tree under `root` (top down, hidden folders included, links to
// folders followed, never into a folder that is one of its own ancestors),
// and returns the accepted recording paths, unsorted. Each path is the text
// form of PurePath(root) joined with the sub-folder names and the file name.
// Folders that cannot be listed are skipped silently; a missing root or a
// root that is not a folder gives nothing.
// `poll`, when given, is called once per folder before it is listed, so a
// caller can react to a cancel request during a long walk (it may throw or
// end the process; the walk is left as it stands).
using PollFn = std::function<void()>;
std::vector<std::string> collect(std::string_view root, const PollFn& poll = {});

// Sorts path texts by their components (PurePath.parts), each lower-cased
// (str.lower through `lower` for non-ASCII), compared element by element by
// code point, a prefix first. Stable for equal keys.
void sort_paths(std::vector<std::string>& paths, Flavor f, const LowerFn& lower);

// The whole of collect_audio: a single existing file is returned as is
// (text form); otherwise the sorted walk. Throws platform::OsError when the
// test of `input` fails for a reason other than absence.
std::vector<std::string> collect_audio(std::string_view input, const LowerFn& lower, const PollFn& poll = {});

}  // namespace tarnvale::walk
