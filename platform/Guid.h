#pragma once
#include <cstddef>
#include <string>

namespace crn {
// The length of NewGuidText's text.
inline constexpr size_t kGuidTextSize = 38;
// A new random (version 4) GUID as text: braces, upper-case hexadecimal
// digits in groups 8-4-4-4-12, e.g. "{0F8FAD5B-D9CB-469F-A165-70867728950E}".
// One process-wide generator, seeded once; safe from any thread.
std::string NewGuidText();
}  // namespace crn
