#include "media/DecodeTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using crn::av::TDecodeTimeline;

namespace {

struct Case {
  std::string name;
  std::vector<int64_t> pts;  // decode order
  int knownDepth;
  int expectedDepth;
};

}  // namespace

// Whatever the reordering, the decode times strictly increase, never pass
// the presentation time, and the run starts at or below every presentation
// time, one frame per reorder step before the smallest.
TEST(DecodeTimeline, DecodeTimesRiseAndNeverPassPresentation) {
  const std::vector<Case> cases = {
      {"no B-frames", {0, 40, 80, 120, 160, 200}, 0, 0},
      {"one B-frame", {0, 80, 40, 160, 120, 240, 200}, 0, 1},
      {"declared deeper than seen", {0, 80, 40, 160, 120, 240, 200}, 2, 2},
      {"B-pyramid", {0, 160, 80, 40, 120, 320, 240, 200, 280}, 0, 2},
      {"leading pictures before the key frame", {80, 0, 40, 200, 120, 160, 320, 240, 280}, 0, 1},
      {"variable frame rate", {1000, 1100, 1033, 1066, 1233, 1166, 1200}, 0, 1},
      {"one packet", {500}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> lookahead(c.pts.begin(),
                                         c.pts.begin() + std::min(c.pts.size(), TDecodeTimeline::kLookahead));
    TDecodeTimeline timeline(lookahead, c.knownDepth);
    EXPECT_EQ(timeline.Depth(), c.expectedDepth);
    const int64_t smallest = *std::min_element(c.pts.begin(), c.pts.end());
    EXPECT_LE(timeline.First(), smallest);
    std::vector<int64_t> dts;
    for (int64_t p : c.pts) dts.push_back(timeline.Next(p));
    EXPECT_EQ(dts.front(), timeline.First());
    for (size_t i = 0; i < dts.size(); ++i) {
      EXPECT_LE(dts[i], c.pts[i]) << "packet " << i;
      if (i > 0) { EXPECT_GT(dts[i], dts[i - 1]) << "packet " << i; }
    }
  }
}

// With B-frames the timeline matches what an encoder writes: the smallest
// presentation time is reached after as many packets as the reorder depth.
TEST(DecodeTimeline, OneBFrameGivesTheEncodersTimes) {
  const std::vector<int64_t> pts = {0, 80, 40, 160, 120};
  TDecodeTimeline timeline(pts, 0);
  std::vector<int64_t> dts;
  for (int64_t p : pts) dts.push_back(timeline.Next(p));
  EXPECT_EQ(dts, (std::vector<int64_t>{-40, 0, 40, 80, 120}));
}
