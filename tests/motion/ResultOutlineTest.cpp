// ctest-file-labels: asan
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"
#include "tests/motion/RichMotionResult.h"

namespace fs = std::filesystem;

namespace {

TQZDetectedObject Seen(int32_t track, bool moving) {
  TQZDetectedObject o;
  o.ClassId = track % 2;
  o.ClassName = track % 2 ? "bicycle" : "person";
  o.TrackId = track;
  o.IsMovingTrack = moving;
  return o;
}

// Every corner of the format, and an event whose moving frames lie at gaps
// on both sides of each tested gap, its moving observations left for the
// reader to count.
std::unique_ptr<TQZMotionAnalysisResult> OutlineCases() {
  auto r = crn::test::RichMotionResult();
  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = 100000;
  e->EndTimeMs = 130000;
  const int64_t times[] = {100000, 100500, 101500, 101501, 104000, 104000, 110000, 100200};
  for (size_t i = 0; i < std::size(times); ++i) {
    auto* frame = e->AddAIFrame(times[i], 640, 480);
    frame->Detections().push_back(Seen(1, false));
    if (i % 4 != 3) frame->Detections().push_back(Seen(2, i != 5));
  }
  e->AddAIFrame(125000, 640, 480);  // no detections at all
  e->AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  e->AIMovingObservationCount = 0;
  r->Events().push_back(std::move(e));
  return r;
}

}  // namespace

// The outline holds what the whole read holds but the frames and tracks,
// and each event's moving intervals as the whole read's frames give them.
TEST(ResultOutline, HoldsTheWholeReadButItsFramesAndTheirIntervals) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "result.motion.json";
  OutlineCases()->SaveToJson(file);
  const auto whole = LoadMotionAnalysisResultFile(file);
  const TQZMotionEventList& events = whole->Events();
  TQZResultOutline outline;
  for (const int64_t gap : {int64_t{-5}, int64_t{0}, int64_t{1000}, int64_t{2500}}) {
    SCOPED_TRACE(gap);
    outline = ReadMotionResultOutlineFile(file, kMaxResultFileBytes, gap);
    ASSERT_NE(outline.Result, nullptr);
    ASSERT_EQ(outline.Result->Events().size(), events.size());
    ASSERT_EQ(outline.MovingIntervals.size(), events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(outline.MovingIntervals[i], BuildMovingIntervals(events[i].get(), gap)) << i;
      EXPECT_TRUE(outline.Result->Events()[i]->AIFrames().empty());
      EXPECT_TRUE(outline.Result->Events()[i]->AITracks().empty());
    }
    EXPECT_EQ(outline.MovingIntervals.back().size(), gap >= 2500 ? 2u : gap >= 1000 ? 3u : 5u);
    EXPECT_EQ(outline.Result->Events().back()->AIMovingObservationCount, 5);
  }
  // Everything else is as read whole: written without the frames and
  // tracks, both give the same bytes.
  for (const auto& event : whole->Events()) {
    event->AIFrames().clear();
    event->AITracks().clear();
  }
  whole->SaveToJson(dir / "whole.motion.json");
  outline.Result->SaveToJson(dir / "outline.motion.json");
  EXPECT_EQ(crn::ReadFileBytes(dir / "outline.motion.json"), crn::ReadFileBytes(dir / "whole.motion.json"));
}

TEST(ResultOutline, StopsAndRefusesAsTheWholeRead) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "result.motion.json";
  OutlineCases()->SaveToJson(file);
  const std::atomic<bool> stop{true};
  const TQZResultOutline stopped = ReadMotionResultOutlineFile(file, kMaxResultFileBytes, 1000, &stop);
  EXPECT_EQ(stopped.Result, nullptr);
  EXPECT_TRUE(stopped.MovingIntervals.empty());

  std::string text = crn::ReadFileBytes(file);
  crn::WriteFileAtomic(file, text.substr(0, text.size() / 2));
  EXPECT_ANY_THROW(ReadMotionResultOutlineFile(file, kMaxResultFileBytes, 1000));
  EXPECT_ANY_THROW(ReadMotionResultOutlineFile(dir / "absent.motion.json", kMaxResultFileBytes, 1000));
}
