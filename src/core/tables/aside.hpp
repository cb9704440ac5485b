// A person's work beside the run's tables: whether a table still starts as
// the runner wrote it, and moving one aside under a name that says what it
// is (never replacing another file, never deleting).
#pragma once

#include <string>
#include <string_view>

namespace tarnvale::aside {

// True when the file at `path` starts with exactly `header` (the runner's
// header record, its CR LF included). A table a person saved from another
// program (a column added, other line ends, a byte-order mark) does not.
// False when it cannot be read. Never throws.
bool starts_as_written(const std::string& path, std::string_view header) noexcept;

// The name `path` is moved aside to: `label` before its last suffix
// (x.BirdNET.selection.table.txt -> x.BirdNET.selection.table.reviewed.txt),
// with "-2", "-3"... after the label for the n-th try.
std::string aside_name(std::string_view path, std::string_view label, int n);

// Moves the file at `path` to the first free aside name and returns it; the
// file's folder entry is made durable soon after. Throws platform::OsError.
std::string move_aside(const std::string& path, std::string_view label);

}  // namespace tarnvale::aside
