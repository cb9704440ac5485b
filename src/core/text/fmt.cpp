// Fixed-point number text, rounded as the host formats a float.
#include "core/text/fmt.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarnvale::fmt {

void append_fixed(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "nan";  // the host prints no sign for NaN
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (digits < 0) digits = 0;
  // Largest finite double has 309 integer digits.
  char small[400];
  const std::size_t need = 330 + static_cast<std::size_t>(digits);
  if (need <= sizeof small) {
    auto r = std::to_chars(small, small + sizeof small, v, std::chars_format::fixed, digits);
    out.append(small, r.ptr);
    return;
  }
  std::string big(need, '\0');
  auto r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, digits);
  out.append(big.data(), r.ptr);
}

std::string fixed(double v, int digits) {
  std::string s;
  append_fixed(s, v, digits);
  return s;
}

}  // namespace tarnvale::fmt
