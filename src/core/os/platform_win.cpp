// The Windows branch of the platform layer: the conversion of path texts
// (UTF-8 with lone surrogates kept) to the system's wide names, the current
// folder, file kinds, stamps and identities, listing, making and removing
// folder entries. Reading, writing and replacing files are in
// platform_win_files.cpp.
#ifdef _WIN32
#include "core/os/platform.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "core/os/platform_detail.hpp"
#include "core/os/platform_win_detail.hpp"  // <windows.h>, lean
#include "core/paths/winpath.hpp"

namespace tarnvale::platform {

using detail::has_nul;
using win::ignored_error;
using win::system_text;
using win::wide;

// The library's own conversion rejects lone surrogates, which Windows names
// may hold: the core's own conversion keeps them.
std::filesystem::path to_fs(std::string_view p) {
  const std::optional<std::u16string> u = winpath::to_utf16(p);
  if (!u) throw OsError(ERROR_INVALID_NAME, std::string(p));
  return std::filesystem::path(std::wstring(u->begin(), u->end()));
}

std::string from_fs(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  return winpath::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
// ------------------------------------------------------------------ Windows

namespace {

std::string utf8_of(const wchar_t* w, std::size_t n) {
  return winpath::to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w), n));
}

std::string current_folder() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  for (;;) {
    std::wstring buf(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, buf.data());
    if (got == 0) throw OsError(static_cast<int>(GetLastError()), ".");
    if (got < n) return utf8_of(buf.data(), got);
    n = got;  // changed in between: retry with the size now needed
  }
}

// The current folder of another drive, kept by the system in the hidden
// environment entry "=D:"; "" when there is none.
std::string drive_folder(char drive) {
  const wchar_t name[] = {L'=', static_cast<wchar_t>(drive), L':', 0};
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, buf.data(), n);
  if (got == 0 || got >= n) return {};
  return utf8_of(buf.data(), got);
}

}  // namespace

namespace win {

// The UTF-16 text handed to the system for a path: its extended-length form
// when it is too long for the plain rules (see winpath::system_path).
// False for a text that no Windows name can have (a NUL, bytes that are not
// WTF-8).
bool system_text(const std::string& path, std::wstring& out) {
  if (has_nul(path)) return false;
  const std::optional<std::u16string> u =
      winpath::to_utf16(winpath::system_path(path, current_folder, drive_folder));
  if (!u) return false;
  out.assign(u->begin(), u->end());
  return true;
}

// Same, throwing "invalid name" for a text that cannot be a name.
std::wstring wide(const std::string& path) {
  std::wstring w;
  if (!system_text(path, w)) throw OsError(ERROR_INVALID_NAME, path);
  return w;
}

// Errors that the host's Path.is_file()/is_dir() treat as "not there": the
// codes it maps to ENOENT, ENOTDIR, EBADF and ELOOP, and the Windows codes
// it ignores itself (not ready, invalid name, cannot resolve).
bool ignored_error(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_READY:
    case ERROR_INVALID_NAME:
    case ERROR_CANT_RESOLVE_FILENAME:
      return true;
    default:
      return false;
  }
}

}  // namespace win

namespace {

HANDLE open_for_query(const std::wstring& sys) {
  return CreateFileW(sys.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

std::int64_t ticks_of(const FILETIME& t) {  // 100 ns since 1601
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

std::int64_t size_of(DWORD high, DWORD low) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Kind of a path following links; error code in `err` (0 on success). A
// regular file's stamp goes to `stamp` and the identity to `id` when asked
// for (none is told when only the folder entry could be read).
Kind query_kind(const std::string& path, DWORD& err, FileStamp* stamp = nullptr, std::optional<FileId>* id = nullptr) {
  err = 0;
  std::wstring sys;
  if (!system_text(path, sys)) return Kind::kNone;  // a malformed name is absent
  HANDLE h = open_for_query(sys);
  if (h == INVALID_HANDLE_VALUE) {
    err = GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
      // A file in use or without read-attribute rights: its folder entry
      // still tells (unless it is a link, which would have to be followed).
      WIN32_FIND_DATAW fd;
      HANDLE fh = FindFirstFileW(sys.c_str(), &fd);
      if (fh != INVALID_HANDLE_VALUE) {
        FindClose(fh);
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          err = 0;
          if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::kDir;
          if (stamp) *stamp = FileStamp{size_of(fd.nFileSizeHigh, fd.nFileSizeLow), ticks_of(fd.ftLastWriteTime)};
          return Kind::kFile;
        }
      }
    }
    return Kind::kNone;
  }
  BY_HANDLE_FILE_INFORMATION info;
  Kind k = Kind::kNone;
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    // A device, pipe or console: told apart by its type alone (it may have
    // no file information to give, as NUL has none).
    const DWORD e = GetLastError();
    if (type == FILE_TYPE_UNKNOWN && e != NO_ERROR)
      err = e;
    else
      k = Kind::kOther;
  } else if (!GetFileInformationByHandle(h, &info)) {
    err = GetLastError();
  } else {
    k = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::kDir : Kind::kFile;
    if (id)
      *id = FileId{info.dwVolumeSerialNumber,
                   (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (stamp && k == Kind::kFile)
      *stamp = FileStamp{size_of(info.nFileSizeHigh, info.nFileSizeLow), ticks_of(info.ftLastWriteTime)};
  }
  CloseHandle(h);
  return k;
}

}  // namespace

std::optional<FileId> dir_identity(const std::string& path) {
  std::wstring sys;
  if (!system_text(path, sys)) return std::nullopt;
  HANDLE h = open_for_query(sys);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  std::optional<FileId> id;
  if (GetFileInformationByHandle(h, &info)) {
    id = FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }
  CloseHandle(h);
  return id;
}

Kind kind_of(const std::string& path) {
  DWORD err = 0;
  const Kind k = query_kind(path, err);
  if (err != 0 && !ignored_error(err)) throw OsError(static_cast<int>(err), path);
  return k;
}

Kind kind_and_stamp(const std::string& path, FileStamp& stamp, std::optional<FileId>* id) {
  stamp = FileStamp{};
  if (id) id->reset();
  DWORD err = 0;
  const Kind k = query_kind(path, err, &stamp, id);
  if (err != 0 && !ignored_error(err)) throw OsError(static_cast<int>(err), path);
  if (err != 0) {
    stamp = FileStamp{};
    if (id) id->reset();
  }
  return k;
}

FileStamp file_stamp(const std::string& path) noexcept {
  try {
    FileStamp stamp;
    DWORD err = 0;
    const Kind k = query_kind(path, err, &stamp);
    return err == 0 && k == Kind::kFile ? stamp : FileStamp{};
  } catch (...) {
    return FileStamp{};
  }
}

bool name_refused(int code) noexcept {
  switch (code) {
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

Kind kind_of_noexcept(const std::string& path) noexcept {
  try {
    DWORD err = 0;
    const Kind k = query_kind(path, err);
    return err ? Kind::kNone : k;
  } catch (...) {
    return Kind::kNone;
  }
}

std::string cwd() { return current_folder(); }

bool exists(const std::string& path) noexcept {
  return kind_of_noexcept(path) != Kind::kNone;
}

bool list_dir(const std::string& path, std::vector<DirEntry>& out) {
  std::string base = path;
  if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != ':') base += '\\';
  // The pattern is the folder's system form and "*" (the system form of a
  // long folder has been resolved already, so the '*' is appended to it
  // rather than to the path text).
  std::wstring pattern;
  if (!system_text(path, pattern)) return false;
  if (pattern.rfind(L"\\\\?\\", 0) == 0) {
    if (pattern.back() != L'\\') pattern += L'\\';
  } else {
    if (!system_text(base, pattern)) return false;
  }
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    const wchar_t* n = fd.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    DirEntry e;
    e.name = utf8_of(n, std::wcslen(n));
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      e.is_dir = kind_of_noexcept(base + e.name) == Kind::kDir;
    else
      e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.push_back(std::move(e));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

// Each folder from the top down, through the system forms of the full
// path (the library's create_directories would neither take extended-length
// paths nor report Windows error codes).
void make_dirs(const std::string& path) {
  std::wstring sys;
  if (!system_text(path, sys)) throw OsError(ERROR_INVALID_NAME, path);
  if (kind_of_noexcept(path) == Kind::kDir) return;
  const std::string full = winpath::full_path(path, current_folder, drive_folder);
  std::size_t end = winpath::root_length(full);
  if (end == 0) throw OsError(ERROR_INVALID_NAME, path);
  while (end < full.size()) {
    std::size_t next = full.find('\\', end);
    if (next == std::string::npos) next = full.size();
    const std::string folder = full.substr(0, next);
    end = next + 1;
    if (CreateDirectoryW(wide(folder).c_str(), nullptr)) continue;
    const DWORD e = GetLastError();
    if (kind_of_noexcept(folder) == Kind::kDir) continue;
    // A file in the way of a parent: the next level reports "path not
    // found", as the host's makedirs does.
    if (e == ERROR_ALREADY_EXISTS && end < full.size()) continue;
    throw OsError(static_cast<int>(e), path);
  }
  // Nothing below the root to create: the drive or share itself is missing.
  if (kind_of_noexcept(path) != Kind::kDir) throw OsError(ERROR_PATH_NOT_FOUND, path);
}

bool remove_file(const std::string& path) noexcept {
  try {
    std::wstring sys;
    return system_text(path, sys) && DeleteFileW(sys.c_str());
  } catch (...) {
    return false;
  }
}

std::optional<double> modified_age(const std::string& path) noexcept {
  try {
    std::wstring sys;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!system_text(path, sys) || !GetFileAttributesExW(sys.c_str(), GetFileExInfoStandard, &data))
      return std::nullopt;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) {  // 100 ns since 1601
      return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(now) - ticks(data.ftLastWriteTime)) / 1e7;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<long long> affinity_cpus() noexcept {
  DWORD_PTR mine = 0;
  DWORD_PTR machine = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &mine, &machine) || mine == 0) return std::nullopt;
  long long n = 0;
  for (; mine != 0; mine &= mine - 1) ++n;
  return n;
}

std::optional<Terminal> stdout_terminal() noexcept {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
  constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return std::nullopt;
  Terminal t;
  t.vt = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(out, &info) && info.srWindow.Right >= info.srWindow.Left)
    t.columns = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return t;
}

}  // namespace tarnvale::platform
#endif
