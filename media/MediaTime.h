#pragma once
// Times and durations as files state them, made safe to compute with. A
// damaged header can state anything (an AVI whose scale is 0xFFFFFFFF makes
// FFmpeg report a duration of 2^63 seconds): such values are never cast to
// an integer unchecked, and a duration no recording can have counts as
// unknown.
#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

struct AVFormatContext;
struct AVStream;

namespace crn::av {

// Longer than any recording this program is given: one year.
inline constexpr int64_t kMaxMediaDurationMs = 366LL * 24 * 3600 * 1000;

// ATicks of ATimeBase in milliseconds, rounded half to even; 0 (unknown)
// when the count is missing (AV_NOPTS_VALUE), not positive, or longer than
// kMaxMediaDurationMs.
int64_t FileDurationMs(int64_t ATicks, AVRational ATimeBase);

// A time in seconds as milliseconds, rounded half to even and kept within
// plus or minus 2^62 (NaN gives 0), so that sums and differences of two such
// times still fit.
int64_t SecondsToMs(double ASeconds);

// Milliseconds as a time stamp in ATimeBase, rounded half to even and kept
// within the 64-bit range; 0 for a time base that is not positive.
int64_t MsToTicks(int64_t AMs, AVRational ATimeBase);

// Where AStream's first picture lies on the stream's clock, in milliseconds:
// its start time, else the container's, else 0. A recorder's clock often
// starts far from 0; a duration is counted from here. Never negative.
int64_t StreamStartMs(const AVFormatContext* AFormat, const AVStream* AStream);

// AStream's length from its first picture, in milliseconds (0: unknown): its
// own duration, else the container's. A container's duration estimated from
// the time stamps (MPEG-TS, MPEG-PS) is a length already; one read from a
// header (Matroska, MP4) runs from time 0, so the start is taken off it.
int64_t StreamLengthMs(const AVFormatContext* AFormat, const AVStream* AStream);

}  // namespace crn::av
