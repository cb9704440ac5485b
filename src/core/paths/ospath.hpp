// The os.path rules of both flavours (posixpath and ntpath): lexical
// normalisation, base names, joining and the stem before the last dot. Both
// flavours are implemented everywhere so that each can be unit-tested on any
// host; the runtime uses kNativeFlavor.
#pragma once

#include <string>
#include <string_view>

#include "core/paths/paths.hpp"

namespace tarnvale {
namespace paths {

// Lexical normalisation as os.path.normpath does it for the flavour
// (posixpath.normpath / ntpath.normpath).
std::string normpath(std::string_view p, Flavor f);
// os.path.basename for the flavour (Windows: after the drive and the last
// '\' or '/').
std::string_view basename(std::string_view p, Flavor f);
// os.path.join(a, b) for the flavour.
std::string os_join(std::string_view a, std::string_view b, Flavor f);
// Cut before the last "." of a base name; a name without "." is whole
// (".abc" gives "").
std::string_view dot_stem(std::string_view base);

}  // namespace paths
}  // namespace tarnvale
