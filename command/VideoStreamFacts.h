#pragma once
// The facts of a file's video stream that the command's report needs:
// codec, picture size and time base, read from the container.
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

}  // namespace crn
