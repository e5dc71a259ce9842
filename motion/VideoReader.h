#pragma once
// TVideoReader: opens one video file, picks its best video stream and hands
// out the decoder's own frames in the decoder's native pixel format, one by
// one, with their times. No conversion, no scaling, no copy.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/DecodeSkipPlan.h"
#include "media/FFmpegHandles.h"
#include "media/FFmpegLog.h"
#include "media/SourceFile.h"

class TVideoReader {
 public:
  TVideoReader();
  ~TVideoReader();
  TVideoReader(const TVideoReader&) = delete;
  TVideoReader& operator=(const TVideoReader&) = delete;

  // Opens the file and its best video stream's decoder. A reader serves one
  // file; False alone tells a failure (the reader then stays closed).
  bool OpenFile(const std::filesystem::path& FileName);

  // The next decoded frame of the stream and its time in seconds. The frame
  // belongs to the reader and stays valid until the next ReadFrame,
  // SeekToTimeMs or the reader's destruction. False once every frame of the
  // file has been delivered (frames held back by threaded decoders are
  // drained at the end), after a fatal decoder or memory failure, or when
  // the reader is not open.
  bool ReadFrame(AVFrame*& Frame, double& PtsSec);

  // Seeks backward to the key frame at or before ATimeMs and empties the
  // decoder; the next ReadFrame returns the first frame decoded from there,
  // which lies at or before ATimeMs on every container (or is the stream's
  // first frame). False when the demuxer refused the seek.
  bool SeekToTimeMs(int64_t ATimeMs);
  void SeekToStart();
  // The time (ms, on the frames' clock) of the last key frame at or before
  // ATimeMs in the demuxer's index: where SeekToTimeMs(ATimeMs) starts
  // decoding. -1 when the index does not tell (no index, or no key frame at
  // or before).
  int64_t IndexedKeyFrameMs(int64_t ATimeMs) const;

  int StreamIndex() const { return FStreamIndex; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // The length, counted from StartTimeMs: frame times run on the stream's
  // clock from StartTimeMs to StartTimeMs + DurationMs.
  int64_t DurationMs() const { return FDurationMs; }
  int64_t StartTimeMs() const { return FStartTimeMs; }
  double FrameRate() const { return FFrameRate; }
  const std::string& CodecName() const { return FCodecName; }
  bool IsOpen() const { return FOpen; }

  // Pictures the caller will not look at need not be decoded: with a rule
  // set, each packet whose picture is certainly not due is sent with the
  // decoder told to discard non-reference pictures, so such a picture may
  // never come out. The rules: the scan's (the first frame after an open or
  // seek is due, then each frame at least AIntervalMs after the last due
  // one) and the forward read's (frames before ATimeMs are not due). Every
  // frame that is due comes out exactly as without a rule.
  void SetSkipInterval(double AIntervalMs) { FSkipPlan.SetInterval(AIntervalMs); }
  void SetSkipBefore(int64_t ATimeMs) { FSkipPlan.SetDueFrom(ATimeMs); }
  void ClearSkip() { FSkipPlan.ClearRule(); }
  // Times (ms, ascending) of the pictures left undecoded that would have
  // come out before the frame the last ReadFrame returned, or, when it
  // returned False at the end, after the last frame.
  const std::vector<int64_t>& SkippedTimesMs() const { return FSkippedMs; }

  // A flag that, once set, ends every read of the reader at the next packet
  // (blocking reads in the demuxer included): ReadFrame and SeekToTimeMs
  // then fail. Set before OpenFile; the flag must outlive the reader.
  void SetStopFlag(const std::atomic<bool>* AStop) { FStop = AStop; }
  bool StopRequested() const { return FStop && FStop->load(std::memory_order_relaxed); }
  // The stream decoded no picture even after a seek read on to the end of
  // the file: later seeks fail at once instead of reading it again.
  bool FoundNoPicture() const { return FNoPicture; }
  // Bytes the demuxer has read from the file so far.
  int64_t BytesRead() const;

  int DecoderThreadCount() const { return FDecoderThreadCount; }
  // Set before OpenFile; 0 lets FFmpeg choose, a negative value counts as 0.
  void SetDecoderThreadCount(int Value) { FDecoderThreadCount = Value; }

 private:
  static int InterruptCallback(void* AOpaque);
  void Close();
  void ResetDecodeState();
  AVStream* Stream() const;

  std::unique_ptr<crn::av::TFFmpegLogFile> FLogName;  // names the file in FFmpeg's errors
  std::unique_ptr<crn::av::TSourceFile> FSource;  // outlives the demuxer reading it
  crn::av::FormatContextPtr FFormatCtx;
  crn::av::CodecContextPtr FCodecCtx;
  const AVCodec* FCodec = nullptr;
  int FStreamIndex = -1;
  crn::av::FramePtr FFrame;
  crn::av::PacketPtr FPacket;
  bool FOpen = false;
  int FWidth = 0;
  int FHeight = 0;
  int64_t FDurationMs = 0;
  int64_t FStartTimeMs = 0;
  double FFrameRate = 0;
  std::string FCodecName;
  int FDecoderThreadCount = 2;
  const std::atomic<bool>* FStop = nullptr;
  bool FAnyFrame = false;   // a picture was decoded since the file was opened
  bool FNoPicture = false;  // see FoundNoPicture

  // Send/receive bookkeeping: a read packet the decoder could not take yet,
  // whether the demuxer is exhausted (the decoder then drains), and whether
  // the drained decoder has given its last frame.
  bool FPacketPending = false;
  bool FInputEnded = false;
  bool FDecoderEnded = false;
  crn::av::TDecodeSkipPlan FSkipPlan;
  std::vector<int64_t> FSkippedMs;
  // A frame a seek decoded to check its landing, not handed out yet.
  bool FHeldFrame = false;
  double FHeldPtsSec = 0;
};
