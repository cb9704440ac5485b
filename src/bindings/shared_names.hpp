// Recordings of one list whose results would land under one name: the one
// console line per group that both runners print before they analyse.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/tables/table_names.hpp"

namespace tarnvale::shared_names {

using NameOf = std::function<std::string(std::string_view)>;

// A name as one file system compares names: on Windows letter case does not
// count.
std::string same_file_key(std::string text, const LowerFn& lower);

// For each group of `files` whose result names (name_of) are the same file
// while the recordings (identity) are not (a recording listed twice shares
// only with itself), in the order of the group's first member, the line
//   "N recordings share the result WHAT NAME (NOTE): a | b | c"
// with NAME the name of the group's first member.
std::vector<std::string> lines(const std::vector<std::string>& files, const NameOf& name_of,
                               const table_names::TextOf& identity, const LowerFn& lower, std::string_view what,
                               std::string_view note);

// The same, recordings told by their paths made absolute on the working
// folder and normalised; each line printed on standard output. Returns the
// number of groups.
std::size_t report(const std::vector<std::string>& files, const NameOf& name_of, std::string_view what,
                   std::string_view note);

}  // namespace tarnvale::shared_names
