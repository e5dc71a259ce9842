#include "motion/VideoReader.h"

#include <algorithm>

#include "media/MediaTime.h"
#include "media/StreamSeek.h"
#include "platform/Numbers.h"

namespace {
// Errors after which no later packet can decode either; everything else a
// decoder reports (damaged data and the like) costs one packet or frame.
bool IsFatalDecoderError(int error) {
  return error == AVERROR(ENOMEM) || error == AVERROR(EINVAL) || error == AVERROR_BUG || error == AVERROR_BUG2;
}
// A drained decoder reports at most one error per frame it held back; a
// frame-threaded decoder holds back a few dozen at most.
constexpr int kMaxDrainErrors = 256;
}  // namespace

TVideoReader::TVideoReader() : FFrame(crn::av::MakeFrame()), FPacket(crn::av::MakePacket()) {
  avformat_network_init();
  crn::av::InstallFFmpegLog();
}

TVideoReader::~TVideoReader() = default;

void TVideoReader::Close() {
  FCodecCtx.reset();
  FFormatCtx.reset();
  FSource.reset();
  FLogName.reset();
  FCodec = nullptr;
  FStreamIndex = -1;
  FOpen = false;
  FWidth = 0;
  FHeight = 0;
  FDurationMs = 0;
  FStartTimeMs = 0;
  FFrameRate = 0;
  FCodecName.clear();
  FAnyFrame = false;
  FNoPicture = false;
  ResetDecodeState();
}

int TVideoReader::InterruptCallback(void* AOpaque) {
  return static_cast<const TVideoReader*>(AOpaque)->StopRequested() ? 1 : 0;
}

int64_t TVideoReader::BytesRead() const {
  return FFormatCtx && FFormatCtx->pb ? FFormatCtx->pb->bytes_read : 0;
}

void TVideoReader::ResetDecodeState() {
  if (FPacket) av_packet_unref(FPacket.get());
  if (FFrame) av_frame_unref(FFrame.get());
  FPacketPending = false;
  FInputEnded = false;
  FDecoderEnded = false;
  FHeldFrame = false;
  FSkippedMs.clear();
  const AVStream* stream = Stream();
  FSkipPlan.Reset(stream ? stream->time_base : AVRational{0, 1});
  if (FCodecCtx) FCodecCtx->skip_frame = AVDISCARD_DEFAULT;
}

AVStream* TVideoReader::Stream() const {
  if (!FFormatCtx || FStreamIndex < 0 || FStreamIndex >= static_cast<int>(FFormatCtx->nb_streams)) return nullptr;
  return FFormatCtx->streams[FStreamIndex];
}

bool TVideoReader::OpenFile(const std::filesystem::path& FileName) {
  Close();
  if (!FFrame || !FPacket || StopRequested()) return false;

  // Linux file names are bytes; FFmpeg takes them as given (UTF-8 here).
  // Only a regular file, opened without blocking: a FIFO put in a source's
  // place would otherwise hold the thread in open(2) for good.
  AVFormatContext* raw = crn::av::OpenSourceInput(FileName, AVIOInterruptCB{&TVideoReader::InterruptCallback, this},
                                                  FSource, FLogName);
  if (!raw) return false;
  FFormatCtx.reset(raw);
  // The decoders FFmpeg makes while it probes the streams name the file too.
  const crn::av::TFFmpegLogScope logScope(raw);
  if (avformat_find_stream_info(FFormatCtx.get(), nullptr) < 0 || StopRequested()) return false;

  const AVCodec* found = nullptr;
  int index = av_find_best_stream(FFormatCtx.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &found, 0);
  if (index < 0) return false;
  FStreamIndex = index;
  FCodec = found;
  AVStream* stream = FFormatCtx->streams[index];
  AVCodecParameters* par = stream->codecpar;
  FCodecName = crn::Format("codec_id_%d", static_cast<int>(par->codec_id));

  FCodec = avcodec_find_decoder(par->codec_id);
  if (!FCodec) return false;
  FCodecCtx.reset(avcodec_alloc_context3(FCodec));
  if (!FCodecCtx) return false;
  if (avcodec_parameters_to_context(FCodecCtx.get(), par) < 0) {
    FCodecCtx.reset();
    return false;
  }
  if (FDecoderThreadCount < 0) FDecoderThreadCount = 0;
  FCodecCtx->thread_count = FDecoderThreadCount;
  FCodecCtx->opaque = FFormatCtx.get();  // the decoder's messages name the file too
  // Time stamps of delivered frames are in the stream's time base.
  FCodecCtx->pkt_timebase = stream->time_base;
  if (avcodec_open2(FCodecCtx.get(), FCodec, nullptr) < 0) {
    FCodecCtx.reset();
    return false;
  }

  FWidth = FCodecCtx->width;
  FHeight = FCodecCtx->height;

  // A duration the header cannot mean (a damaged one) counts as unknown.
  FDurationMs = crn::av::StreamLengthMs(FFormatCtx.get(), stream);
  FStartTimeMs = crn::av::StreamStartMs(FFormatCtx.get(), stream);

  AVRational rate = stream->avg_frame_rate;
  if (rate.num == 0 || rate.den == 0) rate = stream->r_frame_rate;
  FFrameRate = (rate.num != 0 && rate.den != 0) ? static_cast<double>(rate.num) / rate.den : 0.0;

  ResetDecodeState();
  FOpen = true;
  return true;
}

bool TVideoReader::ReadFrame(AVFrame*& Frame, double& PtsSec) {
  Frame = nullptr;
  PtsSec = 0;
  AVStream* stream = Stream();
  if (!FOpen || !stream || !FCodecCtx) return false;
  if (FHeldFrame) {
    // The frame a seek decoded to check where it landed (with the pictures
    // skipped before it, if any).
    FHeldFrame = false;
    Frame = FFrame.get();
    PtsSec = FHeldPtsSec;
    return true;
  }
  FSkippedMs.clear();
  if (FDecoderEnded) return false;
  AVCodecContext* ctx = FCodecCtx.get();
  AVPacket* packet = FPacket.get();
  AVFrame* frame = FFrame.get();
  int drainErrors = 0;

  // The standard send/receive loop: take every frame the decoder has before
  // feeding it, keep a packet it cannot take yet, skip packets it rejects,
  // and drain it once the demuxer has no more packets, so that no frame a
  // threaded decoder holds back is lost.
  for (;;) {
    if (StopRequested()) return false;
    if (FPacketPending) {
      int sent = avcodec_send_packet(ctx, packet);
      if (sent != AVERROR(EAGAIN)) {
        av_packet_unref(packet);
        FPacketPending = false;
        if (IsFatalDecoderError(sent)) return false;
        // Any other refusal (damaged data) drops only this packet.
      }
    }

    int received = avcodec_receive_frame(ctx, frame);
    if (received == 0) {
      if (FLogName) FLogName->PictureDecoded();
      FAnyFrame = true;
      Frame = frame;
      const int64_t ts = frame->best_effort_timestamp;
      FSkipPlan.FrameOut(ts, FSkippedMs);
      PtsSec = ts == AV_NOPTS_VALUE ? 0.0
                                    : static_cast<double>(ts) * (static_cast<double>(stream->time_base.num) /
                                                                 static_cast<double>(stream->time_base.den));
      return true;
    }
    if (received == AVERROR_EOF) {
      FDecoderEnded = true;
      FSkipPlan.Drained(FSkippedMs);
      return false;
    }
    if (IsFatalDecoderError(received)) return false;
    // EAGAIN, or a frame the decoder failed on: more input is needed.
    if (FPacketPending) continue;
    if (FInputEnded) {
      // A draining decoder answers frames, per-frame errors and finally
      // EOF; EAGAIN or an endless run of errors here would never end.
      if (received == AVERROR(EAGAIN) || ++drainErrors > kMaxDrainErrors) {
        FDecoderEnded = true;
        FSkipPlan.Drained(FSkippedMs);
        return false;
      }
      continue;
    }

    int read = av_read_frame(FFormatCtx.get(), packet);
    if (read < 0) {
      // End of file, or a read error: what the decoder holds is still good.
      FInputEnded = true;
      ctx->skip_frame = AVDISCARD_DEFAULT;
      avcodec_send_packet(ctx, nullptr);
      continue;
    }
    if (packet->stream_index != FStreamIndex) {
      av_packet_unref(packet);
      continue;
    }
    // Set per packet: frame-threaded decoders copy it into the thread
    // context that decodes this packet.
    ctx->skip_frame = FSkipPlan.PlanPacket(packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_DISCARD) != 0)
                          ? AVDISCARD_NONREF
                          : AVDISCARD_DEFAULT;
    FPacketPending = true;
  }
}

bool TVideoReader::SeekToTimeMs(int64_t ATimeMs) {
  AVStream* stream = Stream();
  if (!FOpen || !FFormatCtx || !FCodecCtx || !stream || FNoPicture || StopRequested()) return false;
  if (av_q2d(stream->time_base) <= 0) return false;
  const int64_t target = crn::av::MsToTicks(std::max<int64_t>(ATimeMs, 0), stream->time_base);
  av_frame_unref(FFrame.get());
  FHeldFrame = false;
  auto reset = [this] {
    avcodec_flush_buffers(FCodecCtx.get());
    ResetDecodeState();
    if (FLogName) FLogName->SeekStarted();
  };
  // The first frame decoded after each seek tells where it landed; it is
  // kept and handed out by the next ReadFrame.
  auto probe = [this]() -> std::optional<int64_t> {
    AVFrame* frame = nullptr;
    double pts = 0;
    if (!ReadFrame(frame, pts)) return std::nullopt;
    FHeldFrame = true;
    FHeldPtsSec = pts;
    return frame->best_effort_timestamp;
  };
  if (!crn::av::SeekAtOrBefore(FFormatCtx.get(), FStreamIndex, target, reset, probe)) return false;
  if (StopRequested()) return false;
  // Nothing decoded from the landing to the end, and never anything before:
  // the file has no picture this decoder can make.
  if (!FHeldFrame && !FAnyFrame) FNoPicture = true;
  return true;
}

void TVideoReader::SeekToStart() { SeekToTimeMs(0); }

int64_t TVideoReader::IndexedKeyFrameMs(int64_t ATimeMs) const {
  AVStream* stream = Stream();
  if (!FOpen || !stream || av_q2d(stream->time_base) <= 0) return -1;
  const int64_t ticks = crn::av::MsToTicks(std::max<int64_t>(ATimeMs, 0), stream->time_base);
  const AVIndexEntry* entry = avformat_index_get_entry_from_timestamp(stream, ticks, AVSEEK_FLAG_BACKWARD);
  if (entry == nullptr || (entry->flags & AVINDEX_KEYFRAME) == 0 || entry->timestamp == AV_NOPTS_VALUE) return -1;
  return crn::av::TDecodeSkipPlan::TimeMs(entry->timestamp, stream->time_base);
}
