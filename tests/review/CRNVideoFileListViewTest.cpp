// The video list control offscreen: selection, keys, mouse, wheel, hints,
// the four events, what a paint shows at places the geometry predicts, and
// the background workers seen through the control.
#include "review/CRNVideoFileListView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>

#include <future>

#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "qtlayer/CRNStyleUtils.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace {

// An upper limit for waits on worker threads. A passing test ends its wait as soon as the
// condition holds, so the long value costs time only on failure.
constexpr auto kTimeout = std::chrono::minutes(2);

// Jobs that finish at once without touching any file.
TCRNVideoListJobs IdleJobs() {
  // Each job reports failure: false for the fingerprint and the thumbnail, null for the result.
  // The generic lambdas take whatever arguments the job signatures have, so they need no change
  // when a parameter is added.
  TCRNVideoListJobs jobs;
  jobs.BuildFingerprint = [](auto&&...) { return false; };
  jobs.CreateThumbnail = [](auto&&...) { return false; };
  jobs.LoadResult = [](auto&&...) { return std::unique_ptr<TQZMotionAnalysisResult>(); };
  return jobs;
}

// One callback as the view raised it. The file pointer is borrowed from the project, and x and y
// are filled for "context" alone.
struct Raised {
  std::string kind;
  TCRNProjectFile* file = nullptr;
  int x = 0, y = 0;
};

// Holds a project, a view and a log of the view's callbacks. The client of 360 x 400 with rows of
// 155 is what the offsets and click positions in the tests are worked out from: row 0 covers y =
// 0..154, row 1 y = 155..309.
class VideoFileListView : public ::testing::Test {
 protected:
  VideoFileListView() {
    // The jobs are replaced before a project is set or anything is painted, so no paint in these
    // tests starts the standard ones unless a test puts them back.
    FView.Workers().SetJobs(IdleJobs());
    FView.resize(360, 400);
    FView.OnFileSelected = [this](QWidget*, TCRNProjectFile* f) { FEvents.push_back({"selected", f}); };
    FView.OnFileDoubleClick = [this](QWidget*, TCRNProjectFile* f) { FEvents.push_back({"double", f}); };
    FView.OnFileContextMenu = [this](QWidget*, TCRNProjectFile* f, int x, int y) {
      FEvents.push_back({"context", f, x, y});
    };
    FView.OnMetadataReady = [this](QWidget*, TCRNProjectFile* f) { FEvents.push_back({"metadata", f}); };
  }

  // Files that exist only in the project (no source on disk), ids F1, F2 ...
  void AddFiles(int count) {
    for (int i = 1; i <= count; ++i) {
      // The project is given the path first, then the id is overwritten with a predictable one.
      // SourceAvailable is set by hand because there is no such file on disk.
      TCRNProjectFile* file = FProject->AddOrUpdateFile("/nowhere/video" + std::to_string(i) + ".mp4");
      file->FileId = "F" + std::to_string(i);
      file->DisplayName = "video" + std::to_string(i) + ".mp4";
      file->SourceAvailable = true;
      file->CameraCheckStatus = ccsFailed;  // nothing to gather
    }
  }

  // ASSERT_TRUE leaves this helper and not the calling test, so a window that is never exposed is
  // recorded as a failure while the test body goes on.
  void Show() {
    FView.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&FView));
  }

  // Indexes start at 0 but ids at 1: File(0) is "F1".
  TCRNProjectFile* File(int i) { return FProject->Files()[i].get(); }
  void Key(Qt::Key key) { QTest::keyClick(&FView, key); }
  // A negative delta scrolls down the list. sendEvent delivers the event before it returns, so the
  // new offset can be checked on the next line.
  void Wheel(int delta) {
    const QPointF at(100, 100);
    QWheelEvent event(at, FView.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&FView, &event);
  }
  // grab paints the widget into a pixmap there and then, so the pixel shows the present state,
  // even for a view that was never shown.
  QColor PixelAt(int x, int y) { return FView.grab().toImage().pixelColor(x, y); }

  // Members are built in this order and destroyed in reverse. The scratch folders must stand
  // before the project is created, and the view must go before the dispatcher it was given and the
  // project it shows.
  crn::test::UserFoldersInScratch FFolders;
  crn::RunLoopDispatcher FDispatcher;
  std::unique_ptr<TCRNProject> FProject = TCRNProject::CreateNew("List");
  TCRNVideoFileListView FView{nullptr, FDispatcher};
  std::vector<Raised> FEvents;
};

}  // namespace

TEST(VideoFileListTexts, DurationsMetadataBadgesAndProgress) {
  struct Duration {
    int64_t ms;
    const char* text;
  };
  // Milliseconds are cut to whole seconds, so 999 gives 0:00. Hours appear only when there are
  // some, and then the minutes are padded: 3723 s = 1 h, 2 min, 3 s. Zero and negative durations
  // count as unknown.
  for (const Duration& c : {Duration{0, "--:--"}, Duration{-5, "--:--"}, Duration{83000, "1:23"},
                            Duration{999, "0:00"}, Duration{3723000, "1:02:03"}, Duration{36000000, "10:00:00"}})
    EXPECT_EQ(FormatDurationShort(c.ms), c.text) << c.ms;

  TCRNProjectFile file;
  EXPECT_EQ(MetadataLineText(file), "--:-- | metadata pending");
  file.DurationMs = 83000;
  file.Width = 1920;
  file.Height = 1080;
  file.FrameRate = 25;
  EXPECT_EQ(MetadataLineText(file), "1:23 | 1920x1080 | 25.00 fps");
  // One missing side makes the whole size pending, although the width is still 1920. The frame
  // rate is judged separately and stays in the line.
  file.Height = 0;
  file.FrameRate = 29.97;
  EXPECT_EQ(MetadataLineText(file), "1:23 | metadata pending | 29.97 fps");
  {
    // A default-constructed QLocale is a copy of the current default. It is put back afterwards
    // because the default is process-wide and later tests compare texts with a decimal point.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(MetadataLineText(file), "1:23 | metadata pending | 29,97 fps");
    QLocale::setDefault(before);
  }
  file.MotionEventCount = 12;
  file.AIOrangeCount = 3;
  EXPECT_EQ(CountersLineText(file), "Events: 12 | AI Objects found: 3");

  struct Badge {
    TCRNProjectFileStatus status;
    const char* text;
    QColor colour;
  };
  // Text and colour have to be checked separately, as several statuses share a text and differ in
  // colour: "Ready to analyze" is neutral or a warning, "Motion ready" success or neutral.
  for (const Badge& c : {Badge{pfsAdded, "Ready to analyze", crn::NeutralColor()},
                         Badge{pfsCameraWarning, "Ready to analyze", crn::WarningColor()},
                         Badge{pfsQueued, "Queued", crn::NeutralColor()},
                         Badge{pfsMdRunning, "Finding motion", crn::InfoColor()},
                         Badge{pfsMdDone, "Motion ready", crn::SuccessColor()},
                         Badge{pfsMdDoneAiSkipped, "Motion ready", crn::NeutralColor()},
                         Badge{pfsMdDoneAiFailed, "Recognition failed", crn::WarningColor()},
                         Badge{pfsAiDone, "AI complete", crn::SuccessColor()},
                         Badge{pfsStale, "Saved results available", crn::WarningColor()},
                         Badge{pfsCanceled, "Stopped", crn::NeutralColor()},
                         Badge{pfsError, "Error", crn::ErrorColor()},
                         Badge{pfsBeingWritten, "Still being written", crn::NeutralColor()}}) {
    EXPECT_EQ(StatusBadgeText(c.status), c.text) << c.status;
    EXPECT_EQ(StatusBadgeColor(c.status), c.colour) << c.status;
  }

  struct Progress {
    TCRNProjectFileStatus status;
    int32_t progress;
    bool shown;
  };
  // Queued and running files show the bar whatever the number says, even at 0 or 100. The other
  // statuses here show it only for a partial value: 40 and 99 do, 0 and 100 do not.
  for (const Progress& c : {Progress{pfsMdDone, 100, false}, Progress{pfsMdDone, 40, true},
                            Progress{pfsQueued, 0, true}, Progress{pfsAiRunning, 100, true},
                            Progress{pfsAdded, 0, false}, Progress{pfsStale, 99, true}}) {
    file.Status = c.status;
    file.ScanProgress = c.progress;
    EXPECT_EQ(ShowsProgressBar(file), c.shown) << c.status << " at " << c.progress;
  }
}

TEST(VideoFileListTexts, HintsAndEventColours) {
  EXPECT_EQ(FileHintText(nullptr), "");
  TCRNProjectFile file;
  file.SourceFileName = "/v/a.mp4";
  file.Status = pfsMdDone;
  file.MotionEventCount = 2;
  file.SourceAvailable = true;
  EXPECT_EQ(FileHintText(&file), "/v/a.mp4\nMotion ready\nEvents: 2 | AI Objects found: 0");
  // Optional lines follow the three fixed ones in a set order: missing source, camera message,
  // last error. With the source present and both messages empty, as above, none of them leaves a
  // blank line.
  file.SourceAvailable = false;
  file.CameraCheckMessage = "Camera reference created from this file.";
  file.LastError = "Settings changed; re-analysis is required.";
  EXPECT_EQ(FileHintText(&file),
            "/v/a.mp4\nMotion ready\nEvents: 2 | AI Objects found: 0\nsource missing\n"
            "Camera reference created from this file.\nSettings changed; re-analysis is required.");

  EXPECT_EQ(EventStripColor(nullptr), crn::NeutralColor());
  // The same event is given one more property at a time, so each check also proves precedence: a
  // moving object outranks a detection, and a detection outranks the heat colour made from score
  // and area.
  TQZMotionEvent event;
  event.MotionScore = 100;
  event.AreaPercent = 5;
  EXPECT_EQ(EventStripColor(&event), crn::MotionHeatColor(100, 5));
  event.AIDetectionCount = 1;
  EXPECT_EQ(EventStripColor(&event), crn::AIDetectionColor());
  event.AIMovingObjectCount = 1;
  EXPECT_EQ(EventStripColor(&event), crn::AIMovingObjectColor());
}

TEST_F(VideoFileListView, WithoutFilesOnlyActivationAndContextEventsAreRaised) {
  // A null project and a project without files must behave alike, so both go through the same
  // steps.
  for (TCRNProject* project : {static_cast<TCRNProject*>(nullptr), FProject.get()}) {
    FView.SetProject(project);
    Show();
    FEvents.clear();
    for (Qt::Key key : {Qt::Key_Up, Qt::Key_Down, Qt::Key_PageUp, Qt::Key_PageDown, Qt::Key_Home, Qt::Key_End})
      Key(key);
    QTest::mouseClick(&FView, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(FEvents.empty());
    EXPECT_FALSE(FView.Geometry().ScrollBarVisible());
    // Return and double click raise the same event, here with a null file. The order of the three
    // inputs is the order checked in the log below.
    Key(Qt::Key_Return);
    QTest::mouseDClick(&FView, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseClick(&FView, Qt::RightButton, {}, QPoint(70, 80));
    ASSERT_EQ(FEvents.size(), 3u);
    EXPECT_EQ(FEvents[0].kind, "double");
    EXPECT_EQ(FEvents[1].kind, "double");
    EXPECT_EQ(FEvents[2].kind, "context");
    for (const Raised& r : FEvents) EXPECT_EQ(r.file, nullptr);
    EXPECT_EQ(FEvents[2].x, 70);
    EXPECT_EQ(FEvents[2].y, 80);
    // With no card to draw, a point that would lie near the first card shows the plain background.
    EXPECT_EQ(PixelAt(5, 5), crn::ThemeWindowColor());
  }
}

TEST_F(VideoFileListView, SelectionByIdScrollsIntoViewAndRaisesOneEvent) {
  AddFiles(5);
  FView.SetProject(FProject.get());
  // Without a preferred id and without a selection, the refresh picks the first file and raises
  // one event for it.
  FView.RefreshData();
  ASSERT_EQ(FEvents.size(), 1u);
  EXPECT_EQ(FEvents[0].file, File(0));
  EXPECT_EQ(FView.SelectedFileId(), "F1");

  // Ids are compared without regard to case, so this is no change: no event is raised and the
  // stored spelling stays "F1".
  FView.SetSelectedFileId("f1");  // the same id in another case
  EXPECT_EQ(FEvents.size(), 1u);
  EXPECT_EQ(FView.SelectedFileId(), "F1");

  // Row 2 ends at 465, so 465 - 400 = 65 is the smallest scroll that shows it whole.
  FView.SetSelectedFileId("F3");  // rows 310..465 of a 400-pixel client
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 65);
  EXPECT_EQ(FEvents.back().file, File(2));
  EXPECT_EQ(FView.SelectedFile(), File(2));

  FView.SetSelectedFileId("");
  EXPECT_EQ(FEvents.back().kind, "selected");
  EXPECT_EQ(FEvents.back().file, nullptr);

  FView.SetSelectedFileId("nope");  // stored, matches no file
  EXPECT_EQ(FEvents.back().file, nullptr);
  // The argument is a preferred id. It wins when the project lists it; otherwise the present
  // selection stays if it is still listed.
  FView.RefreshData("F4");
  EXPECT_EQ(FView.SelectedFileId(), "F4");
  FView.RefreshData("gone");  // the selection is still listed: kept
  EXPECT_EQ(FView.SelectedFileId(), "F4");

  // A new project that does not list the selection drops it silently.
  auto other = TCRNProject::CreateNew("Other");
  const size_t before = FEvents.size();
  FView.SetProject(other.get());
  EXPECT_EQ(FView.SelectedFileId(), "");
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 0);
  EXPECT_EQ(FEvents.size(), before);
  FView.RefreshData();  // no files: nothing selected, nothing raised
  EXPECT_EQ(FEvents.size(), before);
}

// Six rows of 155 in a client of 400 make a page of two rows, so Page Down leads from 0 to 2, and
// from 4 it stops at the last row, 5. With nothing selected, the keys tried here start at row 0.
// An event is expected only where the selection changes.
TEST_F(VideoFileListView, Keys) {
  AddFiles(6);
  FView.SetProject(FProject.get());
  Show();
  struct Case {
    int start;  // -1: no selection
    Qt::Key key;
    int selected;
    bool raised;
  };
  const Case cases[] = {
      {0, Qt::Key_Up, 0, false},      {5, Qt::Key_Down, 5, false},   {-1, Qt::Key_Up, 0, true},
      {-1, Qt::Key_Down, 0, true},    {1, Qt::Key_Down, 2, true},    {3, Qt::Key_Up, 2, true},
      {0, Qt::Key_PageDown, 2, true}, {5, Qt::Key_PageUp, 3, true},  {4, Qt::Key_PageDown, 5, true},
      {2, Qt::Key_End, 5, true},      {4, Qt::Key_Home, 0, true},    {-1, Qt::Key_PageUp, 0, true},
  };
  for (const Case& c : cases) {
    FView.SetSelectedFileId(c.start < 0 ? "" : File(c.start)->FileId);
    // Setting the start row may raise an event of its own. Clearing the log here leaves what the
    // key raised.
    FEvents.clear();
    Key(c.key);
    EXPECT_EQ(FView.SelectedFile(), File(c.selected)) << c.start << " key " << c.key;
    EXPECT_EQ(!FEvents.empty(), c.raised) << c.start << " key " << c.key;
  }
  FView.SetSelectedFileId("F2");
  FEvents.clear();
  Key(Qt::Key_Enter);
  ASSERT_EQ(FEvents.size(), 1u);
  EXPECT_EQ(FEvents[0].kind, "double");
  EXPECT_EQ(FEvents[0].file, File(1));
}

TEST_F(VideoFileListView, ClicksSelectAndRightClicksAskForAMenu) {
  AddFiles(2);
  FView.SetProject(FProject.get());
  Show();
  // y = 200 falls in row 1, which covers 155..309. The clicks at y = 350 lie below both rows.
  QTest::mouseClick(&FView, Qt::LeftButton, {}, QPoint(50, 200));
  EXPECT_EQ(FView.SelectedFile(), File(1));
  EXPECT_TRUE(FView.hasFocus());
  FEvents.clear();
  QTest::mouseClick(&FView, Qt::LeftButton, {}, QPoint(50, 350));  // below the last row
  EXPECT_EQ(FView.SelectedFile(), File(1));
  EXPECT_TRUE(FEvents.empty());
  QTest::mouseClick(&FView, Qt::RightButton, {}, QPoint(60, 350));
  ASSERT_EQ(FEvents.size(), 1u);
  EXPECT_EQ(FEvents[0].kind, "context");
  EXPECT_EQ(FEvents[0].file, nullptr);
  EXPECT_EQ(FEvents[0].y, 350);
  FEvents.clear();
  // File 1 is still selected, so a right click on row 0 moves the selection first and then asks
  // for the menu. A handler for the menu can therefore rely on the clicked file being selected.
  QTest::mouseClick(&FView, Qt::RightButton, {}, QPoint(60, 20));
  ASSERT_EQ(FEvents.size(), 2u);
  EXPECT_EQ(FEvents[0].kind, "selected");
  EXPECT_EQ(FEvents[1].kind, "context");
  EXPECT_EQ(FEvents[1].file, File(0));
  FEvents.clear();
  QTest::mouseDClick(&FView, Qt::LeftButton, {}, QPoint(60, 20));
  ASSERT_FALSE(FEvents.empty());
  EXPECT_EQ(FEvents.back().kind, "double");
  EXPECT_EQ(FEvents.back().file, File(0));
}

// A step is half a row, 155 / 2 = 77, whatever the size of a single delta: -960 moves as far as
// -120. The three deltas of -40 show that nothing moves until a full notch has come in.
TEST_F(VideoFileListView, WheelScrollsOneStepPerNotchAndAddsUpSmallDeltas) {
  AddFiles(5);  // 775 pixels of rows in 400: 375 to scroll
  FView.SetProject(FProject.get());
  Show();
  Wheel(-120);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 77);
  Wheel(-960);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 154);
  Wheel(120);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 77);
  Wheel(-40);
  Wheel(-40);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 77);
  Wheel(-40);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 154);
  // The offset of 154 is past the new limit and ends at 40. The next step is 88 / 2 = 44, more
  // than what is left, so it stops at 0.
  FView.SetItemHeight(88);  // 440 in 400: 40 to scroll
  EXPECT_EQ(FView.ItemHeight(), 88);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 40);
  Wheel(120);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), 0);
  FView.SetItemHeight(500);
  EXPECT_EQ(FView.ItemHeight(), 180);
}

TEST_F(VideoFileListView, ScrollBarThumbDragsAndTrackPages) {
  AddFiles(10);  // 1550 in 400
  FView.SetProject(FProject.get());
  Show();
  const auto& g = FView.Geometry();
  // The rectangle is a copy taken before the drag, while g refers to the view's live geometry and
  // changes with each scroll.
  const TCRNListRect thumb = g.ScrollBarThumbRect();
  ASSERT_FALSE(thumb.IsEmpty());
  // The thumb is gripped 10 pixels below its top. The drag must keep that distance, which is why
  // the expected offset comes from thumb.Top + 60 and not from the pointer's y.
  const QPoint grip(thumb.Left + 5, thumb.Top + 10);
  QTest::mousePress(&FView, Qt::LeftButton, {}, grip);
  EXPECT_TRUE(FView.ScrollBarDragging());
  QTest::mouseMove(&FView, grip + QPoint(0, 60));
  const int32_t expected = FView.Geometry().ThumbTopToScroll(thumb.Top + 60);
  EXPECT_GT(expected, 0);
  EXPECT_EQ(FView.Geometry().ScrollOffset(), expected);
  EXPECT_EQ(FView.toolTip(), "");
  QTest::mouseRelease(&FView, Qt::LeftButton, {}, grip + QPoint(0, 60));
  EXPECT_FALSE(FView.ScrollBarDragging());
  EXPECT_TRUE(FEvents.empty());  // the bar never selects

  const TCRNListRect moved = FView.Geometry().ScrollBarThumbRect();
  // A click on the track beyond the thumb scrolls by one client height, 400, not by whole rows.
  // The next click, above the thumb, takes the same amount back.
  QTest::mouseClick(&FView, Qt::LeftButton, {}, QPoint(moved.Left + 5, moved.Bottom + 5));
  EXPECT_EQ(FView.Geometry().ScrollOffset(), expected + 400);
  QTest::mouseClick(&FView, Qt::LeftButton, {}, QPoint(moved.Left + 5, 5));
  EXPECT_EQ(FView.Geometry().ScrollOffset(), expected);
}

TEST_F(VideoFileListView, HintsFollowThePointer) {
  AddFiles(2);
  // Set before the pointer moves, so the error becomes part of the hint compared below.
  File(1)->LastError = "Broken";
  FView.SetProject(FProject.get());
  Show();
  QTest::mouseMove(&FView, QPoint(50, 200));
  EXPECT_EQ(FView.toolTip().toStdString(), FileHintText(File(1)));
  QTest::mouseMove(&FView, QPoint(50, 350));
  EXPECT_EQ(FView.toolTip(), "");
  QTest::mouseMove(&FView, QPoint(50, 20));
  EXPECT_EQ(FView.toolTip().toStdString(), FileHintText(File(0)));
}

// Switching projects under a resting pointer: neither the hint text nor a
// tip on screen tells of the previous project's file.
TEST_F(VideoFileListView, HintOfThePreviousProjectGoesWithIt) {
  AddFiles(2);
  FView.SetProject(FProject.get());
  Show();
  QTest::mouseMove(&FView, QPoint(50, 200));
  const QString hint = FView.toolTip();
  ASSERT_EQ(hint.toStdString(), FileHintText(File(1)));
  // The tip is put up directly instead of waiting for Qt's hover delay. It carries the view's own
  // hint text, which is how the check below recognises it.
  QToolTip::showText(FView.mapToGlobal(QPoint(50, 200)), hint, &FView);
  ASSERT_TRUE(QToolTip::isVisible());

  std::unique_ptr<TCRNProject> other = TCRNProject::CreateNew("Other");
  other->AddOrUpdateFile("/nowhere/other.mp4")->FileId = "O1";
  FView.SetProject(other.get());
  EXPECT_EQ(FView.toolTip(), "");
  // Qt takes the tip down after a short fade-out delay.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !(QToolTip::isVisible() && QToolTip::text() == hint); }, 60000));

  // The same after the list was filled anew within one project.
  FView.SetProject(FProject.get());
  QTest::mouseMove(&FView, QPoint(50, 20));
  ASSERT_FALSE(FView.toolTip().isEmpty());
  FView.RefreshData();
  EXPECT_EQ(FView.toolTip(), "");
  FView.SetProject(nullptr);
}

TEST_F(VideoFileListView, PaintShowsStripsProgressAndBadgesWhereTheGeometrySaysAndRedrawsStripsOnStyleChange) {
  AddFiles(2);
  File(0)->Status = pfsMdRunning;
  // A running status at 50 makes the first card draw a half-filled bar; the second file keeps its
  // initial status and draws none.
  File(0)->ScanProgress = 50;
  File(0)->ResultJsonFileName = "Results/x.motion.json";
  FView.SetProject(FProject.get());
  // A loaded entry: one event with a moving object in the middle, one peak
  // at the end; a recognised event whose object moved only from 8000 to
  // 8500 ms.
  auto entry = std::make_unique<TCRNVideoFileResultCache>();
  entry->AnalysisResult = std::make_unique<TQZMotionAnalysisResult>();
  entry->AnalysisResult->DurationMs = 10000;
  auto event = std::make_unique<TQZMotionEvent>();
  // With a duration of 10000 ms this event covers the strip from 40 to 60 percent, clear of the
  // second event, which starts at 70 percent.
  event->StartTimeMs = 4000;
  event->EndTimeMs = 6000;
  event->AIMovingObjectCount = 1;
  entry->AnalysisResult->Events().push_back(std::move(event));
  auto recognised = std::make_unique<TQZMotionEvent>();
  recognised->StartTimeMs = 7000;
  recognised->EndTimeMs = 9900;
  // The event counts detections but no moving objects, so its box takes the detection colour. The
  // moving part can come only from the frames added below.
  recognised->AIDetectionCount = 3;
  for (int64_t t : {8000, 8250, 8500}) {
    TQZDetectedObject object;
    object.IsMovingTrack = true;
    recognised->AddAIFrame(t, 320, 180)->Detections().push_back(object);
  }
  entry->AnalysisResult->Events().push_back(std::move(recognised));
  entry->Peaks.assign(512, 0);
  // Of 512 peaks only the last is above zero, so the rest of the upper strip must show background.
  // 100 gives a bar of full height.
  entry->Peaks[511] = 100;
  // The entry carries the name the project resolves for the file's relative result name, so the
  // entry and the file refer to the same result.
  entry->JsonFileName = FProject->ResolveProjectFileName("Results/x.motion.json").string();
  // Ownership moves to the workers on the next line. The plain pointer is kept to look at the
  // cached strip image later.
  TCRNVideoFileResultCache* cached = entry.get();
  FView.Workers().PutResultEntry("F1", std::move(entry));

  const auto& g = FView.Geometry();
  // The sample points come from the view's own geometry and not from fixed numbers, so they follow
  // any change in the card layout.
  const TCRNVideoFileCardLayout card = g.CardLayout(g.RowRect(0));
  const TCRNResultStripLayout strip(card.Strip);
  const TCRNListRect box = strip.EventBox(4000, 6000, 10000);
  const TCRNListRect peak = strip.PeakBar(511, 512, 100);
  QImage shot = FView.grab().toImage();
  EXPECT_EQ(shot.pixelColor((box.Left + box.Right) / 2, (box.Top + box.Bottom) / 2), crn::AIMovingObjectColor());
  // The recognised event in its detection colour, its moving interval over it.
  const TCRNListRect recognisedBox = strip.EventBox(7000, 9900, 10000);
  // The middle of 8000..8500 ms. The sample in the detection colour is taken two pixels from the
  // box's right end, near 9900 ms, well outside that interval.
  const int32_t movingX = (strip.TimeToX(8000, 10000) + strip.TimeToX(8500, 10000)) / 2;
  const int32_t y = (recognisedBox.Top + recognisedBox.Bottom) / 2;
  EXPECT_EQ(shot.pixelColor(recognisedBox.Right - 2, y), crn::AIDetectionColor());
  EXPECT_EQ(shot.pixelColor(movingX, y), crn::AIMovingObjectColor());
  EXPECT_EQ(shot.pixelColor(peak.Left, (peak.Top + peak.Bottom) / 2), crn::ThemeHighlightColor());
  EXPECT_EQ(shot.pixelColor(card.Strip.Left + 5, card.Strip.Top + 2), crn::ThemeWindowColor());
  // Painting left a strip image in the entry, exactly as large as the strip on the card.
  EXPECT_EQ(cached->TimelineDib.size(), QSize(card.Strip.Width(), card.Strip.Height()));
  // Half of the progress bar's inside is filled.
  const TCRNListRect bar = card.ProgressBar;
  EXPECT_EQ(shot.pixelColor(bar.Left + 3, bar.Top + 3), crn::ThemeHighlightColor());
  EXPECT_EQ(shot.pixelColor(bar.Right - 3, bar.Top + 3), crn::TrackFillColor());
  // The second card has no result: an empty box, and no progress bar.
  const TCRNVideoFileCardLayout second = g.CardLayout(g.RowRect(1));
  EXPECT_EQ(shot.pixelColor(second.Strip.Left + 50, second.Strip.Top + 5), crn::ThemeWindowColor());
  EXPECT_EQ(shot.pixelColor(second.ProgressBar.Left + 3, second.ProgressBar.Top + 3), crn::PanelFillColor());
  // The thumbnail box without a thumbnail.
  EXPECT_EQ(shot.pixelColor(second.Thumbnail.Left + 2, second.Thumbnail.Top + 2), crn::ThumbnailBackColor());

  // A new palette: strips are drawn again in its colours.
  const QPalette previous = QApplication::palette();
  // Base is what the strip uses as its background, so a colour unlike the previous one shows
  // whether the strip was really drawn again.
  QPalette dark = previous;
  dark.setColor(QPalette::Base, QColor(20, 22, 26));
  dark.setColor(QPalette::Text, QColor(230, 230, 230));
  QApplication::setPalette(dark);
  // Palette changes reach widgets as events, so these must be processed first. The cached image is
  // then dropped at once, and the next paint makes a new one.
  QApplication::processEvents();
  EXPECT_TRUE(cached->TimelineDib.isNull());
  shot = FView.grab().toImage();
  EXPECT_EQ(shot.pixelColor(card.Strip.Left + 5, card.Strip.Top + 2), QColor(20, 22, 26));
  // The palette belongs to the application, not to this view, so later tests would see the dark
  // colours if it were not put back.
  QApplication::setPalette(previous);
  QApplication::processEvents();
}

// Invalidating does not remove the entry. With true, its revision goes up from 3 to 4 and it is
// marked for reloading; with false, the revision stays.
TEST_F(VideoFileListView, InvalidateFileMarksTheResultForReloading) {
  AddFiles(1);
  FView.SetProject(FProject.get());
  auto entry = std::make_unique<TCRNVideoFileResultCache>();
  entry->Revision = 3;
  FView.Workers().PutResultEntry("F1", std::move(entry));
  FView.InvalidateFile("F1", false);
  EXPECT_EQ(FView.Workers().ResultEntry("F1")->Revision, 3);
  FView.InvalidateFile("F1", true);
  EXPECT_EQ(FView.Workers().ResultEntry("F1")->Revision, 4);
  EXPECT_TRUE(FView.Workers().ResultEntry("F1")->NeedsReload);
  FView.InvalidateFile("unknown", true);  // ignored
}

TEST_F(VideoFileListView, ThumbnailAndMetadataOfAGeneratedClipReachTheCard) {
  crn::test::ScratchDir sources;
  const fs::path clip = sources / "clip.mp4";
  fs::copy_file(crn::test::TestsrcClip("320x180", 3), clip);
  std::string message;
  TCRNProjectFile* file = FProject->AddVideoFile(clip.string(), message, false);
  ASSERT_NE(file, nullptr);
  // This test needs real thumbnails and metadata, so the standard jobs replace the idle ones from
  // the fixture before the project is set.
  FView.Workers().SetJobs(TCRNVideoListJobs::Standard());
  FView.SetProject(FProject.get());
  FView.RefreshData();
  Show();
  FView.grab();  // a paint asks for the worker; it never waits for it
  EXPECT_TRUE(FView.Workers().ThumbnailWorkerBusy());
  // Runs the dispatcher on this thread until the worker is idle. The metadata event must have been
  // raised by then, because the next check reads it from the log.
  ASSERT_TRUE(FDispatcher.RunUntil([&] { return !FView.Workers().ThumbnailWorkerBusy(); }, kTimeout));
  ASSERT_EQ(FEvents.back().kind, "metadata");
  EXPECT_EQ(FEvents.back().file, file);
  EXPECT_EQ(file->Width, 320);

  const auto& g = FView.Geometry();
  const TCRNVideoFileCardLayout card = g.CardLayout(g.RowRect(0));
  // 176 x 99 has the clip's own ratio, 320 x 180 being 16:9 as well, so this is where the picture
  // lies inside the thumbnail box. A sample outside it could hit the box's colour.
  const TCRNListRect fit = FitRectKeepAspect(176, 99, card.Thumbnail);
  const QImage shot = FView.grab().toImage();
  // testsrc's picture, not the empty box's colour.
  EXPECT_NE(shot.pixelColor((fit.Left + fit.Right) / 2, fit.Top + 10), crn::ThumbnailBackColor());
  // The second paint found its thumbnail ready and did not start the worker again.
  EXPECT_FALSE(FView.Workers().ThumbnailWorkerBusy());
}

// ctest-labels: threaded
TEST_F(VideoFileListView, DestroyingTheControlWhileWorkersRunJoinsThemAndDropsTheirWork) {
  AddFiles(1);
  // A file that has not been checked yet gives the worker metadata to gather, unlike the ccsFailed
  // set by AddFiles.
  File(0)->CameraCheckStatus = ccsNotChecked;
  File(0)->ResultJsonFileName = "Results/x.motion.json";
  std::promise<void> entered;
  TCRNVideoListJobs jobs = IdleJobs();
  // The job reports that it has begun and then blocks until the stop flag is no longer false. It
  // returns true, so its outcome would count as a success if the view did not drop it. A promise
  // can be fulfilled once, so the job may run only once here.
  jobs.BuildFingerprint = [&](const std::string&, TCRNVideoFingerprint&, std::string&, const std::atomic<bool>& stop) {
    entered.set_value();
    stop.wait(false);
    return true;
  };
  bool applied = false;
  {
    // A view of its own, in an inner scope, so that its destructor runs while the job is blocked.
    // The promise and the flag the callbacks refer to are declared outside and outlive it.
    TCRNVideoFileListView view(nullptr, FDispatcher);
    view.Workers().SetJobs(jobs);
    view.SetProject(FProject.get());
    view.OnMetadataReady = [&](QWidget*, TCRNProjectFile*) { applied = true; };
    view.resize(360, 400);
    view.grab();
    // Without this wait the view could be destroyed before the worker had entered the job, and the
    // test would pass without testing the join.
    ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);
  }
  // Runs whatever the worker may have queued before it ended. If the view's work were still
  // applied, it would happen here and set the flag.
  FDispatcher.ProcessPending();
  EXPECT_FALSE(applied);
  // The file still needs its metadata and no project file was written, so the abandoned job left
  // no trace in memory or on disk.
  EXPECT_TRUE(FileNeedsMetadata(*File(0)));
  EXPECT_FALSE(fs::exists(FProject->ProjectFileName()));
}
