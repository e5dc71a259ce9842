/*
 * Feeds made-up detections to TByteTracker and made-up events to TQZAiMotionAnalyzer, and checks
 * the ids, track states, movement verdicts and sample times that come back. Tracker scenarios
 * start from CreateTestTracker and pass boxes with rising timestamps through Frame, One or
 * FeedFrames; planning scenarios build a PlanningFixture and ask it for probe, adaptive or
 * complete plans. Each scenario owns its state, so none depends on another having run. A failed
 * Check throws out of RunScenarios, so the first failure ends the run and its text becomes the
 * report.
 */
#include "diagnostics/ByteTrackTests.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "ai/QZAiMotionAnalyzer.h"
#include "diagnostics/DiagnosticFrame.h"
#include "motion/QZMotionEvents.h"
#include "platform/Numbers.h"

namespace {

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 7;
constexpr int32_t kPerson = 0;
constexpr int32_t kVehicle = 2;

using Detections = std::vector<TByteTrackDetection>;

// One Update; the track id given to each detection, in input order.
std::vector<int32_t> Frame(TByteTracker& ATracker, const Detections& ADetections, int64_t ATimeMs) {
  // A detection that no assignment names keeps -1. LowConfidenceCreatesNothing and
  // InvalidRectangles rely on that to see that the tracker refused a box.
  std::vector<int32_t> ids(ADetections.size(), -1);
  for (const TByteTrackAssignment& a : ATracker.Update(ADetections, ATimeMs)) {
    if (a.DetectionIndex >= 0 && static_cast<std::size_t>(a.DetectionIndex) < ids.size()) {
      ids[static_cast<std::size_t>(a.DetectionIndex)] = a.TrackId;
    }
  }
  return ids;
}

// Every frame in order; the ids of the first frame and of the last.
std::pair<std::vector<int32_t>, std::vector<int32_t>> FeedFrames(
    TByteTracker& ATracker, const std::vector<std::pair<int64_t, Detections>>& AFrames) {
  std::vector<int32_t> first;
  std::vector<int32_t> last;
  for (const auto& [t, detections] : AFrames) {
    last = Frame(ATracker, detections, t);
    // The first non-empty id list is kept, so a series has to begin with a frame that holds
    // detections; otherwise a later frame would be taken as the start.
    if (first.empty()) first = last;
  }
  return {first, last};
}

int32_t One(TByteTracker& ATracker, const TByteTrackDetection& ADetection, int64_t ATimeMs) {
  // Frame returns one id per input detection, so index 0 exists even when the tracker assigned
  // nothing; the result is then -1.
  return Frame(ATracker, {ADetection}, ATimeMs)[0];
}

TByteTrackDetection Person(float ALeft, float ATop, float ARight, float ABottom, float AScore = 0.9f) {
  return MakeDetection(kPerson, AScore, ALeft, ATop, ARight, ABottom);
}

TByteTrackDetection Vehicle(float ALeft, float ATop, float ARight, float ABottom, float AScore = 0.9f) {
  return MakeDetection(kVehicle, AScore, ALeft, ATop, ARight, ABottom);
}

// A vehicle box of the given size centred on the middle of a 1080p frame.
TByteTrackDetection CentredVehicle(double AWidth, double AHeight, float AScore = 0.9f) {
  // The centre stays at (960, 540), so a series of sizes changes scale without sideways travel:
  // 200 x 100 gives left 860, top 490, right 1060, bottom 590.
  return Vehicle(static_cast<float>(960 - AWidth / 2), static_cast<float>(540 - AHeight / 2),
                 static_cast<float>(960 + AWidth / 2), static_cast<float>(540 + AHeight / 2), AScore);
}

const TByteTrackItem* Track(const TByteTracker& ATracker, int32_t AId) { return ATracker.TrackById(AId); }

bool TrackIsMoving(const TByteTrackItem* ATrack, float ATravelPercent = 15.0f) {
  // A null track counts as not moving, so a lost id fails a check that expects movement instead of
  // being dereferenced.
  return ATrack && ATrack->IsMoving(1920, 1080, 5, ATravelPercent, 0.5f);
}

bool TrackIsDepthMoving(const TByteTrackItem& ATrack) { return ATrack.IsDepthMoving(5, 15.0f); }

// --- tracker scenarios -----------------------------------------------------

void ConstantMotionAcrossMissedFrames() {
  auto tracker = CreateTestTracker();
  const int32_t first = One(*tracker, Person(10, 20, 30, 60), 0);
  const int32_t second = One(*tracker, Person(20, 20, 40, 60), 100);
  const int32_t third = One(*tracker, Person(30, 20, 50, 60), 200);
  Check(second == first && third == first, "Constant-motion track changed ID before the gap.");
  // Empty frames still go through Update, so the tracker lives through three misses. The person
  // moves 10 px every 100 ms and was at left 30 at 200 ms, so at 600 ms the box belongs at 30 + 4
  // * 10 = 70.
  for (const int64_t t : {300, 400, 500}) Frame(*tracker, {}, t);
  const int32_t after = One(*tracker, Person(70, 20, 90, 60, 0.88f), 600);
  const TByteTrackItem* old = Track(*tracker, first);
  const std::string message = crn::Format(
      "Three missed detections did not preserve the ID (expected=%d actual=%d oldState=%s tracks=%d).", first, after,
      old ? ByteTrackStateToText(old->State()) : std::string("removed"), tracker->TrackCount());
  Check(after == first, message);
}

void LongKalmanPrediction() {
  auto tracker = CreateTestTracker();
  // Both windows are raised because the gap below is 1600 ms, longer than the default 900 ms lost
  // window and 1000 ms hard gap.
  tracker->SetMaxLostMilliseconds(2000);
  tracker->SetHardGapMilliseconds(2000);
  const int32_t first = One(*tracker, Person(0, 20, 40, 100), 0);
  One(*tracker, Person(40, 20, 80, 100), 200);
  One(*tracker, Person(80, 20, 120, 100), 400);
  // At 40 px per 200 ms, eight steps lead from left 80 at 400 ms to 80 + 320 = 400 at 2000 ms. A
  // prediction over a shortened time step would fall behind this box.
  Check(One(*tracker, Person(400, 20, 440, 100), 2000) == first,
        "A legal 1.6 second Kalman prediction used a truncated time delta.");
}

void DormantPersonTracklet() {
  auto tracker = CreateTestTracker();
  tracker->SetMaxLostMilliseconds(900);
  tracker->SetHardGapMilliseconds(5000);
  const int32_t first = One(*tracker, Person(70, 40, 130, 160), 0);
  One(*tracker, Person(100, 40, 160, 160), 200);
  One(*tracker, Person(130, 40, 190, 160), 400);
  // This empty frame comes 1600 ms after the last sighting, past the 900 ms lost window but inside
  // the 5000 ms hard gap, so the track has to be picked up again from beyond the lost window.
  Frame(*tracker, {}, 2000);
  // The box returns at the same left edge but 30 px lower, although the person had been moving
  // right, so carrying the old velocity forward would not lead here.
  Check(One(*tracker, Person(130, 70, 190, 190), 2900) == first,
        "Dormant adaptive tracklet geometry did not preserve the person ID.");
}

void ApproachingPersonWithLargeStep() {
  auto tracker = CreateTestTracker();
  // The centre jumps 70 px between 130 and 200 while the other steps are 10 px. The boxes are 120
  // px wide, so the two around the jump still share 50 px, an overlap of 50 / 190 or about 0.26,
  // above the 0.1 threshold.
  const float centres[] = {100, 110, 120, 130, 200, 210, 220, 230};
  for (int k = 0; k < 8; ++k) One(*tracker, Person(centres[k] - 60, 100, centres[k] + 60, 200), 200 * k);
  const TByteTrackItem& track = tracker->GetTrack(0);
  Check(track.ObservationCount() == 8, "Approaching person was split at a valid large bbox step.");
  Check(TrackIsMoving(&track), "Coherent approaching-person trajectory was rejected by one large step.");
}

void MultiTurnRoute() {
  auto tracker = CreateTestTracker();
  // Ten steps of 30 px that end on the starting box. Net displacement is zero, so the movement
  // verdict has to come from the path and not from its two ends.
  const float route[][4] = {{70, 40, 130, 160},   {100, 40, 160, 160},  {130, 40, 190, 160}, {160, 40, 220, 160},
                            {160, 70, 220, 190},  {160, 100, 220, 220}, {130, 100, 190, 220}, {100, 100, 160, 220},
                            {70, 100, 130, 220},  {70, 70, 130, 190},   {70, 40, 130, 160}};
  int32_t first = -1;
  int32_t last = -1;
  for (int k = 0; k < 11; ++k) {
    last = One(*tracker, Person(route[k][0], route[k][1], route[k][2], route[k][3]), 200 * k);
    if (k == 0) first = last;
  }
  Check(last == first, "A multi-turn route changed track ID.");
  Check(TrackIsMoving(Track(*tracker, last)), "A multi-turn closed route was rejected as stationary.");
}

void CurvedVehicleRoute() {
  auto tracker = CreateTestTracker();
  int32_t first = -1;
  bool sameId = true;
  for (int k = 0; k <= 30; ++k) {
    // The step is a twentieth of pi, so 30 steps cover three quarters of a circle of radius 180,
    // the centre moving about 28 px per frame.
    const double a = k * 0.15707963267948966;
    const double cx = 500 + 180 * std::cos(a);
    const double cy = 500 + 180 * std::sin(a);
    const int32_t id = One(*tracker,
                           Vehicle(static_cast<float>(cx - 70), static_cast<float>(cy - 50),
                                   static_cast<float>(cx + 70), static_cast<float>(cy + 50)),
                           200 * k);
    if (k == 0) {
      first = id;
    } else if (id != first) {
      // Every step is compared with the first id, so a switch that later switches back is caught
      // too, which comparing only the two ends would miss.
      sameId = false;
    }
  }
  Check(sameId, "Curved vehicle route changed track ID.");
  Check(TrackIsMoving(Track(*tracker, first)), "Strong curved vehicle route was rejected as stationary.");
}

void ApproachingPersonBesideNeighbour() {
  auto tracker = CreateTestTracker();
  // Detection 0 is the approaching person and detection 1 the neighbour, in the same order in
  // every frame, so ids can be compared by index. The boxes overlap, and in the last 400 ms the
  // height of detection 0 goes from 141 to 199.
  const std::vector<std::pair<int64_t, Detections>> frames = {
      {0, {Person(1126, 537, 1258, 764), Person(1113, 646, 1250, 957)}},
      {440, {Person(1105, 515, 1206, 700), Person(1090, 610, 1223, 888)}},
      {1030, {Person(1016, 482, 1148, 623), Person(1031, 567, 1149, 839)}},
      {1430, {Person(1022, 462, 1129, 603), Person(1009, 541, 1117, 801)}},
      {1830, {Person(1023, 446, 1110, 645), Person(975, 528, 1080, 785)}}};
  const auto [first, last] = FeedFrames(*tracker, frames);
  Check(last[0] == first[0], "Approaching person ID split after a 400 ms scale change.");
  Check(last[1] == first[1], "Neighbouring person consumed the approaching-person ID.");
}

void ApproachingPersonAcrossOneSecondSteps() {
  auto tracker = CreateTestTracker();
  // Two of the steps, 595 to 1595 and 3595 to 4595, last exactly 1000 ms. That is beyond the 900
  // ms lost window and equal to the hard gap, so the limit itself must still count as inside.
  const std::pair<int64_t, TByteTrackDetection> frames[] = {
      {0, Person(1246, 258, 1277, 334)},    {595, Person(1239, 265, 1266, 339)},  {1595, Person(1220, 259, 1254, 352)},
      {2195, Person(1210, 266, 1247, 364)}, {2715, Person(1195, 273, 1238, 370)}, {3595, Person(1175, 282, 1216, 380)},
      {4595, Person(1145, 286, 1187, 399)}};
  int32_t first = -1;
  int32_t last = -1;
  for (const auto& [t, detection] : frames) {
    last = One(*tracker, detection, t);
    if (t == 0) first = last;
  }
  Check(last == first, "Approaching person ID split at a one-second range boundary.");
}

void LowConfidenceExtension() {
  auto tracker = CreateTestTracker();
  const int32_t first = One(*tracker, Person(10, 10, 30, 50), 0);
  One(*tracker, Person(15, 10, 35, 50, 0.85f), 100);
  // A score of 0.2 lies between the low threshold 0.1 and the high one 0.4. The two stronger
  // sightings before it supply the two hits the test tracker asks for.
  const int32_t last = One(*tracker, Person(20, 10, 40, 50, 0.2f), 200);
  Check(last == first, "Low-confidence detection did not extend a confirmed track.");
  const TByteTrackItem* track = Track(*tracker, last);
  Check(track && track->ObservationCount() == 3, "Low-confidence extension was not counted as a real observation.");
}

void MediumConfidenceBootstrap() {
  auto tracker = CreateTestTracker();
  // With the high threshold at 0.99 all three scores are below it, yet far above the low one.
  // Three hits are asked for and only three frames are fed, so each sighting has to count.
  tracker->SetHighConfidenceThreshold(0.99f);
  tracker->SetMinimumHits(3);
  const int32_t first = One(*tracker, Person(10, 10, 50, 90, 0.85f), 0);
  One(*tracker, Person(15, 10, 55, 90, 0.84f), 200);
  const int32_t last = One(*tracker, Person(20, 10, 60, 90, 0.86f), 400);
  const TByteTrackItem* track = Track(*tracker, first);
  Check(first >= 1 && last == first && track && track->State() == TByteTrackState::btsConfirmed,
        "Repeated medium-confidence detections did not bootstrap a track.");
}

void LowConfidenceCreatesNothing() {
  auto tracker = CreateTestTracker();
  Check(One(*tracker, Person(10, 10, 30, 50, 0.2f), 0) == -1 && tracker->TrackCount() == 0,
        "Low-confidence detection created a new track.");
}

void CrossingObjects() {
  auto tracker = CreateTestTracker();
  const std::vector<std::pair<int64_t, Detections>> frames = {
      {0, {Vehicle(10, 20, 30, 50, 0.95f), Vehicle(90, 20, 110, 50, 0.95f)}},
      {100, {Vehicle(30, 20, 50, 50, 0.95f), Vehicle(70, 20, 90, 50, 0.95f)}},
      {200, {Vehicle(50, 20, 70, 50, 0.95f), Vehicle(50, 22, 70, 52, 0.95f)}},
      {300, {Vehicle(30, 22, 50, 52, 0.95f), Vehicle(70, 20, 90, 50, 0.95f)}}};
  const auto [first, last] = FeedFrames(*tracker, frames);
  Check(last[1] == first[0], "Crossing objects switched the left-to-right ID.");
  Check(last[0] == first[1], "Crossing objects switched the right-to-left ID.");
}

void DifferentClassesStayApart() {
  auto tracker = CreateTestTracker();
  const int32_t person = One(*tracker, Person(10, 10, 30, 50), 0);
  // The rectangle is the same and only 100 ms have passed, so the class is the only reason left
  // for a second track.
  const int32_t vehicle = One(*tracker, Vehicle(10, 10, 30, 50), 100);
  Check(vehicle != person && tracker->TrackCount() == 2, "Different classes were associated.");
}

void GapLongerThanOneSecond() {
  auto tracker = CreateTestTracker();
  const int32_t first = One(*tracker, Person(10, 10, 30, 50), 0);
  One(*tracker, Person(15, 10, 35, 50), 100);
  // The gap is 1201 - 100 = 1101 ms, over the 1000 ms hard gap. The box still overlaps its
  // predecessor well, so time alone must force the new id.
  Check(One(*tracker, Person(20, 10, 40, 50), 1201) != first,
        "A track was associated across a gap longer than one second.");
  const TByteTrackItem* old = Track(*tracker, first);
  // The lookup is expected to find the old track by id even after its removal, in the removed
  // state; a null result fails the check.
  Check(old && old->State() == TByteTrackState::btsRemoved, "The pre-gap track was not removed.");
}

void RigidCarLeavesDormantWindow() {
  auto tracker = CreateTestTracker();
  tracker->SetMaxLostMilliseconds(900);
  tracker->SetHardGapMilliseconds(5000);
  const int32_t first = One(*tracker, Vehicle(100, 100, 220, 180), 0);
  One(*tracker, Vehicle(105, 100, 225, 180), 200);
  // The windows match those of DormantPersonTracklet, and the vehicle comes back on its exact old
  // box after 1800 ms, less than the person's 2500 ms. It must still get a new id.
  Check(One(*tracker, Vehicle(105, 100, 225, 180), 2000) != first,
        "Rigid car survived the flexible-object dormant window.");
}

void StationaryJitter() {
  auto tracker = CreateTestTracker();
  for (int k = 0; k < 8; ++k) {
    // The offsets cycle through 0, 1, 2 and 1, 2, 0, so the box stays within 2 px of its base
    // position on each axis.
    const float dx = static_cast<float>(k % 3);
    const float dy = static_cast<float>((k + 1) % 3);
    One(*tracker, Person(99 + dx, 99 + dy, 139 + dx, 179 + dy), 100 * k);
  }
  // The travel percentage is 0.15 here instead of the default 15, so the jitter has to be rejected
  // even with a limit a hundred times lower.
  Check(!TrackIsMoving(&tracker->GetTrack(0), 0.15f), "Stationary jitter was classified as movement.");
}

// Eight frames 200 ms apart of a vehicle box centred in the frame.
void FeedCentredVehicle(TByteTracker& ATracker, const std::vector<std::pair<double, double>>& ASizes,
                        float AScore = 0.9f) {
  for (std::size_t k = 0; k < ASizes.size(); ++k) {
    // There is one frame per size, timed by its index, so the length of the series sets the
    // duration: eight sizes end at 1400 ms and ten at 1800 ms.
    One(ATracker, CentredVehicle(ASizes[k].first, ASizes[k].second, AScore), 200 * static_cast<int64_t>(k));
  }
}

std::vector<std::pair<double, double>> ScaleSeries(double AWidth, double AWidthStep, double AHeight,
                                                   double AHeightStep) {
  std::vector<std::pair<double, double>> sizes;
  // Size k is the start plus k steps, so (200, 2, 100, 5) grows from 200 x 100 to 214 x 135.
  // RecedingScale starts from that last size with negative steps and runs the same series
  // backwards.
  for (int k = 0; k < 8; ++k) sizes.emplace_back(AWidth + AWidthStep * k, AHeight + AHeightStep * k);
  return sizes;
}

void ApproachingScale() {
  auto tracker = CreateTestTracker();
  FeedCentredVehicle(*tracker, ScaleSeries(200, 2, 100, 5));
  Check(TrackIsDepthMoving(tracker->GetTrack(0)), "Approaching scale sequence was not recognized.");
  // The box centre never moves, so this verdict has to follow from the growth in size alone.
  Check(TrackIsMoving(&tracker->GetTrack(0)), "Approaching movement was rejected by business classification.");
}

void RecedingScale() {
  auto tracker = CreateTestTracker();
  FeedCentredVehicle(*tracker, ScaleSeries(214, -2, 135, -5));
  Check(TrackIsDepthMoving(tracker->GetTrack(0)), "Receding scale sequence was not recognized.");
}

void ScaleJitter() {
  auto tracker = CreateTestTracker();
  // The heights stay between 99 and 102 and return to 100 at the end, with the width fixed at 200,
  // so there is no trend to find.
  const float heights[] = {100, 101, 99, 100, 102, 100, 99, 100};
  for (int k = 0; k < 8; ++k) One(*tracker, Vehicle(860, 540 - heights[k] / 2, 1060, 540 + heights[k] / 2), 200 * k);
  Check(!TrackIsDepthMoving(tracker->GetTrack(0)), "Stationary bbox scale jitter was classified as depth movement.");
}

void FirstFrameOutlier() {
  auto tracker = CreateTestTracker();
  // Only the first box is off; from the second on, the size is steady. Comparing the first height
  // with the last, 92 with 149, would look like growth of about 62 percent.
  const double widths[] = {254, 328, 328, 327, 327, 327, 327, 328};
  const double heights[] = {92, 148, 149, 150, 150, 149, 149, 149};
  std::vector<std::pair<double, double>> sizes;
  for (int k = 0; k < 8; ++k) sizes.emplace_back(widths[k], heights[k]);
  FeedCentredVehicle(*tracker, sizes);
  Check(!TrackIsDepthMoving(tracker->GetTrack(0)), "A first-frame bbox outlier was classified as depth movement.");
}

void RecedingCarWithInitialOutlier() {
  auto tracker = CreateTestTracker();
  // The counterpart of FirstFrameOutlier: after the outlier of 242 the height really falls, from
  // 189 to 142 or by about a quarter, with small rises on the way. Ignoring the outlier must not
  // hide that trend.
  const double heights[] = {242, 189, 191, 178, 163, 160, 155, 156, 148, 142};
  std::vector<std::pair<double, double>> sizes;
  for (const double h : heights) sizes.emplace_back(1.2 * h, h);
  FeedCentredVehicle(*tracker, sizes);
  Check(TrackIsDepthMoving(tracker->GetTrack(0)), "A receding car was rejected because of one initial scale outlier.");
}

void LowConfidenceVehicleScale() {
  auto tracker = CreateTestTracker();
  // These are the sizes of ApproachingScale with a score of 0.7 instead of 0.9. That is still
  // above the high threshold of 0.4, so a track exists and only the depth verdict has to differ.
  FeedCentredVehicle(*tracker, ScaleSeries(200, 2, 100, 5), 0.7f);
  Check(!TrackIsDepthMoving(tracker->GetTrack(0)), "Insufficient-confidence vehicle jitter became depth motion.");
}

void InvalidRectangles() {
  auto tracker = CreateTestTracker();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<int32_t> ids =
      Frame(*tracker, {Person(20, 20, 10, 40), Person(nan, 0, 20, 20), Person(10, 10, 30, 40)}, 0);
  Check(ids[0] == -1 && ids[1] == -1 && ids[2] > 0 && tracker->TrackCount() == 1,
        "Invalid bbox handling corrupted tracker output.");
}

// --- planning scenarios ----------------------------------------------------

// An analyzer, a result of the given duration and one event starting at
// 10000 ms that the result owns.
struct PlanningFixture {
  TQZAiMotionAnalyzer Analyzer;
  TQZMotionAnalysisResult Result;
  // Points into the list owned by Result, so it is valid only as long as Result keeps the event.
  TQZMotionEvent* Event = nullptr;

  PlanningFixture(int32_t AMaxFrames, int64_t ADurationMs, int64_t AEventEndMs) {
    Analyzer.SetMaxFramesPerEvent(AMaxFrames);
    // Without padding a plan can begin and end exactly on the event, which the boundary checks on
    // front() and back() expect.
    Analyzer.SetSamplePaddingMs(0);
    Result.DurationMs = ADurationMs;
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = 10000;
    event->EndTimeMs = AEventEndMs;
    // The pointer has to be taken before the move below, which leaves the local unique_ptr null.
    Event = event.get();
    Result.Events().push_back(std::move(event));
  }

  void AddSample(int64_t ATimeMs, int64_t AFrameIndex, double AMotionScore) {
    TQZMotionSample sample;
    sample.TimeMs = ATimeMs;
    sample.FrameIndex = AFrameIndex;
    sample.HasMotion = true;
    sample.MotionScore = AMotionScore;
    // The area is the same for all samples, so they differ only in time, frame index and motion
    // score.
    sample.AreaPercent = 10;
    Result.AddSample(sample);
  }

  void AddPersonFrame(int64_t ATimeMs, float AConfidence) {
    TQZDetectedObject person;
    person.ClassId = 0;
    person.ClassName = "person";
    person.Confidence = AConfidence;
    // The detection goes onto the event itself, which is how it reaches Adaptive. The scenarios
    // add it between Probes and Adaptive, where the findings of a probe pass would arrive.
    Event->AddAIFrame(ATimeMs, 1920, 1080)->Detections().push_back(person);
  }

  // Planning is tested by two routes: Probes followed by Adaptive, which receives the probe times,
  // and Plan, which needs no earlier step.
  std::vector<int64_t> Probes() const { return Analyzer.PlanEventProbeTimes(Event, &Result); }
  std::vector<int64_t> Adaptive(const std::vector<int64_t>& AProbes) const {
    return Analyzer.PlanAdaptiveEventSampleTimes(Event, &Result, AProbes);
  }
  std::vector<int64_t> Plan() const { return Analyzer.PlanEventSampleTimes(Event, &Result); }
};

int32_t CountNear(const std::vector<int64_t>& ATimes, int64_t ACentre, int64_t ARadius) {
  int32_t count = 0;
  for (const int64_t t : ATimes) {
    // Both ends of the window count: centre 90000 with radius 4000 accepts 86000 and 94000.
    if (std::llabs(t - ACentre) <= ARadius) ++count;
  }
  return count;
}

bool StepsAtMost(const std::vector<int64_t>& ATimes, int64_t ALimit) {
  // An empty list or a single time passes, so the callers also check the number of times.
  for (std::size_t i = 1; i < ATimes.size(); ++i) {
    if (ATimes[i] - ATimes[i - 1] > ALimit) return false;
  }
  return true;
}

void ProbeBudget() {
  PlanningFixture f(60, 300000, 190000);
  const auto probes = f.Probes();
  // This check also guards the next one, since front() and back() need a list that is not empty.
  Check(probes.size() >= 12 && probes.size() <= 18, "Adaptive overview does not use the 12..18 frame probe budget.");
  Check(probes.front() == 10000 && probes.back() == 190000, "Adaptive overview does not cover both event boundaries.");
}

void StrictGateKeepsMediumEvidence() {
  PlanningFixture f(60, 300000, 190000);
  f.Analyzer.SetTrackerHighConfidence(0.99f);
  const auto probes = f.Probes();
  f.AddPersonFrame(90000, 0.85f);
  // The person's 0.85 is below the 0.99 gate set above, yet at least 8 times must fall within 4
  // seconds of it. PersonRefinement, with a 0.9 person and the gate left alone, asks for 12.
  Check(CountNear(f.Adaptive(probes), 90000, 4000) >= 8, "Strict high gate erased medium-confidence adaptive evidence.");
}

void ContinuousAdaptiveEvent() {
  PlanningFixture f(60, 200000, 40000);
  const auto adaptive = f.Adaptive(f.Probes());
  Check(adaptive.size() == 60, "Continuous adaptive event did not use the available 60 frames.");
  // Sixty times spread over the 30 second event are about 508 ms apart, so the 600 ms limit leaves
  // only little room for uneven steps.
  Check(StepsAtMost(adaptive, 600), "Continuous adaptive event contains a gap above 600 ms.");
}

void PersonRefinement() {
  PlanningFixture f(60, 300000, 190000);
  const auto probes = f.Probes();
  f.AddPersonFrame(90000, 0.9f);
  const auto adaptive = f.Adaptive(probes);
  Check(probes.size() < adaptive.size() && adaptive.size() <= 60,
        "Object evidence did not trigger bounded adaptive refinement.");
  Check(CountNear(adaptive, 90000, 4000) >= 12, "Person refinement window is too sparse for continuous tracking.");
}

void MotionPeakRefinement() {
  PlanningFixture f(60, 300000, 190000);
  // Peaks at 40000, 90000 and 140000 ms score 100, 95 and 90. Their windows of 2500 ms to each
  // side do not meet, so no time can count for two peaks.
  for (int k = 0; k < 3; ++k) f.AddSample(40000 + 50000 * k, k, 100 - 5 * k);
  const auto probes = f.Probes();
  const auto adaptive = f.Adaptive(probes);
  Check(probes.size() < adaptive.size() && adaptive.size() <= 60,
        "MD peaks did not trigger bounded adaptive refinement.");
  Check(CountNear(adaptive, 40000, 2500) >= 8 && CountNear(adaptive, 90000, 2500) >= 8 &&
            CountNear(adaptive, 140000, 2500) >= 8,
        "A separated MD peak did not receive a dense safety window.");
}

void ShortEventPlan() {
  PlanningFixture f(24, 200000, 14600);
  const auto times = f.Plan();
  Check(times.size() == 24, "Short-event dense interval did not use the 24-frame budget.");
  // The event lasts 4600 ms, and 23 steps of 200 ms are exactly 4600, so 24 frames are just enough
  // to cover it at this spacing.
  Check(StepsAtMost(times, 200), "Short-event tracking interval is not continuous.");
}

void MediumEventPlan() {
  PlanningFixture f(60, 200000, 38571);
  const auto times = f.Plan();
  Check(times.size() == 60, "Medium event did not use the 60-frame continuous budget.");
  Check(times.front() == 10000 && times.back() == 38571, "Medium-event continuous plan does not cover both boundaries.");
  // The event lasts 28571 ms, so 59 even steps come to about 484 ms each, under the limit.
  Check(StepsAtMost(times, 600), "Medium-event continuous plan contains an artificial track gap.");
}

void MovingIntervals() {
  TQZMotionEvent event;
  const std::pair<int64_t, bool> frames[] = {{1000, true}, {1200, true}, {2400, false}, {4000, true}};
  for (const auto& [t, moving] : frames) {
    TQZDetectedObject object;
    object.IsMovingTrack = moving;
    event.AddAIFrame(t, 1920, 1080)->Detections().push_back(object);
  }
  const auto intervals = BuildMovingIntervals(&event, 1000);
  // The moving frames at 1000 and 1200 join into one interval. The frame at 2400 is not moving and
  // adds nothing, and the one at 4000 stands alone, so its interval starts and ends at the same
  // time.
  Check(intervals.size() == 2 && intervals[0].StartTimeMs == 1000 && intervals[0].EndTimeMs == 1200 &&
            intervals[1].StartTimeMs == 4000 && intervals[1].EndTimeMs == 4000,
        "Moving-observation timeline intervals are incorrect.");
}

void LongEventRuns() {
  PlanningFixture f(24, 200000, 110000);
  f.AddSample(30000, 1, 100);
  f.AddSample(70000, 2, 90);
  const auto times = f.Plan();
  Check(times.size() == 24, "Long-event tracking plan did not use the 24-frame budget.");
  // Both counters start at 1 because the first time already opens a run. A step above 1000 ms
  // closes it, and any other step must be exactly 200 ms.
  int32_t runs = 1;
  int32_t frames = 1;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const int64_t step = times[i] - times[i - 1];
    if (step > 1000) {
      Check(frames >= 12, "Long-event tracking run is shorter than twelve frames.");
      ++runs;
      frames = 1;
    } else {
      Check(step == 200, "Long-event tracking run is not sampled every 200 ms.");
      ++frames;
    }
  }
  // The loop checks a run's length only when a jump follows it, so the last run is checked here.
  // Two runs of at least 12 frames use up the whole budget of 24.
  Check(runs == 2 && frames >= 12, "Long event did not produce two continuous tracking runs.");
}

void RunScenarios() {
  ConstantMotionAcrossMissedFrames();
  LongKalmanPrediction();
  DormantPersonTracklet();
  ApproachingPersonWithLargeStep();
  MultiTurnRoute();
  CurvedVehicleRoute();
  ApproachingPersonBesideNeighbour();
  ApproachingPersonAcrossOneSecondSteps();
  LowConfidenceExtension();
  MediumConfidenceBootstrap();
  LowConfidenceCreatesNothing();
  CrossingObjects();
  DifferentClassesStayApart();
  GapLongerThanOneSecond();
  RigidCarLeavesDormantWindow();
  StationaryJitter();
  ApproachingScale();
  RecedingScale();
  ScaleJitter();
  FirstFrameOutlier();
  RecedingCarWithInitialOutlier();
  LowConfidenceVehicleScale();
  ProbeBudget();
  StrictGateKeepsMediumEvidence();
  ContinuousAdaptiveEvent();
  PersonRefinement();
  MotionPeakRefinement();
  ShortEventPlan();
  MediumEventPlan();
  MovingIntervals();
  LongEventRuns();
  InvalidRectangles();
}

}  // namespace

TByteTrackDetection MakeDetection(int32_t AClassId, float AScore, float ALeft, float ATop, float ARight,
                                  float ABottom) {
  TByteTrackDetection detection;
  // The values are stored without sorting the edges or checking them, which InvalidRectangles
  // needs to get its broken boxes as far as the tracker.
  detection.ClassId = AClassId;
  detection.ClassName = "class-" + std::to_string(AClassId);
  detection.Score = AScore;
  detection.Rect = TRectF{ALeft, ATop, ARight, ABottom};
  return detection;
}

std::unique_ptr<TByteTracker> CreateTestTracker() {
  // Each call builds a new tracker, so no tracks carry over between scenarios. Those that need
  // other limits set them before the first frame.
  auto tracker = std::make_unique<TByteTracker>();
  tracker->SetHighConfidenceThreshold(0.4f);
  tracker->SetLowConfidenceThreshold(0.1f);
  tracker->SetIoUThreshold(0.1f);
  tracker->SetMaxLostMilliseconds(900);
  tracker->SetMinimumHits(2);
  tracker->SetHardGapMilliseconds(1000);
  return tracker;
}

bool RunByteTrackTests(std::string& AReport) {
  AReport.clear();
  if (!RunCatchingFailure(RunScenarios, AReport)) return false;
  // The count is fixed text, so adding or removing a call in RunScenarios means changing it here
  // as well.
  AReport = "ByteTrack and AI sampling synthetic tests passed: 32/32.";
  return true;
}

bool RunByteTrackTestsCommandLine() {
  if (!HasSwitch("--bytetrack-tests")) return false;
  std::string report;
  const bool passed = RunByteTrackTests(report);
  SetExitCode(passed ? kPassExitCode : kFailExitCode);
  WriteReportMessage(DiagnosticReportPath("ByteTrackTests"), report);
  return true;
}
