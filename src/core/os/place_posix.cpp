// The POSIX branch of where a writer's bytes go (place.hpp): the path's
// links followed to the name a file is replaced under, and an existing
// device, FIFO or socket opened to be written into.
#ifndef _WIN32
#include "core/os/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/durable.hpp"
#include "core/os/platform.hpp"
#include "core/os/platform_detail.hpp"
#include "core/paths/paths.hpp"

namespace tarnvale::platform {

namespace {

constexpr int kMaxLinks = 40;  // as the system's own limit on a chain of links

// The target of the link at `link`, as a path (a relative target is taken
// from the link's folder); empty when it cannot be read.
std::string link_target(const std::string& link) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  if (buf.front() == '/') return buf;
  return paths::join(durable::parent_of(link), buf, kNativeFlavor);
}

// The last name of the chain of links that starts at `path`: a regular file
// or nothing. Empty when the chain cannot be followed to such a name (a
// link the system makes up, as those of /proc).
std::string final_name(std::string path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? path : std::string();
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? path : std::string();
    path = link_target(path);
    if (path.empty()) return {};
  }
  return {};
}

}  // namespace

OutPlace out_place(const std::string& path) {
  if (detail::has_nul(path)) return {Place::kAbsent, path};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there, or a link to nothing: the file is made where the
    // chain of links ends.
    const std::string end = errno == ENOENT ? final_name(path) : std::string();
    return {Place::kAbsent, end.empty() ? path : end};
  }
  if (S_ISDIR(st.st_mode)) return {Place::kFolder, path};
  if (!S_ISREG(st.st_mode)) return {Place::kStream, path};
  const std::string end = final_name(path);
  // A regular file behind a link that cannot be followed by name is
  // written into, never replaced beside it.
  if (end.empty()) return {Place::kStream, path};
  return {Place::kFile, end};
}

int folder_error_code() noexcept { return EISDIR; }
int exists_error_code() noexcept { return EEXIST; }

// A second name and the first one removed: never replaces, on every POSIX
// file system that has hard links; one that has none is told by the rename
// that follows a look (a moment's race only there).
bool move_new(const std::string& from, const std::string& to) {
  if (detail::has_nul(from) || detail::has_nul(to)) throw OsError(EINVAL, from, to);
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) throw OsError(errno, from);
    return true;
  }
  const int e = errno;
  if (e == EEXIST) return false;
  if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EXDEV) throw OsError(e, from, to);
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno, from, to);
  return true;
}

void OutFile::open_into(const std::string& path) {
  path_ = path;
  if (detail::has_nul(path)) throw OsError(EINVAL, path);
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw OsError(errno, path);
}

}  // namespace tarnvale::platform

#endif
