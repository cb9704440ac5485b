// Durable folder entries: which folders have names that are not yet on
// stable storage, and when they are synced. A file's bytes are synced by its
// writer before it takes its name (csv.cpp); the name itself becomes durable
// when its folder is synced, which happens here at most once per
// kFolderDelay per folder while a run goes on, and for every folder at the
// end (sync_all). A power cut can thus cost the names moved into place in
// the last moments (their recordings are analysed again by a rerun), never
// a damaged file.
#pragma once

#include <string>

namespace tarnvale::durable {

inline constexpr double kFolderDelay = 1.0;  // seconds

// Notes that a name in `folder` was created, moved or removed.
void folder_changed(const std::string& folder);

// Syncs the noted folders whose first unsynced change is at least
// kFolderDelay old. Failures leave the folder noted, for sync_all to report.
// Never throws.
void sync_due() noexcept;

// Syncs every noted folder. Throws platform::OsError on the first failure;
// that folder and those not reached stay noted.
void sync_all();

// Creates `folder` and its missing parents, noting each new name in its
// parent folder.
void make_folders(const std::string& folder);

// The folder part of a path ("." when there is none).
std::string parent_of(const std::string& path);

}  // namespace tarnvale::durable
