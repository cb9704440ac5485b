// The Windows branch of where a writer's bytes go (place.hpp): symbolic
// links and other name-surrogate reparse points followed to the name a file
// is replaced under, and a device (NUL, CON, a named pipe) opened to be
// written into.
#ifdef _WIN32
#include "core/os/place.hpp"

#include <filesystem>
#include <system_error>

#include "core/os/durable.hpp"
#include "core/os/platform.hpp"
#include "core/os/platform_win_detail.hpp"  // <windows.h>, lean
#include "core/paths/paths.hpp"

namespace tarnvale::platform {

using win::system_text;
using win::wide;

namespace {

constexpr int kMaxLinks = 40;

// The last name of the chain of links that starts at `path`; empty when
// the chain cannot be followed.
std::string final_name(std::string path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(to_fs(path), ec);
    if (ec || st.type() == std::filesystem::file_type::not_found) return path;
    if (st.type() != std::filesystem::file_type::symlink) return path;
    const std::filesystem::path target = std::filesystem::read_symlink(to_fs(path), ec);
    if (ec) return {};
    const std::string t = from_fs(target);
    path = target.is_absolute() ? t : paths::join(durable::parent_of(path), t, kNativeFlavor);
  }
  return {};
}

// The kind of what the name opens (following reparse points): the type of
// the handle the system gives.
Place opened_kind(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Place::kAbsent;
  Place kind = Place::kFile;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    kind = Place::kStream;
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) kind = Place::kFolder;
  }
  CloseHandle(h);
  return kind;
}

}  // namespace

OutPlace out_place(const std::string& path) {
  std::wstring name;
  if (!system_text(path, name)) return {Place::kAbsent, path};
  const Place kind = opened_kind(name);
  if (kind == Place::kFolder || kind == Place::kStream) return {kind, path};
  const std::string end = final_name(path);
  if (end.empty()) return {kind == Place::kFile ? Place::kStream : Place::kAbsent, path};
  return {kind, end};
}

int folder_error_code() noexcept { return ERROR_DIRECTORY; }
int exists_error_code() noexcept { return ERROR_FILE_EXISTS; }

bool move_new(const std::string& from, const std::string& to) {
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  throw OsError(static_cast<int>(e), from, to);
}

void OutFile::open_into(const std::string& path) {
  path_ = path;
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw OsError(static_cast<int>(GetLastError()), path);
  fd_ = win::writing_fd(h, path);
}

}  // namespace tarnvale::platform

#endif
