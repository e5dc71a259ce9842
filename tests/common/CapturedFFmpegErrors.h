#pragma once
// FFmpeg's error lines about files, caught as the window's log gets them,
// and a clip whose seeks land between key frames.
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/FFmpegLog.h"
#include "tests/common/Fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

namespace crn::test {

// FFmpeg's error lines, as the window's log would get them, while it lives.
class CapturedFFmpegErrors {
 public:
  CapturedFFmpegErrors() : FLevel(crn::av::FFmpegVerboseLevel()) {
    crn::av::InstallFFmpegLog();
    crn::av::SetFFmpegVerboseLevel(AV_LOG_ERROR);
    crn::av::SetFFmpegErrorSink([this](const std::string& ALine) {
      std::lock_guard<std::mutex> g(FLock);
      FLines.push_back(ALine);
    });
  }
  ~CapturedFFmpegErrors() {
    crn::av::SetFFmpegErrorSink({});
    crn::av::SetFFmpegVerboseLevel(FLevel);
  }
  // Those so far, emptied. Call it once the readers are gone (their
  // decoder threads report on their own).
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(FLock);
    return std::exchange(FLines, {});
  }

 private:
  const int FLevel;
  std::mutex FLock;
  std::vector<std::string> FLines;
};

// An intact MPEG-TS with B-frames and a key frame every 2 s; its clock
// starts at 1.4 s. A seek lands on whatever packet has the time stamp,
// mostly between key frames.
inline std::filesystem::path TransportStreamClip() {
  return VideoFixture("reader-h264-6s-bf2-gop50.ts",
                      "-f lavfi -i testsrc=size=320x240:rate=25 -t 6 -c:v libx264 -bf 2 -g 50 -f mpegts");
}

}  // namespace crn::test
