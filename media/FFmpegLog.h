#pragma once
// FFmpeg's own messages, routed through one callback instead of FFmpeg's
// default printing to stderr. Errors go to the program's log (the sink the
// window sets; stderr while there is none), each with the file it concerns
// where the context that raised it belongs to a registered reader, and at
// most kMaxErrorsPerFile of them per file. What the decoder says between a
// seek and the first picture it decodes after it is not counted as an
// error (TFFmpegLogFile::SeekStarted). Everything below an error
// (warnings, information) is shown only when asked for: the environment
// variable CORVANEL_FFMPEG_LOG set to a non-empty value other than "0"
// prints it to stderr ("debug" prints debugging output too).
#include <cstdint>
#include <functional>
#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace crn::av {

inline constexpr int kMaxErrorsPerFile = 20;

// What an FFmpeg error code means in words: the system's own for a system
// error (AVERROR(ENOSPC) gives "No space left on device"), FFmpeg's for its
// own codes.
std::string FFmpegErrorText(int AError);

// Installs the callback once per process; every reader calls it.
void InstallFFmpegLog();

// Receives one finished error line; called on FFmpeg's threads. An empty
// function restores stderr.
void SetFFmpegErrorSink(std::function<void(const std::string& ALine)> ASink);

// The most detailed FFmpeg level printed besides errors (AV_LOG_ERROR when
// nothing was asked for). Taken from the environment at installation.
int FFmpegVerboseLevel();
void SetFFmpegVerboseLevel(int ALevel);

// Ties a demuxer's context, and the decoders whose `opaque` is set to it,
// to a file name for the lifetime of this object. AStop, when it has a
// callback, is the reader's own stop request: once it answers non-zero the
// reads fail on purpose, and what FFmpeg says about the file after that
// ("moov atom not found" for a header read cut short) is not the file's
// fault, so it is not shown.
class TFFmpegLogFile {
 public:
  TFFmpegLogFile() = default;
  TFFmpegLogFile(const void* AContext, const std::string& AFileName, AVIOInterruptCB AStop = {});
  ~TFFmpegLogFile();
  TFFmpegLogFile(const TFFmpegLogFile&) = delete;
  TFFmpegLogFile& operator=(const TFFmpegLogFile&) = delete;

  // A seek lands wherever the demuxer finds a time stamp: on MPEG-TS that
  // is mostly between key frames. The decoder then reports the references
  // the pictures up to the next key frame lack ("co located POCs
  // unavailable", "mmco: unref short failure") and shows none of them;
  // the file is intact. From SeekStarted (after each seek) until
  // PictureDecoded (each picture the reader receives) its messages about
  // the file count as notes below an error. Called by the reader's thread.
  void SeekStarted();
  void PictureDecoded() {
    if (FSettling) EndSettling();
  }

 private:
  void EndSettling();

  const void* FContext = nullptr;
  bool FSettling = false;
};

// While it lives, messages the calling thread raises from contexts that
// belong to no registered file (the decoders FFmpeg makes itself while it
// probes the streams) count as the registered AContext's.
class TFFmpegLogScope {
 public:
  explicit TFFmpegLogScope(const void* AContext);
  ~TFFmpegLogScope();
  TFFmpegLogScope(const TFFmpegLogScope&) = delete;
  TFFmpegLogScope& operator=(const TFFmpegLogScope&) = delete;

 private:
  const void* FPrevious;
};

}  // namespace crn::av
