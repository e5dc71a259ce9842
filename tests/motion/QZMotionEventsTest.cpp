// ctest-file-labels: asan
#include "motion/QZMotionEvents.h"

#include <gtest/gtest.h>

namespace {

// Only the class, name, time and moving flag vary and the other fields are fixed, so two calls
// with equal arguments build equal objects. The tests rely on this to check a stored or copied
// object with a single comparison.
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
  // Numbers outside the listed statuses, forced in by a cast, must still give a text, and it is
  // the one for the unknown status.
  EXPECT_EQ(MotionStatusToString(static_cast<TQZMotionEventStatus>(5)), "unknown");
  EXPECT_EQ(MotionStatusToString(static_cast<TQZMotionEventStatus>(-1)), "unknown");
  // Reading a text ignores upper and lower case but does not trim, so the trailing blank in "kept
  // " below already makes it unknown.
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
  // The end lies 500 ms before the start here, and the duration stops at 0 instead of going
  // negative.
  EXPECT_EQ(e.DurationMs(), 0);
  e.EndTimeMs = 2600;
  EXPECT_EQ(e.DurationMs(), 600);

  TQZAITrackInfo track;
  EXPECT_EQ(track.TrackId, 0);
  EXPECT_EQ(track.State, "");
}

TEST(MotionEvent, AddObjectUpdatesOnlyItsCounters) {
  TQZMotionEvent e;
  // These two counters start away from zero so that a reset or an increment by AddObject would
  // show in the checks further down.
  e.AIObservationCount = 4;
  e.AIUniqueTrackCount = 2;
  e.AddObject(MakeObject(0, "person", 100));
  EXPECT_TRUE(e.HasAIObjects);
  EXPECT_TRUE(e.HasAIDetections);
  EXPECT_EQ(e.AIMovingObjectCount, 1);
  EXPECT_EQ(e.AIDetectionCount, 1);

  // The first add raised this count from 0 to 1. Now 5 is already above the two and then three
  // objects held, so the next adds leave it at 5, while the moving object count still goes up by
  // one each time.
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
  // The source lives on the heap so that it can be destroyed before the copied lists are checked.
  // A copy that shared objects with it would then read freed memory.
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
  // One added object would give counts of 1, so these values can only arrive by plain copying.
  // They all differ from each other, which also exposes two counters that were swapped.
  source->AIDetectionCount = 11;
  source->AIMovingObjectCount = 7;
  source->AIMovingObservationCount = 6;
  source->AIObservationCount = 5;
  source->AIUniqueTrackCount = 4;
  source->AIStationaryTrackCount = 3;
  source->AIMovingTrackCount = 1;
  // The event owns the new frame. The returned pointer is for filling it in and must not be used
  // once the event is gone.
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
  // The target starts with one entry in each of its three lists. If AssignFrom appended instead of
  // replacing, the size checks below would find one entry too many.
  copy.AddAIFrame(9, 1, 1)->Detections().push_back(MakeObject(5, "bus", 9));
  copy.AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  copy.AddObject(MakeObject(1, "bicycle", 9));
  copy.AssignFrom(source.get());
  copy.AssignFrom(nullptr);  // absent source: unchanged

  // This reference ends with the source, so every comparison through it has to come before the
  // reset below. Later checks use literal values.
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
  // AddObject set this flag on the source and only HasAIObjects was cleared afterwards, so the two
  // flags must arrive with different values.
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
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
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

namespace {

struct Span {
  int64_t start, end;
  double score = 10;
  TQZMotionEventStatus status = mesUnknown;
};

// Builds the events in the order given, without sorting, so a test can pass unsorted input. Frame
// indexes assume one frame per 40 ms and round down: 2500 ms gives frame 62.
TQZMotionEventList MakeEvents(std::initializer_list<Span> spans) {
  TQZMotionEventList list;
  for (const Span& s : spans) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = s.start;
    e->EndTimeMs = s.end;
    e->StartFrameIndex = s.start / 40;
    e->EndFrameIndex = s.end / 40;
    e->MotionScore = s.score;
    e->Status = s.status;
    list.push_back(std::move(e));
  }
  return list;
}

// Reduces a list to its start and end times, so that a whole result can be compared with a
// literal.
std::vector<std::pair<int64_t, int64_t>> SpansOf(const TQZMotionEventList& list) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& e : list) out.emplace_back(e->StartTimeMs, e->EndTimeMs);
  return out;
}

TEST(EventCleanUp, MergeNearbyEventsTable) {
  using Spans = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    // The array behind this list lives as long as the table it initialises. A Case copied out of
    // the table and kept longer would point to a dead array.
    std::initializer_list<Span> input;
    int32_t gap;
    Spans expected;
  };
  // The pause runs from the end of the merged event so far to the next start, and a pause equal to
  // the gap still merges: 1500 - 1000 = 500 joins at 500 but not at 499. In the chain, the pauses
  // of 50 join three events and the pause of 1500 keeps the last one apart.
  const Case cases[] = {
      {"gap reaches the next start", {{0, 1000}, {1500, 3000}}, 500, {{0, 3000}}},
      {"one millisecond short", {{0, 1000}, {1500, 3000}}, 499, {{0, 1000}, {1500, 3000}}},
      {"contained event keeps the longer end", {{0, 5000}, {1000, 2000}}, 0, {{0, 5000}}},
      {"unsorted input is sorted first", {{4000, 4500}, {0, 1000}, {1200, 1300}}, 200, {{0, 1300}, {4000, 4500}}},
      {"a chain merges into one", {{0, 100}, {150, 300}, {350, 500}, {2000, 2100}}, 50, {{0, 500}, {2000, 2100}}},
      {"a single event stays", {{10, 20}}, 1000, {{10, 20}}},
  };
  for (const Case& c : cases) {
    TQZMotionEventList list = MakeEvents(c.input);
    MergeNearbyEvents(&list, c.gap);
    EXPECT_EQ(SpansOf(list), c.expected) << c.name;
  }
  MergeNearbyEvents(nullptr, 100);  // absent list: nothing
}

TEST(EventCleanUp, MergeCombinesValuesAndDestroysAbsorbed) {
  // Both pauses are 100 ms, within the gap of 200 used below, so all three events fold into one.
  TQZMotionEventList list = MakeEvents({{0, 1000, 5, mesUnknown}, {1100, 2000, 9, mesKept}, {2100, 2500, 3, mesAIRejected}});
  TQZMotionEvent& first = *list[0];
  first.PeakIntensityPercent = 12;
  first.FilterReason = "low_motion";
  first.AIObservationCount = 4;
  first.AIDetectionCount = 1;
  first.AddObject(MakeObject(0, "person", 500));
  list[1]->AreaPercent = 7.5;
  list[1]->AIDetectionCount = 2;
  list[1]->AIMovingObservationCount = 3;
  list[1]->HasAIDetections = true;
  list[1]->AddObject(MakeObject(2, "car", 1200));
  // Only the second event gets a frame and a track, so the checks at the end show what happens to
  // the details of an absorbed event.
  list[1]->AddAIFrame(1200, 64, 48)->Detections().push_back(MakeObject(2, "car", 1200));
  list[1]->AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  list[2]->AddObject(MakeObject(7, "truck", 2200));

  MergeNearbyEvents(&list, 200);
  ASSERT_EQ(list.size(), 1u);
  const TQZMotionEvent& e = *list[0];
  EXPECT_EQ(e.StartTimeMs, 0);
  EXPECT_EQ(e.EndTimeMs, 2500);
  // Start and end come from different events: the start from the first, the end time and its frame
  // index from the last. The score is the largest of 5, 9 and 3, not a sum.
  EXPECT_EQ(e.EndFrameIndex, 2500 / 40);
  EXPECT_EQ(e.MotionScore, 9);
  EXPECT_EQ(e.AreaPercent, 7.5);
  EXPECT_EQ(e.Status, mesKept);  // took the second's status, then kept it
  EXPECT_TRUE(e.HasAIObjects);
  EXPECT_TRUE(e.HasAIDetections);
  // The detection counts of the three events are added up. The first two were set by hand to 1 and
  // 2 and their single object did not raise them; the third went from 0 to 1 through AddObject.
  EXPECT_EQ(e.AIDetectionCount, 1 + 2 + 1);
  EXPECT_EQ(e.AIMovingObjectCount, 1 + 1 + 1);
  EXPECT_EQ(e.AIMovingObservationCount, 3);
  EXPECT_EQ(e.AIObservationCount, 4);  // cur's own
  EXPECT_EQ(e.PeakIntensityPercent, 12);
  EXPECT_EQ(e.FilterReason, "low_motion");
  ASSERT_EQ(e.Objects().size(), 3u);
  EXPECT_EQ(e.Objects()[1].ClassName, "car");
  EXPECT_EQ(e.Objects()[2].ClassName, "truck");
  // Objects move over to the surviving event, but frames and tracks of absorbed events do not, so
  // this detail is gone after a merge.
  EXPECT_TRUE(e.AIFrames().empty());
  EXPECT_TRUE(e.AITracks().empty());
}

TEST(EventCleanUp, RemoveShortAndLowScoreKeepTheBoundary) {
  // The durations are 500, 499, 1000 and 0 ms; the last event ends before it starts and so counts
  // as having no length.
  TQZMotionEventList list = MakeEvents({{0, 500, 1.0}, {1000, 1499, 5}, {2000, 3000, 0.999}, {4000, 3000, 2}});
  RemoveShortEvents(&list, 500);
  EXPECT_EQ(SpansOf(list), (std::vector<std::pair<int64_t, int64_t>>{{0, 500}, {2000, 3000}}));
  // Works on the two events left by the first pass. A score equal to the limit stays, while 0.999
  // goes although that event is the longest.
  RemoveLowScoreEvents(&list, 1.0);
  EXPECT_EQ(SpansOf(list), (std::vector<std::pair<int64_t, int64_t>>{{0, 500}}));
  RemoveShortEvents(nullptr, 1);
  RemoveLowScoreEvents(nullptr, 1);
}

TEST(EventCleanUp, BuildMovingIntervalsTable) {
  struct Frame {
    int64_t time;
    bool moving;
  };
  using Intervals = std::vector<TQZMotionTimeInterval>;
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int64_t gap;
    Intervals expected;
  };
  // Times join while the step from the interval's end is at most the gap: 400 to 1400 joins at
  // 1000, 1400 to 3000 splits. A lone moving frame gives an interval of zero length. With a gap of
  // zero, equal times still join but 100 and 101 do not. In the unsorted case 500 falls into the
  // interval at 2000 without moving its start or end.
  const Case cases[] = {
      {"gap splits", {{0, true}, {400, true}, {1400, true}, {3000, true}}, 1000, {{0, 1400}, {3000, 3000}}},
      {"still frames ignored", {{0, true}, {500, false}, {1500, false}, {2600, true}}, 1000, {{0, 0}, {2600, 2600}}},
      {"negative gap acts as zero", {{100, true}, {100, true}, {101, true}}, -5, {{100, 100}, {101, 101}}},
      {"list order, not re-sorted", {{2000, true}, {500, true}}, 1000, {{2000, 2000}}},
      {"no moving frame", {{0, false}}, 1000, {}},
  };
  for (const Case& c : cases) {
    TQZMotionEvent e;
    for (const Frame& f : c.frames) {
      auto* frame = e.AddAIFrame(f.time, 100, 100);
      // Every frame holds a still object, so a detection alone must not count. One moving
      // detection beside it is enough to make the frame count.
      frame->Detections().push_back(MakeObject(0, "person", f.time, false));
      if (f.moving) frame->Detections().push_back(MakeObject(0, "person", f.time, true));
    }
    EXPECT_EQ(BuildMovingIntervals(&e, c.gap), c.expected) << c.name;
  }
  EXPECT_TRUE(BuildMovingIntervals(nullptr, 1000).empty());
}

}  // namespace
