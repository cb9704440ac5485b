// The Windows branch of the platform layer, its files: reading a file whole
// or its two ends, the output file (created, written, flushed, closed), the
// input file read in pieces, and replacing one file by another. Path texts
// reach the system through the conversion in platform_win.cpp.
#ifdef _WIN32
#include "core/os/platform.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/os/platform_detail.hpp"
#include "core/os/platform_win_detail.hpp"  // <windows.h>, lean

namespace tarnvale::platform {

using detail::has_nul;
using win::ignored_error;
using win::system_text;
using win::wide;

// Opened with all three share modes, so a file that another process is writing, renaming or
// deleting can still be read. The loop appends 64 KiB pieces until ReadFile reports zero bytes. On
// any failure the handle is closed before OsError is thrown with the Windows code.
std::string read_file(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw OsError(static_cast<int>(GetLastError()), path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      throw OsError(static_cast<int>(e), path);
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
}

void replace_file(const std::string& from, const std::string& to) {
  // Another process replacing or briefly holding the same target (another
  // runner, a virus scanner) makes the move fail for a moment: retry for
  // up to about a second before giving up.
  for (int attempt = 0;; ++attempt) {
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk, which
    // is why sync_folder can do nothing. Both names are converted again on each attempt.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD e = GetLastError();
    // Attempts run from 0 to 20, giving at most 20 sleeps of 50 ms, about one second. Any other
    // error fails at once. So does a folder as the target, since that denial would not go away by
    // waiting.
    if (attempt >= 20 || (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) ||
        kind_of_noexcept(to) == Kind::kDir)
      throw OsError(static_cast<int>(e), from, to);
    Sleep(50);
  }
}

// On success the CRT descriptor owns `h`, and closing the descriptor closes the handle, so callers
// must not call CloseHandle afterwards. On failure the handle is already closed here.
int win::writing_fd(HANDLE h, const std::string& path) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    throw OsError(ERROR_TOO_MANY_OPEN_FILES, path);
  }
  return fd;
}

// CREATE_ALWAYS empties an existing file. While it is open, others may read or delete it but not
// write to it.
OutFile::OutFile(const std::string& path) : path_(path) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw OsError(static_cast<int>(GetLastError()), path);
  fd_ = win::writing_fd(h, path);
}

// path_ is set first so that later errors name the file. An existing file returns false rather
// than throwing, leaving the caller free to try another name; every other failure throws.
bool OutFile::open_new(const std::string& path) {
  path_ = path;
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
    throw OsError(static_cast<int>(e), path);
  }
  fd_ = win::writing_fd(h, path);
  return true;
}

OutFile::~OutFile() {
  if (fd_ >= 0) _close(fd_);
}

// WriteFile may write less than asked, so the loop drops only `done` bytes and tries again.
void OutFile::write(std::string_view bytes) {
  if (fd_ < 0) throw OsError(ERROR_INVALID_HANDLE, path_);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  while (!bytes.empty()) {
    // Each request is capped at 1 GiB so it fits a DWORD: a 3 GiB text goes out as three 1 GiB
    // writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), chunk, &done, nullptr)) throw OsError(static_cast<int>(GetLastError()), path_);
    bytes.remove_prefix(done);
  }
}

void OutFile::sync() {
  if (fd_ < 0) throw OsError(ERROR_INVALID_HANDLE, path_);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (FlushFileBuffers(h)) return;
  const DWORD e = GetLastError();
  // A device or share that has nothing to flush says so; that is no failure.
  if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED) return;
  throw OsError(static_cast<int>(e), path_);
}

// NTFS journals its folder entries, and every move is written through.
void sync_folder(const std::string&) {}

// Every failure gives nullopt, including a malformed name thrown by wide(). Only disk files whose
// size can be read reach read_ends_with; pipes and devices give nullopt.
std::optional<FileEnds> read_ends(const std::string& path, std::size_t head, std::size_t tail) noexcept {
  try {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    // Reads at an explicit position through OVERLAPPED offsets instead of the handle's file
    // pointer. The offset is split into two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1. At end of file it stops early and shrinks `out` to the bytes read. It returns false on
    // any other read error.
    auto read_at = [h](std::string& out, std::size_t n, std::uint64_t off) {
      out.resize(n);
      std::size_t got = 0;
      while (got < n) {
        OVERLAPPED ov{};
        const std::uint64_t at = off + got;
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD r = 0;
        if (!ReadFile(h, out.data() + got, static_cast<DWORD>(n - got), &r, &ov)) {
          if (GetLastError() == ERROR_HANDLE_EOF) break;
          return false;
        }
        if (r == 0) break;
        got += r;
      }
      out.resize(got);
      return true;
    };
    std::optional<FileEnds> ends;
    LARGE_INTEGER size;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size))
      ends = detail::read_ends_with(read_at, static_cast<std::uint64_t>(size.QuadPart), head, tail);
    CloseHandle(h);
    return ends;
  } catch (...) {
    return std::nullopt;
  }
}

// fd_ is cleared before _close, so even when this throws, the destructor will not close the
// descriptor a second time.
void OutFile::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) throw OsError(static_cast<int>(GetLastError()), path_);
}

InFile::~InFile() { close(); }

// Any previous file is closed first. Returns false for a malformed name or for an error that
// ignored_error counts as "not there". Any other open failure throws.
bool InFile::open(const std::string& path) {
  close();
  path_ = path;
  std::wstring w;
  if (has_nul(path) || !system_text(path, w)) return false;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (ignored_error(e)) return false;
    throw OsError(static_cast<int>(e), path);
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD e = 0;
  // Only a regular disk file is accepted: a device or pipe is refused as an invalid function, and
  // a folder with ERROR_DIRECTORY.
  if (GetFileType(h) != FILE_TYPE_DISK)
    e = ERROR_INVALID_FUNCTION;
  else if (!GetFileInformationByHandle(h, &info))
    e = GetLastError();
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    e = ERROR_DIRECTORY;
  if (e != 0) {
    CloseHandle(h);
    throw OsError(static_cast<int>(e), path);
  }
  fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd_ < 0) {
    CloseHandle(h);
    throw OsError(ERROR_TOO_MANY_OPEN_FILES, path);
  }
  // The size is taken once, at open, from the handle's information, so later growth of the file is
  // not seen.
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

// Returns the count read, which is 0 at end of file. Requests are capped at 1 GiB, so callers loop
// for more.
std::size_t InFile::read(char* buf, std::size_t n) {
  if (fd_ < 0) throw OsError(ERROR_INVALID_HANDLE, path_);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(h, buf, want, &got, nullptr)) throw OsError(static_cast<int>(GetLastError()), path_);
  return got;
}

void InFile::rewind() {
  if (fd_ < 0) throw OsError(ERROR_INVALID_HANDLE, path_);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) throw OsError(static_cast<int>(GetLastError()), path_);
}

void InFile::seek(std::uint64_t offset) {
  if (fd_ < 0) throw OsError(ERROR_INVALID_HANDLE, path_);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  LARGE_INTEGER to;
  // Clearing the top bit keeps the value non-negative once cast to the signed LONGLONG.
  to.QuadPart = static_cast<LONGLONG>(offset & 0x7FFFFFFFFFFFFFFFull);
  if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) throw OsError(static_cast<int>(GetLastError()), path_);
}

// The result of _close is ignored, so the destructor and open() can call this without throwing.
void InFile::close() noexcept {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

}  // namespace tarnvale::platform
#endif
