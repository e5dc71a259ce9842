/*
 * Converts between stream ticks, seconds and milliseconds, and works out a stream's start and
 * length from them. The calculations run in double, where a huge header value cannot overflow as
 * an integer would, and are clamped on the way back. The stream's own values come before the
 * container's.
 */
#include "media/MediaTime.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "platform/Numbers.h"

namespace crn::av {

namespace {
constexpr int64_t kTimeLimitMs = int64_t{1} << 62;
}

int64_t FileDurationMs(int64_t ATicks, AVRational ATimeBase) {
  if (ATicks == AV_NOPTS_VALUE || ATicks <= 0 || ATimeBase.num <= 0 || ATimeBase.den <= 0) return 0;
  const double ms = static_cast<double>(ATicks) * ATimeBase.num / ATimeBase.den * 1000.0;
  // Written as a negated comparison because any comparison with NaN is false.
  if (!(ms <= static_cast<double>(kMaxMediaDurationMs))) return 0;  // NaN too
  return crn::RoundHalfEvenClamped(ms, 0, kMaxMediaDurationMs);
}

int64_t SecondsToMs(double ASeconds) {
  if (std::isnan(ASeconds)) return 0;
  return crn::RoundHalfEvenClamped(ASeconds * 1000.0, -kTimeLimitMs, kTimeLimitMs);
}

int64_t MsToTicks(int64_t AMs, AVRational ATimeBase) {
  if (ATimeBase.num <= 0 || ATimeBase.den <= 0) return 0;
  // For example, 1500 ms in a time base of 1/90000 gives 135000 ticks.
  const double ticks = static_cast<double>(AMs) / 1000.0 * ATimeBase.den / ATimeBase.num;
  // The lowest value is left out because it is AV_NOPTS_VALUE, which would read as no time stamp.
  return crn::RoundHalfEvenClamped(ticks, std::numeric_limits<int64_t>::min() + 1,
                                   std::numeric_limits<int64_t>::max());
}

int64_t StreamStartMs(const AVFormatContext* AFormat, const AVStream* AStream) {
  if (AStream && AStream->start_time != AV_NOPTS_VALUE) return FileDurationMs(AStream->start_time, AStream->time_base);
  if (AFormat && AFormat->start_time != AV_NOPTS_VALUE) return FileDurationMs(AFormat->start_time, AV_TIME_BASE_Q);
  return 0;
}

int64_t StreamLengthMs(const AVFormatContext* AFormat, const AVStream* AStream) {
  if (AStream) {
    if (const int64_t own = FileDurationMs(AStream->duration, AStream->time_base); own > 0) return own;
  }
  if (!AFormat) return 0;
  const int64_t whole = FileDurationMs(AFormat->duration, AV_TIME_BASE_Q);
  if (whole <= 0 || AFormat->duration_estimation_method == AVFMT_DURATION_FROM_PTS) return whole;
  const int64_t start = StreamStartMs(AFormat, AStream);
  // A header duration of 10000 ms with a start of 2000 ms gives 8000; a start at or past the end
  // is not subtracted.
  return whole > start ? whole - start : whole;
}

}  // namespace crn::av
