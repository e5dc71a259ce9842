#pragma once
// Seeking that never lands after its target. A backward seek by time stamp
// lands at or before the target only where the demuxer has an index; on
// MPEG-TS (and other containers without one) libavformat searches by time
// stamp and may land up to a key-frame interval late. So after each seek the
// caller looks at what comes first (the first decoded frame, the first key
// packet), and while that lies after the target the seek is repeated further
// back with a growing margin, down to the start of the stream. Bounded: the
// margin doubles, the start ends the search, and so does having read as
// many bytes as the file holds without the probe finding anything (a stream
// none of whose pictures decode).
#include <cstdint>
#include <functional>
#include <optional>

extern "C" {
#include <libavformat/avformat.h>
}

namespace crn::av {

// Called after every successful seek: empty the decoder, drop held packets.
using TSeekReset = std::function<void()>;
// Reads what the seek delivers first and returns its time stamp in the
// stream's time base: AV_NOPTS_VALUE when it has none (accepted as is),
// nullopt when nothing came at all (the seek then goes further back).
using TSeekProbe = std::function<std::optional<int64_t>()>;

// Seeks `streamIndex` so that the first unit read afterwards lies at or
// before `targetTs` (stream time base), or at the stream's start when the
// target lies before it; a demuxer that refuses every seek by time (a raw
// stream) starts over from the first byte. False when no seek succeeds. On success the probe has already consumed the first
// unit of the final position: the caller keeps what it read.
bool SeekAtOrBefore(AVFormatContext* AFormat, int AStreamIndex, int64_t ATargetTs, const TSeekReset& AReset,
                    const TSeekProbe& AProbe);

// The first byte of the file, where the demuxer allows byte positions.
bool SeekToFirstByte(AVFormatContext* fmt, int streamIndex);

}  // namespace crn::av
