/*
 * Tests the tracker as a whole: first the solver that pairs tracks with detections by cost, then
 * tables of short scenes, and last a simulated hour of frames. A scene is a list of frames, each
 * with the track id expected for every detection and, where it matters, the states of tracks
 * afterwards. RunScenario feeds the frames to a new tracker in order, because ids and states
 * depend on all the frames before. The long run instead remembers which object produced each
 * detection and demands that its id stays the same.
 */
#include "ai/ByteTrack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

constexpr int32_t kPerson = 0;
constexpr int32_t kCar = 2;
// The track id of a detection that neither continued a track nor started one.
constexpr int kNone = -1;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

constexpr TByteTrackState kTentative = TByteTrackState::btsTentative;
constexpr TByteTrackState kConfirmed = TByteTrackState::btsConfirmed;
constexpr TByteTrackState kLost = TByteTrackState::btsLost;
constexpr TByteTrackState kRemoved = TByteTrackState::btsRemoved;

TRectF Box(float left, float top, float width, float height) { return TRectF{left, top, left + width, top + height}; }

// ---------------------------------------------------------------------------
// The assignment solver.

TEST(ByteTrackAssignment, SolverCases) {
  // Equal to the distance the Kalman filter returns for an invalid box, so it stands for a pair
  // that must not be matched.
  const double gated = 1000000;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cost is a flat row-major table with a row per track and a column per detection. The
  // expected list gives the column chosen for each row, or -1 for a track left without a
  // detection.
  struct Case {
    const char* name;
    int32_t rows, columns;
    std::vector<double> cost;
    std::vector<int32_t> expected;
  } cases[] = {
      // An impossible pair must not trade the one good pair for two poor ones.
      {"gated pair keeps the good pair", 2, 2, {0.1, 1.6, 1.6, gated}, {0, -1}},
      {"at the limit", 1, 1, {1.65}, {-1}},
      {"just below the limit", 1, 1, {1.649}, {0}},
      {"three by three optimum", 3, 3, {0.4, 0.1, 0.3, 0.2, 0.0, 0.5, 0.3, 0.2, 0.2}, {1, 0, 2}},
      {"more detections than tracks", 2, 3, {0.9, 0.2, 0.8, 0.3, 0.25, 0.9}, {1, 0}},
      {"more tracks than detections", 3, 2, {0.9, 0.5, 0.2, 0.6, 0.7, 0.1}, {-1, 0, 1}},
      {"equal costs, lowest column", 1, 2, {0.5, 0.5}, {0}},
      {"equal costs, first row", 2, 1, {0.5, 0.5}, {0, -1}},
      {"all gated", 2, 2, {gated, gated, gated, gated}, {-1, -1}},
      {"not a number is never reported", 2, 2, {nan, 0.3, 0.4, nan}, {1, 0}},
      {"nothing to assign", 0, 3, {}, {}},
      {"no detections", 2, 0, {}, {-1, -1}},
  };
  // In the first case a plain minimum over full pairings would take 1.6 + 1.6 = 3.2 rather than
  // 0.1 plus the gated cost; the good pair must win and the other track stay free. In the three by
  // three case, taking the cheapest cell (0.0) first leads to a total of 0.6, while the expected
  // choice costs 0.1 + 0.2 + 0.2 = 0.5. A cost of 1.65 is already refused.
  for (const Case& c : cases) {
    EXPECT_EQ(SolveAssignment(c.cost, c.rows, c.columns), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Association scenarios: frames of detections, the track id each detection
// must get, and the states tracks must be in after a frame.

struct Det {
  int32_t classId;
  float score;
  TRectF rect;
  int expectedId;
};

struct StateCheck {
  int32_t trackId;
  TByteTrackState state;
};

struct Frame {
  int64_t timeMs;
  std::vector<Det> detections;
  // Empty by default, so a frame that only matters for its ids need not list any states.
  std::vector<StateCheck> states = {};
};

struct Scenario {
  const char* name;
  // May be nullptr, in which case the tracker keeps its default settings.
  std::function<void(TByteTracker&)> configure;
  std::vector<Frame> frames;
};

// A 40 x 100 person box whose left edge is at x.
TRectF PersonAt(float x, float y = 200) { return Box(x, y, 40, 100); }
// Cars stand at y 600 and people at y 200, so with the default rows the two do not overlap
// whatever their x.
TRectF CarAt(float x, float y = 600) { return Box(x, y, 160, 90); }

// A frame without detections still has to reach the tracker, since that is how tracks are told
// they were missed and grow old.
Frame Empty(int64_t t, std::vector<StateCheck> states = {}) { return Frame{t, {}, std::move(states)}; }

void RunScenario(const Scenario& scenario) {
  // A new tracker for each scene makes ids start at 1 and follow the order in which tracks are
  // created, which the tables rely on.
  TByteTracker tracker;
  if (scenario.configure) scenario.configure(tracker);
  for (const Frame& frame : scenario.frames) {
    std::vector<TByteTrackDetection> input;
    for (const Det& d : frame.detections) input.push_back(TByteTrackDetection{d.classId, "", d.score, d.rect});
    const std::vector<TByteTrackAssignment> result = tracker.Update(input, frame.timeMs);
    // Must stop here on a mismatch, because the loop below uses the result's index to read the
    // frame's detections.
    ASSERT_EQ(result.size(), input.size()) << scenario.name << " at " << frame.timeMs;
    for (size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].DetectionIndex, int32_t(i));
      EXPECT_EQ(result[i].TrackId, frame.detections[i].expectedId)
          << scenario.name << ": detection " << i << " at " << frame.timeMs << " ms";
    }
    for (const StateCheck& check : frame.states) {
      // Removed tracks can still be looked up by id, which is what lets a table check for
      // kRemoved.
      const TByteTrackItem* track = tracker.TrackById(check.trackId);
      ASSERT_NE(track, nullptr) << scenario.name << ": track " << check.trackId;
      // Comparing the texts makes a failure print the names of the states instead of raw values.
      EXPECT_EQ(ByteTrackStateToText(track->State()), ByteTrackStateToText(check.state))
          << scenario.name << ": track " << check.trackId << " after " << frame.timeMs << " ms";
    }
  }
}


// A person running 60 px per frame for six frames, unseen for two seconds,
// then the given detections.
std::vector<Frame> RunnerThenGap(std::vector<Det> reappearance, TByteTrackState runnerAfter) {
  std::vector<Frame> frames;
  // The left edge goes from 100 to 400, so the last box seen, at 1000 ms, has its centre at (420,
  // 250).
  for (int i = 0; i < 6; ++i) frames.push_back({200 * i, {{kPerson, 0.9f, PersonAt(100 + 60 * float(i)), 1}}});
  // Ten empty frames keep each step at 200 ms. One jump of the same length would exceed the hard
  // gap and end the track at once.
  for (int64_t t = 1200; t <= 3000; t += 200) frames.push_back(Empty(t));
  // Comes 2200 ms after the last sighting: too long for a car, but within the time a person is
  // kept.
  frames.push_back({3200, std::move(reappearance), {{1, runnerAfter}}});
  return frames;
}

// Two people walking towards each other along one line, 20 px per frame each,
// crossing half way; the detector lists them in alternating order.
std::vector<Frame> Crossing() {
  std::vector<Frame> frames;
  // At i = 15 both left edges are at 400 and the boxes differ by only 4 pixels in y, so position
  // alone hardly tells them apart and the predicted motion has to. Swapping the order every other
  // frame shows that the ids do not follow the order of the input.
  for (int i = 0; i < 30; ++i) {
    const Det a{kPerson, 0.9f, PersonAt(100 + 20 * float(i), 200), 1};
    const Det b{kPerson, 0.9f, PersonAt(700 - 20 * float(i), 204), 2};
    frames.push_back({200 * i, i % 2 ? std::vector<Det>{b, a} : std::vector<Det>{a, b}});
  }
  return frames;
}

// Opens a band of medium scores from 0.4 to 0.6. With the default of 0.4 the band is empty and a
// score is either confident or low.
void RaiseHighThreshold(TByteTracker& tracker) { tracker.SetHighConfidenceThreshold(0.6f); }

// The time limits are tested from both sides. A car last seen at 400 is still lost at 1200 (800
// ms) and removed at 1400; a person is still lost after 5000 ms and removed at the next frame. A
// jump between frames of 900 ms exceeds the lost window and ends the car but not the person,
// whereas one of 1100 ms exceeds the hard gap of 1000 and ends the person too.
std::vector<Scenario> AssociationScenarios() {
  // The runner scenes differ in one property each. Left edge 425 is 25 pixels from the last box
  // and is accepted, while 270 is 130 pixels away, or 1.3 heights, and is refused. The box 30
  // pixels high has its centre exactly on that of the last box, so only its size can rule it out.
  // A refused detection starts track 2 and leaves track 1 lost.
  return {
      {"two classes start tentative tracks that die at their first miss",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}, {kCar, 0.9f, CarAt(500), 2}}, {{1, kTentative}, {2, kTentative}}},
           Empty(500, {{1, kRemoved}, {2, kRemoved}}),
       }},
      {"a walking person is confirmed, lost and found again",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}}, {{1, kTentative}}},
           {200, {{kPerson, 0.9f, PersonAt(110), 1}}, {{1, kTentative}}},
           {400, {{kPerson, 0.9f, PersonAt(120), 1}}, {{1, kConfirmed}}},
           Empty(600, {{1, kLost}}),
           Empty(800),
           Empty(1000, {{1, kLost}}),
           // Still overlaps the last box (IoU 0.14).
           {1200, {{kPerson, 0.9f, PersonAt(150), 1}}, {{1, kConfirmed}}},
       }},
      {"a missing car ends after the lost window, a person is kept",
       nullptr,
       {
           {0, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {200, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {400, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}, {{1, kConfirmed}, {2, kConfirmed}}},
           Empty(600), Empty(800), Empty(1000),
           Empty(1200, {{1, kLost}, {2, kLost}}),  // 800 ms unseen: still within the window
           Empty(1400, {{1, kRemoved}, {2, kLost}}),
           Empty(1600), Empty(1800), Empty(2000), Empty(2200), Empty(2400), Empty(2600), Empty(2800),
           Empty(3000), Empty(3200), Empty(3400), Empty(3600), Empty(3800), Empty(4000), Empty(4200),
           Empty(4400), Empty(4600), Empty(4800), Empty(5000), Empty(5200),
           Empty(5400, {{2, kLost}}),  // 5000 ms unseen
           Empty(5600, {{2, kRemoved}}),
       }},
      {"a frame gap beyond the lost window ends rigid tracks only",
       nullptr,
       {
           {0, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {200, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {400, {{kCar, 0.9f, CarAt(300), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {1300, {{kCar, 0.9f, CarAt(300), 3}, {kPerson, 0.9f, PersonAt(100), 2}}, {{1, kRemoved}, {3, kTentative}}},
       }},
      {"a frame gap beyond the hard gap ends every track",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {200, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {400, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {1500, {{kPerson, 0.9f, PersonAt(100), 2}}, {{1, kRemoved}, {2, kTentative}}},
       }},
      {"with defaults a score of 0.4 is confident and below it nothing starts",
       nullptr,
       {
           {0,
            {{kPerson, 0.4f, PersonAt(100), 1},
             {kPerson, 0.39f, PersonAt(400), kNone},
             {kPerson, kNaN, PersonAt(700), kNone},
             {kPerson, 0.05f, PersonAt(1000), kNone}}},
       }},
      {"medium scores start tracks only when no track takes them",
       RaiseHighThreshold,
       {
           {0,
            {{kPerson, 0.5f, PersonAt(100), 1},
             {kPerson, 0.3f, PersonAt(400), kNone},
             {kPerson, kNaN, PersonAt(700), kNone},
             {kPerson, 0.05f, PersonAt(1000), kNone},
             {kPerson, 0.9f, TRectF{5, 5, 5, 50}, kNone}}},
           // The tentative track continues on a medium score (stage 7).
           {200, {{kPerson, 0.5f, PersonAt(102), 1}}, {{1, kTentative}}},
       }},
      {"a low score continues an established track but not a tentative one",
       RaiseHighThreshold,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}, {kCar, 0.9f, CarAt(600), 2}}},
           {200, {{kPerson, 0.9f, PersonAt(104), 1}, {kCar, 0.3f, CarAt(600), kNone}}, {{2, kRemoved}}},
           {400, {{kPerson, 0.9f, PersonAt(108), 1}}, {{1, kConfirmed}}},
           {600, {{kPerson, 0.2f, PersonAt(112), 1}}, {{1, kConfirmed}}},
           {800, {{kPerson, 0.3f, PersonAt(116), 1}}, {{1, kConfirmed}}},
       }},
      {"a detection of another class never continues a track",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {200, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {400, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {600, {{kCar, 0.9f, PersonAt(100), 2}}, {{1, kLost}, {2, kTentative}}},
       }},
      {"one detection between two equal tracks goes to the first",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}, {kPerson, 0.9f, PersonAt(100), 2}}},
           {200, {{kPerson, 0.9f, PersonAt(100), 1}}, {{2, kRemoved}}},
       }},
      {"one detection between two tracks goes to the cheaper one",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}, {kPerson, 0.9f, PersonAt(120), 2}}},
           {200, {{kPerson, 0.9f, PersonAt(118), 2}}, {{1, kRemoved}}},
       }},
      {"a person unseen for two seconds is re-identified near its last box",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(300), 1}}},
           {200, {{kPerson, 0.9f, PersonAt(300), 1}}},
           {400, {{kPerson, 0.9f, PersonAt(300), 1}}},
           Empty(600), Empty(800), Empty(1000), Empty(1200), Empty(1400), Empty(1600), Empty(1800), Empty(2000),
           Empty(2200, {{1, kLost}}),
           {2400, {{kPerson, 0.9f, PersonAt(330), 1}}, {{1, kConfirmed}}},
       }},
      {"two people crossing keep their ids", nullptr, Crossing()},
      {"a frame older than the last one is matched as predicted so far",
       nullptr,
       {
           {0, {{kPerson, 0.9f, PersonAt(100), 1}}},
           {200, {{kPerson, 0.9f, PersonAt(110), 1}}},
           {400, {{kPerson, 0.9f, PersonAt(120), 1}}},
           {300, {{kPerson, 0.9f, PersonAt(115), 1}}, {{1, kConfirmed}}},
           {600, {{kPerson, 0.9f, PersonAt(130), 1}}, {{1, kConfirmed}}},
       }},
      {"minimum hits below 1 confirm at once",
       [](TByteTracker& t) { t.SetMinimumHits(0); },
       {{0, {{kCar, 0.9f, CarAt(100), 1}}, {{1, kConfirmed}}}}},
      {"a high threshold of 0 counts as 0.01",
       [](TByteTracker& t) { t.SetHighConfidenceThreshold(0); },
       {{0, {{kCar, 0.02f, CarAt(100), 1}, {kCar, 0.005f, CarAt(600), kNone}}}}},
      {"a low threshold above the high one counts as the high one",
       [](TByteTracker& t) {
         // The low threshold of 0.8 counts as 0.6, so a score of 0.59 is under both: it neither
         // continues the confirmed car nor starts a track.
         t.SetHighConfidenceThreshold(0.6f);
         t.SetLowConfidenceThreshold(0.8f);
       },
       {
           {0, {{kCar, 0.9f, CarAt(100), 1}}},
           {200, {{kCar, 0.9f, CarAt(100), 1}}},
           {400, {{kCar, 0.9f, CarAt(100), 1}}},
           // medium = min(high, max(0.4, low)) = 0.6: nothing lies between.
           {600, {{kCar, 0.59f, CarAt(100), kNone}}, {{1, kLost}}},
       }},
      // A runner whose prediction ran far ahead (the cost stage gates it):
      // only the re-identification of dormant tracks can bring it back.
      {"a runner who stopped out of sight is re-identified near its last box",
       nullptr, RunnerThenGap({{kPerson, 0.9f, PersonAt(425), 1}}, kConfirmed)},
      {"a reappearance at 0.3 times the height is not re-identified",
       nullptr, RunnerThenGap({{kPerson, 0.9f, Box(414, 235, 12, 30), 2}}, kLost)},
      {"a reappearance 1.3 heights from the last box is not re-identified",
       nullptr, RunnerThenGap({{kPerson, 0.9f, PersonAt(270), 2}}, kLost)},
      {"a dormant track is re-identified from a low score too",
       RaiseHighThreshold, RunnerThenGap({{kPerson, 0.3f, PersonAt(425), 1}}, kConfirmed)},
  };
}

TEST(ByteTracker, PropertiesKeepWhatTheyAreGiven) {
  TByteTracker tracker;
  EXPECT_FLOAT_EQ(tracker.HighConfidenceThreshold(), 0.4f);
  EXPECT_FLOAT_EQ(tracker.LowConfidenceThreshold(), 0.1f);
  EXPECT_FLOAT_EQ(tracker.IoUThreshold(), 0.15f);
  EXPECT_EQ(tracker.MaxLostMilliseconds(), 800);
  EXPECT_EQ(tracker.MinimumHits(), 3);
  EXPECT_EQ(tracker.HardGapMilliseconds(), 1000);
  // Odd values are stored as given and read back unchanged; limits such as the least high
  // threshold of 0.01 apply when a frame is processed.
  tracker.SetHighConfidenceThreshold(7);
  tracker.SetMinimumHits(-4);
  tracker.SetMaxLostMilliseconds(0);
  EXPECT_EQ(tracker.HighConfidenceThreshold(), 7);
  EXPECT_EQ(tracker.MinimumHits(), -4);
  EXPECT_EQ(tracker.MaxLostMilliseconds(), 0);
  EXPECT_EQ(tracker.TrackCount(), 0);
  // An index outside the list throws, unlike TrackById, which returns null for an unknown id.
  EXPECT_THROW(tracker.GetTrack(0), std::out_of_range);
  // An empty first frame is valid input, even with the odd settings made above.
  EXPECT_TRUE(tracker.Update({}, 0).empty());
}

TEST(ByteTracker, AssociationScenarios) {
  for (const Scenario& scenario : AssociationScenarios()) {
    // Names the scene in each failure message. A failed ASSERT in RunScenario leaves only that
    // call, so the remaining scenes still run.
    SCOPED_TRACE(scenario.name);
    RunScenario(scenario);
  }
}

}  // namespace

namespace {

// An hour of detections at 5 frames a second: people crossing the picture one
// after another in two lanes, a parked car, the detector missing people now
// and then and reporting the odd phantom. Every real object keeps one id from
// its first to its last detection, every phantom dies at once, and the tracks
// still being worked on stay few however long the run.
TEST(ByteTracker, AnHourOfDetections) {
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto random = [&seed]() {  // 0 <= value < 1, the same on every platform
    // Relies on unsigned 64-bit arithmetic wrapping around, which the language defines. The
    // standard library's distributions may give different values on different platforms.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 53 bits and divides by 2^53, so the value fits a double exactly and stays
    // below 1.
    return double(seed >> 11) * (1.0 / 9007199254740992.0);
  };

  constexpr int64_t kFrameMs = 200;
  constexpr int64_t kHourMs = 3600 * 1000;
  constexpr int64_t kPersonEveryMs = 6000;
  constexpr float kStep = 40;  // px per frame

  struct Walker {
    int64_t startMs;
    bool fromLeft;
    // -1 until the first detection of this walker has been given a track id.
    int32_t id = -1;
    int detections = 0;
  };
  std::vector<Walker> walkers;
  // Gives 3600000 / 6000 = 600 walkers sorted by start time, with those at even positions coming
  // from the left.
  for (int64_t t = 0; t < kHourMs; t += kPersonEveryMs) walkers.push_back({t, walkers.size() % 2 == 0});

  TByteTracker tracker;
  int32_t carId = -1;
  int phantoms = 0;
  int32_t maxLive = 0;
  for (int64_t t = 0; t < kHourMs; t += kFrameMs) {
    std::vector<TByteTrackDetection> input;
    // Runs parallel to the input, so each push to one list needs a push to the other.
    std::vector<int> owner;  // walker index, -1 the car, -2 a phantom
    // The left edge wavers by up to 2 pixels, as a detector's box for a parked car would.
    input.push_back({kCar, "car", 0.85f, CarAt(900 + float(random() * 2), 600)});
    owner.push_back(-1);
    for (size_t w = 0; w < walkers.size(); ++w) {
      const Walker& walker = walkers[w];
      // The walkers are sorted by start, so none after this one has appeared yet either.
      if (t < walker.startMs) break;
      const int frame = int((t - walker.startMs) / kFrameMs);
      const float travelled = kStep * float(frame);
      // 1880 / 40 = 47, so a walker is in the picture for 48 frames, or 9.4 s. With one starting
      // every 6 s, at most two are visible together, and they come from opposite sides.
      if (travelled > 1880) continue;
      // Missed now and then, once the walker has been seen a few times.
      if (frame >= 3 && random() < 0.1) continue;
      const float x = (walker.fromLeft ? travelled : 1880 - travelled) + float(random() * 4 - 2);
      // The lanes cover about y 150 to 250 and 330 to 430, so walkers passing each other do not
      // overlap.
      const float y = (walker.fromLeft ? 150 : 330) + float(random() * 4 - 2);
      // Scores from 0.6 to 0.9 are all above the default high threshold of 0.4, so each one is a
      // confident detection.
      input.push_back({kPerson, "person", 0.6f + float(random() * 0.3), Box(x, y, 40, 100)});
      owner.push_back(int(w));
    }
    // At most one phantom a second, since only every fifth frame can have one. The frames in
    // between have none, so its tentative track is gone before the next appears.
    if ((t / kFrameMs) % 5 == 0 && random() < 0.5) {
      // The score of 0.45 is just enough to start a track. At y 820 and below, the box lies clear
      // of the car, which ends at about 690, and of both lanes.
      input.push_back({kPerson, "person", 0.45f, Box(float(random() * 1800), float(820 + random() * 100), 30, 80)});
      owner.push_back(-2);
      ++phantoms;
    }

    const std::vector<TByteTrackAssignment> result = tracker.Update(input, t);
    ASSERT_EQ(result.size(), input.size());
    for (size_t i = 0; i < result.size(); ++i) {
      const int32_t id = result[i].TrackId;
      // Each score fed in is at least 0.45, so each detection must continue a track or start one.
      ASSERT_NE(id, -1) << "at " << t << " ms";
      if (owner[i] == -1) {
        // The first id given to the car is adopted, and each later frame is held to it.
        if (carId < 0) carId = id;
        ASSERT_EQ(id, carId) << "car at " << t << " ms";
      } else if (owner[i] >= 0) {
        Walker& walker = walkers[size_t(owner[i])];
        if (walker.id < 0) walker.id = id;
        ASSERT_EQ(id, walker.id) << "walker " << owner[i] << " at " << t << " ms";
        // Counted only for detections really fed in, to be compared with the track's own count at
        // the end.
        ++walker.detections;
      }
    }

    int32_t live = 0;
    for (int32_t i = 0; i < tracker.TrackCount(); ++i) {
      // Removed tracks remain in the list and have to be skipped to get the number still being
      // worked on.
      if (tracker.GetTrack(i).State() != TByteTrackState::btsRemoved) ++live;
    }
    maxLive = std::max(maxLive, live);
  }

  // One track per object: no walker was split or merged, each phantom made
  // exactly one short-lived track.
  EXPECT_EQ(tracker.TrackCount(), 1 + int32_t(walkers.size()) + phantoms);
  for (const Walker& walker : walkers) {
    const TByteTrackItem* track = tracker.TrackById(walker.id);
    ASSERT_NE(track, nullptr);
    // Equal counts show that the track took each detection of its walker and none from elsewhere.
    EXPECT_EQ(track->ObservationCount(), walker.detections);
  }
  EXPECT_EQ(tracker.TrackById(carId)->State(), TByteTrackState::btsConfirmed);
  // The working set stays small: the car, the two or three people in or
  // just out of view, and at most one phantom.
  EXPECT_LE(maxLive, 6);

  // Forgets removed tracks as well: the count drops to 0 and the car's old id no longer leads to a
  // track.
  tracker.Reset();
  EXPECT_EQ(tracker.TrackCount(), 0);
  EXPECT_EQ(tracker.TrackById(carId), nullptr);
  EXPECT_THROW(tracker.GetTrack(0), std::out_of_range);
}

}  // namespace
