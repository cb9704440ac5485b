// Where a writer's bytes go: what a path names when a file is written there
// (a regular file through its links, a folder, a device, FIFO or socket),
// whether a folder's file system compares names without regard to letter
// case (asked of the file system itself), and a path with its existing
// folders resolved through their links. One branch per operating system
// (place_posix.cpp, place_win.cpp); what both share in place.cpp.
#pragma once

#include <string>
#include <string_view>

namespace tarnvale::platform {

// What a path names for a writer, following links.
enum class Place {
  kAbsent,  // nothing yet (or a link to nothing): a file is created at `path`
  kFile,    // a regular file: replaced at `path`
  kFolder,  // a folder: never written
  kStream,  // a device, FIFO or socket: written into at the path as given, never replaced
};
struct OutPlace {
  Place kind = Place::kAbsent;
  // For kAbsent and kFile, the name the file is replaced under: the final
  // target of the links the path names (the path itself when it is none).
  std::string path;
};
// Never throws for a path that cannot be looked at: that is kAbsent at the
// path as given (writing there then tells why).
OutPlace out_place(const std::string& path);

// Gives the file `from` the name `to` only if no file has that name: false
// (nothing moved) when one has. Other failures throw OsError.
bool move_new(const std::string& from, const std::string& to);

// The system's error code for "a folder is there" (what a writer reports).
int folder_error_code() noexcept;
// ... and for "a file of that name is there".
int exists_error_code() noexcept;

// True when the file system of `folder` finds a name under another
// spelling of its letter case: asked by looking up an entry of the folder
// (or, in a folder with no name holding a letter, a probe file created and
// removed at once) under its case-swapped spelling and comparing the
// identities. False when it cannot be told. Never throws.
bool folds_case(const std::string& folder) noexcept;

// `path` made absolute on `cwd` and normalised, every link among its parts
// replaced by where it points (followed even where that does not exist
// yet), as a writer's path goes. Never throws (the path made absolute when
// nothing can be resolved).
std::string resolved(const std::string& path, std::string_view cwd) noexcept;

}  // namespace tarnvale::platform
