#include "ui/MainUnit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPointer>
#include <QTimer>
#include <QSpinBox>
#include <thread>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QTabWidget>
#include <QScreen>
#include <QHelpEvent>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/ProcessHeap.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "review/CRNVideoFileListView.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/AboutUnit.h"
#include "ui/CRNElidedLabel.h"
#include "ui/CRNMainLayout.h"
#include "qtlayer/CRNScreenFit.h"
#include "resources/CRNStyles.h"

namespace crn {
namespace {

using namespace std::chrono_literals;

class MainForm : public testing::Test {
 protected:
  TCRNQtDispatcher FDispatcher;
  TCRNAppSettings FSettings;
  // Commands that open a dialog get the test's answers, never a modal window.
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FScope{FPrompts};
};

TEST_F(MainForm, HasEveryNamedControlAndActionWithItsShortcut) {
  TMainForm form(FDispatcher, &FSettings);
  for (const char* name :
       {"Panel1", "MainToolBar", "BtnRun", "BtnMotionAnalysis", "BtnAiScan", "BtnStop", "BtnExportEvents",
        "SpinAITrackTravel", "SpinAITrackObjectTravel", "PanelMain", "PanelGrids", "PanelSDL", "PanelLocalTimeline",
        "PanelPlayerControl", "PlayerSourceToolBar", "BtnViewSource", "LabelLocalTimelineRange",
        "LabelLocalTimelinePosition", "PanelAudioControl", "AudioToolBar", "BtnAudioMute", "TrackPlaybackVolume",
        "Splitter3", "PanelFiles", "PageResults", "TabQueue", "PanelFTitle", "QueueToolBar", "ButtonFileListAdd",
        "ButtonFileListRemove", "BtnEditMask", "VideoFileListView", "TabEvents", "PanelReview", "LabelReviewSummary",
        "ComboResultFilter", "ComboObjectFilter", "LabelReviewNote", "ListEvents", "Splitter1", "MemoLog",
        "PanelTimeLine", "TimelineToolBar", "ToolButtonZoomIn", "ToolButtonZoomOut", "ToolButtonPreviousSegment",
        "ToolButtonNextSegment", "ToolButtonExportSegment", "BtnPreviousAi", "BtnNextAi", "BtnLocateSource",
        "StatusBarMain", "LabelProgress", "ProgressBarScan", "CheckDetails", "MainMenu", "miRecentProjects",
        "TimelinePopup", "PreviewPopup"})
    EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
  struct Shortcut {
    const char* action;
    const char* keys;
  } shortcuts[] = {{"actVideoAddFiles", "Ctrl+I"},     {"actAnalyzeSelected", "Ctrl+M"},
                   {"actAnalyzeProject", "F5"},        {"actAiRescan", "Ctrl+Shift+A"},
                   {"actViewSource", "Ctrl+Shift+V"}, {"actExportReport", "Ctrl+E"},
                   {"actPreviousAi", "Ctrl+Alt+Left"}, {"actNextAi", "Ctrl+Alt+Right"},
                   {"actHelp", "F1"}};
  for (const Shortcut& s : shortcuts) {
    QAction* action = form.findChild<QAction*>(s.action);
    ASSERT_NE(action, nullptr) << s.action;
    EXPECT_EQ(action->shortcut(), QKeySequence(s.keys)) << s.action;
    EXPECT_TRUE(form.actions().contains(action)) << s.action;  // fires wherever the focus is
  }
  EXPECT_EQ(form.findChild<QAction*>("actExportReport")->text(), QString::fromUtf8("Export Events\u2026"));
  EXPECT_EQ(form.windowTitle(), "Corvanel " + GetApplicationVersion(false));
  EXPECT_EQ(form.StatusPanelText(0), QString("Ready"));
  EXPECT_TRUE(form.findChild<QPlainTextEdit*>("MemoLog")->toPlainText().startsWith("Settings loaded: "));
}

TEST_F(MainForm, ShortcutOfAnActionFiresFromTheWindow) {
  TMainForm form(FDispatcher, &FSettings);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  QAction* add = form.findChild<QAction*>("actVideoAddFiles");
  QSignalSpy spy(add, &QAction::triggered);
  form.activateWindow();
  QTest::keyClick(&form, Qt::Key_I, Qt::ControlModifier);
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(MainForm, ActionStatesWithoutAProject) {
  TMainForm form(FDispatcher, &FSettings);
  auto enabled = [&](const char* name) { return form.findChild<QAction*>(name)->isEnabled(); };
  for (const char* on : {"actProjectNew", "actProjectOpen", "actVideoAddFiles", "actAnalyzeProject", "actOptions",
                         "actExit", "actAbout", "actHelp"})
    EXPECT_TRUE(enabled(on)) << on;
  for (const char* off : {"actProjectSave", "actVideoRemoveFile", "actAnalyzeSelected", "actAiRescan",
                          "actExportReport", "actEditMask", "actStopAnalysis", "actViewSource"})
    EXPECT_FALSE(enabled(off)) << off;
}

// The most colourful pixel of a picture: its largest difference between
// two colour channels (0 for grey).
int MostColourful(const QImage& AImage) {
  const QImage image = AImage.convertToFormat(QImage::Format_RGB32);
  int most = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = image.pixel(x, y);
      most = std::max(most, std::max({qRed(c), qGreen(c), qBlue(c)}) - std::min({qRed(c), qGreen(c), qBlue(c)}));
    }
  return most;
}

// While nothing runs, Stop is drawn as the disabled command it is: grey
// like its caption, beside the coloured icons of the commands that can be
// used, in both styles.
TEST_F(MainForm, StopLooksDisabledWhileNothingRuns) {
  struct Restore {
    ~Restore() { ApplyApplicationStyle(kLightStyleName); }
  } restore;
  for (const char* style : {kDarkStyleName, kLightStyleName}) {
    SCOPED_TRACE(style);
    ASSERT_TRUE(ApplyApplicationStyle(style));
    TMainForm form(FDispatcher, &FSettings);
    form.resize(1366, 768);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* stop = form.findChild<QToolButton*>("BtnStop");
    auto* run = form.findChild<QToolButton*>("BtnRun");
    ASSERT_NE(stop, nullptr);
    ASSERT_NE(run, nullptr);
    ASSERT_FALSE(form.IsBusy());
    ASSERT_FALSE(stop->isEnabled());
    ASSERT_TRUE(run->isEnabled());
    // The disabled caption's grey is the most colour a disabled button has.
    const QColor caption = stop->palette().color(QPalette::Disabled, QPalette::ButtonText);
    const int captionColour = std::max({caption.red(), caption.green(), caption.blue()}) -
                              std::min({caption.red(), caption.green(), caption.blue()});
    EXPECT_LE(MostColourful(stop->grab().toImage()), captionColour + 6);
    EXPECT_GT(MostColourful(run->grab().toImage()), 100) << "the enabled command keeps its colour";
  }
}

TEST_F(MainForm, LogUpdatesNeverNestDeeperThanOne) {
  TMainForm form(FDispatcher, &FSettings);
  auto* memo = form.findChild<QPlainTextEdit*>("MemoLog");
  form.BeginAiLogUpdate();
  form.BeginAiLogUpdate();
  EXPECT_FALSE(memo->updatesEnabled());
  form.AppendLog("line during the pass");
  form.EndAiLogUpdate();
  EXPECT_TRUE(memo->updatesEnabled());
  EXPECT_TRUE(memo->toPlainText().endsWith("line during the pass"));
  form.SetStatusPanelText(5, "x");
  EXPECT_EQ(form.StatusPanelCount(), 6);
  form.SetStatusPanelText(-1, "ignored");
  EXPECT_EQ(form.StatusPanelCount(), 6);
}

// What a finished file leaves in the log is a few lines, and the log keeps
// only its newest lines: a long Analyse All does not grow it without end.
TEST_F(MainForm, TheLogKeepsItsNewestLines) {
  TMainForm form(FDispatcher, &FSettings);
  auto* memo = form.findChild<QPlainTextEdit*>("MemoLog");
  for (int i = 0; i < kLogLinesKept + 5; ++i) form.AppendLog(QString("line %1").arg(i));
  EXPECT_EQ(memo->blockCount(), kLogLinesKept);
  EXPECT_TRUE(memo->toPlainText().startsWith("line 5\n"));
  EXPECT_TRUE(memo->toPlainText().endsWith(QString("line %1").arg(kLogLinesKept + 4)));
}

TEST_F(MainForm, PlacementComesFromTheSettingsAndGoesBack) {
  FSettings.MainFormLeft = 30;
  FSettings.MainFormTop = 40;
  FSettings.MainFormWidth = 700;
  FSettings.MainFormHeight = 500;
  {
    TMainForm form(FDispatcher, &FSettings);
    EXPECT_EQ(form.geometry(), QRect(30, 40, 700, 500));
    form.setGeometry(QRect(50, 60, 1000, 700));
    form.findChild<QSpinBox*>("SpinAITrackTravel")->setValue(33);
  }
  EXPECT_EQ(QRect(FSettings.MainFormLeft, FSettings.MainFormTop, FSettings.MainFormWidth, FSettings.MainFormHeight),
            QRect(50, 60, 1000, 700));
  EXPECT_EQ(FSettings.AITrackTravelPercent, 33);
  EXPECT_EQ(FSettings.MainFormWindowState, 0);
}

// A job's shared state with the test: the job holds it by shared ownership.
struct JobProbe {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Release = false;
  std::atomic<bool> Cancelled{false};
  std::atomic<bool> Finished{false};
};

// ctest-labels: threaded
TEST_F(MainForm, CloseDuringARunningJobWaitsForTheJob) {
  auto form = std::make_unique<TMainForm>(FDispatcher, &FSettings);
  QPointer<TMainForm> alive(form.get());
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  auto probe = std::make_shared<JobProbe>();
  std::atomic<bool> completed{false};
  TCRNMainJob job = TCRNMainJob::Of(
      probe,
      +[](std::shared_ptr<JobProbe>& AProbe, TCRNJobChannel& AChannel) {
        std::unique_lock<std::mutex> g(AProbe->Lock);
        AProbe->Wake.wait(g, [&] { return AProbe->Release; });  // finishes only when the test says so
        AProbe->Cancelled = AChannel.Cancelled();
        return true;
      },
      [&](std::optional<bool>) { completed = true; });
  ASSERT_TRUE(form->Jobs().Start(std::move(job)));
  form->UpdateActionStates();
  EXPECT_TRUE(form->findChild<QAction*>("actStopAnalysis")->isEnabled());
  EXPECT_FALSE(form->findChild<QAction*>("actExit")->isEnabled());
  // The close poll only runs once a close waits for a job.
  const QTimer* closePoll = form->findChild<QTimer*>("ClosePollTimer");
  ASSERT_NE(closePoll, nullptr);
  EXPECT_FALSE(closePoll->isActive());

  EXPECT_FALSE(form->close());  // refused while busy
  EXPECT_TRUE(closePoll->isActive());
  EXPECT_EQ(form->StatusPanelText(1), QString("Stopping analysis before closing..."));
  EXPECT_EQ(form->findChild<QLabel*>("LabelProgress")->text(),
            QString("Stopping analysis - saved results will remain available"));
  EXPECT_TRUE(form->CloseAfterAnalysis());
  TMainForm* raw = form.release();  // closes and deletes itself
  {
    std::lock_guard<std::mutex> g(probe->Lock);
    probe->Release = true;
  }
  probe->Wake.notify_all();
  // Within a second of the job's end (the close-poll timer ticks every second).
  EXPECT_TRUE(FDispatcher.Pump([&] { return alive.isNull(); }, 60s));
  EXPECT_TRUE(completed);
  EXPECT_TRUE(probe->Cancelled);
  (void)raw;
}

// ctest-labels: threaded
TEST_F(MainForm, DestroyingTheWindowStopsAHeldJobAndDropsItsCompletion) {
  std::atomic<bool> completed{false}, abandoned{false};
  auto probe = std::make_shared<JobProbe>();
  {
    TMainForm form(FDispatcher, &FSettings);
    TCRNMainJob job = TCRNMainJob::Of(
        probe,
        +[](std::shared_ptr<JobProbe>& AProbe, TCRNJobChannel& AChannel) {
          while (!AChannel.Cancelled()) std::this_thread::yield();
          AProbe->Finished = true;
          return true;
        },
        [&](std::optional<bool>) { completed = true; });
    job.Abandoned = [&] { abandoned = true; };
    ASSERT_TRUE(form.Jobs().Start(std::move(job)));
  }
  EXPECT_TRUE(probe->Finished);  // joined before the window went
  EXPECT_TRUE(abandoned);
  FDispatcher.Pump([] { return false; }, 50ms);
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace crn

namespace crn {
namespace {

TEST_F(MainForm, AnOpenProjectShowsInTheCaptionTheListAndTheCommands) {
  TMainForm form(FDispatcher, &FSettings);
  form.SetCurrentProject(TCRNProject::CreateNew("Garage"));
  EXPECT_EQ(form.windowTitle(), "Corvanel " + GetApplicationVersion(false) + " - Garage");
  auto enabled = [&](const char* name) { return form.findChild<QAction*>(name)->isEnabled(); };
  EXPECT_TRUE(enabled("actProjectSave"));
  EXPECT_TRUE(enabled("actProjectClose"));
  EXPECT_TRUE(enabled("actAnalyzeProject"));  // an empty project starts by adding videos
  EXPECT_FALSE(enabled("actExportReport"));   // nothing to export yet
  auto* list = form.findChild<TCRNVideoFileListView*>("VideoFileListView");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Project(), form.CurrentProject());
  const uint64_t trimsAsked = HeapTrimRequests();
  form.CloseProject(false);
  // What the project held goes back to the system soon after.
  EXPECT_GT(HeapTrimRequests(), trimsAsked);
  EXPECT_EQ(list->Project(), nullptr);
  EXPECT_EQ(form.windowTitle(), "Corvanel " + GetApplicationVersion(false));
  EXPECT_FALSE(enabled("actProjectSave"));
  EXPECT_TRUE(form.findChild<QPlainTextEdit*>("MemoLog")->toPlainText().endsWith("Project closed."));
}

}  // namespace
}  // namespace crn

namespace crn {
namespace {

// A line wider than the log (the lossless export's refusal of a mixed
// queue) leaves the log at the start of its lines, whether it arrives while
// the log is open or closed; the end of the log shows the newest line, and
// the user may still scroll sideways.
TEST_F(MainForm, ALongLogLineKeepsTheStartOfEveryLineInView) {
  const QString longLine = "Lossless export needs one codec: " + QString(40, 'x').repeated(8) + " end.";
  for (const bool open : {false, true}) {
    TMainForm form(FDispatcher, &FSettings);
    form.resize(1000, 700);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    auto* details = form.findChild<QCheckBox*>("CheckDetails");
    details->setChecked(open);
    auto* memo = form.findChild<QPlainTextEdit*>("MemoLog");
    QScrollBar* sideways = memo->horizontalScrollBar();
    QScrollBar* down = memo->verticalScrollBar();
    for (int i = 0; i < 12; ++i) form.AppendLog(QString("Line %1").arg(i));
    form.AppendLog(longLine);
    details->setChecked(true);
    QCoreApplication::processEvents();
    ASSERT_GT(sideways->maximum(), 0) << "the long line is wider than the log";
    EXPECT_EQ(sideways->value(), 0) << open;
    EXPECT_EQ(down->value(), down->maximum()) << open;
    form.AppendLog("After the long line");
    QCoreApplication::processEvents();
    EXPECT_EQ(sideways->value(), 0) << open;
    EXPECT_EQ(down->value(), down->maximum()) << open;

    // The user reads the long line's middle; a new line leaves the view there.
    sideways->setValue(sideways->maximum() / 2);
    form.AppendLog("Another line");
    QCoreApplication::processEvents();
    EXPECT_EQ(sideways->value(), sideways->maximum() / 2) << open;
    EXPECT_EQ(down->value(), down->maximum()) << open;
  }
}

TEST_F(MainForm, TickingLogShowsTheLogAndItsSplitterSizesIt) {
  TMainForm form(FDispatcher, &FSettings);
  form.resize(1000, 700);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto* memo = form.findChild<QPlainTextEdit*>("MemoLog");
  auto* splitter = form.findChild<QFrame*>("Splitter1");
  form.findChild<QCheckBox*>("CheckDetails")->setChecked(true);
  EXPECT_TRUE(memo->isVisible());
  EXPECT_TRUE(splitter->isVisible());
  QCoreApplication::processEvents();
  // Between the timeline panel and the status bar.
  auto top = [&](const char* name) { return form.findChild<QWidget*>(name)->mapTo(&form, QPoint(0, 0)).y(); };
  EXPECT_LT(top("PanelTimeLine"), top("Splitter1"));
  EXPECT_LT(top("Splitter1"), top("MemoLog"));
  EXPECT_LT(top("MemoLog"), top("StatusBarMain"));

  // The log opens at 80 pixels at 96 PPI, in device pixels at the screen's ratio.
  auto devicePixels = [&](int ALogical) { return qRound(ALogical * form.devicePixelRatioF()); };
  EXPECT_EQ(devicePixels(memo->height()), LogMemoHeight(form.PixelsPerInch()));

  const int before = memo->height();
  QTest::mousePress(splitter, Qt::LeftButton, {}, QPoint(10, 1));
  QTest::mouseMove(splitter, QPoint(10, -39));
  QTest::mouseRelease(splitter, Qt::LeftButton, {}, QPoint(10, -39));
  EXPECT_EQ(memo->height(), before + 40);

  // Ticking again opens it at its designed height, not at the dragged one.
  auto* check = form.findChild<QCheckBox*>("CheckDetails");
  check->setChecked(false);
  EXPECT_FALSE(memo->isVisible());
  check->setChecked(true);
  EXPECT_EQ(devicePixels(memo->height()), LogMemoHeight(form.PixelsPerInch()));
}

// Without a stored placement the window opens centred in the work area; a
// stored one is only kept inside it, its frame included, so its title bar
// stays on the screen. (Offscreen windows have a frame of a few pixels,
// hence the tolerance.)
TEST_F(MainForm, AFirstRunOpensCentredAndAStoredPlacementStaysPut) {
  constexpr int kFrame = 4;
  {
    TMainForm form(FDispatcher, &FSettings);
    const QRect area = form.screen()->availableGeometry();
    if (area.width() < form.minimumSizeHint().width() || area.height() < form.minimumSizeHint().height())
      GTEST_SKIP() << "the screen is smaller than the window can be";
    form.resize(area.width(), area.height() * 3 / 4);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_NEAR(form.geometry().center().y(), area.center().y(), kFrame);
    EXPECT_NEAR(form.geometry().center().x(), area.center().x(), kFrame);
  }
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  if (area.width() < 640 || area.height() - 60 < 480) GTEST_SKIP() << "no room for a placement that is stored";
  FSettings.MainFormLeft = area.left();
  FSettings.MainFormTop = area.top();
  FSettings.MainFormWidth = area.width();
  FSettings.MainFormHeight = area.height() - 60;  // centring would move it 30 down
  TMainForm restored(FDispatcher, &FSettings);
  restored.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&restored));
  const QMargins frame = FrameMarginsOf(restored);
  const QRect outer(restored.geometry().topLeft() - QPoint(frame.left(), frame.top()),
                    restored.size().grownBy(frame));
  EXPECT_TRUE(area.contains(outer));
  EXPECT_LE(restored.geometry().top(), area.top() + EstimatedFrameMargins().top());
  EXPECT_NEAR(restored.geometry().height(), area.height() - 60, kFrame);
}

// The window can get short enough for the review labels to give way, and
// they come back at a client height of 480.
TEST_F(MainForm, AShortWindowHidesTheReviewLabels) {
  TMainForm form(FDispatcher, &FSettings);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.findChild<QTabWidget*>("PageResults")->setCurrentIndex(1);
  const double ratio = form.devicePixelRatioF();
  auto* note = form.findChild<QLabel*>("LabelReviewNote");
  auto* filter = form.findChild<QWidget*>("ComboResultFilter");
  for (auto [height96, labels] : {std::pair{479, false}, std::pair{480, true}, std::pair{470, false}}) {
    // The client area in logical pixels that is height96 at 96 PPI.
    const int client = qRound(height96 * form.PixelsPerInch() / 96.0 / ratio);
    form.resize(1000, form.height() - form.centralWidget()->height() + client);
    QCoreApplication::processEvents();
    ASSERT_EQ(qRound(form.centralWidget()->height() * ratio * 96.0 / form.PixelsPerInch()), height96);
    EXPECT_EQ(note->isVisible(), labels) << height96;
    EXPECT_EQ(form.findChild<QLabel*>("LabelReviewSummary")->isVisible(), labels) << height96;
    EXPECT_EQ(filter->y(), labels ? qRound(26 / ratio * form.PixelsPerInch() / 96.0) : qRound(1 / ratio * form.PixelsPerInch() / 96.0));
  }
}

// The files panel takes its golden-section share at every size, and a
// window that was wide can be made narrow again in one step (as when it is
// restored from maximised).
TEST_F(MainForm, FilesPanelFollowsTheWidthBothWays) {
  TMainForm form(FDispatcher, &FSettings);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto* files = form.findChild<QWidget*>("PanelFiles");
  const double ratio = form.devicePixelRatioF();
  for (const QSize size : {QSize(1920, 1000), QSize(1000, 700), QSize(1600, 900), QSize(900, 600)}) {
    form.resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.width(), size.width());
    TCRNWorkflowLayoutInput in;
    in.Ppi = form.PixelsPerInch();
    in.ClientWidth = qRound(form.centralWidget()->width() * ratio);
    in.ClientHeight = qRound(form.centralWidget()->height() * ratio);
    EXPECT_NEAR(files->width(), ComputeWorkflowLayout(in).FilesWidth / ratio, 1) << size.width();
  }
}

TEST_F(MainForm, ALongStatusTextEndsInAnEllipsisAndShowsWholeAsItsToolTip) {
  TMainForm form(FDispatcher, &FSettings);
  form.resize(1000, 700);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  auto* panel = form.findChild<TCRNElidedLabel*>("StatusPanel0");
  ASSERT_NE(panel, nullptr);
  const QString longText =
      "Analysing clip_with_a_rather_long_name.mp4: motion 47% - 1,234 of 2,625 frames, 12 candidate events so far, "
      "AI pass waiting for the motion stage";
  form.SetStatusText(longText);
  EXPECT_EQ(form.StatusPanelText(0), longText);  // the panel keeps the whole text
  EXPECT_TRUE(panel->IsElided());
  EXPECT_TRUE(panel->DisplayedText().endsWith(QChar(0x2026)));
  EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->DisplayedText()), panel->contentsRect().width());
  EXPECT_EQ(panel->ToolTipText(), longText);
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), panel->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(panel, &help);
  EXPECT_EQ(QToolTip::text(), longText);
  QToolTip::hideText();

  // A text that fits is drawn whole, and the bar's own hint shows over it.
  form.SetStatusText("Ready");
  EXPECT_FALSE(panel->IsElided());
  EXPECT_EQ(panel->DisplayedText(), "Ready");
  EXPECT_TRUE(panel->ToolTipText().isEmpty());
}

}  // namespace
}  // namespace crn
