#pragma once
// Rounding and printf-style text that never follow the process locale.
#include <fmt/printf.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace crn {

// Delphi's Round: nearest integer, halves to even (2.5 -> 2, 3.5 -> 4).
// Use this everywhere a double becomes an integer; never std::round.
inline int64_t RoundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

// RoundHalfEven kept within lo..hi, also for values beyond the 64-bit range
// (a plain conversion of those is undefined).
inline int64_t RoundHalfEvenClamped(double value, int64_t lo, int64_t hi) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const double r = std::nearbyint(value);
  if (!(r >= -kTwo63)) return lo;  // NaN too
  if (r >= kTwo63) return hi;
  const int64_t v = static_cast<int64_t>(r);
  return v < lo ? lo : (v > hi ? hi : v);
}

// Delphi's EnsureRange: value raised to lo, then lowered to hi, so a range
// whose hi lies below its lo yields hi.
inline int64_t EnsureRange(int64_t value, int64_t lo, int64_t hi) {
  const int64_t raised = value < lo ? lo : value;
  return raised > hi ? hi : raised;
}

// printf syntax ("%d", "%.2f", "%s" ...), "." as decimal separator always.
template <typename... Args>
std::string Format(const char* format, const Args&... args) {
  return fmt::sprintf(format, args...);
}

// An exact count of bytes: "1 byte", "812 bytes".
inline std::string ByteCountText(uint64_t bytes) { return Format(bytes == 1 ? "%u byte" : "%u bytes", bytes); }

// A size for messages: "1 byte", "812 bytes", "3.4 MiB", "10.0 GiB"; more
// decimals tell apart sizes that round to the same text.
inline std::string ByteSizeText(uint64_t bytes, int decimals = 1) {
  if (bytes < 1024) return ByteCountText(bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return Format("%.*f %s", decimals, value, units[unit]);
}

// Two sizes as texts that differ when the sizes do: with more decimals, or
// in exact bytes, where one decimal would round them to the same text.
inline std::pair<std::string, std::string> DistinctByteSizeTexts(uint64_t first, uint64_t second) {
  for (int decimals = 1; decimals <= 3; ++decimals) {
    std::pair<std::string, std::string> texts(ByteSizeText(first, decimals), ByteSizeText(second, decimals));
    if (first == second || texts.first != texts.second) return texts;
  }
  return {ByteCountText(first), ByteCountText(second)};
}

}  // namespace crn
