#pragma once
// Rounding and printf-style text that never follow the process locale.
#include <fmt/printf.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace crn {

// Delphi's Round: nearest integer, halves to even (2.5 -> 2, 3.5 -> 4).
// Use this everywhere a double becomes an integer; never std::round.
inline int64_t RoundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

// printf syntax ("%d", "%.2f", "%s" ...), "." as decimal separator always.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

}  // namespace crn
