// ctest-file-labels: asan
// The facts worked out once per result must answer exactly what the walks
// over every detection answered when the lists and the paints made them.
#include "motion/CRNResultFacts.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "tests/motion/RichMotionResult.h"

namespace {

TQZDetectedObject Object(int32_t classId, const std::string& name, bool moving = false) {
  TQZDetectedObject o;
  o.ClassId = classId;
  o.ClassName = name;
  o.IsMovingTrack = moving;
  return o;
}

struct FrameSpec {
  int64_t TimeMs;
  TQZDetectedObjectList Detections;
};

struct EventSpec {
  TQZDetectedObjectList Objects;
  std::vector<FrameSpec> Frames;
  int32_t DetectionCount = 0;
  double PeakPercent = 0;
};

std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const std::vector<EventSpec>& specs) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  int64_t start = 0;
  for (const EventSpec& spec : specs) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = start + 5000;
    start += 10000;
    e->Objects() = spec.Objects;
    for (const FrameSpec& f : spec.Frames) e->AddAIFrame(f.TimeMs, 640, 480)->Detections() = f.Detections;
    e->AIDetectionCount = spec.DetectionCount;
    e->PeakIntensityPercent = spec.PeakPercent;
    r->Events().push_back(std::move(e));
  }
  for (int64_t t = 0; t < start; t += 250)
    r->AddSample({t, t / 40, t % 1000 != 0, static_cast<double>(t % 977), static_cast<double>(t % 61)});
  return r;
}

// The object classes as the object filter box gathered them: every object,
// then every detection, a later name replacing an earlier one.
std::map<int32_t, std::string> ClassesByWalking(const TQZMotionAnalysisResult& result) {
  std::map<int32_t, std::string> classes;
  for (const auto& event : result.Events()) {
    for (const TQZDetectedObject& o : event->Objects()) classes[o.ClassId] = o.ClassName;
    for (const auto& frame : event->AIFrames())
      for (const TQZDetectedObject& d : frame->Detections()) classes[d.ClassId] = d.ClassName;
  }
  return classes;
}

// Every answer the facts give against the walk it replaces.
void ExpectFactsAnswerAsTheWalks(const TQZMotionAnalysisResult& result) {
  const TCRNResultFacts facts = WorkOutResultFacts(result);
  ASSERT_TRUE(facts.Describes(&result));
  ASSERT_EQ(facts.Events.size(), result.Events().size());
  EXPECT_EQ(facts.IntensityReference, MotionIntensityReference(&result));
  std::map<int32_t, std::string> classes;
  for (const TCRNObjectClass& c : facts.ObjectClasses) {
    EXPECT_TRUE(classes.emplace(c.ClassId, c.ClassName).second) << "class " << c.ClassId << " twice";
  }
  EXPECT_EQ(classes, ClassesByWalking(result));
  const TCRNResultFilter filters[] = {rfAll, rfPeople, rfVehicles, rfMotion, rfNearSelection};
  for (size_t i = 0; i < result.Events().size(); ++i) {
    SCOPED_TRACE(testing::Message() << "event " << i);
    const TQZMotionEvent& event = *result.Events()[i];
    EXPECT_EQ(facts.Events[i].ObjectLabel, EventObjectLabel(&event));
    EXPECT_EQ(facts.Events[i].MovingIntervals, BuildMovingIntervals(&event, 1000));
    EXPECT_EQ(facts.Events[i], WorkOutEventFacts(event));
    for (TCRNResultFilter filter : filters)
      for (int32_t classId : {-1, 0, 1, 2, 3, 5, 7, 9, 16, 79})
        for (int32_t reference : {0, 20, 60})
          EXPECT_EQ(EventMatchesResultFilter(event, facts.Events[i], filter, reference, classId),
                    EventMatchesResultFilter(&event, filter, reference, classId))
              << "filter " << filter << " class " << classId << " reference " << reference;
  }
}

TEST(ResultFacts, AnswerAsTheWalksOverEveryDetection) {
  const std::vector<EventSpec> events = {
      // Plain motion; something detected without a name.
      {},
      {{}, {}, 2, 20},
      // Names from the objects first, then the frames, each once whatever
      // its case; a person object and car detections moving at 0, 400,
      // 1400 and 3000 ms (two intervals with the 1000 ms gap).
      {{Object(0, "person"), Object(0, "Person")},
       {{0, {Object(2, "car", true)}},
        {400, {Object(7, "truck"), Object(2, "car", true)}},
        {1400, {Object(2, "CAR", true)}},
        {2000, {Object(7, "truck")}},
        {3000, {Object(2, "car", true)}}},
       5,
       30},
      // Unnamed and negative classes, a frame without detections, a frame
      // whose only moving object comes last, and a class renamed within the
      // event (the later name stands).
      {{Object(5, "bus")},
       {{100, {}}, {200, {Object(-1, ""), Object(1, ""), Object(16, "dog", true)}}, {300, {Object(5, "coach")}}},
       3,
       58},
      // A later event renames a class again.
      {{}, {{50, {Object(2, "automobile"), Object(3, "motorcycle")}}}, 1, 75},
  };
  auto result = MakeResult(events);
  ExpectFactsAnswerAsTheWalks(*result);
  const TCRNResultFacts facts = WorkOutResultFacts(*result);
  EXPECT_EQ(facts.Events[2].ObjectLabel, "person, car, truck");
  EXPECT_EQ(facts.Events[2].MovingIntervals, (std::vector<TQZMotionTimeInterval>{{0, 1400}, {3000, 3000}}));
  EXPECT_EQ(facts.Events[2].ClassIds, (std::vector<int32_t>{0, 2, 7}));
  EXPECT_EQ(facts.ObjectClasses, (std::vector<TCRNObjectClass>{{-1, ""},
                                                                {0, "Person"},
                                                                {1, ""},
                                                                {2, "automobile"},
                                                                {3, "motorcycle"},
                                                                {5, "coach"},
                                                                {7, "truck"},
                                                                {16, "dog"}}));
}

TEST(ResultFacts, AnswerAsTheWalksOverAResultOfEveryKind) {
  ExpectFactsAnswerAsTheWalks(*crn::test::RichMotionResult());
  ExpectFactsAnswerAsTheWalks(TQZMotionAnalysisResult());
}

TEST(ResultFacts, DescribeOnlyTheResultTheyWereWorkedOutFrom) {
  auto result = MakeResult({{}, {{Object(0, "person")}, {}, 1, 0}});
  const TCRNResultFacts facts = WorkOutResultFacts(*result);
  EXPECT_TRUE(facts.Describes(result.get()));
  EXPECT_FALSE(facts.Describes(nullptr));
  // Another result, even one with equal contents.
  auto twin = MakeResult({{}, {{Object(0, "person")}, {}, 1, 0}});
  EXPECT_FALSE(facts.Describes(twin.get()));
  // The same result with an event more, or with another event in the place
  // of its last. A change undone still counts: the facts are only worked out
  // again.
  result->Events().push_back(std::make_unique<TQZMotionEvent>());
  EXPECT_FALSE(facts.Describes(result.get()));
  result->Events().pop_back();
  EXPECT_FALSE(facts.Describes(result.get()));
  const TCRNResultFacts again = WorkOutResultFacts(*result);
  EXPECT_TRUE(again.Describes(result.get()));
  EXPECT_EQ(again.Events, facts.Events);
  EXPECT_EQ(again.ObjectClasses, facts.ObjectClasses);
  result->Events().back() = std::make_unique<TQZMotionEvent>();
  EXPECT_FALSE(again.Describes(result.get()));
}

// Three events labelled "car": the middle one gets a "truck", by an event put
// in its place or by an edit made through a pointer taken before the facts
// were worked out, which the result itself never sees.
TEST(ResultFacts, FollowEveryChangeToAMiddleEvent) {
  const EventSpec car = {{Object(2, "car")}, {{0, {Object(2, "car", true)}}, {400, {Object(2, "car", true)}}}, 2, 30};
  auto truck = [] { return Object(7, "truck", true); };
  struct Case {
    const char* Name;
    std::function<void(TQZMotionAnalysisResult&, TQZMotionEvent&, TQZAIFrameDetections&)> Edit;
    const char* Label;
  };
  const Case cases[] = {
      {"another event in its place",
       [&](TQZMotionAnalysisResult& r, TQZMotionEvent&, TQZAIFrameDetections&) {
         auto e = std::make_unique<TQZMotionEvent>();
         e->StartTimeMs = 10000;
         e->EndTimeMs = 15000;
         e->AddObject(truck());
         r.Events()[1] = std::move(e);
       },
       "truck"},
      {"its object edited in place",
       [&](TQZMotionAnalysisResult&, TQZMotionEvent& e, TQZAIFrameDetections&) { e.Objects()[0] = truck(); },
       "truck, car"},
      {"a detection of its frame edited in place",
       [&](TQZMotionAnalysisResult&, TQZMotionEvent&, TQZAIFrameDetections& f) { f.Detections()[0] = truck(); },
       "car, truck"},
      {"a detection edited through the const lists every reader holds",
       [&](TQZMotionAnalysisResult& r, TQZMotionEvent&, TQZAIFrameDetections&) {
         std::as_const(r).Events()[1]->AIFrames()[1]->Detections()[0] = truck();
       },
       "car, truck"},
      {"its frame assigned in place",
       [&](TQZMotionAnalysisResult&, TQZMotionEvent&, TQZAIFrameDetections& f) {
         TQZAIFrameDetections other;
         other.FrameTimeMs = f.FrameTimeMs;
         other.Detections().push_back(truck());
         f = other;
       },
       "car, truck"},
      {"a frame added",
       [&](TQZMotionAnalysisResult&, TQZMotionEvent& e, TQZAIFrameDetections&) {
         e.AddAIFrame(800, 640, 480)->Detections().push_back(truck());
       },
       "car, truck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto result = MakeResult({car, car, car});
    TQZMotionEvent& middle = *result->Events()[1];
    TQZAIFrameDetections& frame = *std::as_const(middle).AIFrames()[0];
    const TCRNResultFacts facts = WorkOutResultFacts(*result);
    ASSERT_EQ(facts.Events[1].ObjectLabel, "car");
    c.Edit(*result, middle, frame);
    EXPECT_FALSE(facts.Describes(result.get()));
    const TCRNResultFacts now = WorkOutResultFacts(*result);
    EXPECT_TRUE(now.Describes(result.get()));
    EXPECT_EQ(now.Events[0].ObjectLabel, "car");
    EXPECT_EQ(now.Events[1].ObjectLabel, c.Label);
    EXPECT_EQ(now.Events[2].ObjectLabel, "car");
    EXPECT_EQ(now.Events[1], WorkOutEventFacts(*result->Events()[1]));
  }
}

// A change to the plain counters alone is told with MarkChanged; a reading
// walk, or the low-motion filter (statuses and figures the facts do not
// read), is no change.
TEST(ResultFacts, OnlyChangesCount) {
  auto result = MakeResult({{}, {{}, {}, 0, 0}, {}});
  const TCRNResultFacts facts = WorkOutResultFacts(*result);
  ASSERT_EQ(facts.Events[1].ObjectLabel, "Motion only");
  // Read through the const result, as the window reads the shown one.
  TQZMotionEvent& middle = *std::as_const(*result).Events()[1];
  (void)EventObjectLabel(&middle);
  (void)BuildMovingIntervals(&middle, 1000);
  (void)EventMatchesResultFilter(&middle, rfPeople, 20, 0);
  ApplyLowMotionFilter(result.get(), mfpBalanced, 40);
  EXPECT_TRUE(facts.Describes(result.get()));
  middle.AIDetectionCount = 3;
  middle.MarkChanged();
  EXPECT_FALSE(facts.Describes(result.get()));
  EXPECT_EQ(WorkOutResultFacts(*result).Events[1].ObjectLabel, "Recognized object");
}

// A copy belongs to no result: edits of it reach nothing. An event taken out
// of a result may outlive it and still be edited.
TEST(ResultFacts, CopiesAndEventsTakenOutAreNotTied) {
  auto result = MakeResult({{{Object(2, "car")}, {{0, {Object(2, "car")}}}, 1, 0}});
  const TCRNResultFacts facts = WorkOutResultFacts(*result);
  const TQZMotionEvent& event = *std::as_const(*result).Events()[0];
  TQZMotionEvent copy;
  copy.AssignFrom(&event);
  copy.Objects().clear();
  copy.AIFrames()[0]->Detections().clear();
  TQZAIFrameDetections frame = *event.AIFrames()[0];
  frame.Detections().clear();
  EXPECT_TRUE(facts.Describes(result.get()));
  std::unique_ptr<TQZMotionEvent> taken = std::move(result->Events()[0]);
  result.reset();
  taken->Objects().clear();
  std::as_const(*taken).AIFrames()[0]->Detections().clear();
  EXPECT_EQ(EventObjectLabel(taken.get()), "Recognized object");
}

TEST(ResultFacts, AStopEndsTheWorkEarly) {
  auto result = MakeResult({{}, {}, {}});
  const std::atomic<bool> stop{true};
  EXPECT_LT(WorkOutResultFacts(*result, &stop).Events.size(), result->Events().size());
}

}  // namespace
