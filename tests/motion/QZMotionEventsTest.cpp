#include "motion/QZMotionEvents.h"

#include <gtest/gtest.h>

namespace {

TQZDetectedObject MakeObject(int32_t classId, const std::string& name, int64_t timeMs, bool moving = true) {
  TQZDetectedObject o;
  o.ClassId = classId;
  o.ClassName = name;
  o.Confidence = 0.75f;
  o.Rect = {10, 20, 30, 40};
  o.FrameTimeMs = timeMs;
  o.TrackId = 3;
  o.TrackFrames = 9;
  o.TrackTravelPixels = 12.5f;
  o.IsMovingTrack = moving;
  return o;
}

TEST(MotionStatus, TextsBothWays) {
  struct Case {
    TQZMotionEventStatus status;
    const char* text;
  };
  const Case cases[] = {{mesUnknown, "unknown"},
                        {mesKept, "kept"},
                        {mesRejected, "rejected"},
                        {mesAIRejected, "ai_rejected"},
                        {mesLowMotionRejected, "low_motion_rejected"}};
  for (const auto& c : cases) {
    EXPECT_EQ(MotionStatusToString(c.status), c.text);
    EXPECT_EQ(MotionStatusFromString(c.text), c.status) << c.text;
  }
  EXPECT_EQ(MotionStatusToString(static_cast<TQZMotionEventStatus>(5)), "unknown");
  EXPECT_EQ(MotionStatusToString(static_cast<TQZMotionEventStatus>(-1)), "unknown");
  EXPECT_EQ(MotionStatusFromString("KEPT"), mesKept);
  EXPECT_EQ(MotionStatusFromString("Low_Motion_Rejected"), mesLowMotionRejected);
  EXPECT_EQ(MotionStatusFromString(""), mesUnknown);
  EXPECT_EQ(MotionStatusFromString("kept "), mesUnknown);
  EXPECT_EQ(MotionStatusFromString("accepted"), mesUnknown);
}

TEST(MotionEvent, NewEventAndDuration) {
  TQZMotionEvent e;
  EXPECT_EQ(e.Status, mesUnknown);
  EXPECT_TRUE(e.Objects().empty());
  EXPECT_FALSE(e.HasAIObjects);
  e.StartTimeMs = 2000;
  e.EndTimeMs = 1500;
  EXPECT_EQ(e.DurationMs(), 0);
  e.EndTimeMs = 2600;
  EXPECT_EQ(e.DurationMs(), 600);

  TQZAITrackInfo track;
  EXPECT_EQ(track.TrackId, 0);
  EXPECT_EQ(track.State, "");
}

TEST(MotionEvent, AddObjectUpdatesOnlyItsCounters) {
  TQZMotionEvent e;
  e.AIObservationCount = 4;
  e.AIUniqueTrackCount = 2;
  e.AddObject(MakeObject(0, "person", 100));
  EXPECT_TRUE(e.HasAIObjects);
  EXPECT_TRUE(e.HasAIDetections);
  EXPECT_EQ(e.AIMovingObjectCount, 1);
  EXPECT_EQ(e.AIDetectionCount, 1);

  e.AIDetectionCount = 5;
  e.AddObject(MakeObject(2, "car", 200));
  e.AddObject(MakeObject(7, "truck", 300));
  EXPECT_EQ(e.AIDetectionCount, 5);
  EXPECT_EQ(e.AIMovingObjectCount, 3);
  EXPECT_EQ(e.AIObservationCount, 4);
  EXPECT_EQ(e.AIUniqueTrackCount, 2);
  EXPECT_EQ(e.AIMovingObservationCount, 0);
  ASSERT_EQ(e.Objects().size(), 3u);
  EXPECT_EQ(e.Objects()[2], MakeObject(7, "truck", 300));
}

TEST(MotionEvent, AssignFromIsDeepAndReplacesOldLists) {
  auto source = std::make_unique<TQZMotionEvent>();
  source->StartTimeMs = 1000;
  source->EndTimeMs = 4000;
  source->StartFrameIndex = 25;
  source->EndFrameIndex = 100;
  source->MotionScore = 42.5;
  source->AreaPercent = 3.25;
  source->Status = mesKept;
  source->PeakIntensityPercent = 77;
  source->AverageActiveIntensityPercent = 33;
  source->ActiveFrameCount = 12;
  source->ActiveRatio = 0.5;
  source->FilterReason = "low_motion";
  source->RecognitionComplete = true;
  source->RecognitionSettingsSignature = "sig";
  source->AddObject(MakeObject(0, "person", 1500));
  // Counters are copied as they stand, not recomputed from the objects.
  source->HasAIObjects = false;
  source->AIDetectionCount = 11;
  source->AIMovingObjectCount = 7;
  source->AIMovingObservationCount = 6;
  source->AIObservationCount = 5;
  source->AIUniqueTrackCount = 4;
  source->AIStationaryTrackCount = 3;
  source->AIMovingTrackCount = 1;
  auto* frame = source->AddAIFrame(1500, 640, 480);
  frame->Detections().push_back(MakeObject(0, "person", 1500));
  frame->Detections().push_back(MakeObject(2, "car", 1500, false));
  auto track = std::make_unique<TQZAITrackInfo>();
  track->TrackId = 3;
  track->ClassName = "person";
  track->State = "confirmed";
  track->FirstRect = {1, 2, 3, 4};
  track->IsMoving = true;
  source->AITracks().push_back(std::move(track));

  TQZMotionEvent copy;
  copy.AddAIFrame(9, 1, 1)->Detections().push_back(MakeObject(5, "bus", 9));
  copy.AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  copy.AddObject(MakeObject(1, "bicycle", 9));
  copy.AssignFrom(source.get());
  copy.AssignFrom(nullptr);  // absent source: unchanged

  const TQZMotionEvent& s = *source;
  EXPECT_EQ(copy.StartTimeMs, s.StartTimeMs);
  EXPECT_EQ(copy.EndTimeMs, s.EndTimeMs);
  EXPECT_EQ(copy.StartFrameIndex, s.StartFrameIndex);
  EXPECT_EQ(copy.EndFrameIndex, s.EndFrameIndex);
  EXPECT_EQ(copy.MotionScore, s.MotionScore);
  EXPECT_EQ(copy.AreaPercent, s.AreaPercent);
  EXPECT_EQ(copy.Status, mesKept);
  EXPECT_EQ(copy.PeakIntensityPercent, 77);
  EXPECT_EQ(copy.AverageActiveIntensityPercent, 33);
  EXPECT_EQ(copy.ActiveFrameCount, 12);
  EXPECT_EQ(copy.ActiveRatio, 0.5);
  EXPECT_EQ(copy.FilterReason, "low_motion");
  EXPECT_TRUE(copy.RecognitionComplete);
  EXPECT_EQ(copy.RecognitionSettingsSignature, "sig");
  EXPECT_FALSE(copy.HasAIObjects);
  EXPECT_TRUE(copy.HasAIDetections);
  EXPECT_EQ(copy.AIDetectionCount, 11);
  EXPECT_EQ(copy.AIMovingObjectCount, 7);
  EXPECT_EQ(copy.AIMovingObservationCount, 6);
  EXPECT_EQ(copy.AIObservationCount, 5);
  EXPECT_EQ(copy.AIUniqueTrackCount, 4);
  EXPECT_EQ(copy.AIStationaryTrackCount, 3);
  EXPECT_EQ(copy.AIMovingTrackCount, 1);

  source.reset();  // the copy must not depend on anything of the source
  ASSERT_EQ(copy.Objects().size(), 1u);
  EXPECT_EQ(copy.Objects()[0], MakeObject(0, "person", 1500));
  ASSERT_EQ(copy.AIFrames().size(), 1u);
  EXPECT_EQ(copy.AIFrames()[0]->FrameTimeMs, 1500);
  EXPECT_EQ(copy.AIFrames()[0]->SourceWidth, 640);
  EXPECT_EQ(copy.AIFrames()[0]->SourceHeight, 480);
  ASSERT_EQ(copy.AIFrames()[0]->Detections().size(), 2u);
  EXPECT_EQ(copy.AIFrames()[0]->Detections()[1], MakeObject(2, "car", 1500, false));
  ASSERT_EQ(copy.AITracks().size(), 1u);
  EXPECT_EQ(copy.AITracks()[0]->TrackId, 3);
  EXPECT_EQ(copy.AITracks()[0]->State, "confirmed");
  EXPECT_EQ(copy.AITracks()[0]->FirstRect, (TRectF{1, 2, 3, 4}));
  EXPECT_TRUE(copy.AITracks()[0]->IsMoving);
}

TEST(MotionAnalysisResult, OwnsEventsAndSamples) {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  EXPECT_EQ(result->DurationMs, 0);
  EXPECT_FALSE(result->MotionComplete);
  result->AddSample({40, 1, true, 12.5, 0.5});
  result->AddSample({80, 2, false, 0, 0});
  auto event = std::make_unique<TQZMotionEvent>();
  event->AddAIFrame(40, 320, 240)->Detections().push_back(MakeObject(0, "person", 40));
  event->AddObject(MakeObject(0, "person", 40));
  result->Events().push_back(std::move(event));
  ASSERT_EQ(result->Samples().size(), 2u);
  EXPECT_EQ(result->Samples()[0], (TQZMotionSample{40, 1, true, 12.5, 0.5}));
  EXPECT_EQ(result->Events()[0]->AIFrames()[0]->Detections().size(), 1u);
  result.reset();  // frees everything below it (checked by the sanitizer build)
}

}  // namespace
