#pragma once
// The facts of a file's video stream that the command's report and export
// check need: codec, picture size and time base, read from the container.
#include <cstdint>
#include <filesystem>
#include <string>

#include "command/AnalyseReport.h"

namespace crn {

struct TVideoStreamFacts {
  bool Found = false;  // the file opened and has a video stream
  std::string Codec;   // FFmpeg's codec name
  int32_t Width = 0;
  int32_t Height = 0;
  TStreamTimeBase TimeBase;
};

TVideoStreamFacts ReadVideoStreamFacts(const std::filesystem::path& AFileName);

// Whether one MP4 can take both streams' packets as they are.
bool SameStreamShape(const TVideoStreamFacts& A, const TVideoStreamFacts& B);
// "h264 1920x1080 1/12800".
std::string StreamShapeText(const TVideoStreamFacts& AFacts);

}  // namespace crn
