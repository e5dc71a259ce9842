#pragma once
// What the recognition reader tests share: a picture's luma bytes, every
// picture of a clip by time, and a sink that keeps the reader's lines.
extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ai/AiGuardedFrameReader.h"

namespace crn::test {

inline std::vector<uint8_t> Luma(const AVFrame* f) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < f->height; ++y)
    bytes.insert(bytes.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + f->width);
  return bytes;
}

// Every picture of the clip, decoded one after the other, by time in ms.
inline std::map<int64_t, std::vector<uint8_t>> EveryPicture(const std::filesystem::path& clip) {
  std::map<int64_t, std::vector<uint8_t>> every;
  TVideoReader all;
  EXPECT_TRUE(all.OpenFile(clip));
  AVFrame* f = nullptr;
  double s = 0;
  while (all.ReadFrame(f, s)) every[std::llround(s * 1000)] = Luma(f);
  return every;
}

struct ReaderLines {
  std::vector<std::pair<double, std::string>> all;
  TAiGuardedFrameReader::TProgressSink Sink() {
    return [this](double progress, const std::string& line) { all.emplace_back(progress, line); };
  }
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& [progress, line] : all) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

}  // namespace crn::test
