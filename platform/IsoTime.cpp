/*
 * Converts between system-clock times and ISO 8601 text at millisecond precision. Formatting
 * splits a time into calendar date and time of day; parsing moves one cursor through the text,
 * checks the fields, then takes off the zone offset to reach UTC.
 */
#include "platform/IsoTime.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace crn {
using namespace std::chrono;

std::string FormatIsoUtc(SystemTime time) {
  // Rounding down, not toward zero, keeps times before 1970 right: 1 ms before the epoch gives
  // 1969-12-31T23:59:59.999Z.
  auto ms = floor<milliseconds>(time);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> hms{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string NowIsoUtc() { return FormatIsoUtc(system_clock::now()); }

std::optional<SystemTime> ParseIsoTime(std::string_view t) {
  size_t i = 0;
  auto number = [&](int digits, int& out) {
    out = 0;
    for (int k = 0; k < digits; ++k, ++i) {
      if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  auto expect = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, s, msec = 0;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d)) return std::nullopt;
  if (!(expect('T') || expect(' ')) || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s))
    return std::nullopt;
  if (expect('.')) {
    int digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      // Digits past the third are dropped, not rounded; shorter fractions are scaled up below, so
      // ".5" goes 5, 50, 500.
      if (digits < 3) msec = msec * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) msec *= 10;
  }
  int offsetMin = 0;
  if (i < t.size()) {
    if (t[i] == 'Z' || t[i] == 'z') {
      ++i;
    } else if (t[i] == '+' || t[i] == '-') {
      int sign = t[i] == '-' ? -1 : 1;
      ++i;
      int oh, om = 0;
      if (!number(2, oh)) return std::nullopt;
      // The colon and the minutes are optional: "+02", "+0230" and "+02:30" all pass.
      expect(':');
      if (i < t.size() && !number(2, om)) return std::nullopt;
      offsetMin = sign * (oh * 60 + om);
    }
  }
  if (i != t.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 passes and rolls over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  SystemTime tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{msec};
  // A positive offset is ahead of UTC, hence the subtraction: 12:00+02:00 gives 120 minutes and
  // 10:00 UTC.
  return tp - minutes{offsetMin};
}

}  // namespace crn
