// The preview of the real window: selections, the clips they open in the
// real player on a real clip, stepping, the local seek bar, play and pause,
// and reloads while a source plays. The player runs on its own thread and
// answers through the window's dispatcher, so every wait runs the window's
// events until the awaited state holds, with a generous timeout.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <cmath>
#include <functional>
#include <limits>

#include "playback/CRNEventPreviewPlayer.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectIds.h"
#include "review/CRNLocalTimeline.h"
#include "review/QZMotionTimeline.h"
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
    FFile->MotionResultJsonFileName = name.string();
    Reload();
    ASSERT_NE(FForm->DisplayedResult(), nullptr);
  }

  // Selects the file and loads it as a click in the list does.
  void Reload(bool AKeepPreview = false) {
    if (FForm->SelectedProjectFile() != FFile) FForm->ProjectCommands().RebindFileList(QString::fromStdString(FVideo.string()));
    ASSERT_EQ(FForm->SelectedProjectFile(), FFile);
    FForm->LoadFileResult(FFile, AKeepPreview);
  }

  TCRNEventPreviewPlayer* Player() const { return FForm->PreviewPlayer(); }
  TCRNLocalTimeline* Local() const { return FForm->Playback().LocalTimeline(); }
  TQZMotionTimeline* Timeline() const { return FForm->MotionTimeline(); }
  TQZMotionEvent* Event(size_t AIndex) const { return FForm->DisplayedResult()->Events()[AIndex].get(); }
  int32_t Selected() const { return FForm->DisplayedFacts().SelectedEventIndex; }
  QString Status() const { return FForm->PlayerStatusText(); }
  TCRNEventPreviewState State() const { return Player() ? Player()->State() : epsStopped; }
  // Runs the window's events until ADone holds; generous for a loaded machine.
  bool Until(const std::function<bool()>& ADone) { return FDispatcher.Pump(ADone, std::chrono::seconds(60)); }
  bool Enabled(const char* AAction) const { return FForm->findChild<QAction*>(AAction)->isEnabled(); }

  // Plays the selection and waits until the player plays. A first frame
  // still loading would turn Play into Pause: it is waited for first.
  void PlayAndWait() {
    ASSERT_TRUE(Until([&] { return State() != epsLoading; }));
    Trigger("actPlayerPlayPause");
    ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
  }

  std::filesystem::path FVideo;
  TCRNProjectFile* FFile = nullptr;
};

TEST_F(MainFormPreview, EventClipHasItsRollsAndAMovingIntervalPlaysAlone) {
  auto result = MakeResult({{1000, 3000, {1000, 2000, 3000}}}, 60000);
  Show(*result);
  // The preview turns on at the earliest AI moving interval.
  ASSERT_NE(Player(), nullptr);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
  EXPECT_EQ(Player()->ClipStartMs(), 1000);
  EXPECT_EQ(Player()->ClipEndMs(), 3000);
  EXPECT_EQ(Local()->VisualStyle(), ltvsMovingInterval);
  EXPECT_EQ(Timeline()->SelectedKind(), tskMovingInterval);

  // The same range as an event: 2 s before and after, standing at its start.
  FForm->TimelinePreview().SelectEventByIndex(0, true, tskEvent, -1, -1);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskEvent);
  EXPECT_EQ(Player()->ClipStartMs(), 0);
  EXPECT_EQ(Player()->ClipEndMs(), 5000);
  EXPECT_EQ(Player()->CurrentMs(), 1000);
  EXPECT_TRUE(Local()->isEnabled());
  EXPECT_EQ(Local()->SegmentStartMs(), 0);
  EXPECT_EQ(Local()->SegmentEndMs(), 5000);
  EXPECT_EQ(Local()->PlayerPositionMs(), 1000);
  EXPECT_EQ(Local()->VisualStyle(), ltvsAiEvent);
  EXPECT_EQ(Status(), "Event 1/1 | clip 00:00:00.000 - 00:00:05.000 | person");
  EXPECT_TRUE(Log().contains("Selected event 1/1: 1.000-3.000 sec | objects person"));
  // The first frame comes by itself, at the event's start.
  ASSERT_TRUE(Until([&] { return FForm->Playback().PreviewSurface()->FrameWidth() == 160; }));
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  EXPECT_EQ(Status(), "Event 1/1 | frame 00:00:01.000 | clip 00:00:00.000 - 00:00:05.000 | person");
  EXPECT_EQ(FForm->findChild<QLabel*>("LabelLocalTimelineRange")->text(), "Event preview | Segment 00:00 - 00:05");

  FForm->TimelinePreview().SelectEventByIndex(0, false, tskMovingInterval, 1000, 3000);
  EXPECT_EQ(Player()->ClipStartMs(), 1000);
  EXPECT_EQ(Player()->ClipEndMs(), 3000);
  EXPECT_EQ(Player()->CurrentMs(), 1000);
  EXPECT_EQ(State(), epsStopped);  // without the first frame it waits for Play
}

TEST_F(MainFormPreview, WithoutAProjectTheRollsAreTenSeconds) {
  auto result = MakeResult({{15000, 16000}}, 60000);
  result->FileName = FVideo.string();
  FForm->CloseProject(false);
  ASSERT_EQ(FForm->CurrentProject(), nullptr);
  FForm->Displayed().ShowAnalysisResult(std::move(result), false);
  // As a diagnostic mode shows a result it made itself: nothing to compare
  // it with, so it counts as belonging to its video.
  const_cast<TCRNDisplayedFacts&>(FForm->DisplayedFacts()).DisplayedSourceMatches = true;
  FForm->TimelinePreview().SelectEventByIndex(0, false, tskEvent, -1, -1);
  ASSERT_NE(Player(), nullptr);
  EXPECT_EQ(Player()->ClipStartMs(), 5000);
  EXPECT_EQ(Player()->ClipEndMs(), 26000);
  EXPECT_EQ(Player()->CurrentMs(), 15000);
}

TEST_F(MainFormPreview, DurationZeroPlaysWithoutTheLocalBar) {
  Show(*MakeResult({{1000, 2000}}, 0));
  ASSERT_NE(Player(), nullptr);
  EXPECT_EQ(Player()->ClipStartMs(), 0);
  EXPECT_EQ(Player()->ClipEndMs(), 4000);
  EXPECT_FALSE(Local()->isEnabled());
  EXPECT_FALSE(Local()->HasSegment());
  PlayAndWait();
  EXPECT_FALSE(Local()->HasSegment());
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Pause");
}

TEST_F(MainFormPreview, NextSegmentWrapsOverEventsAndOverIntervals) {
  Show(*MakeResult({{1000, 2000}, {4000, 5000}, {7000, 8000}}));
  EXPECT_EQ(Selected(), 0);
  Trigger("actTimelineNextSegment");
  Trigger("actTimelineNextSegment");
  EXPECT_EQ(Selected(), 2);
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

TEST_F(MainFormPreview, AiNextFromTheSourcePicksTheEarliestAndFramelessObjectsSelectTheEvent) {
  // The earliest interval belongs to an event whose moving objects have no
  // recognized frames: it counts once, over the whole event, as an event.
  Show(*MakeResult({{6000, 7000, {6500}}, {2000, 4000, {}, 2}}));
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskEvent);
  EXPECT_EQ(Player()->ClipStartMs(), 0);  // with the rolls of an event
  EXPECT_EQ(Player()->ClipEndMs(), 6000);

  Trigger("actViewSource");
  EXPECT_TRUE(FForm->PreviewSourceMode());
  EXPECT_EQ(Selected(), -1);
  EXPECT_EQ(Timeline()->SelectedEvent(), nullptr);
  Trigger("actNextAi");
  EXPECT_FALSE(FForm->PreviewSourceMode());
  EXPECT_EQ(Selected(), 1);
  Trigger("actNextAi");
  EXPECT_EQ(Selected(), 0);
  EXPECT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
}

TEST_F(MainFormPreview, ClickingThePlayingSegmentStopsAndAnotherOneIsSelected) {
  Show(*MakeResult({{1000, 6000}, {10000, 15000}}));
  PlayAndWait();
  FForm->TimelinePreview().TimelineSegmentSelected(Event(0));
  EXPECT_EQ(State(), epsStopped);
  EXPECT_EQ(Status(), "Player command: stop.");
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Play");
  EXPECT_EQ(Selected(), 0);

  PlayAndWait();
  FForm->TimelinePreview().TimelineSegmentSelected(Event(1));
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Player()->ClipStartMs(), 8000);
  // Stopped, then selected with its first frame shown.
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  ASSERT_TRUE(Until([&] { return Status().startsWith("Event 2/2 | frame 00:00:10."); }));

  // A double click plays the segment; the stop gesture on it stops.
  FForm->TimelinePreview().TimelineSegmentPlayRequested(Event(0));
  ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
  EXPECT_EQ(Selected(), 0);
  FForm->TimelinePreview().TimelineSegmentStopRequested(Event(0));
  EXPECT_EQ(State(), epsStopped);
  EXPECT_EQ(Status(), "Player command: stop.");
}

TEST_F(MainFormPreview, ASelectionPastTheEndSelectsTheLastEvent) {
  Show(*MakeResult({{1000, 2000}, {4000, 5000}}));
  FForm->TimelinePreview().SelectEventByIndex(99, false, tskEvent, -1, -1);
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Timeline()->SelectedEvent(), Event(1));
  FForm->TimelinePreview().SelectEventByIndex(-3, false, tskEvent, -1, -1);
  EXPECT_EQ(Selected(), 0);
}

// ctest-labels: threaded
TEST_F(MainFormPreview, DraggingTheLocalBarPausesAtEachPreviewAndResumesOnRelease) {
  Show(*MakeResult({{2000, 12000}}));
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
  QTest::mousePress(Local(), Qt::LeftButton, {}, at(0.5));
  QTest::mouseMove(Local(), at(0.6));
  // The bar's timer issues the preview: a single picture, no playback.
  ASSERT_TRUE(Until([&] { return FForm->TimelinePreview().PlayerControlsEnabled() && State() == epsPaused; }));
  EXPECT_TRUE(FForm->Playback().PreviewSurface()->OverlayControlsSuppressed());
  QTest::mouseRelease(Local(), Qt::LeftButton, {}, at(0.6));
  ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
  EXPECT_FALSE(FForm->Playback().PreviewSurface()->OverlayControlsSuppressed());
  EXPECT_GE(Player()->CurrentMs(), 7000);

  // Paused before the drag: paused after it.
  Trigger("actPlayerPlayPause");
  ASSERT_EQ(State(), epsPaused);
  Local()->OnSeekRequested(Local(), 5000, lskPreview);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  Local()->OnSeekRequested(Local(), 6000, lskCommit);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  EXPECT_NEAR(static_cast<double>(Player()->CurrentMs()), 6000.0, 100.0);
}

TEST_F(MainFormPreview, ASeekAfterThePlayerGotAnotherClipOpensTheBarsClipFirst) {
  Show(*MakeResult({{4000, 6000}}));
  ASSERT_EQ(Local()->SegmentStartMs(), 2000);
  ASSERT_EQ(Local()->SegmentEndMs(), 8000);
  Player()->OpenEvent(FVideo.string(), 12000, 13000, 20000, 0, 0, -1);
  Local()->OnSeekRequested(Local(), 7000, lskCommit);
  EXPECT_EQ(Player()->ClipStartMs(), 2000);
  EXPECT_EQ(Player()->ClipEndMs(), 8000);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  EXPECT_NEAR(static_cast<double>(Player()->CurrentMs()), 7000.0, 100.0);
}

TEST_F(MainFormPreview, ASourceWithoutDurationLearnsItFromTheFirstFrame) {
  FFile->DurationMs = 0;
  FFile->Width = 0;
  Reload();
  ASSERT_EQ(FForm->DisplayedResult(), nullptr);
  EXPECT_TRUE(FForm->PreviewSourceMode());
  ASSERT_NE(Player(), nullptr);
  EXPECT_FALSE(Local()->HasSegment());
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

TEST_F(MainFormPreview, PlayOnAnEndedClipOpensItAgainAndOnAPausedOneResumes) {
  Show(*MakeResult({{1000, 1600, {1000, 1600}}}));
  ASSERT_EQ(FForm->TimelinePreview().SelectedTimelineKind(), tskMovingInterval);
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));  // the first frame
  Trigger("actPlayerPlayPause");
  ASSERT_TRUE(Until([&] { return State() == epsEnded; }));
  EXPECT_EQ(FForm->findChild<QAction*>("actPlayerPlayPause")->text(), "Play");
  const int64_t generation = Player()->Generation();
  Trigger("actPlayerPlayPause");
  EXPECT_GT(Player()->Generation(), generation + 1);  // opened again, then played
  EXPECT_EQ(Player()->CurrentMs(), 1000);
  EXPECT_EQ(Local()->SegmentStartMs(), 1000);
  ASSERT_TRUE(Until([&] { return State() == epsEnded; }));

  Show(*MakeResult({{2000, 12000}}));
  PlayAndWait();
  ASSERT_TRUE(Until([&] { return Player()->CurrentMs() > 2300; }));
  Trigger("actPlayerPlayPause");
  ASSERT_EQ(State(), epsPaused);
  const int64_t paused = Player()->CurrentMs();
  Trigger("actPlayerPlayPause");
  EXPECT_EQ(Player()->CurrentMs(), paused);
  EXPECT_EQ(Player()->ClipStartMs(), 0);
  ASSERT_TRUE(Until([&] { return State() == epsPlaying; }));
}

TEST_F(MainFormPreview, StepAnswerKeepsTheTextAndAFrameWithoutTimeKeepsTheBar) {
  Show(*MakeResult({{4000, 6000}}));
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  const QString frameText = Status();
  EXPECT_TRUE(frameText.startsWith("Event 1/1 | frame 00:00:04.000")) << frameText.toStdString();
  Player()->OnStateChanged(Player(), epsPaused, "step");
  EXPECT_EQ(Status(), frameText);
  Player()->OnStateChanged(Player(), epsPaused, "");
  EXPECT_EQ(Status(), "Event preview - Preview paused | clip 00:00:02.000 - 00:00:08.000");

  // A picture with no usable time is drawn but leaves the bar where it is.
  Local()->SetPlayerPositionMs(7000);
  TCRNEventPreviewFrame frame;
  frame.Width = 8;
  frame.Height = 4;
  frame.Pitch = 24;
  frame.Data.assign(96, 0x40);
  frame.SourceFileName = FVideo.string();
  frame.PtsSec = std::numeric_limits<double>::quiet_NaN();
  Player()->OnFrame(Player(), frame, 2000, 8000);
  EXPECT_EQ(FForm->Playback().PreviewSurface()->FrameWidth(), 8);
  EXPECT_EQ(Local()->PlayerPositionMs(), 7000);
  frame.PtsSec = 4.0;
  Player()->OnFrame(Player(), frame, 2000, 8000);
  EXPECT_EQ(Local()->PlayerPositionMs(), Player()->CurrentMs());
}

// ctest-labels: threaded
TEST_F(MainFormPreview, AReloadKeepsThePlayingSourceUntilTheSourceIsReplaced) {
  // No saved result: the whole source previews.
  Reload();
  ASSERT_TRUE(FForm->PreviewSourceMode());
  ASSERT_TRUE(Until([&] { return State() == epsPaused; }));
  PlayAndWait();
  const int64_t generation = Player()->Generation();
  Reload(true);  // as after a queue analysis
  EXPECT_EQ(Player()->Generation(), generation);
  EXPECT_EQ(State(), epsPlaying);
  EXPECT_TRUE(FForm->PreviewSourceMode());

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
  FFile->MotionResultJsonFileName = name.string();
  const std::filesystem::path other =
      VideoFixture("mainform-preview-other-3s.mp4", "-f lavfi -i testsrc=size=192x108:rate=10 -t 3 -pix_fmt yuv420p");
  ASSERT_FALSE(other.empty());
  std::filesystem::copy_file(other, FVideo, std::filesystem::copy_options::overwrite_existing);
  ASSERT_NE(ComputeProjectFileId(FVideo), FFile->FileId);

  Reload();
  ASSERT_NE(FForm->DisplayedResult(), nullptr);
  EXPECT_FALSE(FForm->DisplayedFacts().DisplayedSourceMatches);
  EXPECT_TRUE(FForm->PreviewSourceMode());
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
  EXPECT_EQ(fresh.PreviewPlayer(), nullptr);  // made on the first preview only
  ASSERT_NE(fresh.Playback().PreviewSurface(), nullptr);
  EXPECT_TRUE(fresh.Playback().PreviewSurface()->OverlayIconColor().isValid());
  EXPECT_EQ(fresh.findChild<QLabel*>("LabelLocalTimelineRange")->text(), "Event preview | No active preview segment");
  EXPECT_FALSE(fresh.findChild<QAction*>("actPlayerPlayPause")->isEnabled());
}

}  // namespace
}  // namespace crn::test

namespace crn::test {
namespace {

TEST_F(MainFormPreview, AStepWhilePlayingNeverRestartsTheClipItCouldNotReplace) {
  Show(*MakeResult({{1000, 4000}, {8000, 12000}}));
  PlayAndWait();
  // The source goes away while it plays: the next clip cannot be opened,
  // and the one that played is not started again in its place.
  std::filesystem::remove(FVideo);
  Trigger("actTimelineNextSegment");
  EXPECT_NE(State(), epsPlaying);
  EXPECT_NE(State(), epsLoading);
  EXPECT_EQ(Status(), "Source changed. Showing the original video without saved event overlays; run Motion Scan.");
  EXPECT_FALSE(FForm->TimelinePreview().PlayerControlsEnabled());
  // Play has nothing to open either.
  const int64_t generation = Player()->Generation();
  FForm->actPlayerPlayPauseExecute();
  EXPECT_EQ(Player()->Generation(), generation);
  EXPECT_NE(State(), epsLoading);
}

}  // namespace
}  // namespace crn::test
