// The POSIX branch of the platform layer: file kinds and identities,
// reading, writing and replacing files, listing folders, with paths as the
// system's raw bytes.
#ifndef _WIN32
#include "core/os/platform.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/os/platform_detail.hpp"

namespace tarnvale::platform {

using detail::has_nul;

// Path texts are the system's raw bytes here, so the path is built from those bytes as they are
// and from_fs gives back native() unchanged: no encoding is converted either way.
std::filesystem::path to_fs(std::string_view p) { return std::filesystem::path(std::string(p)); }

std::string from_fs(const std::filesystem::path& p) { return p.native(); }

// -------------------------------------------------------------------- POSIX

namespace {

// The errors that mean "not there": absence, a path through a non-folder or
// a link loop (those the host's Path.is_file()/is_dir() ignore), and a name
// the system cannot take (too long, invalid or unencodable for the file
// system) or a device that is not there or not ready. Access denied and I/O
// errors are real failures.
bool ignored_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EBADF:
    case ELOOP:
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return true;
    default:
      return false;
  }
}

// Anything neither a regular file nor a folder (a device, FIFO or socket) is kOther; a link is
// never seen here because every caller uses stat, which follows links.
Kind kind_from_mode(mode_t m) {
  if (S_ISREG(m)) return Kind::kFile;
  if (S_ISDIR(m)) return Kind::kDir;
  return Kind::kOther;
}

}  // namespace

// stat follows links, so two paths to one folder give equal identities; any failure, access denied
// included, gives none rather than throwing as kind_of does.
std::optional<FileId> dir_identity(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {
// The time in nanoseconds, wrapped rather than overflowing for a time past
// 2262 (a file system may report any): a stamp is only compared for equality.
FileStamp stamp_from(const struct stat& st) {
  // The seconds and nanoseconds are joined as unsigned, so the multiply wraps instead of
  // overflowing: tv_sec 1 and tv_nsec 5 give 1000000005.
  const std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return FileStamp{static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(ns)};
}
}  // namespace

// Stamp and identity are reset first, so a kNone return or a throw leaves an unknown stamp and no
// identity; the identity is filled for every kind, the stamp only for a regular file.
Kind kind_and_stamp(const std::string& path, FileStamp& stamp, std::optional<FileId>* id) {
  stamp = FileStamp{};
  if (id) id->reset();
  if (has_nul(path)) return Kind::kNone;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (ignored_errno(e)) return Kind::kNone;
    throw OsError(e, path);
  }
  const Kind k = kind_from_mode(st.st_mode);
  if (k == Kind::kFile) stamp = stamp_from(st);
  if (id) *id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return k;
}

Kind kind_of(const std::string& path) {
  FileStamp unused;
  return kind_and_stamp(path, unused);
}

// A folder, a device or any failure all give the unknown stamp (size -1), never a throw.
FileStamp file_stamp(const std::string& path) noexcept {
  struct stat st;
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileStamp{};
  return stamp_from(st);
}

// EINVAL and EILSEQ stand for characters the file system does not take, ENAMETOOLONG for length.
bool name_refused(int code) noexcept { return code == ENAMETOOLONG || code == EINVAL || code == EILSEQ; }

// Unlike kind_and_stamp, every stat failure, access denied and I/O errors included, gives kNone
// here.
Kind kind_of_noexcept(const std::string& path) noexcept {
  if (has_nul(path)) return Kind::kNone;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Kind::kNone;
  return kind_from_mode(st.st_mode);
}

// getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (256, 512, 1024
// ...) until the path fits; the result is then cut at its terminating NUL. Any other error throws
// with "." as the path.
std::string cwd() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) throw OsError(errno, ".");
    buf.resize(buf.size() * 2);
  }
}

// A folder is refused with EISDIR before any read. The size only reserves room: the loop reads
// until read gives 0, so a file that reports size 0 is still read whole.
std::string read_file(const std::string& path) {
  if (has_nul(path)) throw OsError(EINVAL, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OsError(errno, path);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw OsError(EISDIR, path);
  }
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw OsError(e, path);
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) noexcept { return kind_of_noexcept(path) != Kind::kNone; }

// rename replaces an existing `to` in one step; making the new name durable is left to sync_folder
// on the folder.
void replace_file(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) throw OsError(EINVAL, from, to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
}

// Creates or truncates with mode 0666, narrowed by the process's umask; an interrupted open is
// retried.
OutFile::OutFile(const std::string& path) : path_(path) {
  if (has_nul(path)) throw OsError(EINVAL, path);
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw OsError(errno, path);
}

// O_EXCL makes open fail with EEXIST when anything has the name, a link to nothing included; that
// case returns false and leaves fd_ at -1.
bool OutFile::open_new(const std::string& path) {
  path_ = path;
  if (has_nul(path)) throw OsError(EINVAL, path);
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    if (errno == EEXIST) return false;
    throw OsError(errno, path);
  }
  return true;
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take fewer bytes than asked, so the loop drops what was written and sends the rest
// until nothing is left.
void OutFile::write(std::string_view bytes) {
  if (fd_ < 0) throw OsError(EBADF, path_);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {
// Errors that say a file or folder cannot be synced at all (a pipe, a file
// system without the operation), as opposed to a sync that failed.
bool sync_unsupported(int e) { return e == EINVAL || e == EROFS || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }
}  // namespace

// fdatasync skips metadata a later read does not need; a descriptor or file system that cannot
// sync returns as if synced.
void OutFile::sync() {
  if (fd_ < 0) throw OsError(EBADF, path_);
  for (;;) {
#if defined(__linux__)
    const int rc = ::fdatasync(fd_);
#else
    const int rc = ::fsync(fd_);
#endif
    if (rc == 0) return;
    if (errno == EINTR) continue;
    if (sync_unsupported(errno)) return;
    throw OsError(errno, path_);
  }
}

// A folder that is absent, not a folder or not readable is skipped silently; of fsync's errors,
// only ones other than EINTR, the unsupported ones and EBADF throw, and only after the descriptor
// is closed.
void sync_folder(const std::string& path) {
  if (has_nul(path)) throw OsError(EINVAL, path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A folder that is gone or cannot be opened for reading has nothing
    // this process could make durable.
    if (ignored_errno(errno) || errno == EACCES || errno == EPERM) return;
    throw OsError(errno, path);
  }
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (!sync_unsupported(errno) && errno != EBADF) err = errno;
    break;
  }
  ::close(fd);
  if (err) throw OsError(err, path);
}

// Every failure, opening included, gives no value; the descriptor is closed on each path after it
// is opened.
std::optional<FileEnds> read_ends(const std::string& path, std::size_t head, std::size_t tail) noexcept {
  if (has_nul(path)) return std::nullopt;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // Reads up to n bytes at off; false on an error.
  auto read_at = [fd](std::string& out, std::size_t n, std::uint64_t off) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      // pread takes the offset each time and moves no file position, so the head and tail reads do
      // not disturb each other; a short read resumes at off + got.
      const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
  };
  std::optional<FileEnds> ends;
  struct stat st;
  // Only a regular file is read; for one of at most kWholeRead bytes, read_ends_with replaces this
  // size with the bytes actually read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    ends = detail::read_ends_with(read_at, static_cast<std::uint64_t>(st.st_size), head, tail);
  ::close(fd);
  return ends;
}

// fd_ is set to -1 before closing, so a throw still leaves the object closed and the destructor
// never closes the number again; EINTR counts as closed.
void OutFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw OsError(errno, path_);
}

InFile::~InFile() { close(); }

// A path holding a NUL counts as absent (false), as kind_of sees it.
bool InFile::open(const std::string& path) {
  close();
  path_ = path;
  if (has_nul(path)) return false;
  // Without waiting: a FIFO or device under a file's name must not block
  // the caller (it is refused below); reading a regular file is not
  // affected by the flag.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (ignored_errno(errno)) return false;
    throw OsError(errno, path);
  }
  struct stat st;
  // A folder gives EISDIR, a FIFO, device or socket EINVAL, a regular file 0; a failed fstat keeps
  // its own errno.
  int e = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (e != 0) {
    ::close(fd);
    throw OsError(e, path);
  }
  fd_ = fd;
  // The size is taken once at open; later growth of the file does not change size().
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

std::size_t InFile::read(char* buf, std::size_t n) {
  if (fd_ < 0) throw OsError(EBADF, path_);
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw OsError(errno, path_);
  }
}

void InFile::rewind() {
  if (fd_ < 0) throw OsError(EBADF, path_);
  // Seeking to the start must return offset 0; anything else is an error.
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw OsError(errno, path_);
}

void InFile::seek(std::uint64_t offset) {
  if (fd_ < 0) throw OsError(EBADF, path_);
  // An offset past off_t's range would turn negative in the cast, so it is refused with EINVAL
  // first.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) throw OsError(EINVAL, path_);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw OsError(errno, path_);
}

void InFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
  if (has_nul(path)) return false;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  // Entries are appended to `out` without clearing it. `full` holds the folder with one trailing
  // slash, and each name that needs a stat is written after base_len, reusing the buffer.
  std::string full = path;
  if (full.empty() || full.back() != '/') full += '/';
  const std::size_t base_len = full.size();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    DirEntry de;
    de.name = n;
#ifdef DT_DIR
    const unsigned char t = e->d_type;
    if (t == DT_DIR) {
      de.is_dir = true;
    } else if (t == DT_LNK || t == DT_UNKNOWN) {
      full.resize(base_len);
      full += n;
      struct stat st;
      de.is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
#else
    full.resize(base_len);
    full += n;
    struct stat st;
    de.is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
#endif
    out.push_back(std::move(de));
  }
  ::closedir(d);
  return true;
}

void make_dirs(const std::string& path) {
  if (has_nul(path)) throw OsError(EINVAL, path);
  std::error_code ec;
  std::filesystem::create_directories(to_fs(path), ec);
  if (ec) {
    // An error is forgiven when the path is a folder afterwards, for instance one created
    // meanwhile by another process.
    if (kind_of_noexcept(path) == Kind::kDir) return;
    throw OsError(ec.value(), path);
  }
}

bool remove_file(const std::string& path) noexcept {
  try {
    if (has_nul(path)) return false;
    std::error_code ec;
    // std::filesystem::remove returns false when nothing was there, so absence is also false; it
    // removes an empty folder as well as a file.
    return std::filesystem::remove(to_fs(path), ec) && !ec;
  } catch (...) {
    return false;
  }
}

std::optional<double> modified_age(const std::string& path) noexcept {
  try {
    if (has_nul(path)) return std::nullopt;
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(to_fs(path), ec);
    if (ec) return std::nullopt;
    // Measured against file_time_type's own clock so the two times compare; a modification time in
    // the future gives a negative age.
    const auto age = std::filesystem::file_time_type::clock::now() - t;
    return std::chrono::duration<double>(age).count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<long long> affinity_cpus() noexcept {
#ifdef __linux__
  // Sets large enough for the kernel's CPU count (it refuses smaller ones).
  for (int n = 1024; n <= (1 << 20); n *= 4) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // errno is saved before CPU_FREE, which may change it.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<long long>(count) : std::nullopt;
    if (err != EINVAL) return std::nullopt;
  }
#endif
  return std::nullopt;
}

std::optional<Terminal> stdout_terminal() noexcept {
  if (!::isatty(STDOUT_FILENO)) return std::nullopt;
  Terminal t;
  // Every POSIX terminal counts as taking escape sequences; columns stays 0 when the size ioctl
  // fails or reports 0.
  t.vt = true;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) t.columns = ws.ws_col;
  return t;
}

}  // namespace tarnvale::platform
#endif
