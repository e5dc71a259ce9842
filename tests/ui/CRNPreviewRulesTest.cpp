// The preview's pure rules: stepping among AI intervals and events, the clip
// an event opens, the clock, and the status lines of selections, frames and
// player states.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/CRNPreviewRules.h"

namespace crn {
namespace {

// One event to build. Only the two times are required, so {1000, 2000} makes an event of plain
// motion; the other members add recognized objects to it.
struct Spec {
  int64_t StartMs, EndMs;
  std::vector<int64_t> MovingFrameMs = {};  // recognized frames with a moving track
  int32_t FramelessMoving = 0;               // moving objects counted without frames
  std::string ClassName = "";
};

// Builds a result whose event indexes follow the order of the specs, so the tests below can name
// events by position. The caller owns the result, and the raw pointers taken from it are good only
// while it lives.
std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const std::vector<Spec>& ASpecs) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->FileName = "/videos/clip.mp4";
  r->DurationMs = 60000;
  r->MotionIntensityThresholdPercent = 50;
  for (const Spec& s : ASpecs) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = s.StartMs;
    e->EndTimeMs = s.EndMs;
    e->MotionScore = 40;
    e->AreaPercent = 20;
    for (int64_t t : s.MovingFrameMs) {
      // The event's list owns the frame; the raw pointer is just for filling it in here.
      auto* frame = e->AIFrames().emplace_back(std::make_unique<TQZAIFrameDetections>()).get();
      frame->FrameTimeMs = t;
      TQZDetectedObject o;
      // The ID stays 0 whatever the name, so "car" and "person" events differ by name alone.
      o.ClassId = 0;
      o.ClassName = s.ClassName.empty() ? "person" : s.ClassName;
      o.IsMovingTrack = true;
      frame->Detections().push_back(o);
      // Set rather than added up: an event with three moving frames still counts one moving
      // object.
      e->HasAIDetections = true;
      e->AIDetectionCount = 1;
      e->AIMovingObjectCount = 1;
    }
    // Comes after the frame loop, so a spec that gives both frames and a count ends up with this
    // count.
    if (s.FramelessMoving > 0) {
      e->AIMovingObjectCount = s.FramelessMoving;
      e->AIDetectionCount = s.FramelessMoving;
      e->HasAIDetections = true;
    }
    r->Events().push_back(std::move(e));
  }
  return r;
}

TEST(PreviewRules, FormatClockMs) {
  EXPECT_EQ(FormatClockMs(75250), "00:01:15.250");
  // Negative times are shown as zero, without a sign.
  EXPECT_EQ(FormatClockMs(-5), "00:00:00.000");
  EXPECT_EQ(FormatClockMs(0), "00:00:00.000");
  // Hours neither wrap at 24 nor stop at two digits: 123 hours plus 61001 ms gives 123:01:01.001.
  EXPECT_EQ(FormatClockMs(3600000LL * 123 + 61001), "123:01:01.001");
}

TEST(PreviewRules, PreviewableEventsNeedEventsAndAVideoName) {
  EXPECT_FALSE(ResultHasPreviewableEvents(nullptr));
  auto r = MakeResult({});
  EXPECT_FALSE(ResultHasPreviewableEvents(r.get()));
  r = MakeResult({{1000, 2000}});
  EXPECT_TRUE(ResultHasPreviewableEvents(r.get()));
  // Events alone are not enough: the same result stops being previewable once its video name is
  // empty.
  r->FileName.clear();
  EXPECT_FALSE(ResultHasPreviewableEvents(r.get()));
}

// The rules read a result through its worked-out facts.
std::vector<TQZMotionTimeInterval> Intervals(const TQZMotionAnalysisResult& AResult, size_t AIndex) {
  // The facts are worked out anew on each call, so they match the event as it stands. They are a
  // temporary, which is why the intervals are returned by value.
  return EventAiIntervals(*AResult.Events()[AIndex], WorkOutEventFacts(*AResult.Events()[AIndex]));
}

bool HasAi(const TQZMotionAnalysisResult& AResult, const TCRNPreviewFilter& AFilter) {
  return HasAiInterval(AResult, WorkOutResultFacts(AResult), AFilter);
}

TEST(PreviewRules, FramelessMovingObjectsCountAsOneEventWideInterval) {
  // In event 1 the frame at 6000 comes 500 ms after 5500 and joins it, while 8000 comes 2000 ms
  // later and stands alone, giving an interval whose start equals its end. Event 0 has a count but
  // no frames, so its own bounds serve as the interval.
  auto r = MakeResult({{1000, 4000, {}, 2}, {5000, 9000, {5500, 6000, 8000}}, {10000, 12000}});
  EXPECT_EQ(Intervals(*r, 0), (std::vector<TQZMotionTimeInterval>{{1000, 4000}}));
  // Frames further apart than a second start a new interval.
  EXPECT_EQ(Intervals(*r, 1), (std::vector<TQZMotionTimeInterval>{{5500, 6000}, {8000, 8000}}));
  EXPECT_TRUE(Intervals(*r, 2).empty());
  EXPECT_TRUE(HasAi(*r, {}));
  // Plain motion has none.
  EXPECT_FALSE(HasAi(*MakeResult({{1000, 2000}, {3000, 4000}}), {}));
  // A filter that hides every event with intervals hides them all.
  EXPECT_FALSE(HasAi(*r, {rfAll, 7}));
  // The labels the status lines show: "Motion only" for no event at all.
  const TCRNResultFacts facts = WorkOutResultFacts(*r);
  // Without frames there is no class name to show, hence the general label.
  EXPECT_EQ(EventLabelText(facts, 0), "Recognized object");
  EXPECT_EQ(EventLabelText(facts, 1), "person");
  EXPECT_EQ(EventLabelText(facts, 2), "Motion only");
  // Indexes outside the events are accepted: -1 for no selection, and 3, one past the last of the
  // three.
  EXPECT_EQ(EventLabelText(facts, -1), "Motion only");
  EXPECT_EQ(EventLabelText(facts, 3), "Motion only");
}

TEST(PreviewRules, ChooseAiIntervalWalksByStartAndWraps) {
  // Intervals by start: 1000 (event 0, frameless), 5500 and 8000 (event 1),
  // 8000 again (event 3, met later: loses the tie).
  auto r = MakeResult({{1000, 4000, {}, 1}, {5000, 9000, {5500, 6000, 8000}}, {10000, 12000}, {8000, 8500, {8000}}});
  struct Case {
    // A time in the video, which need not be the start of an interval: 10000 below lies after them
    // all.
    std::optional<int64_t> Current;
    int32_t Direction;
    int32_t Event;
    int64_t Start, End;
    // False when the interval is a whole event without frames, true when it was built from
    // recognized frames.
    bool Moving;
  };
  // Stepping looks for a start strictly beyond the current time. From 8000 forwards, event 3's
  // interval at the same 8000 therefore does not qualify and the walk wraps to 1000; backwards
  // from 8000 it reaches 5500.
  const Case cases[] = {
      {std::nullopt, +1, 0, 1000, 4000, false},  // no position: the earliest, as an event
      {std::nullopt, -1, 1, 8000, 8000, true},   // the latest; first met wins the tie
      {1000, +1, 1, 5500, 6000, true},
      {5500, +1, 1, 8000, 8000, true},
      {8000, +1, 0, 1000, 4000, false},  // past the latest: wraps to the earliest
      {1000, -1, 1, 8000, 8000, true},   // before the earliest: wraps to the latest
      {8000, -1, 1, 5500, 6000, true},
      {10000, +1, 0, 1000, 4000, false},
  };
  for (const Case& c : cases) {
    const TCRNAiIntervalChoice choice = ChooseAiInterval(*r, WorkOutResultFacts(*r), {}, c.Current, c.Direction);
    SCOPED_TRACE(testing::Message() << "from " << (c.Current ? *c.Current : -1) << " dir " << c.Direction);
    EXPECT_EQ(choice.EventIndex, c.Event);
    EXPECT_EQ(choice.StartMs, c.Start);
    EXPECT_EQ(choice.EndMs, c.End);
    EXPECT_EQ(choice.AsMovingInterval, c.Moving);
  }
  auto plain = MakeResult({{1000, 2000}});
  // With no interval to go to, the choice reports event -1.
  EXPECT_EQ(ChooseAiInterval(*plain, WorkOutResultFacts(*plain), {}, std::nullopt, +1).EventIndex, -1);
}

TEST(PreviewRules, StepFilteredEventWrapsAndSkipsHiddenEvents) {
  auto r = MakeResult({{1000, 2000}, {3000, 4000, {3500}, 0, "car"}, {5000, 6000}, {7000, 8000, {7500}, 0, "car"}});
  // Only events 1 and 3 hold recognized objects, so just these pass. From 1 both directions end at
  // 3: forwards past the hidden 2, backwards past the hidden 0 and around the end.
  const TCRNPreviewFilter cars{rfAll, 0};
  struct Case {
    TCRNPreviewFilter Filter;
    int32_t Selected, Direction, Expected;
  };
  const Case cases[] = {
      {{}, 3, +1, 0},    // the last wraps to the first
      {{}, 0, -1, 3},    // and back
      {{}, -1, +1, 0},   // nothing selected: the first
      {{}, -1, -1, 3},   // or the last
      {cars, 1, +1, 3},  // hidden events are passed over
      {cars, 3, +1, 1},
      {cars, 1, -1, 3},
      {{rfAll, 9}, 0, +1, -1},  // nothing passes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Selected << " dir " << c.Direction);
    EXPECT_EQ(StepFilteredEvent(*r, WorkOutResultFacts(*r), c.Filter, c.Selected, c.Direction), c.Expected);
  }
  // An empty result has no count to wrap around; the answer is -1, the same as when the filter
  // passes nothing.
  auto none = MakeResult({});
  EXPECT_EQ(StepFilteredEvent(*none, WorkOutResultFacts(*none), {}, -1, +1), -1);
}

TEST(PreviewRules, ClipRequestOfAnEventAndOfAMovingInterval) {
  auto r = MakeResult({{1000, 3000}});
  // For an event the two interval times passed (0, 0) are not used. The rolls travel beside the
  // bounds and are not subtracted here: the start stays 1000 even though a 2000 ms pre-roll would
  // reach below zero.
  const TQZMotionEvent& event = *r->Events()[0];
  // Start, end, pre-roll, post-roll, initial position.
  EXPECT_EQ(EventClipRequest(event, tskEvent, 0, 0, 2000, 2000), (TCRNEventClipRequest{1000, 3000, 2000, 2000, 1000}));
  // A moving interval plays exactly its own bounds: the event's 1000-3000 is set aside and both
  // rolls become 0 although 2000 was passed.
  EXPECT_EQ(EventClipRequest(event, tskMovingInterval, 1500, 2500, 2000, 2000),
            (TCRNEventClipRequest{1500, 2500, 0, 0, 1500}));

  // An unset roll means 10000 ms; a set one is held within 0 to 60000.
  EXPECT_EQ(PreviewRollMs(std::nullopt), 10000);
  EXPECT_EQ(PreviewRollMs(2000), 2000);
  EXPECT_EQ(PreviewRollMs(-5), 0);
  EXPECT_EQ(PreviewRollMs(90000), 60000);
}

TEST(PreviewRules, SelectionClipAndFrameTexts) {
  // Event indexes count from 0 but are shown from 1, so index 0 of 3 reads 1/3.
  EXPECT_EQ(SelectionStatusText(0, 3, 1000, 3000, "person"), "Event 1/3 | 00:00:01.000 - 00:00:03.000 | person");
  // The log gives plain seconds instead of clock time: 61250 ms is 61.250, not a minute and a bit.
  EXPECT_EQ(SelectionLogText(2, 3, 1500, 61250, "Motion only"),
            "Selected event 3/3: 1.500-61.250 sec | objects Motion only");
  EXPECT_EQ(ClipStatusText(0, 1, 0, 5000, "car"), "Event 1/1 | clip 00:00:00.000 - 00:00:05.000 | car");
  EXPECT_EQ(EventFrameStatusText(0, 2, 1234, 0, 5000, "car"),
            "Event 1/2 | frame 00:00:01.234 | clip 00:00:00.000 - 00:00:05.000 | car");
  // Only the part after the last slash is shown, and a space in the folder name does not disturb
  // that.
  EXPECT_EQ(SourceFrameStatusText(2500, "/videos/a b/clip.mp4"), "Source video | 00:00:02.500 | clip.mp4");

  EXPECT_EQ(FrameTimeMs(1.2345), 1234);  // halves to even
  EXPECT_EQ(FrameTimeMs(1.2355), 1236);
  // A time that is not finite gives no value at all, so callers have to check before using it.
  EXPECT_FALSE(FrameTimeMs(std::nan("")));
  EXPECT_FALSE(FrameTimeMs(std::numeric_limits<double>::infinity()));
  // Finite but far outside 64 bits. It is held at the largest value, since C++ leaves converting
  // such a double to an integer undefined.
  EXPECT_EQ(FrameTimeMs(1e300), std::numeric_limits<int64_t>::max());
}

TEST(PreviewRules, ReactionToPlayerStates) {
  // AState is the state being reported and APlayer the one the player is in when the report is
  // handled; the two differ when a report comes late. The clip is fixed at 0 to 5000 ms, which
  // explains the range in the texts expected below.
  auto react = [](TCRNEventPreviewState AState, const std::string& AMessage, TCRNEventPreviewState APlayer,
                  bool ASource = false, bool AShowsSource = true) {
    TCRNPreviewStateFacts f;
    f.State = AState;
    f.Message = AMessage;
    f.PlayerState = APlayer;
    f.SourceMode = ASource;
    f.ClipStartMs = 0;
    f.ClipEndMs = 5000;
    f.SurfaceShowsPlayerSource = AShowsSource;
    return ReactToPreviewState(f);
  };
  // A loading report after the player moved on is dropped whole.
  EXPECT_TRUE(react(epsLoading, "Loading video frame...", epsPlaying).Ignore);

  auto loading = react(epsLoading, "Loading video frame...", epsLoading, false, false);
  EXPECT_FALSE(loading.Ignore);
  // The surface is cleared for loading only while it shows something other than the player's
  // source; with the right source on it, the picture stays until the new one comes.
  EXPECT_TRUE(loading.ClearSurfaceLoading);
  EXPECT_EQ(loading.StatusText, "Event preview - Preview loading | clip 00:00:00.000 - 00:00:05.000");
  EXPECT_FALSE(react(epsLoading, "", epsLoading, false, true).ClearSurfaceLoading);

  EXPECT_EQ(react(epsPlaying, "", epsPlaying, true).StatusText,
            "Source video - Preview playing | clip 00:00:00.000 - 00:00:05.000");
  {
    // A source without a known end shows none.
    TCRNPreviewStateFacts f;
    // Both states are set alike so that the report does not count as a late one.
    f.State = f.PlayerState = epsPaused;
    f.SourceMode = true;
    // This value marks an open end, so the text stops after the start time.
    f.ClipEndMs = TCRNEventPreviewPlayer::kNoLimitMs;
    EXPECT_EQ(ReactToPreviewState(f).StatusText, "Source video - Preview paused | clip 00:00:00.000");
  }
  auto ended = react(epsEnded, "", epsEnded);
  EXPECT_TRUE(ended.SyncPosition);
  EXPECT_EQ(ended.StatusText, "Event preview - Preview ended | clip 00:00:00.000 - 00:00:05.000");
  EXPECT_EQ(react(epsPaused, "", epsPaused).StatusText,
            "Event preview - Preview paused | clip 00:00:00.000 - 00:00:05.000");

  // The answer to a single step keeps the frame's text.
  EXPECT_FALSE(react(epsPaused, "step", epsPaused).StatusText);
  // The step message is matched without regard to case. No status text means that the line already
  // shown is left alone.
  EXPECT_FALSE(react(epsPaused, "STEP", epsPaused).StatusText);

  auto stopped = react(epsStopped, "", epsStopped);
  // Stopping still brings the position up to date, though it has no text of its own.
  EXPECT_TRUE(stopped.SyncPosition);
  EXPECT_FALSE(stopped.StatusText);

  auto failed = react(epsFailed, "Could not open source video.", epsFailed);
  EXPECT_TRUE(failed.Failed);
  EXPECT_EQ(failed.StatusText, "Preview failed: Could not open source video.");
  // A failure without a message gets a general sentence, without the "Preview failed" prefix.
  EXPECT_EQ(react(epsFailed, "", epsFailed).StatusText, "Could not decode preview frame.");
}

TEST(PreviewRules, WhatEachPlayerStateKeepsRunning) {
  // A state can be restarted exactly when it does not keep the preview. Loading counts as running
  // although the clock stands still, and paused keeps the preview without running; the clock goes
  // only while playing.
  struct Case {
    TCRNEventPreviewState state;
    bool keeps, running, restartable, clock;
  } cases[] = {
      {epsStopped, false, false, true, false}, {epsLoading, true, true, false, false},
      {epsPlaying, true, true, false, true},   {epsPaused, true, false, false, false},
      {epsEnded, false, false, true, false},   {epsFailed, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PreviewStateText(c.state));
    EXPECT_EQ(PlayerStateKeepsPreview(c.state), c.keeps);
    EXPECT_EQ(PlayerStateRunning(c.state), c.running);
    EXPECT_EQ(PlayerStateRestartable(c.state), c.restartable);
    EXPECT_EQ(PlaybackClockRuns(c.state), c.clock);
  }
}

}  // namespace
}  // namespace crn
