#pragma once
// Letter-case-insensitive comparison of the system's own words (status
// texts, preset names, class names). Only ASCII letters fold, as in the
// file formats, so the result never depends on the process locale.
#include <string_view>

namespace crn {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace crn
