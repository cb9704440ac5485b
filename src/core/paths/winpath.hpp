// Windows path texts as the system itself reads them, written as pure
// functions so that they are unit-tested on every host: the conversion
// between the core's narrow path texts and the system's UTF-16, and the
// extended-length form of paths too long for the system's plain path rules.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnvale::winpath {

// Windows names are sequences of 16-bit units that need not be valid UTF-16:
// NTFS accepts a surrogate without its partner. The host reads such a name
// as text with the lone surrogate kept, and hands the core its UTF-8 form
// with the surrogate encoded like any other code point (three bytes
// ED A0..BF xx), the form known as WTF-8.
//
// to_utf16: a surrogate pair, whether written as one four-byte sequence or
// as two three-byte ones, becomes the pair; a lone surrogate becomes that
// single unit. Bytes that are no such sequence (stray continuation bytes,
// overlong forms, values above U+10FFFF, a truncated sequence) give nullopt.
std::optional<std::u16string> to_utf16(std::string_view wtf8);
// to_wtf8: the exact inverse; a lone surrogate is written as three bytes.
// Never fails.
std::string to_wtf8(std::u16string_view utf16);
// Length in UTF-16 units of a valid WTF-8 text.
std::size_t utf16_length(std::string_view wtf8);

// The current folder of the process, and the current folder of another
// drive (the letter upper-case; "" when that drive has none, meaning its
// root).
using CwdFn = std::function<std::string()>;
using DriveCwdFn = std::function<std::string(char drive)>;

// Longest full path (in UTF-16 units) the system takes without the
// extended-length prefix in every call the core makes: MAX_PATH (260) less
// the terminating NUL and the room for an 8.3 name that folder creation
// insists on.
inline constexpr std::size_t kPlainLimit = 247;

// The full path the system makes of `path` (GetFullPathNameW): relative,
// rooted ("\x") and drive-relative ("D:x") forms completed from the current
// folders; '/' read as '\'; repeated separators, "." and ".." resolved
// (never above the drive or the \\server\share root); one dot dropped from
// the end of every folder name, trailing dots and spaces from the last name.
// Device and extended-length paths ("\\.\", "\\?\") and a UNC path without
// a share are returned unchanged.
std::string full_path(std::string_view path, const CwdFn& cwd, const DriveCwdFn& drive_cwd);

// Length of the root of a full path: "C:\" or "\\server\share\" (0 when it
// has neither).
std::size_t root_length(std::string_view full);

// The text to hand the system for `path`: `path` itself while the system
// can take it as it is (device and extended-length paths, and every path
// whose full form and own text fit kPlainLimit); otherwise the
// extended-length form of its full path ("\\?\C:\..." or
// "\\?\UNC\server\share\..."), which the system takes literally, so the
// resolution above has been done first.
std::string system_path(std::string_view path, const CwdFn& cwd, const DriveCwdFn& drive_cwd);

}  // namespace tarnvale::winpath
