// The only unit that talks to the operating system directly. Path texts are
// the host's native narrow form: raw bytes on POSIX, UTF-8 on Windows (the
// binding converts with the host's file-system encoding).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::platform {

// An operating-system failure on a file: the OS error code (errno on POSIX,
// the Windows error code on Windows) and the path concerned (and a second
// one for a rename).
struct OsError : std::runtime_error {
  OsError(int code, std::string path, std::string path2 = {});
  int code;
  std::string path;
  std::string path2;
};

std::filesystem::path to_fs(std::string_view p);
std::string from_fs(const std::filesystem::path& p);

// Identity of a folder (device and file number), following links.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> dir_identity(const std::string& path);

// Kind of a path, following links, as the host's Path.is_file()/is_dir()
// see it: absence, a name that is too long or malformed, a path through a
// non-folder, a link loop and an embedded NUL all give kNone; any other
// failure (access denied, I/O error) throws OsError.
enum class Kind { kNone, kFile, kDir, kOther };
Kind kind_of(const std::string& path);
// Same, but never throws (every failure gives kNone).
Kind kind_of_noexcept(const std::string& path) noexcept;

// Current working folder as a path text.
std::string cwd();

// Creates the folder and any missing parents; an existing folder is fine.
void make_dirs(const std::string& path);

// Whole file into memory. Throws OsError.
std::string read_file(const std::string& path);

// True when the path exists (following links); never throws.
bool exists(const std::string& path) noexcept;

// Replaces `to` with `from` in one step (rename over an existing file).
void replace_file(const std::string& from, const std::string& to);

// Removes a file; false on any failure (never throws).
bool remove_file(const std::string& path) noexcept;

// Seconds since the file was last modified, measured on the file system's
// clock; no value when it cannot be told. Never throws.
std::optional<double> modified_age(const std::string& path) noexcept;

// A file opened for writing (created or truncated), unbuffered: callers
// buffer. Closed by the destructor if not closed explicitly.
class OutFile {
 public:
  OutFile() = default;
  explicit OutFile(const std::string& path);
  // Creates `path` only if no file of that name exists: false (nothing
  // opened) when one does. Other failures throw OsError. Call on a closed
  // OutFile.
  bool open_new(const std::string& path);
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();
  void write(std::string_view bytes);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // following links
};
// Lists a folder (without "." and ".."). Returns false when the folder
// cannot be listed.
bool list_dir(const std::string& path, std::vector<DirEntry>& out);

// Gives the free pages of the native heap back to the system where the C
// library allows it (the host's own objects never reuse them); elsewhere
// does nothing.
void release_free_memory() noexcept;

// From now on, blocks of at least `bytes` are mapped on their own and go back
// to the system when freed, where the C library would otherwise raise that
// size after each such block is freed and place later ones in its heap
// (which then grows with every differently sized block it cannot reuse).
// Does nothing where the C library keeps no such size.
void map_large_blocks(std::size_t bytes) noexcept;

}  // namespace tarnvale::platform
