/*
 * Follows single tracks from creation through predictions, detections and misses, and checks their
 * state, the filter behind them and the verdicts on movement. A track starts tentative unless one
 * hit is enough, is confirmed once it has the required hits, turns lost on a miss and ends as
 * removed, which is final. TrackOf replays a list of boxes in the order the tracker uses,
 * PredictTo and then ApplyDetection for the same time. The history gathered this way feeds the
 * path, span and size measures, and IsDepthMoving and IsMoving judge the same history.
 */
#include "ai/ByteTrackItem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// One class from each side of IsAgileClassId: 0 counts as agile and 2 does not, so the verdict
// tests can cover both treatments.
constexpr int32_t kPerson = 0;
constexpr int32_t kCar = 2;

TRectF Box(float left, float top, float width, float height) { return TRectF{left, top, left + width, top + height}; }

TByteTrackDetection Detection(const TRectF& rect, int32_t classId = kPerson, float score = 0.9f,
                              const std::string& name = "person") {
  return TByteTrackDetection{classId, name, score, rect};
}

// A track fed one box per frame, 200 ms apart, the way the tracker feeds it.
std::unique_ptr<TByteTrackItem> TrackOf(const std::vector<TRectF>& boxes, int32_t classId = kPerson,
                                        float score = 0.9f) {
  // Three hits are required, so a track built from one or two boxes is still tentative while
  // longer ones are confirmed. At least one box must be given, since the first one creates the
  // track.
  auto track = std::make_unique<TByteTrackItem>(1, Detection(boxes[0], classId, score), 0, 3);
  for (size_t i = 1; i < boxes.size(); ++i) {
    const int64_t t = int64_t(i) * 200;
    // The filter has to reach time t before it is corrected with the box seen at t; without this
    // step it would learn no rate from the boxes.
    track->PredictTo(t);
    track->ApplyDetection(Detection(boxes[i], classId, score), t, 3);
  }
  return track;
}

// Boxes whose centres follow `centres`, all of one size.
std::vector<TRectF> BoxesAt(const std::vector<TPointF>& centres, float width, float height) {
  std::vector<TRectF> boxes;
  // Half the size is taken off each centre, so the track's centres are the given points up to
  // float rounding.
  for (const TPointF& c : centres) boxes.push_back(Box(c.X - width / 2, c.Y - height / 2, width, height));
  return boxes;
}

TEST(ByteTrackItem, ClassesAndMedians) {
  for (int32_t id : {0, 1, 3, 16}) EXPECT_TRUE(IsAgileClassId(id)) << id;
  for (int32_t id : {2, 5, 7, 15, 17, 31, 32, 48, -1}) EXPECT_FALSE(IsAgileClassId(id)) << id;

  EXPECT_EQ(Median3(3, 1, 2), 2);
  EXPECT_EQ(Median3(1, 3, 2), 2);
  EXPECT_EQ(Median3(2, 2, 9), 2);
  EXPECT_EQ(Median3(-1, 5, 5), 5);

  // The flag chooses the end: true takes the median of the last three values (9, 4, 8 gives 8),
  // false that of the first three (3, 9, 4 gives 4). Two values give the smaller one here, one
  // value gives itself, and an empty list gives 0.
  EXPECT_EQ(EdgeMedian({}, false), 0);
  EXPECT_EQ(EdgeMedian({5, 1}, false), 1);
  EXPECT_EQ(EdgeMedian({3, 9, 4, 8}, true), 8);
  EXPECT_EQ(EdgeMedian({3, 9, 4, 8}, false), 4);
  EXPECT_EQ(EdgeMedian({7}, true), 7);
}

TEST(ByteTrackItem, CreationAndStates) {
  const TRectF box = Box(10, 20, 40, 80);
  // One required hit is already met by the creating detection, so there is no tentative phase.
  TByteTrackItem confirmed(4, Detection(box), 1000, 1);
  EXPECT_EQ(confirmed.State(), TByteTrackState::btsConfirmed);
  EXPECT_EQ(confirmed.TrackId(), 4);
  EXPECT_EQ(confirmed.ObservationCount(), 1);
  EXPECT_EQ(confirmed.FirstFrameTimeMs(), 1000);
  EXPECT_EQ(confirmed.LastFrameTimeMs(), 1000);
  EXPECT_EQ(confirmed.FirstRect(), box);
  EXPECT_EQ(confirmed.PathTravelPixels(), 0);
  EXPECT_EQ(confirmed.RepresentativeScore(), 0.9f);

  TByteTrackItem tentative(5, Detection(box), 1000, 3);
  EXPECT_EQ(tentative.State(), TByteTrackState::btsTentative);
  tentative.ApplyDetection(Detection(box), 1200, 3);
  EXPECT_EQ(tentative.State(), TByteTrackState::btsTentative);
  // The miss comes only 200 ms after the last observation, well inside the window of 800. A
  // tentative track gets no lost phase and is removed at its first miss.
  tentative.MarkMissed(1400, 800);
  EXPECT_EQ(tentative.State(), TByteTrackState::btsRemoved);
  // A removed track never takes anything again.
  tentative.ApplyDetection(Detection(box), 1600, 3);
  EXPECT_EQ(tentative.ObservationCount(), 2);
  EXPECT_EQ(tentative.State(), TByteTrackState::btsRemoved);

  TByteTrackItem third(6, Detection(box), 0, 3);
  third.ApplyDetection(Detection(box), 200, 3);
  // The creating detection counts too, so this is the third hit and confirms the track.
  third.ApplyDetection(Detection(box), 400, 3);
  EXPECT_EQ(third.State(), TByteTrackState::btsConfirmed);
  // Invalid boxes are ignored altogether.
  third.ApplyDetection(Detection(TRectF{0, 0, 0, 10}), 600, 3);
  EXPECT_EQ(third.ObservationCount(), 3);
  // The time stays at 400 as well, so an invalid box cannot prolong the life of a track.
  EXPECT_EQ(third.LastFrameTimeMs(), 400);
}

TEST(ByteTrackItem, MissesAgainstTheLostWindow) {
  struct Case {
    int64_t missAt;
    TByteTrackState expected;
  } cases[] = {
      {1800, TByteTrackState::btsLost},     // 800 ms old, window 800
      {1801, TByteTrackState::btsRemoved},  // beyond the window
      {500, TByteTrackState::btsLost},      // a miss before the last observation
  };
  for (const Case& c : cases) {
    // One required hit makes the track confirmed from the start; a tentative one would be removed
    // by any miss and would not test the window. The age is missAt - 1000, and an age equal to the
    // window still counts as lost.
    TByteTrackItem track(1, Detection(Box(0, 0, 10, 20)), 1000, 1);
    track.MarkMissed(c.missAt, 800);
    EXPECT_EQ(track.State(), c.expected) << c.missAt;
  }
  // A lost track that takes a detection is confirmed again.
  TByteTrackItem track(1, Detection(Box(0, 0, 10, 20)), 1000, 1);
  track.MarkMissed(1200, 800);
  ASSERT_EQ(track.State(), TByteTrackState::btsLost);
  track.ApplyDetection(Detection(Box(0, 0, 10, 20)), 1400, 1);
  EXPECT_EQ(track.State(), TByteTrackState::btsConfirmed);
  track.MarkRemoved();
  EXPECT_EQ(track.State(), TByteTrackState::btsRemoved);
  // A miss right after removal must not turn the track back into a lost one.
  track.MarkMissed(1600, 800);
  EXPECT_EQ(track.State(), TByteTrackState::btsRemoved);
}

TEST(ByteTrackItem, PredictionSplitsLongGapsIntoQuarterSeconds) {
  const TRectF a = Box(100, 100, 40, 80), b = Box(112, 100, 40, 80);
  TByteTrackItem track(1, Detection(a), 0, 1);
  track.PredictTo(200);
  track.ApplyDetection(Detection(b), 200, 1);

  // Repeats by hand what the track has done so far, so that both filters hold the same state
  // before the long gap.
  TByteKalmanFilter reference(a);
  reference.Predict(0.2);
  reference.Update(b);
  // Copied before the gap, to show below that a single long step ends in a different state.
  TByteKalmanFilter oneStep = reference;
  // From 200 to 1800 ms is 1.6 s: six steps of 0.25 make 1.5 and leave a last step of 0.1.
  double remaining = 1.6;
  for (int i = 0; i < 6; ++i) {
    reference.Predict(0.25);
    remaining -= 0.25;
  }
  ASSERT_NEAR(remaining, 0.1, 1e-12);
  // The remainder comes from repeated subtraction and is not written as 0.1, because the results
  // are compared exactly and a last-digit difference in the step would show.
  reference.Predict(remaining);
  // Predict cuts this to 1 second, so a single call would lose 0.6 s of motion.
  oneStep.Predict(1.6);

  track.PredictTo(1800);
  const TRectF probe = Box(150, 104, 40, 80);
  EXPECT_EQ(track.GatingDistanceTo(probe), reference.GatingDistance(probe));
  EXPECT_EQ(track.PredictedRect(), reference.ToRect());
  EXPECT_NE(track.GatingDistanceTo(probe), oneStep.GatingDistance(probe));

  // Prediction never goes back.
  track.PredictTo(1000);
  EXPECT_EQ(track.GatingDistanceTo(probe), reference.GatingDistance(probe));
}

TEST(ByteTrackItem, ClassNameIsFilledButNeverCleared) {
  TByteTrackItem track(1, Detection(Box(0, 0, 10, 20), kPerson, 0.9f, ""), 0, 1);
  EXPECT_EQ(track.ObjectClassName(), "");
  track.ApplyDetection(Detection(Box(1, 0, 10, 20), kPerson, 0.9f, "person"), 200, 1);
  EXPECT_EQ(track.ObjectClassName(), "person");
  track.ApplyDetection(Detection(Box(2, 0, 10, 20), kPerson, 0.9f, ""), 400, 1);
  EXPECT_EQ(track.ObjectClassName(), "person");
  // The first name that is not empty stays, even when a later detection brings a different one.
  track.ApplyDetection(Detection(Box(3, 0, 10, 20), kPerson, 0.9f, "other"), 600, 1);
  EXPECT_EQ(track.ObjectClassName(), "person");
}

TEST(ByteTrackItem, HistoryMeasures) {
  // Scores: last and highest; path: the sum of the steps.
  auto walk = TrackOf(BoxesAt({{0, 0}, {3, 4}, {6, 8}}, 10, 20));
  // Each step is a 3-4-5 triangle, so two steps make 10. The route is straight, hence the net
  // displacement is the same.
  EXPECT_DOUBLE_EQ(walk->PathTravelPixels(), 10);
  EXPECT_DOUBLE_EQ(walk->NetDisplacementPixels(), 10);

  struct SpanCase {
    const char* name;
    std::vector<TPointF> centres;
    double span;
  } spans[] = {
      {"single", {{5, 5}}, 0},
      {"two", {{0, 0}, {30, 40}}, 50},
      {"out and back", {{0, 0}, {100, 0}, {0, 0}, {100, 0}, {0, 0}}, 100},
      {"one wild centre", {{0, 0}, {2, 0}, {4, 0}, {900, 500}, {6, 0}, {8, 0}, {10, 0}}, 6},
  };
  for (const SpanCase& c : spans) {
    // The wild centre must not stretch the span. Medians of three neighbouring x values are 2, 4,
    // 6, 8, 8, which span 8 - 2 = 6, while the raw centres reach beyond 900. Two centres are too
    // few for a median, and their plain distance of 50 counts.
    EXPECT_NEAR(TrackOf(BoxesAt(c.centres, 10, 20))->RouteSpanPixels(), c.span, 1e-9) << c.name;
  }

  std::vector<TRectF> growing;
  // Three equal boxes at each end make the median of either end clear: the height goes from 100 to
  // 150 and the area from 5000 to 7500, both 50 % more.
  for (float h : {100, 100, 100, 150, 150, 150}) growing.push_back(Box(0, 0, 50, h));
  auto grown = TrackOf(growing);
  EXPECT_DOUBLE_EQ(grown->HeightChangePercent(), 50);
  EXPECT_DOUBLE_EQ(grown->AreaChangePercent(), 50);
  EXPECT_EQ(TrackOf({Box(0, 0, 10, 10)})->HeightChangePercent(), 0);
}

// A box that grows (or shrinks) by `factor` each frame around a fixed centre.
std::vector<TRectF> Zooming(int frames, double heightFactor, double widthFactor) {
  std::vector<TRectF> boxes;
  double h = 100, w = 50;
  for (int i = 0; i < frames; ++i) {
    // The box is stored before scaling, so the first one is 100 high and 50 wide and the last of n
    // frames has been scaled n - 1 times. Sizes are kept as doubles to avoid piling up float
    // rounding.
    boxes.push_back(Box(float(500 - w / 2), float(400 - h / 2), float(w), float(h)));
    h *= heightFactor;
    w *= widthFactor;
  }
  return boxes;
}

TEST(ByteTrackItem, DepthVerdict) {
  struct Case {
    const char* name;
    std::vector<TRectF> boxes;
    int32_t classId;
    float score;
    bool depth;
  } cases[] = {
      {"person growing 10% a frame", Zooming(8, 1.1, 1.1), kPerson, 0.9f, true},
      {"person shrinking 10% a frame", Zooming(8, 1 / 1.1, 1 / 1.1), kPerson, 0.9f, true},
      {"car growing, confident", Zooming(8, 1.1, 1.1), kCar, 0.8f, true},
      {"car growing, score 0.7", Zooming(8, 1.1, 1.1), kCar, 0.7f, false},
      {"height up, area down", Zooming(8, 1.1, 0.8), kPerson, 0.9f, false},
      {"four observations", Zooming(4, 1.3, 1.3), kPerson, 0.9f, false},
      {"steady size", Zooming(8, 1.0, 1.0), kPerson, 0.9f, false},
      {"growing 1% a frame", Zooming(8, 1.01, 1.01), kPerson, 0.9f, false},
  };
  // Growth of 1 % a frame reaches only 1.01^7, about 7 %, in eight frames. The track of four
  // observations more than doubles its height and is confirmed, yet is refused for its short
  // history. With factors 1.1 and 0.8 the area shrinks by 12 % a frame while the height grows, and
  // such a contradiction is no depth movement.
  for (const Case& c : cases) {
    auto track = TrackOf(c.boxes, c.classId, c.score);
    EXPECT_EQ(track->IsDepthMoving(5, 15), c.depth) << c.name;
    // A depth-moving track counts as moving even though its centre stays put.
    EXPECT_EQ(track->IsMoving(1920, 1080, 5, 15, 0.5f), c.depth) << c.name;
  }
}

TEST(ByteTrackItem, MovementVerdict) {
  auto line = [](int frames, float stepX, float stepY, float jitterY) {
    std::vector<TPointF> centres;
    // The sideways offset applies to odd frames only, which turns the straight line into a
    // zig-zag.
    for (int i = 0; i < frames; ++i) centres.push_back({200 + stepX * i, 300 + stepY * i + (i % 2 ? jitterY : 0)});
    return centres;
  };
  auto shuffle = [](int frames, float amplitude) {
    std::vector<TPointF> centres;
    for (int i = 0; i < frames; ++i) centres.push_back({400 + (i % 2 ? amplitude : 0), 300});
    return centres;
  };
  auto jitter = [](int frames) {
    std::vector<TPointF> centres;
    const float dx[] = {0, 1.5f, -1, 2, 0.5f, -1.5f, 1, -2, 0, 1.5f, -0.5f, 2};
    // y reads the same table five frames ahead of x, so the two do not move together; no offset is
    // larger than 2 pixels.
    for (int i = 0; i < frames; ++i) centres.push_back({400 + dx[i % 12], 300 + dx[(i + 5) % 12]});
    return centres;
  };
  struct Case {
    const char* name;
    std::vector<TRectF> boxes;
    int32_t classId;
    int32_t frameWidth, frameHeight;
    float objectTravel;
    bool moving;
  } cases[] = {
      // 36 x 48 boxes: a 60-pixel diagonal.
      {"person walking 10 px a frame", BoxesAt(line(10, 10, 0, 0), 36, 48), kPerson, 1920, 1080, 0.5f, true},
      {"person walking, frame 0 x 0", BoxesAt(line(10, 10, 0, 0), 36, 48), kPerson, 0, 0, 0.5f, true},
      {"three observations", BoxesAt(line(3, 40, 0, 0), 36, 48), kPerson, 1920, 1080, 0.5f, false},
      {"jittering static person", BoxesAt(jitter(12), 36, 48), kPerson, 1920, 1080, 0.5f, false},
      {"car shuffling back and forth", BoxesAt(shuffle(12, 30), 80, 60), kCar, 1920, 1080, 0.5f, false},
      {"car driving straight", BoxesAt(line(10, 25, 0, 0), 80, 60), kCar, 1920, 1080, 0.5f, true},
      // Zig-zag: straightness about 86 %; the straight-route relief lowers a
      // demanded 90 % to 40 % when the route spans enough of the frame.
      {"zig-zag car, relief", BoxesAt(line(10, 10, 0, 6), 80, 60), kCar, 1920, 1080, 0.9f, true},
      {"zig-zag car, no relief in a huge frame", BoxesAt(line(10, 10, 0, 6), 80, 60), kCar, 20000, 20000, 0.9f,
       false},
      {"zig-zag car, usual demand, huge frame", BoxesAt(line(10, 10, 0, 6), 80, 60), kCar, 20000, 20000, 0.5f, true},
      {"person creeping 2 px a frame", BoxesAt(line(12, 2, 0, 0), 36, 48), kPerson, 1920, 1080, 0.5f, false},
  };
  // The walker covers 9 * 10 = 90 pixels, more than its 60-pixel diagonal, while the creeping
  // person covers 11 * 2 = 22. The shuffling car travels 11 * 30 = 330 pixels but ends only 30
  // from its start, so a long path alone proves nothing. A zig-zag step is 11.7 pixels long for 10
  // pixels gained.
  for (const Case& c : cases) {
    // The boxes of a case keep one size, so the verdict has to come from the centres and not from
    // depth.
    auto track = TrackOf(c.boxes, c.classId, 0.6f);
    EXPECT_EQ(track->IsMoving(c.frameWidth, c.frameHeight, 5, 15, c.objectTravel), c.moving) << c.name;
  }

  // A tentative track never moves, however far it went.
  TByteTrackItem tentative(1, Detection(Box(0, 0, 36, 48)), 0, 50);
  for (int i = 1; i < 10; ++i) tentative.ApplyDetection(Detection(Box(float(20 * i), 0, 36, 48)), 200 * i, 50);
  EXPECT_FALSE(tentative.IsMoving(1920, 1080, 5, 15, 0.5f));
  EXPECT_FALSE(tentative.IsDepthMoving(5, 15));
}

}  // namespace
