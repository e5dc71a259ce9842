#include "ai/AiEventFramePlanning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Times = std::vector<int64_t>;

struct Clip {
  std::unique_ptr<TQZMotionAnalysisResult> result = std::make_unique<TQZMotionAnalysisResult>();
  TQZMotionEvent* event = nullptr;
};

// A result of the given duration with one event and motion samples only at
// the given (time, score) peaks.
Clip ClipWith(int64_t durationMs, int64_t eventStart, int64_t eventEnd,
              const std::vector<std::pair<int64_t, double>>& peaks = {}) {
  Clip clip;
  clip.result->DurationMs = durationMs;
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = eventStart;
  event->EndTimeMs = eventEnd;
  clip.event = event.get();
  clip.result->Events().push_back(std::move(event));
  std::vector<std::pair<int64_t, double>> sorted = peaks;
  std::sort(sorted.begin(), sorted.end());
  for (int64_t t = 0; t <= durationMs; t += 100) {
    TQZMotionSample sample;
    sample.TimeMs = t;
    for (const auto& [time, score] : sorted) {
      if (time == t) {
        sample.HasMotion = true;
        sample.MotionScore = score;
      }
    }
    clip.result->AddSample(sample);
  }
  return clip;
}

void AddPerson(TQZMotionEvent& event, int64_t timeMs, float confidence, int32_t classId = 0) {
  TQZAIFrameDetections* frame = event.AddAIFrame(timeMs, 1920, 1080);
  TQZDetectedObject object;
  object.ClassId = classId;
  object.Confidence = confidence;
  object.Rect = TRectF{100, 100, 140, 200};
  frame->Detections().push_back(object);
}

TAiFramePlanSettings Budget(int32_t frames) {
  TAiFramePlanSettings settings;
  settings.MaxFramesPerEvent = frames;
  return settings;
}

Times GridOf(int64_t start, int64_t end, int64_t points) {
  Times times;
  for (int64_t i = 0; i < points; ++i) times.push_back(start + i * (end - start) / (points - 1));
  return times;
}

TEST(AiEventFramePlanning, Orderings) {
  EXPECT_TRUE(ComparePeakCandidates({500, 2.0}, {100, 1.0}));
  EXPECT_TRUE(ComparePeakCandidates({100, 1.0}, {500, 1.0}));
  EXPECT_FALSE(ComparePeakCandidates({500, 1.0}, {100, 1.0}));
  EXPECT_TRUE(CompareSampleRanges({100, 900, 0}, {200, 300, 9}));
  EXPECT_TRUE(CompareSampleRanges({100, 300, 0}, {100, 900, 9}));
  EXPECT_FALSE(CompareSampleRanges({100, 900, 0}, {100, 300, 9}));
}

TEST(AiEventFramePlanning, NothingToPlanWithoutEventOrResult) {
  Clip clip = ClipWith(10000, 1000, 3000);
  const TAiFramePlanSettings settings;
  EXPECT_TRUE(BuildEventProbeTimes(settings, nullptr, clip.result.get()).empty());
  EXPECT_TRUE(BuildEventProbeTimes(settings, clip.event, nullptr).empty());
  EXPECT_TRUE(BuildEventSampleTimes(settings, nullptr, clip.result.get()).empty());
  EXPECT_TRUE(BuildAdaptiveEventSampleTimes(settings, clip.event, nullptr, {1000}).empty());
}

TEST(AiEventFramePlanning, EventWindow) {
  struct Case {
    const char* name;
    int64_t duration, start, end;
    int64_t windowStart, windowEnd;
    int64_t streamStart = 0;
  } cases[] = {
      {"padded both sides", 10000, 1000, 3000, 600, 3400},
      {"starts at 0 at the latest", 10000, 100, 3000, 0, 3400},
      {"ends with the video", 3200, 1000, 3000, 600, 3200},
      {"unknown duration", 0, 1000, 3000, 600, 3400},
      // The video's clock starts an hour in: it ends an hour and 3.2 s in.
      {"ends with a video whose clock starts late", 3200, 3601000, 3603000, 3600600, 3603200, 3600000},
  };
  for (const Case& c : cases) {
    Clip clip = ClipWith(c.duration, c.start, c.end);
    clip.result->StreamStartMs = c.streamStart;
    const Times probes = BuildEventProbeTimes(TAiFramePlanSettings{}, clip.event, clip.result.get());
    ASSERT_EQ(probes.size(), 12u) << c.name;
    EXPECT_EQ(probes.front(), c.windowStart) << c.name;
    EXPECT_EQ(probes.back(), c.windowEnd) << c.name;
  }
}

TEST(AiEventFramePlanning, ProbePlan) {
  // 20 s window, budget 60: short, so 12 times on the 60-point grid.
  {
    Clip clip = ClipWith(60000, 400, 19600);
    const Times grid = GridOf(0, 20000, 60);
    Times expected;
    for (int64_t i = 0; i < 12; ++i) expected.push_back(grid[size_t(59 * i / 11)]);
    EXPECT_EQ(BuildEventProbeTimes(Budget(60), clip.event, clip.result.get()), expected);
  }
  // 60 s window: long. Nine uniform times, the motion peaks at least 1666 ms
  // from every chosen time (8000 lies too close to 7500, 21000 to 20000,
  // 45500 to 45000), then the 18-point grid fills up to 18.
  {
    Clip clip = ClipWith(60000, 400, 59600, {{3000, 50}, {8000, 40}, {20000, 30}, {21000, 25}, {45500, 20}});
    const Times expected{0,     3000,  3529,  7058,  7500,  10588, 14117, 15000, 17647,
                         20000, 21176, 22500, 24705, 30000, 37500, 45000, 52500, 60000};
    EXPECT_EQ(BuildEventProbeTimes(Budget(60), clip.event, clip.result.get()), expected);
  }
  // Budget 8 on a short window: the whole 8-point grid.
  {
    Clip clip = ClipWith(10000, 400, 1600);
    EXPECT_EQ(BuildEventProbeTimes(Budget(8), clip.event, clip.result.get()), GridOf(0, 2000, 8));
  }
  // Budget 3 on a long window: three uniform times and one peak.
  {
    Clip clip = ClipWith(10000, 400, 9600, {{2500, 10}, {7000, 5}});
    EXPECT_EQ(BuildEventProbeTimes(Budget(3), clip.event, clip.result.get()), (Times{0, 2500, 5000, 10000}));
  }
  // Budgets are clamped to 2..120.
  {
    Clip clip = ClipWith(10000, 400, 600);
    EXPECT_EQ(BuildEventProbeTimes(Budget(1), clip.event, clip.result.get()), (Times{0, 1000}));
    EXPECT_EQ(BuildEventProbeTimes(Budget(-5), clip.event, clip.result.get()), (Times{0, 1000}));
  }
}

TEST(AiEventFramePlanning, ZeroLengthWindow) {
  TAiFramePlanSettings settings;
  settings.SamplePaddingMs = 0;
  Clip clip = ClipWith(10000, 2500, 2500);
  EXPECT_EQ(BuildEventProbeTimes(settings, clip.event, clip.result.get()), Times{2500});
  EXPECT_EQ(BuildEventSampleTimes(settings, clip.event, clip.result.get()), Times{2500});
  // The refinement repeats the probe: nothing new for the pass to read.
  EXPECT_EQ(BuildAdaptiveEventSampleTimes(settings, clip.event, clip.result.get(), {2500}), Times(60, 2500));
}

TEST(AiEventFramePlanning, AdaptivePlanShortCuts) {
  Clip shortClip = ClipWith(60000, 400, 9600);
  for (const auto& [budget, points] : {std::pair{60, 60}, {500, 120}}) {
    EXPECT_EQ(BuildAdaptiveEventSampleTimes(Budget(budget), shortClip.event, shortClip.result.get(), {5000, 7000}),
              GridOf(0, 10000, points))
        << budget;
  }
  TAiFramePlanSettings tiny = Budget(1);
  tiny.SamplePaddingMs = 0;
  Clip halfSecond = ClipWith(60000, 1000, 1500);
  EXPECT_EQ(BuildAdaptiveEventSampleTimes(tiny, halfSecond.event, halfSecond.result.get(), {1200}),
            (Times{1000, 1500}));
  // Probes already fill the budget: they come back sorted, nothing added.
  Clip longClip = ClipWith(120000, 400, 119600);
  Times probes;
  for (int64_t i = 59; i >= 0; --i) probes.push_back(i * 1000 + 7);
  probes.push_back(7);  // a repeat
  Times sorted = probes;
  sorted.pop_back();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(BuildAdaptiveEventSampleTimes(Budget(60), longClip.event, longClip.result.get(), probes), sorted);
}

// The 18 probes of a 60 s window.
Times Probes60s() { return GridOf(0, 60000, 18); }

Times Added(const Times& plan, const Times& probes) {
  Times added;
  for (int64_t t : plan) {
    if (std::find(probes.begin(), probes.end(), t) == probes.end()) added.push_back(t);
  }
  return added;
}

int64_t CountIn(const Times& times, int64_t from, int64_t to) {
  return std::count_if(times.begin(), times.end(), [&](int64_t t) { return t >= from && t <= to; });
}

TEST(AiEventFramePlanning, AdaptivePlanAroundAPersonAndMotion) {
  Clip clip = ClipWith(60000, 400, 59600, {{3000, 50}, {8000, 40}, {20000, 30}, {21000, 25}, {45500, 20}});
  const Times probes = BuildEventProbeTimes(Budget(60), clip.event, clip.result.get());
  ASSERT_EQ(probes.size(), 18u);
  AddPerson(*clip.event, 30000, 0.8f);

  const Times plan = BuildAdaptiveEventSampleTimes(Budget(60), clip.event, clip.result.get(), probes);
  ASSERT_EQ(plan.size(), 60u);
  ASSERT_TRUE(std::is_sorted(plan.begin(), plan.end()));
  for (size_t i = 1; i < plan.size(); ++i) EXPECT_GE(plan[i] - plan[i - 1], 100) << plan[i];

  // Ranges: the person +-1764 ms (spacing 60000 / 17 = 3529, half of it), the
  // motion at 3000, 20000 and 45500 +-2000 ms (8000 and 21000 lie closer than
  // 10 s to a stronger peak). Added frames sit on each range's 200 ms lattice.
  struct Range {
    int64_t start, end;
  } ranges[] = {{1000, 5000}, {18000, 22000}, {28236, 31764}, {43500, 47500}};
  for (int64_t t : Added(plan, probes)) {
    bool onLattice = false;
    for (const Range& r : ranges) onLattice = onLattice || (t >= r.start && t <= r.end && (t - r.start) % 200 == 0);
    EXPECT_TRUE(onLattice) << t;
  }
  EXPECT_GE(CountIn(plan, 28236, 31764), 8);
}

TEST(AiEventFramePlanning, ObjectEvidenceMergesCloseSightings) {
  const Times probes = Probes60s();
  Clip close = ClipWith(60000, 400, 59600);
  AddPerson(*close.event, 20000, 0.8f);
  AddPerson(*close.event, 40000, 0.8f);
  const Times merged =
      Added(BuildAdaptiveEventSampleTimes(Budget(60), close.event, close.result.get(), probes), probes);
  // One range from 18236 to 41764: frames in between the two sightings too.
  EXPECT_EQ(merged.size(), 35u);
  EXPECT_GE(CountIn(merged, 25000, 35000), 10);
  EXPECT_EQ(CountIn(merged, 0, 18235) + CountIn(merged, 41765, 60000), 0);

  Clip far = ClipWith(60000, 400, 59600);
  AddPerson(*far.event, 10000, 0.8f);
  AddPerson(*far.event, 50000, 0.8f);
  const Times apart = Added(BuildAdaptiveEventSampleTimes(Budget(60), far.event, far.result.get(), probes), probes);
  EXPECT_GT(CountIn(apart, 8236, 11764), 10);
  EXPECT_GT(CountIn(apart, 48236, 51764), 10);
  EXPECT_EQ(CountIn(apart, 11765, 48235), 0);
}

TEST(AiEventFramePlanning, WeakOrRigidSightingsAreNoEvidence) {
  const Times probes = Probes60s();
  auto planWith = [&](float confidence, int32_t classId, float trackerLow) {
    Clip clip = ClipWith(60000, 400, 59600, {{12000, 5}});
    if (confidence > 0) AddPerson(*clip.event, 40000, confidence, classId);
    TAiFramePlanSettings settings = Budget(60);
    settings.TrackerLowConfidence = trackerLow;
    return BuildAdaptiveEventSampleTimes(settings, clip.event, clip.result.get(), probes);
  };
  const Times none = planWith(0, 0, 0.1f);
  EXPECT_EQ(CountIn(Added(none, probes), 38000, 42000), 0);
  EXPECT_EQ(planWith(0.35f, 0, 0.1f), none);  // the floor is 0.4
  EXPECT_EQ(planWith(0.9f, 2, 0.1f), none);   // a car
  EXPECT_EQ(planWith(0.45f, 0, 0.5f), none);  // the tracker's low threshold is higher
  EXPECT_GT(CountIn(Added(planWith(0.45f, 0, 0.1f), probes), 38000, 42000), 5);
  EXPECT_GT(CountIn(Added(planWith(0.9f, 3, 0.1f), probes), 38000, 42000), 5);  // a motorcycle
}

TEST(AiEventFramePlanning, BurstPlan) {
  // Two runs of twelve frames around the two strongest peaks 15 s apart or
  // more (35000 lies too close to 30000).
  Clip clip = ClipWith(60000, 400, 59600, {{30000, 90}, {35000, 80}, {50000, 70}});
  Times expected;
  for (int64_t k = 0; k < 12; ++k) expected.push_back(29000 + 200 * k);
  for (int64_t k = 0; k < 12; ++k) expected.push_back(49000 + 200 * k);
  EXPECT_EQ(BuildEventSampleTimes(Budget(24), clip.event, clip.result.get()), expected);

  // Without motion the runs centre on the quarters of the window; a run at
  // the window's end is pulled inside.
  Clip quiet = ClipWith(60000, 400, 59600);
  Times quarters;
  for (int64_t k = 0; k < 12; ++k) quarters.push_back(14000 + 200 * k);
  for (int64_t k = 0; k < 12; ++k) quarters.push_back(44000 + 200 * k);
  EXPECT_EQ(BuildEventSampleTimes(Budget(24), quiet.event, quiet.result.get()), quarters);

  Clip late = ClipWith(60000, 400, 59600, {{59900, 90}, {10000, 10}});
  const Times lateRuns = BuildEventSampleTimes(Budget(24), late.event, late.result.get());
  ASSERT_EQ(lateRuns.size(), 24u);
  EXPECT_EQ(lateRuns.back(), 60000);
  EXPECT_EQ(lateRuns[12], 60000 - 11 * 200);

  // A 4 s window: the uniform plan, 200 ms apart.
  Clip shortClip = ClipWith(60000, 400, 3600, {{2000, 50}});
  EXPECT_EQ(BuildEventSampleTimes(Budget(24), shortClip.event, shortClip.result.get()), GridOf(0, 4000, 21));
}

}  // namespace

TEST(AiEventFramePlanning, TheRefinementOfShortEventsIsKnownBeforeTheProbesAreExamined) {
  // Whatever the probes find, the plan of a window the budget covers at
  // 600 ms spacing, or of probes that fill the budget, stays the same; a
  // long window's plan follows what the probes found.
  struct Case {
    int64_t end;
    int32_t budget;
    bool probesFillBudget;
    bool readsFrames;
  } cases[] = {
      {9600, 60, false, false},    // 10 s window, 60 frames: short
      {23000, 120, false, false},  // 23.4 s window, 120 frames: short
      {59600, 60, false, true},    // 60 s window, 60 frames: long
      {59600, 60, true, false},    // long, but the probes fill the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Clip clip = ClipWith(60000, 400, c.end);
    const TAiFramePlanSettings settings = Budget(c.budget);
    const Times probes = c.probesFillBudget ? GridOf(0, 60000, c.budget)
                                            : BuildEventProbeTimes(settings, clip.event, clip.result.get());
    EXPECT_EQ(AdaptivePlanReadsRecognizedFrames(settings, clip.event, clip.result.get(), probes), c.readsFrames);
    const Times before = BuildAdaptiveEventSampleTimes(settings, clip.event, clip.result.get(), probes);
    AddPerson(*clip.event, 6000, 0.9f);
    const Times after = BuildAdaptiveEventSampleTimes(settings, clip.event, clip.result.get(), probes);
    EXPECT_EQ(before != after, c.readsFrames);
  }
  EXPECT_FALSE(AdaptivePlanReadsRecognizedFrames(Budget(60), nullptr, nullptr, {}));
}
