/*
 * Checks the local timeline's segment arithmetic, the clip bounds of the event preview player and
 * the hit-testing of the motion timeline, then maps the outcome to a report and an exit code. The
 * checks form one sequence that shares its state object, player and hit result, so a later check
 * relies on what earlier steps left behind. The first failing check ends the sequence, and its
 * text becomes the whole report. A toolkit object is held around the sequence because the timeline
 * is a real widget, though its form is not shown.
 */
#include "diagnostics/window/CRNLocalTimelineTests.h"

#include <QApplication>
#include <QWidget>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/DiagnosticFrame.h"
#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "platform/TextFiles.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "review/CRNLocalTimelineState.h"
#include "review/QZMotionTimeline.h"

namespace {

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 3;
constexpr const char* kPassedText = "Local timeline state tests passed.";
constexpr const char* kTestSource = "timeline-test-source.mp4";

// The toolkit for the hidden form: the running application when there is
// one, else a private one on the offscreen platform, gone with this object.
class THiddenToolkit {
 public:
  THiddenToolkit() {
    // The running application is used as it is, and the private one stays empty.
    if (QCoreApplication::instance()) return;
    FArguments = {"Corvanel", "-platform", "offscreen"};
    // The pointers are taken once the list is complete; adding a string later could move the texts
    // and leave the pointers dangling.
    for (std::string& argument : FArguments) FArgv.push_back(argument.data());
    // An argument array ends with a null entry that is not counted, so FArgc is 3 while FArgv
    // holds 4 entries.
    FArgv.push_back(nullptr);
    FArgc = static_cast<int>(FArguments.size());
    // QApplication keeps referring to the count and the array, so both are members and live as
    // long as it does.
    FApplication.emplace(FArgc, FArgv.data());
  }
  // A copy would hold pointers into the other object's strings.
  THiddenToolkit(const THiddenToolkit&) = delete;
  THiddenToolkit& operator=(const THiddenToolkit&) = delete;

 private:
  std::vector<std::string> FArguments;
  std::vector<char*> FArgv;
  int FArgc = 0;
  // Declared last, so it is destroyed first, while its arguments still exist.
  std::optional<QApplication> FApplication;
};

// The result of the timeline checks: 100 s, one AI event from 10 s to 50 s
// whose moving frames form the intervals [20000, 21000] and [23001, 23001]
// (the second frame lies exactly one interval gap after the first and joins
// it; the third starts an interval of its own).
std::unique_ptr<TQZMotionAnalysisResult> MakeTimelineResult() {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->DurationMs = 100000;
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = 10000;
  event->EndTimeMs = 50000;
  event->HasAIDetections = true;
  for (const int64_t time : {20000, 21000, 23001}) {
    TQZDetectedObject object;
    object.IsMovingTrack = true;
    // Each frame gets one moving object, which is what lets its time count towards a moving
    // interval.
    event->AddAIFrame(time, 1920, 1080)->Detections().push_back(object);
  }
  result->Events().push_back(std::move(event));
  return result;
}

// Compares the event by address: the hit must name the very event of the result, not an equal one.
bool IsSelection(const TQZMotionTimelineSelection& AHit, const TQZMotionEvent* AEvent,
                 TQZMotionTimelineSelectionKind AKind, int64_t AStartMs, int64_t AEndMs) {
  return AHit.Event == AEvent && AHit.Kind == AKind && AHit.StartMs == AStartMs && AHit.EndMs == AEndMs;
}

void RunChecks() {
  TCRNLocalTimelineState s;
  Check(!s.HasSegment(), "Initial state must be empty.");
  Check(!s.SetSegment(1000, 1000), "A zero-duration segment must be rejected.");
  Check(!s.SetSegment(2000, 1000), "A negative-duration segment must be rejected.");
  Check(!s.SetSegment(-1, 1000), "A negative source-video boundary must be rejected.");
  // This segment is the base of the conversions below: 115000 - 10000 gives the duration 105000,
  // and absolute time is relative time plus 10000.
  Check(s.SetSegment(10000, 115000), "A valid segment must be accepted.");
  Check(s.DurationMs() == 105000, "Segment duration is incorrect.");
  Check(s.PlayerPositionMs() == 10000, "A new segment must start at relative zero.");
  Check(s.DisplayedRelativeMs() == 0, "Initial displayed position must be relative zero.");

  // The players post their states to this thread; nothing here runs them,
  // and what is left is dropped with the dispatcher after the players.
  crn::RunLoopDispatcher dispatcher;
  auto player = std::make_unique<TCRNEventPreviewPlayer>(dispatcher);
  player->OpenEvent(kTestSource, 51948, 71929, 250000, 10000, 10000, -1);
  // The start 51948 less 10000 of pre-roll gives 41948.
  Check(player->ClipStartMs() == 41948, "Preview pre-roll clip start is incorrect.");
  Check(player->CurrentMs() == player->ClipStartMs(), "A newly selected preview clip must start at local time zero.");

  s.SetPlayerPositionMs(22000);
  Check(s.DisplayedRelativeMs() == 12000, "Player-to-relative conversion is incorrect.");
  s.SetPlayerPositionMs(-500);
  Check(s.PlayerPositionMs() == 10000, "Player position must clamp to the segment start.");
  s.SetPlayerPositionMs(999999);
  Check(s.PlayerPositionMs() == 115000, "Player position must clamp to the segment end.");
  Check(s.RelativeToAbsolute(12000) == 22000, "Relative-to-absolute conversion is incorrect.");
  Check(s.AbsoluteToRelative(22000) == 12000, "Absolute-to-relative conversion is incorrect.");

  // The clamp above left the player at 115000, relative 105000, so a display of 45000 below can
  // only come from the drag.
  Check(s.BeginDrag(12000), "Drag must start for a valid segment.");
  s.UpdateDrag(45000);
  Check(s.DisplayedRelativeMs() == 45000, "Drag preview must be independent from player position.");
  int64_t absolute = 0;
  Check(s.EndDrag(absolute), "Drag release must request a seek.");
  // 10000 + 45000: the release adds the segment start to the last dragged position.
  Check(absolute == 55000, "Drag release must return the absolute source position.");
  // The end counts as part of the segment: 10000 + 105000 gives 115000.
  Check(s.BeginDrag(s.DurationMs()), "End-boundary drag failed.");
  Check(s.EndDrag(absolute), "End-boundary release failed.");
  Check(absolute == 115000, "The exact segment end must be seekable.");

  // This drag is left open on purpose, so that the replacement segment meets one in progress.
  Check(s.BeginDrag(5000), "Second drag must start.");
  Check(s.SetSegment(200000, 201000), "Replacement segment must be accepted.");
  Check(!s.Dragging(), "Changing segment must cancel the old drag state.");
  Check(!s.EndDrag(absolute), "Canceled drag must not seek in the replacement segment.");
  Check(s.PlayerPositionMs() == 200000, "Changing segment must reset the player position.");
  Check(s.DurationMs() == 1000, "Changing segment must replace the duration immediately.");

  const std::vector<TQZMotionTimeInterval> intervals{{200100, 200300}, {200700, 200900}};
  s.SetVisualization(ltvsAiEvent, 200000, 201000, intervals);
  Check(s.VisualStyle() == ltvsAiEvent, "An AI parent event must use the green/orange local view.");
  Check(s.ContextStartMs() == 200000, "The AI context start must stay in absolute source time.");
  Check(s.MovingIntervalCount() == 2, "All independent moving intervals must reach the local timeline.");
  Check(s.MovingInterval(1).StartTimeMs == 200700,
        "The second moving interval must remain independently addressable.");
  // The context is passed as 0 and 0, yet the start must read 200000: this style takes it from the
  // segment.
  s.SetVisualization(ltvsMovingInterval, 0, 0, intervals);
  Check(s.VisualStyle() == ltvsMovingInterval, "A selected moving interval must use the orange-only local view.");
  Check(s.ContextStartMs() == s.SegmentStartMs(), "The orange-only view must start at the exact clip boundary.");
  Check(s.SetSegment(300000, 301000), "A neutral MD segment must be accepted.");
  // A new segment must also drop the style set for the previous one.
  Check(s.VisualStyle() == ltvsNone, "A non-green and non-orange MD segment must not color the local timeline.");

  // The timeline refers to the result, so the form (and the timeline on it)
  // goes first.
  const std::unique_ptr<TQZMotionAnalysisResult> result = MakeTimelineResult();
  // Borrowed from the result, which keeps ownership; the hits below are compared with this
  // address.
  TQZMotionEvent* const event = result->Events().front().get();
  QWidget form;
  form.setGeometry(0, 0, 1100, 300);
  form.winId();  // its native window exists, but the form is never shown
  // Owned by the form, which deletes its children, so there is no delete here.
  auto* timeline = new TQZMotionTimeline(&form);
  timeline->setGeometry(0, 0, 1000, 224);
  timeline->SetAnalysisResult(result.get());
  // Looks up the vertical middle of the segment lane from the current layout; it has to be called
  // again after a resize.
  const auto laneY = [timeline] {
    const TQZTimelineRect lane = timeline->SegmentLaneBounds();
    return (lane.Top + lane.Bottom) / 2;
  };
  int32_t y = laneY();
  TQZMotionTimelineSelection hit;

  Check(timeline->HitTestSelection(timeline->TimeToX(20500), y, hit), "The first orange interval must be hit-testable.");
  Check(IsSelection(hit, event, tskMovingInterval, 20000, 21000),
        "Orange hit-testing must return the exact observation boundaries.");
  Check(timeline->HitTestSelection(timeline->TimeToX(20000), y, hit) && hit.Kind == tskMovingInterval,
        "The exact orange interval start must belong to the interval.");
  Check(timeline->HitTestSelection(timeline->TimeToX(21000), y, hit) && hit.Kind == tskMovingInterval &&
            hit.StartMs == 20000,
        "The exact orange interval end must follow the painted hit rule.");
  // 15000 lies inside the event, 10000 to 50000, but before the first moving interval, so the hit
  // falls through to the event.
  Check(timeline->HitTestSelection(timeline->TimeToX(15000), y, hit), "The green parent context must remain hit-testable.");
  Check(IsSelection(hit, event, tskEvent, 10000, 50000), "Green background selection must return the full parent event.");
  // This interval is a single instant with no width of its own on a timeline where 100 s share
  // 1000 pixels, so hit-testing has to give it some.
  Check(timeline->HitTestSelection(timeline->TimeToX(23001), y, hit), "A very short second orange interval must be selectable.");
  Check(hit.Kind == tskMovingInterval && hit.StartMs == 23001 && hit.EndMs == 23001,
        "Adjacent moving groups must not collapse into the parent event.");

  // The same time now falls on another x, so the hit must follow the new width.
  timeline->resize(640, timeline->height());
  y = laneY();
  Check(timeline->HitTestSelection(timeline->TimeToX(20500), y, hit) && hit.Kind == tskMovingInterval,
        "Timeline resize must preserve orange hit-testing.");
  timeline->SelectMovingInterval(event, 20000, 21000);
  Check(timeline->SelectedKind() == tskMovingInterval && timeline->SelectedIntervalStartMs() == 20000 &&
            timeline->SelectedIntervalEndMs() == 21000,
        "Programmatic selection must preserve exact moving boundaries.");
  // A selection refers to an event of the old result, so it must go when that result is taken
  // away.
  timeline->SetAnalysisResult(nullptr);
  Check(timeline->SelectedEvent() == nullptr && timeline->SelectedKind() == tskNone,
        "Replacing analysis results must clear a stale interval selection.");

  player.reset();
  player = std::make_unique<TCRNEventPreviewPlayer>(dispatcher);
  // With both rolls 0, the clip is the interval itself, 20000 to 21000.
  player->OpenEvent(kTestSource, 20000, 21000, 100000, 0, 0, 20000);
  Check(player->ClipStartMs() == 20000 && player->ClipEndMs() == 21000 && player->CurrentMs() == 20000,
        "An orange preview clip must use exact interval boundaries without roll.");

  Check(FormatLocalTimelineTime(12000) == "00:12", "Minute/second time formatting is incorrect.");
  // 3605000 ms is 3600 s and 5 s, so an hour field appears; 12 s above shows minutes and seconds
  // alone.
  Check(FormatLocalTimelineTime(3605000) == "01:00:05", "Hour time formatting is incorrect.");
  s.ClearSegment();
  Check(!s.HasSegment(), "ClearSegment must restore empty state.");
  Check(s.DurationMs() == 0, "Empty duration must be zero.");
}

}  // namespace

// The toolkit is made before the checks and outlives them, so their widgets are gone before a
// private application is.
bool RunLocalTimelineStateTests(std::string& AReport) {
  const THiddenToolkit toolkit;
  std::string failure;
  if (!RunCatchingFailure(RunChecks, failure)) {
    AReport = failure;
    return false;
  }
  AReport = kPassedText;
  return true;
}

// Replaces an existing extension and otherwise appends: both "Corvanel" and "Corvanel.exe" give
// "Corvanel.local-timeline-tests.log" in the program's folder.
std::filesystem::path LocalTimelineTestsReportPath(const std::filesystem::path& AProgramPath) {
  return std::filesystem::path(AProgramPath).replace_extension(".local-timeline-tests.log");
}

// A failed write becomes false and does not throw, so a folder without write access cannot end the
// mode.
bool WriteLocalTimelineTestsReport(const std::filesystem::path& APath, const std::string& AText) {
  try {
    crn::WriteFileAtomic(APath, AText + "\r\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int32_t LocalTimelineTestsExitCode(bool APassed) { return APassed ? kPassExitCode : kFailExitCode; }

bool RunLocalTimelineTestsCommandLine() {
  if (!HasSwitch("--local-timeline-tests")) return false;
  std::string report;
  const bool passed = RunLocalTimelineStateTests(report);
  // Set before the report is written, so the verdict stands even when the write fails; the result
  // of the write is not used.
  SetExitCode(LocalTimelineTestsExitCode(passed));
  try {
    WriteLocalTimelineTestsReport(LocalTimelineTestsReportPath(crn::ProgramPath()), report);
  } catch (const std::exception&) {
    // The program's own path is unknown: the report is skipped like one
    // that cannot be written.
  }
  return true;
}
