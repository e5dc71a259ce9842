#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace crn {
using SystemTime = std::chrono::system_clock::time_point;

// UTC as "YYYY-MM-DDThh:mm:ss.mmmZ".
std::string FormatIsoUtc(SystemTime time);
std::string NowIsoUtc();

// Reads "YYYY-MM-DDThh:mm:ss[.fff][Z|+hh:mm|-hh:mm]" (a missing zone counts as
// UTC); nullopt when the text is not such a time.
std::optional<SystemTime> ParseIsoTime(std::string_view text);
}  // namespace crn
