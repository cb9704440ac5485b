// The only unit that talks to the operating system directly. Path texts are
// the host's native narrow form: raw bytes on POSIX, UTF-8 on Windows (the
// binding converts with the host's file-system encoding).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <array>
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

// The system's own text for an error code ("No space left on device"),
// without a trailing period or line end.
std::string reason_text(int code);

std::filesystem::path to_fs(std::string_view p);
std::string from_fs(const std::filesystem::path& p);

// Identity of a file or folder (device and file number), following links.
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

// Size and last modification time of a file (following links), as the
// system reports them: what tells whether a recording changed between two
// looks. `size` is -1 when they could not be told. The time is in the
// system's own units (nanoseconds on POSIX, 100 ns on Windows).
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime = 0;
  bool known() const { return size >= 0; }
  bool operator==(const FileStamp&) const = default;
};
// One metadata query; an unknown stamp when it fails. Never throws.
FileStamp file_stamp(const std::string& path) noexcept;
// kind_of and, for a regular file, its stamp, from one query; with `id`,
// also the file's identity (device and file number, following links: two
// paths of one file give the same), none where the system does not tell.
Kind kind_and_stamp(const std::string& path, FileStamp& stamp, std::optional<FileId>* id = nullptr);

// True when the error code of a rename within one existing folder means
// that the file system refuses the target's name itself (too long,
// characters it does not take), not that the target is busy, read-only or
// the disk full. On Windows "not found" counts too: Wine and some shares
// report a name too long so (and a source that is gone leaves nothing).
bool name_refused(int code) noexcept;

// Current working folder as a path text.
std::string cwd();

// Creates the folder and any missing parents; an existing folder is fine.
void make_dirs(const std::string& path);

// Whole file into memory. Throws OsError.
std::string read_file(const std::string& path);

// True when the path exists (following links); never throws.
bool exists(const std::string& path) noexcept;

// Replaces `to` with `from` in one step (rename over an existing file). On
// Windows the move is written through to the disk before it returns; on
// POSIX the new name is made durable by sync_folder() of the folder.
void replace_file(const std::string& from, const std::string& to);

// Makes the names created, moved or removed in `path` durable (fsync of the
// folder on POSIX). On Windows it does nothing: moves are written through.
// A file system that cannot sync a folder is not a failure; an I/O error
// throws OsError.
void sync_folder(const std::string& path);

// The first and last bytes of a file. When the file holds at most
// kWholeRead bytes it is read whole in one read; otherwise two reads of
// `head` and `tail` bytes. No value when the path is no regular file or
// cannot be read. Never throws.
inline constexpr std::size_t kWholeRead = 64 * 1024;
struct FileEnds {
  std::uint64_t size = 0;
  std::string head;  // at most `head` bytes from the start
  std::string tail;  // at most `tail` bytes before the end
};
std::optional<FileEnds> read_ends(const std::string& path, std::size_t head, std::size_t tail) noexcept;

// Material to seed a generator that other writers (threads, processes,
// machines) are unlikely to share: the system's entropy, the clock to the
// finest step it tells, and the process number. Never throws.
std::array<std::uint64_t, 4> seed_material() noexcept;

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
  // Opens an existing file to be written into where it is, never created
  // nor replaced: a device, FIFO or socket (place.hpp). Throws OsError.
  // Call on a closed OutFile.
  void open_into(const std::string& path);
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();
  void write(std::string_view bytes);
  // Makes the bytes written so far durable (fdatasync on Linux, fsync on
  // other POSIX systems, FlushFileBuffers on Windows). A file system that
  // cannot sync is not a failure; an I/O error throws OsError.
  void sync();
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A file opened for reading, unbuffered: callers read into buffers of their
// own. Closed by the destructor if not closed explicitly.
class InFile {
 public:
  InFile() = default;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();
  // Opens the regular file `path` (closing a file opened before). False
  // when there is no file there (absence as kind_of sees it); a folder,
  // a FIFO or device (never waited for) or any other failure throws OsError.
  bool open(const std::string& path);
  // Reads up to n bytes; 0 at the end of the file. Throws OsError.
  std::size_t read(char* buf, std::size_t n);
  // Back to the first byte of the same file (even if its name has been
  // given to another file meanwhile).
  void rewind();
  // To byte `offset` of the file (reads go on from there). Throws OsError.
  void seek(std::uint64_t offset);
  // Size of the file when it was opened, in bytes.
  std::uint64_t size() const { return size_; }
  void close() noexcept;
  bool is_open() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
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

// How many CPUs the process may run on (its affinity); none where the
// system does not tell.
std::optional<long long> affinity_cpus() noexcept;

// The terminal (or console) behind the process's standard output, when
// there is one: its width in columns (0 when it cannot be told) and whether
// it takes escape sequences (every POSIX terminal; a Windows console whose
// virtual terminal processing is on, a mode only asked, never changed).
// None for a pipe, a file or anything else. Never throws.
struct Terminal {
  std::size_t columns = 0;
  bool vt = false;
};
std::optional<Terminal> stdout_terminal() noexcept;

}  // namespace tarnvale::platform
