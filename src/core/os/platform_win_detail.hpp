// Internal to the Windows branch (platform_win.cpp, platform_win_files.cpp):
// how a path text becomes the name handed to the system, and which system
// errors mean "not there".
#pragma once
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tarnvale::platform::win {

// The UTF-16 text handed to the system for a path: its extended-length form
// when it is too long for the plain rules (see winpath::system_path).
// False for a text that no Windows name can have (a NUL, bytes that are not
// WTF-8).
bool system_text(const std::string& path, std::wstring& out);

// Same, throwing "invalid name" for a text that cannot be a name.
std::wstring wide(const std::string& path);

// Errors that the host's Path.is_file()/is_dir() treat as "not there": the
// codes it maps to ENOENT, ENOTDIR, EBADF and ELOOP, and the Windows codes
// it ignores itself (not ready, invalid name, cannot resolve).
bool ignored_error(DWORD e);

// The C runtime's descriptor for writing through `h`, a handle just opened
// for `path`; the handle is closed and OsError thrown when none is left.
int writing_fd(HANDLE h, const std::string& path);

}  // namespace tarnvale::platform::win

#endif
