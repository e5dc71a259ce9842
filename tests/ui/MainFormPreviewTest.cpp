// The preview of the real window: selections, the clips they open, stepping,
// the local seek bar, play and pause, the playback clock, and reloads while a
// source plays. The glue's decisions run against a fake player that records
// the commands and reports the states a test gives it (MainFormPreviewGlue);
// a few cases play a real clip in the real player end to end
// (MainFormPreview). That player runs on its own thread and answers through
// the window's dispatcher, so every wait there runs the window's events until
// the awaited state holds, with a generous timeout.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "playback/CRNEventPreviewPlayer.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectIds.h"
#include "review/CRNLocalTimeline.h"
#include "review/QZMotionTimeline.h"
#include "tests/ui/FakePreviewPlayer.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNReviewRules.h"
#include "ui/CRNPreviewSurface.h"

namespace crn::test {
namespace {

struct EventSpec {
  int64_t StartMs, EndMs;
  std::vector<int64_t> MovingFrameMs = {};  // recognized frames with a moving track
  int32_t FramelessMoving = 0;               // moving objects counted without recognized frames
};

class MainFormPreview : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    if (UsesFakePlayer())
      FForm->Playback().SetPlayerFactory([this] {
        auto fake = std::make_unique<FakePreviewPlayer>();
        FFake = fake.get();
        return fake;
      });
    // Twenty seconds of a small picture with sound.
    const std::filesystem::path clip = VideoFixture(
        "mainform-preview-20s.mp4",
        "-f lavfi -i testsrc=size=160x90:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 -t 20 "
        "-pix_fmt yuv420p -c:a aac -shortest");
    ASSERT_FALSE(clip.empty());
    FVideo = FScratch / "preview.mp4";
    std::filesystem::copy_file(clip, FVideo);
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Preview", false));
    FFile = FForm->ProjectCommands().AddVideoFileToProject(QString::fromStdString(FVideo.string()));
    ASSERT_NE(FFile, nullptr);
  }

  std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const std::vector<EventSpec>& AEvents,
                                                      int64_t ADurationMs = 20000) {
    auto r = std::make_unique<TQZMotionAnalysisResult>();
    r->DurationMs = ADurationMs;
    r->MotionComplete = true;
    r->MotionSettingsSignature = "sig";
    r->SourceFileId = FFile->FileId;
    r->MotionIntensityThresholdPercent = 0;
    for (const EventSpec& spec : AEvents) {
      auto e = std::make_unique<TQZMotionEvent>();
      e->StartTimeMs = spec.StartMs;
      e->EndTimeMs = spec.EndMs;
      e->Status = mesKept;
      e->MotionScore = 40;
      e->AreaPercent = 20;
      for (int64_t t : spec.MovingFrameMs) {
        auto* frame = e->AIFrames().emplace_back(std::make_unique<TQZAIFrameDetections>()).get();
        frame->FrameTimeMs = t;
        frame->SourceWidth = 160;
        frame->SourceHeight = 90;
        TQZDetectedObject o;
        o.ClassId = 0;
        o.ClassName = "person";
        o.IsMovingTrack = true;
        frame->Detections().push_back(o);
        e->HasAIDetections = true;
        e->HasAIObjects = true;
        e->AIDetectionCount = 1;
        e->AIMovingObjectCount = 1;
      }
      if (spec.FramelessMoving > 0) {
        e->HasAIObjects = true;
        e->AIMovingObjectCount = spec.FramelessMoving;
      }
      r->Events().push_back(std::move(e));
    }
    return r;
  }

  // Saves the result as the file's motion result and shows it.
  void Show(const TQZMotionAnalysisResult& AResult) {
    const std::filesystem::path name = MakeUniqueResultFileName(Project()->ResultsPath(), FFile->FileId, "md");
    std::filesystem::create_directories(name.parent_path());
    AResult.SaveToJson(name);
    FFile->MotionResultJsonFileName = StoredResultName(name);
    Reload();
    ASSERT_NE(FForm->Displayed().Result(), nullptr);
  }

  // Selects the file and loads it as a click in the list does.
  void Reload(bool AKeepPreview = false) {
    if (FForm->SelectedProjectFile() != FFile)
      FForm->ProjectCommands().RebindFileList(QString::fromStdString(FVideo.string()));
    ASSERT_EQ(FForm->SelectedProjectFile(), FFile);
    ShowFile(FFile, AKeepPreview);
  }

  virtual bool UsesFakePlayer() const { return false; }
  // The real player (none behind the fake).
  TCRNEventPreviewPlayer* Player() const { return FForm->Playback().Player(); }
  TCRNPreviewPlayerPort* Port() const { return FForm->Playback().PlayerPort(); }
  TCRNLocalTimeline* Local() const { return FForm->Playback().LocalTimeline(); }
  TQZMotionTimeline* Timeline() const { return FForm->MotionTimeline(); }
  TQZMotionEvent* Event(size_t AIndex) const { return FForm->Displayed().Result()->Events()[AIndex].get(); }
  int32_t Selected() const { return FForm->Displayed().Facts().SelectedEventIndex; }
  QString Status() const { return FForm->PlayerStatusText(); }
  TCRNEventPreviewState State() const { return Port() ? Port()->State() : epsStopped; }
  // Runs the window's events until ADone holds; generous for a loaded machine.
  bool Until(const std::function<bool()>& ADone) { return FDispatcher.Pump(ADone, std::chrono::seconds(60)); }
  bool Enabled(const char* AAction) const { return FForm->findChild<QAction*>(AAction)->isEnabled(); }

  // A fixture clip copied into the scratch folder as AName, added to the
  // project, selected and shown as the source preview; null when one step
  // failed (the failure is reported).
  TCRNProjectFile* AddAndShowSource(const std::filesystem::path& AClip, const char* AName) {
    EXPECT_FALSE(AClip.empty());
    if (AClip.empty()) return nullptr;
    const std::filesystem::path video = FScratch / AName;
    std::filesystem::copy_file(AClip, video);
    TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(QString::fromStdString(video.string()));
    EXPECT_NE(file, nullptr);
    if (!file) return nullptr;
    FForm->ProjectCommands().RebindFileList(QString::fromStdString(video.string()));
    EXPECT_EQ(FForm->SelectedProjectFile(), file);
    ShowFile(file, false);
    EXPECT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
    return file;
  }

  // From here on records the states the window is told of, in order, from
  // a clean list. The player's own State() is what its worker published
  // last, which may be past a state the window has yet to hear (a step's
  // picture and its paused state reach the window after the worker has
  // moved on), so a test that asserts what the window shows waits for it
  // here.
  void HearStates() {
    FHeard.clear();
    TCRNPreviewPlayerPort* port = FForm->Playback().EnsurePlayerPort();
    if (port == FListened) return;
    FListened = port;
    port->OnStateChanged = [this, window = port->OnStateChanged](TCRNEventPreviewState AState,
                                                                 const std::string& AMessage) {
      FHeard.push_back(AState);
      if (window) window(AState, AMessage);
    };
  }
  bool Heard(TCRNEventPreviewState AState) const {
    return std::find(FHeard.begin(), FHeard.end(), AState) != FHeard.end();
  }
  bool UntilHeard(TCRNEventPreviewState AState) { return Until([&] { return Heard(AState); }); }

  // Plays the selection and waits until the player plays. A first frame
  // still loading would turn Play into Pause: it is waited for first.
  void PlayAndWait() {
    ASSERT_TRUE(Until([&] { return State() != epsLoading; }));
    Trigger("actPlayerPlayPause");
    ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
  }

  std::filesystem::path FVideo;
  TCRNProjectFile* FFile = nullptr;
  FakePreviewPlayer* FFake = nullptr;  // made on the first preview
  std::vector<TCRNEventPreviewState> FHeard;
  TCRNPreviewPlayerPort* FListened = nullptr;
};

class MainFormPreviewGlue : public MainFormPreview {
 protected:
  bool UsesFakePlayer() const override { return true; }

  FakePreviewPlayer& Fake() {
    EXPECT_NE(FFake, nullptr);
    return *FFake;
  }
  bool ClockRuns() const { return FForm->findChild<QTimer*>("TimerPlaybackClock")->isActive(); }
  // Play as the user asks for it, then the worker's answer.
  void PlayAndReport() {
    Trigger("actPlayerPlayPause");
    ASSERT_EQ(State(), epsLoading);
    Fake().Report(epsPlaying);
  }
  // The first picture of a clip opened with it, and the step's answer.
  void FirstFrame(int64_t APositionMs) {
    Fake().Frame(APositionMs, 160, 90);
    Fake().Report(epsPaused, TCRNEventPreviewPlayer::kStepText);
  }
  using Commands = std::vector<std::string>;
};

TEST_F(MainFormPreviewGlue, EventClipHasItsRollsAndAMovingIntervalPlaysAlone) {
  auto result = MakeResult({{1000, 3000, {1000, 2000, 3000}}}, 60000);
  Show(*result);
  // The preview turns on at the earliest AI moving interval.
  ASSERT_NE(Port(), nullptr);
  EXPECT_EQ(Player(), nullptr);  // nothing real behind the fake
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
  EXPECT_EQ(Port()->ClipStartMs(), 1000);
  EXPECT_EQ(Port()->ClipEndMs(), 3000);
  EXPECT_EQ(Local()->VisualStyle(), ltvsMovingInterval);
  EXPECT_EQ(Timeline()->SelectedKind(), tskMovingInterval);

  // The same range as an event: 2 s before and after, standing at its start.
  Fake().TakeCommands();
  FForm->TimelinePreview().SelectEventByIndex(0, true, tskEvent, -1, -1);
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "step"}));
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskEvent);
  EXPECT_EQ(Port()->ClipStartMs(), 0);
  EXPECT_EQ(Port()->ClipEndMs(), 5000);
  EXPECT_EQ(Port()->CurrentMs(), 1000);
  EXPECT_TRUE(Local()->isEnabled());
  EXPECT_EQ(Local()->SegmentStartMs(), 0);
  EXPECT_EQ(Local()->SegmentEndMs(), 5000);
  EXPECT_EQ(Local()->PlayerPositionMs(), 1000);
  EXPECT_EQ(Local()->VisualStyle(), ltvsAiEvent);
  EXPECT_EQ(Status(), "Event 1/1 | clip 00:00:00.000 - 00:00:05.000 | person");
  EXPECT_TRUE(Log().contains("Selected event 1/1: 1.000-3.000 sec | objects person"));
  // The first frame, at the event's start, names the frame; the step's
  // answer keeps that text.
  FirstFrame(1000);
  EXPECT_EQ(FForm->Playback().PreviewSurface()->FrameWidth(), 160);
  EXPECT_EQ(Status(), "Event 1/1 | frame 00:00:01.000 | clip 00:00:00.000 - 00:00:05.000 | person");
  EXPECT_EQ(FForm->findChild<QLabel*>("LabelLocalTimelineRange")->text(), "Event preview | Segment 00:00 - 00:05");

  FForm->TimelinePreview().SelectEventByIndex(0, false, tskMovingInterval, 1000, 3000);
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip"}));
  EXPECT_EQ(Port()->ClipStartMs(), 1000);
  EXPECT_EQ(Port()->ClipEndMs(), 3000);
  EXPECT_EQ(Port()->CurrentMs(), 1000);
  EXPECT_EQ(State(), epsStopped);  // without the first frame it waits for Play
}

TEST_F(MainFormPreviewGlue, WithoutAProjectTheRollsAreTenSeconds) {
  auto result = MakeResult({{15000, 16000}}, 60000);
  result->FileName = FVideo.string();
  FForm->CloseProject(false);
  ASSERT_EQ(FForm->CurrentProject(), nullptr);
  FForm->Displayed().ShowAnalysisResult(std::move(result), false);
  // As a diagnostic mode shows a result it made itself: nothing to compare
  // it with, so it counts as belonging to its video.
  const_cast<TCRNDisplayedFacts&>(FForm->Displayed().Facts()).DisplayedSourceMatches = true;
  FForm->TimelinePreview().SelectEventByIndex(0, false, tskEvent, -1, -1);
  ASSERT_NE(Port(), nullptr);
  EXPECT_EQ(Port()->ClipStartMs(), 5000);
  EXPECT_EQ(Port()->ClipEndMs(), 26000);
  EXPECT_EQ(Port()->CurrentMs(), 15000);
}

TEST_F(MainFormPreviewGlue, DurationZeroPlaysWithoutTheLocalBar) {
  Show(*MakeResult({{1000, 2000}}, 0));
  ASSERT_NE(Port(), nullptr);
  EXPECT_EQ(Port()->ClipStartMs(), 0);
  EXPECT_EQ(Port()->ClipEndMs(), 4000);
  EXPECT_FALSE(Local()->isEnabled());
  EXPECT_FALSE(Local()->HasSegment());
  FirstFrame(1000);
  PlayAndReport();
  EXPECT_FALSE(Local()->HasSegment());
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Pause");
}

// The clock only moves the local bar while a clip plays; whatever ends the
// playing (pause, the clip's end, a failure, a stop that raises no state)
// ends the clock too, and the clip's end still brings the bar to the player.
TEST_F(MainFormPreviewGlue, ThePlaybackClockRunsOnlyWhileThePlayerPlays) {
  EXPECT_FALSE(ClockRuns());  // a window with nothing to play wakes for nothing
  Show(*MakeResult({{2000, 12000}}));
  EXPECT_FALSE(ClockRuns());
  FirstFrame(2000);
  EXPECT_FALSE(ClockRuns());

  Trigger("actPlayerPlayPause");
  EXPECT_FALSE(ClockRuns());  // still loading
  Fake().Report(epsPlaying);
  EXPECT_TRUE(ClockRuns());
  Fake().SetCurrentMs(4321);
  FForm->Playback().PlaybackClockTick();
  EXPECT_EQ(Local()->PlayerPositionMs(), 4321);
  Trigger("actPlayerPlayPause");
  EXPECT_EQ(State(), epsPaused);
  EXPECT_FALSE(ClockRuns());

  for (TCRNEventPreviewState end : {epsEnded, epsFailed}) {
    SCOPED_TRACE(PreviewStateText(end));
    Trigger("actPlayerPlayPause");
    Fake().Report(epsPlaying);
    ASSERT_TRUE(ClockRuns());
    Fake().SetCurrentMs(12000);
    Fake().Report(end, end == epsFailed ? "Could not seek source video." : "");
    EXPECT_FALSE(ClockRuns());
    if (end == epsEnded) { EXPECT_EQ(Local()->PlayerPositionMs(), 12000); }
    // A failure opens the clip again on the next Play.
  }

  // A stop raises no state: the window's own stop ends the clock, and one
  // it was not told of ends at the next tick.
  PlayAndReport();
  FForm->TimelinePreview().TimelineSegmentSelected(Event(0));
  EXPECT_EQ(State(), epsStopped);
  EXPECT_FALSE(ClockRuns());
  PlayAndReport();
  ASSERT_TRUE(ClockRuns());
  Fake().Stop();
  FForm->Playback().PlaybackClockTick();
  EXPECT_FALSE(ClockRuns());
}

TEST_F(MainFormPreviewGlue, NextSegmentWrapsOverEventsAndOverIntervals) {
  Show(*MakeResult({{1000, 2000}, {4000, 5000}, {7000, 8000}}));
  EXPECT_EQ(Selected(), 0);
  Trigger("actTimelineNextSegment");
  Trigger("actTimelineNextSegment");
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(Port()->ClipStartMs(), 5000);
  Trigger("actTimelineNextSegment");
  EXPECT_EQ(Selected(), 0);
  Trigger("actTimelinePreviousSegment");
  EXPECT_EQ(Selected(), 2);
  EXPECT_EQ(Timeline()->SelectedEvent(), Event(2));
  EXPECT_FALSE(Enabled("actNextAi"));

  // With moving intervals the steps walk the intervals: two in the middle
  // event, one in the last; from the latest back to the earliest.
  Show(*MakeResult({{1000, 2000}, {4000, 9000, {4000, 4500, 8000}}, {12000, 13000, {12500}}}));
  EXPECT_TRUE(Enabled("actNextAi"));
  EXPECT_TRUE(Enabled("actPreviousAi"));
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(FForm->TimelinePreview().SelectedMovingStartMs(), 4000);
  const std::pair<int32_t, int64_t> walk[] = {{1, 8000}, {2, 12500}, {1, 4000}};
  for (const auto& [event, start] : walk) {
    Trigger("actTimelineNextSegment");
    EXPECT_EQ(Selected(), event);
    EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
    EXPECT_EQ(FForm->TimelinePreview().SelectedMovingStartMs(), start);
  }
  Trigger("actPreviousAi");
  EXPECT_EQ(FForm->TimelinePreview().SelectedMovingStartMs(), 12500);
}

TEST_F(MainFormPreviewGlue, AStepWhilePlayingPlaysTheNextClipAndAPausedStepShowsItsFirstFrame) {
  Show(*MakeResult({{1000, 2000}, {4000, 5000}}));
  FirstFrame(1000);
  PlayAndReport();
  Fake().TakeCommands();
  Trigger("actTimelineNextSegment");
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "play"}));
  Fake().Report(epsPlaying);
  Trigger("actPlayerPlayPause");
  Fake().TakeCommands();
  Trigger("actTimelinePreviousSegment");
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "step"}));
}

TEST_F(MainFormPreviewGlue, AiNextFromTheSourcePicksTheEarliestAndFramelessObjectsSelectTheEvent) {
  // The earliest interval belongs to an event whose moving objects have no
  // recognized frames: it counts once, over the whole event, as an event.
  Show(*MakeResult({{6000, 7000, {6500}}, {2000, 4000, {}, 2}}));
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskEvent);
  EXPECT_EQ(Port()->ClipStartMs(), 0);  // with the rolls of an event
  EXPECT_EQ(Port()->ClipEndMs(), 6000);

  Trigger("actViewSource");
  EXPECT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
  EXPECT_EQ(Port()->SourceFileName(), FVideo.string());
  EXPECT_EQ(Selected(), -1);
  EXPECT_EQ(Timeline()->SelectedEvent(), nullptr);
  Trigger("actNextAi");
  EXPECT_FALSE(FForm->TimelinePreview().PreviewSourceMode());
  EXPECT_EQ(Selected(), 1);
  Trigger("actNextAi");
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
}

TEST_F(MainFormPreviewGlue, ClickingThePlayingSegmentStopsAndAnotherOneIsSelected) {
  Show(*MakeResult({{1000, 6000}, {10000, 15000}}));
  FirstFrame(1000);
  PlayAndReport();
  FForm->TimelinePreview().TimelineSegmentSelected(Event(0));
  EXPECT_EQ(State(), epsStopped);
  EXPECT_EQ(Status(), "Player command: stop.");
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Play");
  EXPECT_EQ(Selected(), 0);

  // Play on a stopped clip opens it again first.
  Fake().TakeCommands();
  PlayAndReport();
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "play"}));
  FForm->TimelinePreview().TimelineSegmentSelected(Event(1));
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Port()->ClipStartMs(), 8000);
  // Stopped, then selected with its first frame shown.
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"stop", "open clip", "step"}));
  FirstFrame(10000);
  EXPECT_TRUE(Status().startsWith("Event 2/2 | frame 00:00:10.")) << Status().toStdString();

  // A double click plays the segment; the stop gesture on it stops.
  FForm->TimelinePreview().TimelineSegmentPlayRequested(Event(0));
  const Commands played = Fake().TakeCommands();
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.back(), "play");
  EXPECT_EQ(Port()->ClipStartMs(), 0);
  Fake().Report(epsPlaying);
  EXPECT_EQ(Selected(), 0);
  FForm->TimelinePreview().TimelineSegmentStopRequested(Event(0));
  EXPECT_EQ(State(), epsStopped);
  EXPECT_EQ(Status(), "Player command: stop.");
}

TEST_F(MainFormPreviewGlue, ASelectionPastTheEndSelectsTheLastEvent) {
  Show(*MakeResult({{1000, 2000}, {4000, 5000}}));
  FForm->TimelinePreview().SelectEventByIndex(99, false, tskEvent, -1, -1);
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Timeline()->SelectedEvent(), Event(1));
  FForm->TimelinePreview().SelectEventByIndex(-3, false, tskEvent, -1, -1);
  EXPECT_EQ(Selected(), 0);
}

// ctest-labels: threaded
TEST_F(MainFormPreview, DraggingTheLocalBarPausesAtEachPreviewAndResumesOnRelease) {
  // The clip spans the whole 20 s: resumed at 6 s it plays for 14 s, time
  // enough on a busy machine for the test to pause it before its end.
  Show(*MakeResult({{2000, 18000}}));
  FForm->resize(1200, 800);
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  PlayAndWait();
  const TCRNLocalTimelineTrack track = Local()->Track();
  const double ratio = Local()->devicePixelRatioF();
  auto at = [&](double AFraction) {
    return QPoint(static_cast<int>((track.Left + AFraction * (track.Right - track.Left)) / ratio),
                  static_cast<int>((track.Top + track.Bottom) / 2 / ratio));
  };
  HearStates();
  QTest::mousePress(Local(), Qt::LeftButton, {}, at(0.2));
  QTest::mouseMove(Local(), at(0.3));
  // The bar's timer issues the preview: a single picture, no playback.
  ASSERT_TRUE(UntilHeard(epsPaused));
  ASSERT_TRUE(Until([&] { return FForm->TimelinePreview().PlayerControlsEnabled(); }));
  EXPECT_TRUE(FForm->Playback().PreviewSurface()->OverlayControlsSuppressed());
  QTest::mouseRelease(Local(), Qt::LeftButton, {}, at(0.3));
  ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
  EXPECT_FALSE(FForm->Playback().PreviewSurface()->OverlayControlsSuppressed());
  EXPECT_GE(Player()->CurrentMs(), 5000);
  // The clock follows the real player too, and moves the bar while it plays.
  auto* clock = FForm->findChild<QTimer*>("TimerPlaybackClock");
  EXPECT_TRUE(Until([&] { return clock->isActive() || State() != epsPlaying; }));
  const int64_t shown = Local()->PlayerPositionMs();
  EXPECT_TRUE(Until([&] { return Local()->PlayerPositionMs() > shown || State() != epsPlaying; }));

  // Paused before the drag: paused after it.
  Trigger("actPlayerPlayPause");
  ASSERT_EQ(State(), epsPaused);
  EXPECT_FALSE(clock->isActive());
  Local()->OnSeekRequested(Local(), 9000, lskPreview);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  Local()->OnSeekRequested(Local(), 10000, lskCommit);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  EXPECT_NEAR(static_cast<double>(Player()->CurrentMs()), 10000.0, 100.0);
}

TEST_F(MainFormPreviewGlue, ASeekAfterThePlayerGotAnotherClipOpensTheBarsClipFirst) {
  Show(*MakeResult({{4000, 6000}}));
  ASSERT_EQ(Local()->SegmentStartMs(), 2000);
  ASSERT_EQ(Local()->SegmentEndMs(), 8000);
  Port()->OpenClip(FVideo.string(), TCRNEventClipRequest{12000, 13000, 0, 0, -1}, 20000);
  Fake().TakeCommands();
  Local()->OnSeekRequested(Local(), 7000, lskCommit);
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "seek"}));
  EXPECT_EQ(Port()->ClipStartMs(), 2000);
  EXPECT_EQ(Port()->ClipEndMs(), 8000);
  EXPECT_EQ(Port()->CurrentMs(), 7000);
  EXPECT_EQ(Local()->PlayerPositionMs(), 7000);
}

TEST_F(MainFormPreviewGlue, PlayOnAnEndedClipOpensItAgainAndOnAPausedOneResumes) {
  Show(*MakeResult({{1000, 1600, {1000, 1600}}}));
  ASSERT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
  FirstFrame(1000);
  PlayAndReport();
  Fake().SetCurrentMs(1600);
  Fake().Report(epsEnded);
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Play");
  Fake().TakeCommands();
  Trigger("actPlayerPlayPause");
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"open clip", "play"}));
  EXPECT_EQ(Port()->CurrentMs(), 1000);
  EXPECT_EQ(Local()->SegmentStartMs(), 1000);

  Show(*MakeResult({{2000, 12000}}));
  FirstFrame(2000);
  PlayAndReport();
  Fake().SetCurrentMs(2345);
  Trigger("actPlayerPlayPause");
  ASSERT_EQ(State(), epsPaused);
  Fake().TakeCommands();
  Trigger("actPlayerPlayPause");
  EXPECT_EQ(Fake().TakeCommands(), (Commands{"play"}));
  EXPECT_EQ(Port()->CurrentMs(), 2345);
  EXPECT_EQ(Port()->ClipStartMs(), 0);
}

TEST_F(MainFormPreviewGlue, StepAnswerKeepsTheTextAndAFrameWithoutTimeKeepsTheBar) {
  Show(*MakeResult({{4000, 6000}}));
  FirstFrame(4000);
  const QString frameText = Status();
  EXPECT_TRUE(frameText.startsWith("Event 1/1 | frame 00:00:04.000")) << frameText.toStdString();
  Fake().Report(epsPaused, "step");
  EXPECT_EQ(Status(), frameText);
  Fake().Report(epsPaused, "");
  EXPECT_EQ(Status(), "Event preview - Preview paused | clip 00:00:02.000 - 00:00:08.000");

  // A picture with no usable time is drawn but leaves the bar where it is.
  Local()->SetPlayerPositionMs(7000);
  TCRNEventPreviewFrame frame;
  frame.Width = 8;
  frame.Height = 4;
  frame.Pitch = 32;
  frame.Data.assign(128, 0x40);
  frame.SourceFileName = FVideo.string();
  frame.PtsSec = std::numeric_limits<double>::quiet_NaN();
  Port()->OnFrame(frame, 2000, 8000);
  EXPECT_EQ(FForm->Playback().PreviewSurface()->FrameWidth(), 8);
  EXPECT_EQ(Local()->PlayerPositionMs(), 7000);
  frame.Data.assign(128, 0x40);
  frame.PtsSec = 4.0;
  Fake().SetCurrentMs(4500);
  Port()->OnFrame(frame, 2000, 8000);
  EXPECT_EQ(Local()->PlayerPositionMs(), 4500);
}

// A huge video comes as a picture scaled down to the screen: the file keeps
// the video's own size, and the surface holds the small picture only.
TEST_F(MainFormPreviewGlue, AScaledDownSourcePictureKeepsTheVideosOwnSize) {
  FFile->Width = 0;
  FFile->Height = 0;
  Reload();
  ASSERT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
  ASSERT_FALSE(Fake().Commands.empty());
  EXPECT_EQ(Fake().Commands.back(), "open source");
  TCRNEventPreviewFrame frame;
  frame.Width = 1000;
  frame.Height = 500;
  frame.SourceWidth = 8000;
  frame.SourceHeight = 4000;
  frame.Pitch = 4000;
  frame.FrameRate = 10;
  frame.Data.assign(static_cast<size_t>(frame.Pitch) * frame.Height, 0x20);
  frame.SourceFileName = FVideo.string();
  Port()->OnFrame(frame, 0, 20000);
  EXPECT_EQ(FFile->Width, 8000);
  EXPECT_EQ(FFile->Height, 4000);
  EXPECT_EQ(FForm->Playback().PreviewSurface()->FrameWidth(), 1000);
  EXPECT_EQ(FForm->Playback().PreviewSurface()->FrameHeight(), 500);
}

TEST_F(MainFormPreview, ASourceWithoutDurationLearnsItFromTheFirstFrame) {
  FFile->DurationMs = 0;
  FFile->Width = 0;
  Reload();
  ASSERT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
  ASSERT_NE(Player(), nullptr);
  // No span but the video's own: the player may know it already from the
  // open when the file was added (how far that got depends on timing), or
  // learns it with this open's first picture.
  if (Local()->HasSegment()) {
    EXPECT_NEAR(static_cast<double>(Local()->SegmentEndMs() - Local()->SegmentStartMs()), 20000.0, 100.0);
  }
  ASSERT_TRUE(Until([&] { return FFile->DurationMs > 0; }));
  EXPECT_NEAR(static_cast<double>(FFile->DurationMs), 20000.0, 100.0);
  EXPECT_EQ(FFile->Width, 160);
  EXPECT_EQ(FFile->Height, 90);
  EXPECT_DOUBLE_EQ(FFile->FrameRate, 10.0);
  EXPECT_EQ(Local()->SegmentStartMs(), 0);
  EXPECT_EQ(Local()->SegmentEndMs(), FFile->DurationMs);
  EXPECT_EQ(Status(), "Source video | 00:00:00.000 | preview.mp4");
  EXPECT_EQ(FForm->findChild<QLabel*>("LabelLocalTimelineRange")->text(),
            "Source video | " + QString::fromStdString(FormatDurationMs(FFile->DurationMs)));
}

// A recorder's transport stream whose clock starts an hour in: the file
// keeps its own length, and the seek bar spans the recording, so a position
// in its middle shows the recording's middle.
TEST_F(MainFormPreview, ASourceWhoseClockStartsLateKeepsItsLength) {
  const std::filesystem::path clip =
      VideoFixture("mainform-preview-clock-3600-g10.ts",
                   "-f lavfi -i testsrc=size=160x90:rate=10 -t 6 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                   "-g 10 -f mpegts -output_ts_offset 3600");
  TCRNProjectFile* file = AddAndShowSource(clip, "recorder.ts");
  ASSERT_NE(file, nullptr);
  // The player's span may come before the first picture, which gives the
  // file its length.
  ASSERT_TRUE(Until([&] { return Local()->HasSegment() && Local()->SegmentStartMs() > 0 && file->DurationMs > 0; }));
  EXPECT_NEAR(static_cast<double>(Local()->SegmentStartMs()), 3601400.0, 100.0);
  EXPECT_NEAR(static_cast<double>(file->DurationMs), 6000.0, 100.0);
  EXPECT_EQ(Local()->SegmentEndMs() - Local()->SegmentStartMs(), file->DurationMs);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  EXPECT_EQ(FForm->findChild<QLabel*>("LabelLocalTimelineRange")->text(),
            "Source video | " + QString::fromStdString(FormatDurationMs(file->DurationMs)));

  const int64_t middle = Local()->SegmentStartMs() + file->DurationMs / 2;
  FForm->Playback().LocalTimelineSeekRequested(middle, lskCommit);
  ASSERT_TRUE(Until([&] { return State() == epsPaused && Status().contains("01:00:04"); })) << Status().toStdString();
  EXPECT_EQ(Player()->CurrentMs(), middle);
}

// A recorder's transport stream with a key frame every 5.12 s: the seek bar,
// the header and the picture on the surface name the same moment, at the
// start, in the middle and just before a key frame (a seek there used to
// land on the next key frame and show it under a bar at the position asked
// for).
// ctest-labels: threaded
TEST_F(MainFormPreview, ATransportStreamShowsThePictureAtTheSeekBarsPosition) {
  const std::filesystem::path clip =
      VideoFixture("mainform-preview-clock-3600-gop5s.ts",
                   "-f lavfi -i testsrc=size=160x90:rate=25 -t 12 -pix_fmt yuv420p -c:v libx264 -preset veryfast "
                   "-g 128 -keyint_min 128 -sc_threshold 0 -f mpegts -output_ts_offset 3600");
  HearStates();
  TCRNProjectFile* file = AddAndShowSource(clip, "recorder-gop5s.ts");
  ASSERT_NE(file, nullptr);
  const std::filesystem::path video = FScratch / "recorder-gop5s.ts";
  TCRNPreviewSurface* surface = FForm->Playback().PreviewSurface();
  // The first picture comes before its paused state.
  ASSERT_TRUE(UntilHeard(epsPaused));
  ASSERT_EQ(surface->FrameSourceFileName(), video.string());
  const int64_t start = Local()->SegmentStartMs();
  EXPECT_EQ(start, 3601400);
  EXPECT_EQ(Local()->PlayerPositionMs(), start);
  EXPECT_EQ(surface->FramePtsMs(), start);
  EXPECT_EQ(Status().toStdString(), "Source video | 01:00:01.400 | recorder-gop5s.ts");

  const int64_t middle = start + (Local()->SegmentEndMs() - start) / 2;
  for (int64_t at : {middle, start + 5080, start + 1520}) {
    HearStates();
    FForm->Playback().LocalTimelineSeekRequested(at, lskCommit);
    // The step's picture arrives before its paused state; a state of the
    // request before the seek is never heard once the seek is made.
    ASSERT_TRUE(UntilHeard(epsPaused)) << at;
    // The picture on screen there: the last one starting at or before it.
    EXPECT_EQ(surface->FramePtsMs(), start + (at - start) / 40 * 40) << at;
    EXPECT_EQ(Local()->PlayerPositionMs(), at);
    EXPECT_TRUE(Status().contains(QString::fromStdString(FormatClockMs(surface->FramePtsMs()))))
        << Status().toStdString();
  }
}

// ctest-labels: threaded
TEST_F(MainFormPreview, AReloadKeepsThePlayingSourceUntilTheSourceIsReplaced) {
  // No saved result: the whole source previews.
  Reload();
  ASSERT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  PlayAndWait();
  const int64_t generation = Player()->Generation();
  Reload(true);  // as after a queue analysis
  EXPECT_EQ(Player()->Generation(), generation);
  EXPECT_EQ(State(), epsPlaying);
  EXPECT_TRUE(FForm->TimelinePreview().PreviewSourceMode());

  // Without keep-preview a reload starts over.
  Reload();
  EXPECT_NE(Player()->Generation(), generation);
  PlayAndWait();

  // Another file takes the source's place on disk: the preview stops.
  const std::filesystem::path other =
      VideoFixture("mainform-preview-other-3s.mp4", "-f lavfi -i testsrc=size=192x108:rate=10 -t 3 -pix_fmt yuv420p");
  ASSERT_FALSE(other.empty());
  std::filesystem::copy_file(other, FVideo, std::filesystem::copy_options::overwrite_existing);
  const int64_t playing = Player()->Generation();
  Reload(true);
  EXPECT_NE(Player()->Generation(), playing);
  EXPECT_NE(State(), epsPlaying);
  ASSERT_TRUE(Until([&] { return FForm->Playback().PreviewSurface()->FrameWidth() == 192; }));
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
}

TEST_F(MainFormPreview, AResultOfAReplacedSourcePreviewsTheNewSourceInstead) {
  auto result = MakeResult({{1000, 3000}});
  const std::filesystem::path name = MakeUniqueResultFileName(Project()->ResultsPath(), FFile->FileId, "md");
  std::filesystem::create_directories(name.parent_path());
  result->SaveToJson(name);
  FFile->MotionResultJsonFileName = StoredResultName(name);
  const std::filesystem::path other =
      VideoFixture("mainform-preview-other-3s.mp4", "-f lavfi -i testsrc=size=192x108:rate=10 -t 3 -pix_fmt yuv420p");
  ASSERT_FALSE(other.empty());
  std::filesystem::copy_file(other, FVideo, std::filesystem::copy_options::overwrite_existing);
  ASSERT_NE(ComputeProjectFileId(FVideo), FFile->FileId);

  Reload();
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_FALSE(FForm->Displayed().Facts().DisplayedSourceMatches);
  EXPECT_TRUE(FForm->TimelinePreview().PreviewSourceMode());
  EXPECT_EQ(Selected(), -1);
  ASSERT_NE(Player(), nullptr);
  EXPECT_EQ(Player()->SourceFileName(), FVideo.string());
  ASSERT_TRUE(Until([&] { return FForm->Playback().PreviewSurface()->FrameWidth() == 192; }));
  ASSERT_TRUE(Until([&] { return Status().startsWith("Source video | "); }));
}

}  // namespace
}  // namespace crn::test

namespace crn::test {
namespace {

TEST_F(MainFormPreview, TimelineMenuLeadsWithExportSegmentAndThePreviewStartsOff) {
  auto* popup = FForm->findChild<QMenu*>("TimelinePopup");
  ASSERT_FALSE(popup->actions().isEmpty());
  EXPECT_EQ(popup->actions().first(), FForm->findChild<QAction*>("actTimelineExportSegment"));
  TMainForm fresh(FDispatcher, nullptr);
  EXPECT_FALSE(fresh.TimelinePreview().PlayerControlsEnabled());
  EXPECT_EQ(fresh.PlayerStatusText(), "Select an available motion clip to preview.");
  EXPECT_EQ(fresh.Playback().Player(), nullptr);  // made on the first preview only
  ASSERT_NE(fresh.Playback().PreviewSurface(), nullptr);
  EXPECT_TRUE(fresh.Playback().PreviewSurface()->OverlayIconColor().isValid());
  EXPECT_EQ(fresh.findChild<QLabel*>("LabelLocalTimelineRange")->text(), "Event preview | No active preview segment");
  EXPECT_FALSE(fresh.findChild<QAction*>("actPlayerPlayPause")->isEnabled());
}

}  // namespace
}  // namespace crn::test

namespace crn::test {
namespace {

TEST_F(MainFormPreviewGlue, AStepWhilePlayingNeverRestartsTheClipItCouldNotReplace) {
  Show(*MakeResult({{1000, 4000}, {8000, 12000}}));
  FirstFrame(1000);
  PlayAndReport();
  // The source goes away while it plays: the next clip cannot be opened,
  // and the one that played is not started again in its place.
  std::filesystem::remove(FVideo);
  Fake().TakeCommands();
  Trigger("actTimelineNextSegment");
  EXPECT_NE(State(), epsPlaying);
  EXPECT_NE(State(), epsLoading);
  const Commands commands = Fake().TakeCommands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "play"), 0);
  EXPECT_EQ(Status(), "Source changed. Showing the original video without saved event overlays; run Motion Scan.");
  EXPECT_FALSE(FForm->TimelinePreview().PlayerControlsEnabled());
  // Play has nothing to open either.
  FForm->Playback().actPlayerPlayPauseExecute();
  EXPECT_EQ(Fake().TakeCommands(), Commands{});
  EXPECT_NE(State(), epsLoading);
}

}  // namespace
}  // namespace crn::test
