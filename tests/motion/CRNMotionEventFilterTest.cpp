// ctest-file-labels: asan
#include "motion/CRNMotionEventFilter.h"

#include <gtest/gtest.h>

namespace {

// Area percent whose intensity value is exactly v (with score 0): v = 4A/220*100.
double AreaForValue(double v) { return v * 220.0 / 400.0; }

// Only the class fields are set, because labels and class filters are what these objects are used
// to test; the rest keeps its default.
TQZDetectedObject Object(int32_t classId, const std::string& name) {
  TQZDetectedObject o;
  o.ClassId = classId;
  o.ClassName = name;
  return o;
}

// Text and preset must convert both ways. Reading ignores letter case, and an empty or unknown
// text falls back to balanced, so a bad setting still gives a usable preset.
TEST(MotionFilterPreset, TextsAndThresholds) {
  const std::pair<TCRNMotionFilterPreset, const char*> names[] = {{mfpMaximumSensitivity, "maximum_sensitivity"},
                                                                  {mfpBalanced, "balanced"},
                                                                  {mfpOutdoor, "outdoor"},
                                                                  {mfpLargeObjectsOnly, "large_objects_only"}};
  for (const auto& [preset, text] : names) {
    EXPECT_EQ(MotionFilterPresetToString(preset), text);
    EXPECT_EQ(MotionFilterPresetFromString(text), preset);
  }
  EXPECT_EQ(MotionFilterPresetFromString("OUTDOOR"), mfpOutdoor);
  EXPECT_EQ(MotionFilterPresetFromString(""), mfpBalanced);
  EXPECT_EQ(MotionFilterPresetFromString("indoor"), mfpBalanced);

  const TCRNMotionFilterThresholds t = MotionFilterPresetThresholds(mfpLargeObjectsOnly);
  EXPECT_EQ(t.MinActiveFrames, 5);
  EXPECT_EQ(t.MinActiveRatio, 0.5);
  EXPECT_EQ(t.AverageFactor, 0.85);
  EXPECT_EQ(t.MinEventAreaPercent, 3.0);
  EXPECT_EQ(MotionFilterPresetThresholds(mfpMaximumSensitivity).MinActiveFrames, 1);
  EXPECT_EQ(MotionFilterPresetThresholds(mfpBalanced).MinEventAreaPercent, 0.75);
  EXPECT_EQ(MotionFilterPresetThresholds(mfpOutdoor).MinActiveRatio, 0.35);
}

// An area of 55 percent gives 4 x 55 / 220 x 100 = 100. A negative score or area counts as zero,
// so a score of -50 leaves that 100 as it is. The value itself may pass 100 (255 / 220 x 100 is
// about 115.9); only the percent is held to 100.
TEST(MotionIntensity, ValueAndPercent) {
  EXPECT_EQ(MotionIntensityValue(0, 0), 0);
  EXPECT_DOUBLE_EQ(MotionIntensityValue(0, 55), 100);
  EXPECT_DOUBLE_EQ(MotionIntensityValue(100, 55), 255.0 / 220.0 * 100.0);
  EXPECT_EQ(MotionIntensityValue(-50, -3), 0);
  EXPECT_DOUBLE_EQ(MotionIntensityValue(-50, 55), 100);
  EXPECT_DOUBLE_EQ(MotionIntensityPercent(0, 55, 50), 100);   // reference taken as at least 100
  // A reference above 100 scales the value down: 100 / 200 gives 50 percent.
  EXPECT_DOUBLE_EQ(MotionIntensityPercent(0, 55, 200), 50);
  EXPECT_DOUBLE_EQ(MotionIntensityPercent(100, 55, 100), 100);  // clamped
}

TEST(MotionIntensity, ReferenceIsThe98thPercentile) {
  EXPECT_EQ(MotionIntensityReference(nullptr), 100);
  TQZMotionAnalysisResult r;
  EXPECT_EQ(MotionIntensityReference(&r), 100);
  // Were this still sample counted, its value of 500 would lift the reference above 100.
  r.AddSample({0, 0, false, 0, AreaForValue(500)});  // not moving: ignored
  EXPECT_EQ(MotionIntensityReference(&r), 100);
  // Values 200, 199, ... 101 in descending order: the 98th smallest is 198.
  for (int v = 200; v >= 101; --v) r.AddSample({v, v, true, 0, AreaForValue(v)});
  // Counting up from 101, the 98th value is 101 + 97 = 198. The tolerance allows for rounding on
  // the way from value to area and back.
  EXPECT_NEAR(MotionIntensityReference(&r), 198, 1e-9);

  // With values of only 1 to 50 the percentile lies below 100, so the lower bound of 100 is the
  // answer.
  TQZMotionAnalysisResult low;
  for (int v = 1; v <= 50; ++v) low.AddSample({v, v, true, 0, AreaForValue(v)});
  EXPECT_EQ(MotionIntensityReference(&low), 100);
}

// Samples every 100 ms from the given intensity percents (reference 100):
// a value of 0 stands for a still frame.
void AddSamples(TQZMotionAnalysisResult& r, int64_t startMs, std::initializer_list<double> percents) {
  int64_t t = startMs;
  for (double p : percents) {
    // The score stays 0, so the intensity comes from the area alone. The given numbers are
    // percents only while the reference is 100; a higher one would shrink them.
    r.AddSample({t, t / 40, p > 0, 0, AreaForValue(p)});
    t += 100;
  }
}

// The result owns each event through its own heap allocation, so the returned reference stays
// valid when later events make the list grow. Tests hold several of these at once.
TQZMotionEvent& AddEvent(TQZMotionAnalysisResult& r, int64_t start, int64_t end, double area = 0) {
  auto e = std::make_unique<TQZMotionEvent>();
  e->StartTimeMs = start;
  e->EndTimeMs = end;
  e->AreaPercent = area;
  r.Events().push_back(std::move(e));
  return *r.Events().back();
}

TEST(LowMotionFilter, BalancedPresetDecisionsTable) {
  // Peak 50, 3 active of 10 samples (ratio 0.3), average 20: passes at 40 only
  // through the event's area (20 < 40 x 0.6).
  struct Case {
    const char* name;
    std::initializer_list<double> percents;
    double eventArea;
    int32_t threshold;
    bool passes;
  };
  // Most rows fail or pass on one rule. Two active frames of 6 give a ratio of 0.33, enough by
  // itself, so the frame count rejects; three of 13 give 0.23, below the 0.3 that the first rows
  // still pass with. {50, 40, 40} averages 43.3, above 40 x 0.6 = 24, so it needs no area. A peak
  // of 100 would fail a threshold of 150 taken literally.
  const Case cases[] = {
      {"average short, area too small", {50, 5, 5, 0, 0, 0, 0, 0, 0, 0}, 0.74, 40, false},
      {"average short, area large enough", {50, 5, 5, 0, 0, 0, 0, 0, 0, 0}, 0.75, 40, true},
      {"strong enough on its own", {50, 40, 40, 0, 0, 0, 0, 0, 0, 0}, 0, 40, true},
      {"too few active frames", {90, 90, 0, 0, 0, 0}, 5, 40, false},
      {"active ratio too low", {90, 90, 90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5, 40, false},
      {"peak below threshold", {39, 39, 39, 39}, 5, 40, false},
      {"threshold 0 passes anything", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true},
      {"threshold above 100 acts as 100", {100, 100, 100}, 0, 150, true},
      {"threshold below 0 acts as 0", {1}, 0, -20, true},
  };
  for (const Case& c : cases) {
    TQZMotionAnalysisResult r;
    AddSamples(r, 1000, c.percents);
    // Moving samples outside the event hold the reference at 100.
    r.AddSample({99000, 0, true, 0, AreaForValue(100)});
    // The end is the time of the last sample, not one step past it: 10 samples from 1000 ms end at
    // 1900 ms. A later end would not change the ratio, since it counts samples and not time.
    TQZMotionEvent& e = AddEvent(r, 1000, 1000 + 100 * (static_cast<int64_t>(c.percents.size()) - 1), c.eventArea);
    ApplyLowMotionFilter(&r, mfpBalanced, c.threshold);
    // Passing does not mean kept: an event that recognition has not yet handled stays at
    // mesUnknown.
    EXPECT_EQ(e.Status, c.passes ? mesUnknown : mesLowMotionRejected) << c.name;
    EXPECT_EQ(e.FilterReason, c.passes ? "" : "low_motion") << c.name;
    EXPECT_EQ(r.PreAiAcceptedCount, c.passes ? 1 : 0) << c.name;
    EXPECT_EQ(r.PreAiRejectedCount, c.passes ? 0 : 1) << c.name;
  }
}

// The filter runs twice on one result, so it must both undo old rejections and set the counters
// afresh instead of adding to them.
TEST(LowMotionFilter, StatisticsCountersAndRestore) {
  TQZMotionAnalysisResult r;
  AddSamples(r, 0, {50, 5, 5, 0, 0, 0, 0, 0, 0, 0});  // 0..900 ms
  AddSamples(r, 5000, {80, 80, 80, 80});                // 5000..5300 ms
  r.AddSample({9000, 0, true, 0, AreaForValue(100)});
  // This one fails on both counts: its average of (50 + 5 + 5) / 3 = 20 is under 24, and its area
  // of 0.1 is under the 0.75 that would make up for that.
  TQZMotionEvent& weak = AddEvent(r, 0, 900, 0.1);
  TQZMotionEvent& strong = AddEvent(r, 5000, 5300);
  // No sample falls within 7000 to 8000 ms, which exercises the ratio and the average with nothing
  // to divide by.
  TQZMotionEvent& empty = AddEvent(r, 7000, 8000);
  strong.Status = mesLowMotionRejected;  // from an earlier run
  strong.RecognitionComplete = true;
  strong.AIDetectionCount = 1;

  ApplyLowMotionFilter(&r, mfpBalanced, 40);
  EXPECT_NEAR(weak.PeakIntensityPercent, 50, 1e-9);
  EXPECT_EQ(weak.ActiveFrameCount, 3);
  EXPECT_NEAR(weak.ActiveRatio, 0.3, 1e-12);
  EXPECT_NEAR(weak.AverageActiveIntensityPercent, 20, 1e-9);
  EXPECT_EQ(weak.Status, mesLowMotionRejected);
  EXPECT_EQ(strong.Status, mesKept);  // restored: recognized with detections
  EXPECT_EQ(strong.FilterReason, "");
  EXPECT_EQ(empty.PeakIntensityPercent, 0);  // no sample inside: fails
  EXPECT_EQ(empty.ActiveRatio, 0);
  EXPECT_EQ(empty.Status, mesLowMotionRejected);
  EXPECT_EQ(r.MdEventsTotal, 3);
  EXPECT_EQ(r.PreAiAcceptedCount, 1);
  EXPECT_EQ(r.PreAiRejectedCount, 2);
  EXPECT_EQ(r.MotionIntensityThresholdPercent, 40);
  EXPECT_EQ(CountMotionAcceptedEvents(&r), 1);

  // Threshold 0 restores every rejection yet still fills the statistics.
  weak.RecognitionComplete = true;  // recognized without detections
  ApplyLowMotionFilter(&r, mfpBalanced, 0);
  // A lifted rejection takes its status from the recognition state: complete without detections
  // gives mesAIRejected, not yet recognized gives mesUnknown.
  EXPECT_EQ(weak.Status, mesAIRejected);
  EXPECT_EQ(empty.Status, mesUnknown);
  EXPECT_EQ(weak.ActiveFrameCount, 3);
  EXPECT_EQ(r.PreAiAcceptedCount, 3);
  // Accepted here means past the motion filter, so the event that recognition rejected is counted
  // too.
  EXPECT_EQ(CountMotionAcceptedEvents(&r), 3);
  EXPECT_EQ(CountMotionAcceptedEvents(nullptr), 0);
  // With no result to fill, the call only has to return.
  ApplyLowMotionFilter(nullptr, mfpBalanced, 40);
}

TEST(LowMotionFilter, UnsortedSamplesGiveTheSameStatistics) {
  TQZMotionAnalysisResult sorted, shuffled;
  AddSamples(sorted, 0, {10, 60, 0, 30, 90, 0, 20});
  // The samples go in at 600, 200, 0, 500, 300, 100 and 400 ms, so a search that relies on time
  // order would miss some of them.
  const std::vector<size_t> order = {6, 2, 0, 5, 3, 1, 4};
  for (size_t i : order) shuffled.AddSample(sorted.Samples()[i]);
  for (auto* r : {&sorted, &shuffled}) {
    // The two events overlap, and the second starts before the first, so samples must be able to
    // count for more than one event.
    AddEvent(*r, 100, 400);
    AddEvent(*r, 0, 600);
    ApplyLowMotionFilter(r, mfpMaximumSensitivity, 50);
  }
  for (size_t i = 0; i < 2; ++i) {
    const TQZMotionEvent& a = *sorted.Events()[i];
    const TQZMotionEvent& b = *shuffled.Events()[i];
    EXPECT_EQ(a.PeakIntensityPercent, b.PeakIntensityPercent);
    EXPECT_EQ(a.ActiveFrameCount, b.ActiveFrameCount);
    EXPECT_EQ(a.ActiveRatio, b.ActiveRatio);
    // Adding the same intensities in another order may round differently, so the average alone is
    // compared with a tolerance.
    EXPECT_DOUBLE_EQ(a.AverageActiveIntensityPercent, b.AverageActiveIntensityPercent);
    EXPECT_EQ(a.Status, b.Status);
  }
  // Both ends belong to the event: the samples at 100, 200, 300 and 400 ms are 60, 0, 30 and 90,
  // so 3 of 4 are active.
  EXPECT_EQ(sorted.Events()[0]->ActiveFrameCount, 3);  // 60, 30, 90 inside 100..400
  EXPECT_EQ(sorted.Events()[0]->ActiveRatio, 0.75);
}

// The label has three stages: no detections, a count without names, then the names themselves.
TEST(EventLabel, NamesDetectionsOrMotion) {
  EXPECT_EQ(EventObjectLabel(nullptr), "Motion only");
  TQZMotionEvent e;
  EXPECT_EQ(EventObjectLabel(&e), "Motion only");
  e.AIDetectionCount = 2;
  EXPECT_EQ(EventObjectLabel(&e), "Recognized object");
  e.AddObject(Object(0, "person"));
  e.AddObject(Object(0, "Person"));
  e.AddObject(Object(2, ""));
  e.AddObject(Object(2, "car"));
  // Names from the objects come first, then those from the frames. Repeats are dropped whatever
  // their case, keeping the first spelling, and an empty name is skipped without hiding a later
  // name of the same class.
  e.AddAIFrame(0, 1, 1)->Detections() = {Object(7, "truck"), Object(2, "CAR")};
  EXPECT_EQ(EventObjectLabel(&e), "person, car, truck");
}

TEST(ResultFilter, MatchesTable) {
  // The truck is only in a frame and the person only among the objects, so the filters have to
  // look in both places.
  TQZMotionEvent truckInFrame;
  truckInFrame.AddAIFrame(0, 1, 1)->Detections() = {Object(7, "truck")};
  truckInFrame.PeakIntensityPercent = 55;
  TQZMotionEvent person;
  person.AddObject(Object(0, "person"));
  person.PeakIntensityPercent = 20;
  TQZMotionEvent bare;

  struct Case {
    const TQZMotionEvent* event;
    TCRNResultFilter filter;
    int32_t reference;
    int32_t classId;
    bool expected;
  };
  // A class id of -1 asks for any class; any other id must be found in the event as well as the
  // filter matching. Nearness allows a difference of 15 on either side: 55 against 40 and 20
  // against 35 match, while 55 against 39 differs by 16 and does not.
  const Case cases[] = {
      {&truckInFrame, rfVehicles, 0, -1, true},
      {&truckInFrame, rfVehicles, 0, 2, false},
      {&truckInFrame, rfVehicles, 0, 7, true},
      {&truckInFrame, rfPeople, 0, -1, false},
      {&person, rfPeople, 0, -1, true},
      {&person, rfVehicles, 0, -1, false},
      {&bare, rfAll, 0, -1, true},
      {&bare, rfMotion, 0, -1, true},
      {&bare, rfAll, 0, 0, false},
      {&person, rfAll, 0, 0, true},
      {&truckInFrame, rfNearSelection, 40, -1, true},  // |55 - 40| = 15
      {&truckInFrame, rfNearSelection, 39, -1, false},
      {&person, rfNearSelection, 35, -1, true},
      {nullptr, rfAll, 0, -1, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(EventMatchesResultFilter(c.event, c.filter, c.reference, c.classId), c.expected) << "case " << i;
  }
}

}  // namespace
