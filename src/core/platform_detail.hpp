// Internal to the platform units: small helpers both branches use.
#pragma once

#include <string>

namespace tarnvale::platform::detail {

inline bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

}  // namespace tarnvale::platform::detail
