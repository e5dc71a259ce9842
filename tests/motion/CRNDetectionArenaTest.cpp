// ctest-file-labels: asan
#include "motion/CRNDetectionArena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

TQZDetectedObject Detection(int32_t track, const std::string& name) {
  TQZDetectedObject o;
  o.ClassId = track % 4;
  o.ClassName = name;
  o.Confidence = 0.25f + static_cast<float>(track) * 0.01f;
  o.Rect = {1.5f, 2.0f + static_cast<float>(track), 30.25f, 40.0f};
  o.FrameTimeMs = 1000 + track;
  o.TrackId = track;
  o.TrackFrames = track * 2;
  o.TrackTravelPixels = 3.5f;
  o.IsMovingTrack = track % 3 == 0;
  return o;
}

// A recognised result of AEvents events, each with AFrames frames of five
// detections, one of them with a class name too long to be kept inline.
std::unique_ptr<TQZMotionAnalysisResult> Recognised(int AEvents, int AFrames) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->DurationMs = 1000000;
  for (int i = 0; i < AEvents; ++i) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = i * 10000;
    e->EndTimeMs = e->StartTimeMs + 5000;
    for (int f = 0; f < AFrames; ++f) {
      auto* frame = e->AddAIFrame(e->StartTimeMs + f * 40, 1920, 1080);
      for (int d = 0; d < 5; ++d)
        frame->Detections().push_back(Detection(d + f, d == 4 ? "a class name well past any inline buffer" : "car"));
    }
    e->AddObject(Detection(1, "person"));
    // As a recognition pass counts them (the reader counts them when 0).
    for (const auto& frame : e->AIFrames())
      for (const TQZDetectedObject& d : frame->Detections()) e->AIMovingObservationCount += d.IsMovingTrack ? 1 : 0;
    r->Events().push_back(std::move(e));
  }
  return r;
}

std::unique_ptr<TQZMotionAnalysisResult> SaveAndLoad(const TQZMotionAnalysisResult& AResult, const fs::path& AFile) {
  AResult.SaveToJson(AFile);
  return LoadMotionAnalysisResultFile(AFile);
}

}  // namespace

TEST(DetectionArena, HandsOutAlignedMemoryUntilSealedThenNone) {
  TCRNDetectionArena* arena = TCRNDetectionArena::Create();
  // Past the first block, so that a second one is taken.
  std::vector<char*> pieces;
  for (int i = 0; i < 3000; ++i) {
    auto* piece = static_cast<char*>(arena->Allocate(1000 + i % 7, 8));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % 8, 0u);
    EXPECT_TRUE(arena->Holds(piece));
    std::memset(piece, i & 0xff, 1000);
    pieces.push_back(piece);
  }
  for (size_t i = 0; i < pieces.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(pieces[i][999]), i & 0xff);
  EXPECT_GE(arena->UsedBytes(), 3000u * 1000u);
  EXPECT_GE(arena->ReservedBytes(), arena->UsedBytes());
  int onHeap = 0;
  EXPECT_FALSE(arena->Holds(&onHeap));
  arena->Seal();
  EXPECT_EQ(arena->Allocate(16, 8), nullptr);
  // What was handed out stays as written.
  EXPECT_EQ(static_cast<unsigned char>(pieces.back()[0]), 2999 & 0xff);
  arena->Release();
}

// The lists a file's detections are read into: the bytes written again are
// the same, a copy lives on the heap and outlives the source, a moved list
// keeps its arena alive after its result is gone, and a list that grows
// after the read keeps its values.
TEST(DetectionArena, ReadListsBehaveAsAnyOtherList) {
  crn::test::ScratchDir dir;
  const auto original = Recognised(4, 30);
  const fs::path file = dir / "result.motion.json";
  auto loaded = SaveAndLoad(*original, file);
  ASSERT_EQ(loaded->Events().size(), 4u);
  const TQZAIFrameDetections& frame = *loaded->Events()[1]->AIFrames()[7];
  ASSERT_NE(frame.Detections().get_allocator().Arena(), nullptr);
  EXPECT_EQ(frame.Detections(), original->Events()[1]->AIFrames()[7]->Detections());

  const fs::path again = dir / "again.motion.json";
  loaded->SaveToJson(again);
  EXPECT_TRUE(crn::ReadFileBytes(again) == crn::ReadFileBytes(file));

  TQZAIFrameDetections copy;
  copy.AssignFrom(&frame);
  TQZDetectedObjectList copied = frame.Detections();
  EXPECT_EQ(copy.Detections().get_allocator().Arena(), nullptr);
  EXPECT_EQ(copied.get_allocator().Arena(), nullptr);
  auto event = std::make_unique<TQZMotionEvent>();
  event->AssignFrom(loaded->Events()[2].get());

  TQZDetectedObjectList moved = std::move(loaded->Events()[3]->AIFrames()[0]->Detections());
  TQZDetectedObjectList& grown = loaded->Events()[0]->AIFrames()[0]->Detections();
  for (int i = 0; i < 100; ++i) grown.push_back(Detection(100 + i, "truck"));
  EXPECT_EQ(grown.size(), 105u);
  EXPECT_EQ(grown[4], original->Events()[0]->AIFrames()[0]->Detections()[4]);
  EXPECT_EQ(grown[104].TrackId, 199);
  TQZDetectedObjectList kept = std::move(grown);

  // Freed on another thread, as the window frees a result.
  std::thread([result = std::move(loaded)]() mutable { result.reset(); }).join();
  EXPECT_EQ(copy.Detections(), original->Events()[1]->AIFrames()[7]->Detections());
  EXPECT_EQ(copied, original->Events()[1]->AIFrames()[7]->Detections());
  EXPECT_EQ(event->AIFrames()[29]->Detections(), original->Events()[2]->AIFrames()[29]->Detections());
  EXPECT_EQ(moved, original->Events()[3]->AIFrames()[0]->Detections());
  EXPECT_EQ(kept.size(), 105u);
  EXPECT_EQ(kept[4].ClassName, "a class name well past any inline buffer");
  moved.push_back(Detection(7, "bus"));
  EXPECT_EQ(moved.size(), 6u);
}

// A read that fails half-way frees what it had read.
TEST(DetectionArena, ADamagedFileLeavesNothingBehind) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "result.motion.json";
  Recognised(3, 10)->SaveToJson(file);
  std::string text = crn::ReadFileBytes(file);
  text.resize(text.size() * 2 / 3);
  const fs::path cut = dir / "cut.motion.json";
  crn::WriteFileAtomic(cut, text);
  EXPECT_ANY_THROW(LoadMotionAnalysisResultFile(cut));
}
