#pragma once
// A source file read by a demuxer through a file descriptor of our own. Only
// a regular file is opened, and without blocking: a FIFO, device or folder
// standing where a source should be is refused instead of stalling the
// thread in open(2), also when it was put there after an earlier check. The
// demuxer reads the very file checked here, whatever the name points at
// later, and still sees the file's own name (its extension helps probing).
extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/FFmpegLog.h"

namespace crn::av {

class TSourceFile {
 public:
  // AInterrupt, when it has a callback, is asked before every read and
  // seek; once it answers non-zero they fail with AVERROR_EXIT.
  explicit TSourceFile(const std::filesystem::path& AFileName, AVIOInterruptCB AInterrupt = {});
  // Free only after the format context that reads through Io() is closed.
  ~TSourceFile();
  TSourceFile(const TSourceFile&) = delete;
  TSourceFile& operator=(const TSourceFile&) = delete;

  bool IsOpen() const { return FIo != nullptr; }
  // errno of the failure: EINVAL when the name is not a regular file.
  int Error() const { return FError; }
  // The reading context, owned here: set it as the format context's pb
  // together with AVFMT_FLAG_CUSTOM_IO before avformat_open_input.
  AVIOContext* Io() const { return FIo; }

 private:
  static int Read(void* AOpaque, uint8_t* ABuffer, int ASize);
  static int64_t Seek(void* AOpaque, int64_t AOffset, int AWhence);

  bool Interrupted() const { return FInterrupt.callback && FInterrupt.callback(FInterrupt.opaque) != 0; }

  AVIOInterruptCB FInterrupt{};
  int FFd = -1;
  int FError = 0;
  AVIOContext* FIo = nullptr;
};

// How much of a source the stream probe reads to find every stream's codec
// parameters. FFmpeg's default (an analyze duration of 0, meaning about five
// seconds, and 5 MB) misses streams whose first decodable packets come later
// (a recording that starts between key frames, sound that starts late); the
// probe ends as soon as every stream is known, so the larger bound costs
// only where it is needed. Set on the context before avformat_open_input.
inline constexpr int64_t kProbeAnalyzeSeconds = 20;
inline constexpr int64_t kProbeBytes = 32LL * 1024 * 1024;
void SetProbeLimits(AVFormatContext* AContext);

// Opens AFileName for demuxing the one way every reader does: through a
// TSourceFile, with the probe limits, AInterrupt on the format context too,
// and FFmpeg's messages about it named after the file (and no longer shown
// once AInterrupt has stopped its reads: a read cut short on purpose is not
// the file's fault). Returns the opened
// context (the caller closes it), or nullptr; ASource and ALogName are set
// on success and must outlive the context.
AVFormatContext* OpenSourceInput(const std::filesystem::path& AFileName, AVIOInterruptCB AInterrupt,
                                 std::unique_ptr<TSourceFile>& ASource,
                                 std::unique_ptr<TFFmpegLogFile>& ALogName);

}  // namespace crn::av
