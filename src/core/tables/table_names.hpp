// Result table names beyond the plain <output>/<stem> rule: the name that
// keeps a recording's sub-folder (--keep_folders), the groups of recordings
// of one list that would share a table, and the entries of one list that
// name the same file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/paths.hpp"
#include "core/os/platform.hpp"

namespace tarnvale::table_names {

// The folders, under the output folder, that receive the table of `audio`:
// - with a `root` (a folder INPUT) and `audio` inside it: its sub-folders
//   relative to the root (none for a recording at the top, or for the root
//   itself when INPUT is a single recording);
// - otherwise (a file list), the path as written: a relative path's folders
//   as they are (lexically normalised); a path that leaves the working
//   folder (leading ".."), a drive-relative one or an absolute one by its
//   whole absolute path, the drive ("C") or the share's server and share
//   names ("srv", "share") as the first folders.
// The result never holds "..", ".", a root or a drive separator, so the
// table always lies below the output folder.
std::vector<std::string> kept_folders(std::string_view root, std::string_view audio, std::string_view cwd, Flavor f);

// <out_dir>/<kept_folders...>/<stem>.BirdNET.results.csv
std::string kept_result_name(std::string_view out_dir, std::string_view root, std::string_view audio,
                             std::string_view cwd, Flavor f);

// Positions 0..n-1 grouped by equal key(i); a group is returned when it
// holds at least two different identity(i) (the same recording listed twice
// shares with itself only), with each identity once (its first position).
// Groups come in the order of their first position. Holds one hash and one
// position per item, and texts only for items whose hashes collide.
using TextOf = std::function<std::string(std::size_t)>;
std::vector<std::vector<std::size_t>> shared_groups(std::size_t n, const TextOf& key, const TextOf& identity);

// For each entry of a list, the position of the first entry that names the
// same file (its own position when none before it does). Entries whose
// identity the system told are one file when the identities are equal,
// however their paths are spelled (relative and absolute, through a link,
// a second hard link); the others when their fallback(i) texts are equal.
std::vector<std::size_t> first_of_same_file(const std::vector<std::optional<platform::FileId>>& ids,
                                            const TextOf& fallback);

}  // namespace tarnvale::table_names
