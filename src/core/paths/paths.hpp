// Path texts as the host's pure paths treat them: suffix and stem rules,
// pure-path text forms, joining, result table names (the os.path rules are
// in ospath.hpp). Both flavours (POSIX and Windows) are implemented
// everywhere so that each can be unit-tested on any host; the runtime uses
// kNativeFlavor.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {

enum class Flavor { Posix, Windows };
#ifdef _WIN32
inline constexpr Flavor kNativeFlavor = Flavor::Windows;
#else
inline constexpr Flavor kNativeFlavor = Flavor::Posix;
#endif

// Lower-cases a UTF-8 text the way the host's str.lower does. ASCII is
// handled here; a text with any non-ASCII byte is handed to `non_ascii`
// (the binding passes the host's str.lower). With no callback, only ASCII
// letters are lowered.
using LowerFn = std::function<std::string(std::string_view)>;
std::string lower(std::string_view s, const LowerFn& non_ascii);
bool is_ascii(std::string_view s);

namespace paths {

inline constexpr std::string_view kResultSuffix = ".BirdNET.results.csv";

bool is_sep(char c, Flavor f);

// Text form of a pure path (what str(PurePosixPath(p)) or
// str(PureWindowsPath(p)) give): separators unified (Windows: '\'), runs of
// separators and "." components dropped, ".." kept, "" gives ".".
std::string pure_text(std::string_view p, Flavor f);

// Components as PurePath.parts gives them: drive and root together as the
// first component when present (e.g. "C:\\", "/", "\\\\srv\\share\\"),
// then each name.
std::vector<std::string> parts(std::string_view p, Flavor f);

// Appends the components of p (exactly what parts() gives) joined by '\0'
// to `key`, without building the component list. Used for sort keys.
void append_parts_key(std::string& key, std::string_view p, Flavor f);

// Final component of a pure path (PurePath.name): "" for a bare root/drive.
std::string_view name(std::string_view p, Flavor f);

// Suffix of a file name: from the last dot on, when that dot is neither the
// first nor the last character of the name; otherwise empty.
std::string_view suffix(std::string_view file_name);
// File name without its suffix (whole name when it has none).
std::string_view stem(std::string_view file_name);

// True when the suffix, lower-cased, is one of the accepted audio suffixes.
bool is_audio_suffix(std::string_view suffix);
// Audio candidate test of a file name found in a folder: audio suffix and
// the name does not begin with "._".
bool is_audio_name(std::string_view file_name);
// The accepted suffixes, lower case with the dot, in a fixed order.
const std::vector<std::string>& audio_suffixes();

// PurePath(dir) / child, as text. An absolute child replaces dir.
std::string join(std::string_view dir, std::string_view child, Flavor f);
bool is_absolute(std::string_view p, Flavor f);
// PurePath(p).absolute() against the given working folder, as text.
std::string absolute(std::string_view p, std::string_view cwd, Flavor f);

// <out_dir>/<stem of audio's name>.BirdNET.results.csv, as text.
std::string result_name(std::string_view out_dir, std::string_view audio, Flavor f);
// The writer's temporary sibling: the last suffix replaced by ".tmp"
// (x.BirdNET.results.csv -> x.BirdNET.results.tmp); ".tmp" appended when
// the name has no suffix.
std::string temp_sibling(std::string_view target, Flavor f);

}  // namespace paths
}  // namespace tarnvale
