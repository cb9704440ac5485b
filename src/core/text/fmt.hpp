// Fixed-point number text: the decimal with `digits` places nearest to the
// stored double, ties to even (as the host's format(x, ".Nf")), "nan",
// "inf", "-inf" for the special values, "-0.0" for negative zero.
#pragma once

#include <string>

namespace tarnvale::fmt {

void append_fixed(std::string& out, double v, int digits);
std::string fixed(double v, int digits);

}  // namespace tarnvale::fmt
