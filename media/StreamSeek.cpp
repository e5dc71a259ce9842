#include "media/StreamSeek.h"

#include <algorithm>

namespace crn::av {

namespace {

// The first retry goes one second further back; each next one twice as far.
// Forty doublings of a second pass any stream's length long before.
constexpr int64_t kFirstMarginMs = 1000;
constexpr int kMaxRetries = 40;

// The start of the stream, for demuxers that refuse a seek to its first
// time stamp: any position up to it.
bool SeekToStreamStart(AVFormatContext* fmt, int streamIndex, int64_t startTs) {
  if (av_seek_frame(fmt, streamIndex, startTs, AVSEEK_FLAG_BACKWARD) >= 0) return true;
  return avformat_seek_file(fmt, streamIndex, INT64_MIN, startTs, startTs, 0) >= 0;
}

}  // namespace

bool SeekToFirstByte(AVFormatContext* fmt, int streamIndex) {
  if (fmt->iformat && (fmt->iformat->flags & AVFMT_NO_BYTE_SEEK)) return false;
  return av_seek_frame(fmt, streamIndex, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD) >= 0;
}

bool SeekAtOrBefore(AVFormatContext* AFormat, int AStreamIndex, int64_t ATargetTs, const TSeekReset& AReset,
                    const TSeekProbe& AProbe) {
  if (!AFormat || AStreamIndex < 0 || AStreamIndex >= static_cast<int>(AFormat->nb_streams)) return false;
  const AVStream* stream = AFormat->streams[AStreamIndex];
  if (av_seek_frame(AFormat, AStreamIndex, ATargetTs, AVSEEK_FLAG_BACKWARD) < 0) {
    // A stream without time stamps to seek by (raw H.264): a refused seek
    // may have read on to the end, so the first byte is the one sure place.
    if (!SeekToFirstByte(AFormat, AStreamIndex)) return false;
    if (AReset) AReset();
    if (AProbe) AProbe();
    return true;
  }
  if (AReset) AReset();
  if (!AProbe) return true;
  // Nothing at all after the seek (a landing past the last key frame, where
  // the decoder waits for one in vain) counts as landing too late.
  auto landed = [ATargetTs](const std::optional<int64_t>& first) {
    return first && (*first == AV_NOPTS_VALUE || *first <= ATargetTs);
  };
  // A probe that finds nothing reads on to the end of the file. Each retry
  // starts further back and reads at least that tail again, so a stream with
  // no decodable picture at all would be read many times over: no retry is
  // made that would take the bytes read by fruitless probes past the size of
  // the file.
  AVIOContext* io = AFormat->pb;
  const int64_t fileSize = io ? avio_size(io) : -1;
  int64_t fruitless = 0;
  int64_t lastFruitless = 0;
  auto probe = [&]() -> std::optional<int64_t> {
    const int64_t before = io ? io->bytes_read : 0;
    std::optional<int64_t> first = AProbe();
    if (!first && io) {
      lastFruitless = std::max<int64_t>(0, io->bytes_read - before);
      fruitless += lastFruitless;
    }
    return first;
  };
  auto spent = [&] { return fileSize > 0 && fruitless + lastFruitless > fileSize; };
  if (landed(probe())) return true;

  const int64_t startTs = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  int64_t marginMs = kFirstMarginMs;
  for (int retry = 0; retry < kMaxRetries; ++retry, marginMs *= 2) {
    if (spent()) return true;
    const int64_t margin = av_rescale_q(marginMs, AVRational{1, 1000}, stream->time_base);
    const bool atStart = ATargetTs - startTs <= margin;
    const int64_t ts = atStart ? startTs : ATargetTs - margin;
    const bool moved = atStart ? SeekToStreamStart(AFormat, AStreamIndex, ts)
                               : av_seek_frame(AFormat, AStreamIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0;
    if (moved) {
      if (AReset) AReset();
      if (landed(probe())) return true;
    }
    if (atStart) break;
  }
  if (spent()) return true;
  // Even the stream's first time stamp landed late (a demuxer that searches
  // by decoding time): start from the first byte. Whatever comes first there
  // is the earliest there is.
  if (SeekToFirstByte(AFormat, AStreamIndex)) {
    if (AReset) AReset();
    AProbe();
  }
  return true;
}

}  // namespace crn::av
