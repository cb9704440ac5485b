// Recordings of one list whose results would land under one name: the one
// console line per group that both runners print before they analyse.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::shared_names {

// For each group of `files` whose result names (name_of) are the same file
// while the recordings are not (a recording listed twice shares only with
// itself), in the order of the group's first member, prints
//   "N recordings share the result WHAT NAME (NOTE): a | b | c"
// with NAME the name of the group's first member. Names and recordings are
// compared as the file system does (letter case ignored on Windows);
// relative recordings are taken on the working folder. Returns the number
// of groups.
std::size_t report(const std::vector<std::string>& files, const std::function<std::string(std::string_view)>& name_of,
            std::string_view what, std::string_view note);

}  // namespace tarnvale::shared_names
