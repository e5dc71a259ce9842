// The window's analysis, recognition and export jobs on real clips, a real
// detector model and real MP4 output, driven through the window's actions.
// ctest-file-labels: threaded
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPaintEvent>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <any>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <typeindex>

#include "dialogs/CRNAnalysisWizard.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNExportEventsDialog.h"
#include "motion/QZMotionEvents.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectIds.h"
#include "project/CRNSourceChecks.h"
#include "project/storage/ArchivedEntries.h"
#include "review/CRNVideoFileListView.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNAnalysisJobs.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kJobTimeoutMs = 120000;

// Analyse All starts with the wizard's values as it showed them, as its
// "Start analysis" does; every other dialog is shown as the program shows it.
class TStartAsShown final : public TCRNDialogs {
 protected:
  bool Answer(std::type_index ADialog, std::any AValue, std::any& AAnswer) override {
    if (ADialog != std::type_index(typeid(TAnalysisWizardDialog))) return false;
    AAnswer = std::any(std::optional<TCRNAnalysisWizardValues>(std::any_cast<const TCRNAnalysisWizardValues&>(AValue)));
    return true;
  }
};

class MainFormJobs : public MainFormProjectFixture {
 protected:
  MainFormJobs() : FWizardScope(FWizard) {}

  void SetUp() override {
    MainFormProjectFixture::SetUp();
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Jobs", false));
  }

  // A copy of the walk clip under its own name, added to the project.
  TCRNProjectFile* AddWalk(const char* AName) {
    const fs::path clip = GlidingSquareClip();
    EXPECT_FALSE(clip.empty());
    fs::copy_file(clip, FScratch / AName);
    return FForm->ProjectCommands().AddVideoFileToProject(Clip(AName));
  }
  bool WaitIdle() { return QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs); }
  TStartAsShown FWizard;
  TCRNDialogsScope FWizardScope;
  TCRNProjectFile* File(const char* AName) const {
    return FForm->ProjectCommands().FindProjectFileBySource(Clip(AName));
  }
  // Motion Scan of one clip, with its result shown.
  void ScanMotion(const char* AName) {
    FForm->ProjectCommands().RebindFileList(Clip(AName));
    Trigger("actAnalyzeSelected");
    ASSERT_TRUE(FForm->IsBusy());
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(File(AName)->Status, pfsMdDone) << File(AName)->LastError;
    ASSERT_TRUE(WaitForResult());
    ASSERT_NE(FForm->Displayed().Result(), nullptr);
  }
  // walk.mp4 added and scanned for motion, the square detector the project's model: ready for Ai Scan.
  void ScanWalkWithModel() {
    const fs::path model = SquareDetectorModel();
    ASSERT_FALSE(model.empty());
    Project()->Settings().AIModelPath = model.string();
    ASSERT_NE(AddWalk("walk.mp4"), nullptr);
    ScanMotion("walk.mp4");
  }
};

TEST_F(MainFormJobs, AnalyseAllQueuesTheAvailableFilesAndWritesTheirResults) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  fs::remove(FScratch / "c.mp4");
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  EXPECT_TRUE(Log().contains("Project analysis started: 2 file(s)."));
  EXPECT_EQ(File("a.mp4")->Status, pfsQueued);
  EXPECT_EQ(File("b.mp4")->Status, pfsQueued);
  EXPECT_NE(File("c.mp4")->Status, pfsQueued);
  EXPECT_EQ(FForm->StatusPanelText(0), "Finding motion - queued videos");
  EXPECT_TRUE(FForm->findChild<QAction*>("actStopAnalysis")->isEnabled());
  EXPECT_FALSE(FForm->findChild<QAction*>("actAnalyzeProject")->isEnabled());
  // A second start is refused while the first runs.
  FForm->AnalysisJobs().StartUnifiedProjectAnalysis(false, false);
  EXPECT_TRUE(Log().contains("Analysis is already running."));

  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Log().contains("Project analysis finished."));
  EXPECT_TRUE(Log().contains("Project status: a.mp4 -> md_running"));
  for (const char* name : {"a.mp4", "b.mp4"}) {
    TCRNProjectFile* file = File(name);
    EXPECT_NE(file->Status, pfsQueued) << name;
    EXPECT_NE(file->Status, pfsMdRunning) << name;
    EXPECT_EQ(file->ScanProgress, 100) << name;
    ASSERT_FALSE(file->MotionResultJsonFileName.empty()) << name;
    EXPECT_TRUE(fs::exists(Project()->ResolveProjectFileName(file->MotionResultJsonFileName))) << name;
    EXPECT_GT(file->DurationMs, 0) << name;
  }
  // The archive holds the statuses as saved.
  ASSERT_TRUE(SavesWritten());
  auto reopened = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  ASSERT_EQ(reopened->Files().size(), 3u);
  EXPECT_EQ(reopened->Files()[0]->Status, File("a.mp4")->Status);
  EXPECT_FALSE(reopened->Files()[0]->MotionResultJsonFileName.empty());
}

// A recorder still writing a file: Analyse All and Motion Scan leave it
// still being written, as the command does, neither failed nor analysed from
// a part; once it holds still, the next one takes it whole.
TEST_F(MainFormJobs, AFileStillBeingWrittenIsNoFailureAndALaterAnalyseTakesIt) {
  struct Case {
    const char* action;
    const char* name;
  };
  // Analyse All recognises objects too: with a detector, so that it ends well.
  const fs::path model = SquareDetectorModel();
  ASSERT_FALSE(model.empty());
  Project()->Settings().AIModelPath = model.string();
  for (const Case& c : {Case{"actAnalyzeProject", "all.mp4"}, Case{"actAnalyzeSelected", "selected.mp4"}}) {
    SCOPED_TRACE(c.action);
    ASSERT_NE(AddWalk(c.name), nullptr);
    FForm->ProjectCommands().RebindFileList(Clip(c.name));
    const fs::path path = FScratch / c.name;
    const auto size = fs::file_size(path);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      std::ofstream out(path, std::ios::app | std::ios::binary);
      while (!stop.load()) out.put('x').flush();
    });
    // Started once it has written, as a recorder is.
    while (fs::file_size(path) == size) std::this_thread::yield();
    Trigger(c.action);
    const bool idle = WaitIdle();
    stop.store(true);
    writer.join();
    ASSERT_TRUE(idle);
    TCRNProjectFile* file = File(c.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Status, pfsBeingWritten) << file->LastError;
    EXPECT_EQ(CardBadgeText(*file, false), "Still being written");
    EXPECT_TRUE(QString::fromStdString(FileHintText(file)).contains("Still being written"));
    EXPECT_FALSE(Log().contains("-> failed")) << Log().toStdString();
    EXPECT_TRUE(Log().contains(QString::fromStdString(StillBeingWrittenNote(c.name))));
    EXPECT_FALSE(FForm->StatusPanelText(1).contains("failed"));
    // It holds still now: the next one takes it whole.
    Trigger(c.action);
    ASSERT_TRUE(WaitIdle());
    file = File(c.name);
    EXPECT_TRUE(file->Status == pfsMdDone || file->Status == pfsAiDone)
        << ProjectFileStatusToText(file->Status) << ": " << file->LastError;
    EXPECT_FALSE(file->SourceChanged);
    EXPECT_TRUE(FileIdNamesState(file->FileId, ComputeProjectFileId(file->SourceFileName)));
  }
}

TEST_F(MainFormJobs, StopCancelsTheQueueAndMarksTheRestNotProcessed) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  Trigger("actStopAnalysis");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Log().contains("Project analysis canceled."));
  for (const char* name : {"b.mp4", "c.mp4"}) {
    EXPECT_EQ(File(name)->Status, pfsCanceled) << name;
    EXPECT_EQ(File(name)->LastError, kNotProcessedNoResultText) << name << " never had a result";
  }
  EXPECT_EQ(File("a.mp4")->Status, pfsCanceled);
  EXPECT_FALSE(Log().contains("Project analysis finished."));
}

// Analyse All with videos side by side: each running video's card shows its
// own progress and Stop ends every one of them.
TEST_F(MainFormJobs, AnalyseAllRunsVideosSideBySideAndStopEndsThemAll) {
  FSettings.AnalysisFilesAtOnce = 2;
  const char* const names[] = {"w1.mp4", "w2.mp4", "w3.mp4"};
  for (const char* name : names) ASSERT_NE(AddWalk(name), nullptr);
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  EXPECT_TRUE(Log().contains("Videos analysed at once: 2."));
  const auto running = [&] {
    std::vector<const TCRNProjectFile*> files;
    for (const char* name : names)
      if (IsRunningStatus(File(name)->Status)) files.push_back(File(name));
    return files;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return running().size() == 2; }, kJobTimeoutMs));
  for (const TCRNProjectFile* file : running()) EXPECT_TRUE(ShowsProgressBar(*file)) << file->DisplayName;
  Trigger("actStopAnalysis");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(Log().contains("Project analysis canceled."));
  int canceled = 0;
  for (const char* name : names) {
    EXPECT_FALSE(IsRunningStatus(File(name)->Status)) << name;
    EXPECT_NE(File(name)->Status, pfsQueued) << name;
    canceled += File(name)->Status == pfsCanceled ? 1 : 0;
  }
  EXPECT_GE(canceled, 2) << "both running videos stopped";
}

// Every video gets its camera check before the analysis, in the list's
// order, though the list never showed a card; the first is the reference.
// No thumbnail was made (no card was painted), so the saved index names none.
TEST_F(MainFormJobs, AnalyseAllChecksEveryCameraInListOrderAndNamesNoThumbnailItLacks) {
  const char* const names[] = {"a.mp4", "b.mp4", "c.mp4"};
  for (const char* name : names) {
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
    ASSERT_EQ(File(name)->CameraCheckStatus, ccsNotChecked) << name;
  }
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(File("a.mp4")->CameraCheckStatus, ccsCompatible);
  EXPECT_EQ(File("a.mp4")->CameraCheckMessage, "Camera reference created from this file.");
  for (const char* name : {"b.mp4", "c.mp4"}) {
    EXPECT_EQ(File(name)->CameraCheckStatus, ccsCompatible) << name;
    EXPECT_EQ(File(name)->CameraCheckMessage.rfind("Compatible with a.mp4", 0), 0u) << File(name)->CameraCheckMessage;
  }
  ASSERT_TRUE(SavesWritten());
  auto saved = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  ASSERT_EQ(saved->Files().size(), 3u);
  for (const auto& file : saved->Files()) {
    EXPECT_FALSE(file->FingerprintJson.empty()) << file->DisplayName;
    EXPECT_EQ(file->ThumbnailFileName, "") << file->DisplayName;
  }
}

// What the file list paints once the window is idle again.
class IdlePaintRecorder final : public QObject {
 public:
  IdlePaintRecorder(QWidget& AView, const TMainForm& AForm) : FForm(AForm) { AView.installEventFilter(this); }
  QRegion Painted;

 protected:
  bool eventFilter(QObject*, QEvent* AEvent) override {
    if (AEvent->type() == QEvent::Paint && !FForm.IsBusy()) Painted += static_cast<QPaintEvent*>(AEvent)->region();
    return false;
  }

 private:
  const TMainForm& FForm;
};

// The cards of the files that were still waiting show "canceled" as soon as
// the queue ends, as the saved project does, without a scroll to redraw them.
TEST_F(MainFormJobs, StopRedrawsTheCardsOfTheFilesThatWereStillQueued) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  TCRNVideoFileListView* view = FForm->FileListView();
  // The list's own work (thumbnails, results) done first.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !view->Workers().ThumbnailWorkerBusy() && !view->Workers().ResultWorkerBusy(); }, kJobTimeoutMs));
  // Their later repaints of the whole list are kept out: only what the
  // queue's end asks for is painted.
  view->Workers().OnChanged = nullptr;
  IdlePaintRecorder recorder(*view, *FForm);
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  view->repaint();  // what the start asked for is painted while the job runs
  Trigger("actStopAnalysis");
  ASSERT_TRUE(WaitIdle());
  for (const char* name : {"b.mp4", "c.mp4"}) {
    ASSERT_EQ(File(name)->Status, pfsCanceled) << name;
    const TCRNPixelRect row = view->Geometry().RowInvalidateRect(view->IndexOfFileId(File(name)->FileId));
    const QPoint middle((row.Left + row.Right) / 2, (row.Top + row.Bottom) / 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder.Painted.contains(middle); })) << name;
  }
}

TEST_F(MainFormJobs, MotionScanOfAMissingSourceQueuesNothing) {
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  fs::remove(FScratch / "a.mp4");
  FPrompts.Clear();
  Trigger("actAnalyzeSelected");
  FForm->AnalysisJobs().actAnalyzeSelectedExecute();  // also when called while the action is off
  EXPECT_FALSE(FForm->IsBusy());
  EXPECT_FALSE(Log().contains("Project analysis started"));
  EXPECT_TRUE(FPrompts.Messages().isEmpty());
}

TEST_F(MainFormJobs, ClosingTheWindowDuringTheQueueCancelsWhatIsLeft) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  const fs::path archive = Project()->ProjectFileName();
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  // The program's order at exit: the dispatcher closes, then the window goes.
  FDispatcher.Close();
  FForm.reset();
  auto reopened = TCRNProject::LoadFromFile(archive);
  ASSERT_EQ(reopened->Files().size(), 3u);
  for (const auto& file : reopened->Files()) {
    EXPECT_NE(file->Status, pfsQueued) << file->DisplayName;
    EXPECT_NE(file->Status, pfsMdRunning) << file->DisplayName;
    EXPECT_NE(file->Status, pfsAiRunning) << file->DisplayName;
  }
  EXPECT_EQ(reopened->Files()[2]->Status, pfsCanceled);
  EXPECT_EQ(reopened->Files()[2]->LastError, kNotProcessedNoResultText);
}

TEST_F(MainFormJobs, AiScanRecognizesTheSavedMotionAndSavesANewResult) {
  ASSERT_NO_FATAL_FAILURE(ScanWalkWithModel());
  TCRNProjectFile* file = File("walk.mp4");
  const std::string motionFile = file->MotionResultJsonFileName;
  ASSERT_TRUE(FForm->findChild<QAction*>("actAiRescan")->isEnabled());
  Trigger("actAiRescan");
  ASSERT_TRUE(FForm->IsBusy());
  EXPECT_EQ(file->Status, pfsAiRunning);
  EXPECT_TRUE(Log().contains("Ai Scan started from saved MD result: "));
  EXPECT_TRUE(FForm->AiLogUpdateActive());
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(FForm->AiLogUpdateActive());
  EXPECT_EQ(file->Status, pfsAiDone) << file->LastError.c_str();
  EXPECT_TRUE(file->HasSavedRecognition);
  EXPECT_FALSE(file->RecognitionNeedsUpdate);
  EXPECT_EQ(file->MotionResultJsonFileName, motionFile);
  ASSERT_NE(file->ResultJsonFileName, motionFile);
  auto saved = TQZMotionAnalysisResult::LoadFromJson(Project()->ResolveProjectFileName(file->ResultJsonFileName));
  EXPECT_TRUE(saved->RecognitionComplete);
  EXPECT_EQ(saved->SourceFileId, file->FileId);
}

TEST_F(MainFormJobs, AiScanOfASourceThatMovesOnMeanwhileLeavesItStillBeingWrittenAndWritesNoResult) {
  ASSERT_NO_FATAL_FAILURE(ScanWalkWithModel());
  const size_t resultsBefore = std::distance(fs::directory_iterator(Project()->ResultsPath()), {});
  // The first line the pass reports arrives while the pass waits for the
  // window: the source is replaced right then.
  auto* memo = FForm->findChild<QPlainTextEdit*>("MemoLog");
  bool replaced = false;
  // The watch goes with the test: the window logs again as it closes.
  QObject watching;
  QObject::connect(memo, &QPlainTextEdit::textChanged, &watching, [&] {
    if (replaced || !FForm->IsBusy() || !memo->toPlainText().contains("Ai Scan started")) return;
    replaced = true;
    std::ofstream(FScratch / "walk.mp4", std::ios::app) << "appended bytes";
  });
  Trigger("actAiRescan");
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(replaced);
  TCRNProjectFile* file = File("walk.mp4");
  // Changed while the pass read it: still being written, as Analyse leaves
  // such a file, not a failed recognition.
  EXPECT_EQ(file->Status, pfsBeingWritten);
  EXPECT_EQ(file->LastError, kStillBeingWrittenText);
  EXPECT_FALSE(Log().contains("AI pass save/error"));
  EXPECT_TRUE(Log().contains(QString::fromStdString(StillBeingWrittenNote("walk.mp4"))));
  EXPECT_FALSE(file->HasSavedRecognition);
  EXPECT_EQ(std::distance(fs::directory_iterator(Project()->ResultsPath()), {}), resultsBefore);
}

TEST_F(MainFormJobs, StopDuringAiScanCancelsThePassAndKeepsTheMotion) {
  ASSERT_NO_FATAL_FAILURE(ScanWalkWithModel());
  TCRNProjectFile* file = File("walk.mp4");
  const std::string motionFile = file->MotionResultJsonFileName;
  const std::string mainFile = file->ResultJsonFileName;
  Trigger("actAiRescan");
  ASSERT_TRUE(FForm->IsBusy());
  Trigger("actStopAnalysis");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(file->Status, pfsCanceled) << file->LastError;
  EXPECT_FALSE(FForm->AiLogUpdateActive());
  EXPECT_FALSE(file->HasSavedRecognition);
  EXPECT_EQ(file->MotionResultJsonFileName, motionFile);
  EXPECT_EQ(file->ResultJsonFileName, mainFile);
}

TEST_F(MainFormJobs, AiScanWithoutAModelMarksTheFileAndRunsNothing) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  Project()->Settings().AIModelPath = (FScratch / "missing.onnx").string();
  ScanMotion("walk.mp4");
  FPrompts.Clear();
  FForm->AnalysisJobs().StartAiRescanSelected();
  EXPECT_FALSE(FForm->IsBusy());
  const std::string text =
      "Recognition model unavailable. Open Options > AI Analysis and select an available model. Motion review is "
      "saved.";
  EXPECT_EQ(File("walk.mp4")->Status, pfsMdDoneAiFailed);
  EXPECT_EQ(File("walk.mp4")->LastError, text);
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  EXPECT_EQ(FPrompts.LastMessage()->Text.toStdString(), text);
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
}

TEST_F(MainFormJobs, ExportEventsWritesOneMp4OfTheShownEvents) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "out.avi").string())});
  Trigger("actExportReport");
  ASSERT_EQ(dialogs.Calls<TCRNExportEventsDialog>(), 1);
  const TCRNExportEventsChoice shown = dialogs.Shown<TCRNExportEventsDialog>()[0];
  EXPECT_TRUE(shown.FilterDescription.startsWith("Motion threshold: each video uses its own selection. Filters: "));
  ASSERT_TRUE(WaitIdle());
  const fs::path out = FScratch / "out.mp4";
  EXPECT_TRUE(Log().contains(QString::fromStdString("MP4 export finished: " + out.string()))) << Log().toStdString();
  EXPECT_EQ(FForm->StatusPanelText(0), "Export finished.");
  EXPECT_EQ(LabelText("LabelProgress"), "100%");
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(RunCommand("ffmpeg -v error -i '" + out.string() + "' -f null - 2>&1 | grep -q . && exit 1 || exit 0"), 0);
  // The save dialog proposed an "events-" name in MP4.
  const auto& calls = FPrompts.Calls();
  const auto save = std::find_if(calls.begin(), calls.end(),
                                 [](const auto& c) { return c.Type == TCRNTestPrompts::Call::Type::Save; });
  ASSERT_NE(save, calls.end());
  EXPECT_TRUE(save->Request.FileName.startsWith("events-"));
  EXPECT_TRUE(save->Request.FileName.endsWith(".mp4"));
  EXPECT_EQ(save->Request.Filter, "MP4 video (*.mp4)|*.mp4");
}

// A finished export asks for a save as every other change does: the MP4
// written into the project's Reports folder (where the save dialog starts)
// is in the project file without a close.
TEST_F(MainFormJobs, AFinishedExportReachesTheProjectFileWithoutAClose) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  ASSERT_TRUE(SavesWritten());
  const int64_t saves = FForm->ProjectCommands().AutoSave().SavesWritten();
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  const fs::path reports = Project()->ReportsPath();
  ASSERT_TRUE(fs::is_directory(reports));
  const fs::path target = reports / "events.mp4";
  FPrompts.AnswerFiles({QString::fromStdString(target.string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(fs::exists(target)) << Log().toStdString();
  const auto& calls = FPrompts.Calls();
  const auto save = std::find_if(calls.begin(), calls.end(),
                                 [](const auto& c) { return c.Type == TCRNTestPrompts::Call::Type::Save; });
  ASSERT_NE(save, calls.end());
  EXPECT_EQ(save->Request.InitialFolder.toStdString(), reports.string());
  // Where the user chooses, the dialog says what becomes of an MP4 there.
  EXPECT_TRUE(save->Request.FolderNote.contains("kept inside the project file " +
                                                QString::fromStdString(Project()->ProjectFileName().filename().string())))
      << save->Request.FolderNote.toStdString();

  ASSERT_TRUE(SavesWritten());
  EXPECT_GT(FForm->ProjectCommands().AutoSave().SavesWritten(), saves);
  EXPECT_FALSE(Project()->HasUnsavedChanges());
  auto reopened = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  const fs::path archived = reopened->ReportsPath() / "events.mp4";
  EXPECT_FALSE(fs::exists(archived)) << "the export is left in the archive until it is read";
  ASSERT_TRUE(crn::TakeWorkspaceFile(archived));
  EXPECT_EQ(ReadFileBytes(archived), ReadFileBytes(target));
}

// An export kept only in the project file (opening leaves it there) has no
// file for the save dialog to ask about: choosing its name asks whether to
// replace it, and only a Replace does. Cancel, Escape and the box's close
// button (on the real box) export nothing and leave the project's export
// and its file as they were.
TEST_F(MainFormJobs, ExportingOverAnExportLeftInTheProjectFileAsksFirst) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  const auto exportTo = [&](const fs::path& ATarget) {
    dialogs.AnswerOk<TCRNExportEventsDialog>();
    FPrompts.AnswerFiles({QString::fromStdString(ATarget.string())});
    Trigger("actExportReport");
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(SavesWritten());
  };
  exportTo(Project()->ReportsPath() / "events.mp4");
  const fs::path copy = FScratch / "copy.crnproj";
  fs::copy_file(Project()->ProjectFileName(), copy);
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(copy.string())));
  ASSERT_EQ(Project()->ProjectFileName(), copy);
  const fs::path target = Project()->ReportsPath() / "events.mp4";
  ASSERT_FALSE(fs::exists(target));
  ASSERT_TRUE(IsLeftInArchive(target));
  const std::string projectBytes = ReadFileBytes(copy);

  using TBox = TCRNTestPrompts::TBoxExit;
  const struct {
    const char* What;
    std::function<void()> Answer;
  } refusals[] = {
      {"Cancel", [&] { FPrompts.AnswerQuestion(0); }},
      {"Escape on the real box", [&] { FPrompts.AnswerQuestionInBox(TBox::EscapeKey); }},
      {"the real box's close button", [&] { FPrompts.AnswerQuestionInBox(TBox::CloseButton); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.What);
    const size_t asked = FPrompts.Questions().size();
    const qsizetype exported = Log().count("MP4 export finished");
    refusal.Answer();
    dialogs.AnswerOk<TCRNExportEventsDialog>();
    FPrompts.AnswerFiles({QString::fromStdString(target.string())});
    Trigger("actExportReport");
    EXPECT_FALSE(FForm->IsBusy()) << "the export started";
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(FPrompts.Questions().size(), asked + 1);
    const TCRNTestPrompts::Call question = FPrompts.Questions().back();
    EXPECT_EQ(question.Text, "\"events.mp4\" is already part of the project. Replace it?");
    EXPECT_EQ(question.Buttons, (QStringList{"Cancel", "Replace"}));
    EXPECT_EQ(question.EscapeButton, 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box stayed";
    EXPECT_EQ(Log().count("MP4 export finished"), exported) << "exported though refused";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(IsLeftInArchive(target));
    ASSERT_TRUE(SavesWritten());
    EXPECT_TRUE(ReadFileBytes(copy) == projectBytes) << "the project file changed";
  }
  FPrompts.AnswerQuestion(1);  // Replace
  const size_t asked = FPrompts.Questions().size();
  exportTo(target);
  EXPECT_EQ(FPrompts.Questions().size(), asked + 1);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(IsLeftInArchive(target));
}

// Before its dialog, Export Events reads only what the current video needs
// (the shown result); the other videos' saved results are read when the
// whole queue is chosen, and once more after the dialog for a choice that
// left them unread, so the export covers every video.
TEST_F(MainFormJobs, ExportEventsReadsTheOtherVideosOnlyForTheWholeQueue) {
  ASSERT_NE(AddWalk("second.mp4"), nullptr);
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("second.mp4");
  ScanMotion("walk.mp4");
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  auto unread = [](const TCRNExportJob& AJob) {
    std::vector<std::string> names;
    for (const auto& source : AJob.Files)
      if (!source->Snapshot) names.push_back(source->DisplayName);
    return names;
  };
  int32_t currentClips = -1, queueClips = -1;
  dialogs.Answer<TCRNExportEventsDialog>([&](const TCRNExportEventsChoice& AChoice) {
    EXPECT_EQ(unread(*AChoice.Job), std::vector<std::string>{"second.mp4"});
    currentClips = PreviewExportJob(*AChoice.Job, true, emAllMotion)->IntervalCount;
    EXPECT_TRUE(AChoice.ReadResults(nullptr, true));
    EXPECT_EQ(unread(*AChoice.Job), std::vector<std::string>{"second.mp4"});
    EXPECT_TRUE(AChoice.ReadResults(nullptr, false));
    EXPECT_TRUE(unread(*AChoice.Job).empty());
    queueClips = PreviewExportJob(*AChoice.Job, false, emAllMotion)->IntervalCount;
    TCRNExportEventsChoice chosen = AChoice;
    chosen.CurrentVideoOnly = false;
    return std::optional<TCRNExportEventsChoice>(chosen);
  });
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "queue.mp4").string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  EXPECT_GT(currentClips, 0);
  EXPECT_EQ(queueClips, 2 * currentClips);
  EXPECT_EQ(FForm->StatusPanelText(0), "Export finished.") << Log().toStdString();

  // The whole queue chosen without the dialog reading it: read afterwards.
  dialogs.Answer<TCRNExportEventsDialog>([&](const TCRNExportEventsChoice& AChoice) {
    EXPECT_EQ(unread(*AChoice.Job), std::vector<std::string>{"second.mp4"});
    TCRNExportEventsChoice chosen = AChoice;
    chosen.CurrentVideoOnly = false;
    return std::optional<TCRNExportEventsChoice>(chosen);
  });
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "queue-again.mp4").string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FForm->StatusPanelText(0), "Export finished.") << Log().toStdString();
  ASSERT_TRUE(fs::exists(FScratch / "queue-again.mp4"));
  EXPECT_EQ(fs::file_size(FScratch / "queue-again.mp4"), fs::file_size(FScratch / "queue.mp4"));
}

// The export reads a snapshot of its own: the window may let go of the
// shown result (another file shown, say) while the export runs.
TEST_F(MainFormJobs, ExportEventsKeepsItsEventsWhenTheShownResultGoes) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  auto lineOf = [&](const QString& AStart, int AIndex) {
    QStringList lines;
    for (const QString& line : Log().split('\n'))
      if (line.contains(AStart)) lines << line.mid(line.indexOf(AStart));
    return AIndex < lines.size() ? lines[AIndex] : QString();
  };
  // Undisturbed, for comparison.
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "first.mp4").string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  const QString intervals = lineOf("Export intervals: ", 0);
  ASSERT_FALSE(intervals.isEmpty()) << Log().toStdString();

  // The exporter's first log line is delivered while its worker waits: the
  // shown result goes before the worker collects a single event.
  bool dropped = false;
  // Cut when the test ends: the window logs again as it closes, after the
  // locals this watch refers to are gone.
  const QMetaObject::Connection watch = QObject::connect(
      FForm->findChild<QPlainTextEdit*>("MemoLog"), &QPlainTextEdit::textChanged, FForm.get(), [&] {
    if (dropped || Log().count("Event report export started") < 2) return;
    dropped = true;
    FForm->Displayed().ShowAnalysisResult(nullptr, false);
  });
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "second.mp4").string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(dropped);
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(lineOf("Export intervals: ", 1), intervals);
  EXPECT_EQ(FForm->StatusPanelText(0), "Export finished.") << Log().toStdString();
  ASSERT_TRUE(fs::exists(FScratch / "second.mp4"));
  EXPECT_EQ(fs::file_size(FScratch / "second.mp4"), fs::file_size(FScratch / "first.mp4"));
  QObject::disconnect(watch);
}

// The selected video's events are the ones shown, not those of its saved
// file: with every shown event rejected, nothing is left to export.
TEST_F(MainFormJobs, ExportEventsTakesTheShownEventsNotTheSavedOnes) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  ASSERT_FALSE(FForm->Displayed().Result()->Events().empty());
  for (const auto& event : FForm->Displayed().Result()->Events()) event->Status = mesRejected;
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  std::unique_ptr<TCRNExportResult> preview;
  dialogs.Answer<TCRNExportEventsDialog>([&](const TCRNExportEventsChoice& AChoice) {
    preview = PreviewExportJob(*AChoice.Job, true, emAllMotion);
    return std::optional<TCRNExportEventsChoice>(AChoice);
  });
  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "none.mp4").string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->IntervalCount, 0);
  EXPECT_TRUE(Log().contains("No segments matched the selected export options.")) << Log().toStdString();
  EXPECT_FALSE(fs::exists(FScratch / "none.mp4"));
}

// The snapshots are taken behind a box that shows when they take long; its
// Cancel ends the command before the dialog.
TEST_F(MainFormJobs, CancelWhileExportEventsPreparesShowsNoDialog) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  // Held until told to stop, as a day's results would take their time (the
  // bound only catches a hang).
  std::atomic<bool> sawStop{false};
  FForm->ExportCommands().SetPreparation([&](TCRNExportJob&, TaskProgress& AProgress) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!AProgress.StopRequested() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sawStop = AProgress.StopRequested();
  });
  QString boxText;
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->objectName() != "ExportPrepareProgress") return;
    press.stop();
    boxText = box->labelText();
    QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
  });
  press.start(5);
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.Clear();
  Trigger("actExportReport");
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(boxText, "Preparing the export of walk.mp4...");
  EXPECT_EQ(dialogs.Calls<TCRNExportEventsDialog>(), 0);
  EXPECT_TRUE(Log().contains("Export Events cancelled."));
  EXPECT_FALSE(FForm->IsBusy());
  for (const auto& call : FPrompts.Calls()) EXPECT_NE(call.Type, TCRNTestPrompts::Call::Type::Save);
}

TEST_F(MainFormJobs, ExportOntoItsOwnSourceShowsTheExportersRefusalAndKeepsTheSource) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  const fs::path source = FScratch / "walk.mp4";
  const auto size = fs::file_size(source);
  const auto written = fs::last_write_time(source);
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.AnswerFiles({QString::fromStdString(source.string())});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(FForm->StatusPanelText(0).startsWith("Export failed: ")) << Log().toStdString();
  EXPECT_GT(FForm->StatusPanelText(0).size(), QString("Export failed: ").size());
  EXPECT_TRUE(Log().contains("Event report export failed: "));
  EXPECT_EQ(fs::file_size(source), size);
  EXPECT_EQ(fs::last_write_time(source), written);
}

// A target that cannot be written: the reason in the system's words and the
// file, in an error box as a failed save shows, not only in the log.
TEST_F(MainFormJobs, AnExportThatCannotWriteShowsItsReasonInABox) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  std::ofstream(FScratch / "blocker") << "a file where the folder should be";
  const std::string target = (FScratch / "blocker" / "out.mp4").string();
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerOk<TCRNExportEventsDialog>();
  FPrompts.AnswerFiles({QString::fromStdString(target)});
  Trigger("actExportReport");
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Error);
  const std::string shown = FPrompts.LastMessage()->Text.toStdString();
  EXPECT_EQ(shown.rfind("Export failed: Could not open output MP4 for writing: " + target, 0), 0u) << shown;
  EXPECT_NE(shown.find("Not a directory"), std::string::npos) << shown;
  EXPECT_TRUE(Log().contains(QString::fromStdString("Event report export failed: "))) << Log().toStdString();
  EXPECT_TRUE(FForm->StatusPanelText(0).startsWith("Export failed: "));
}

TEST_F(MainFormJobs, CancelledExportDialogStartsNothing) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  TCRNScriptedDialogs dialogs;
  TCRNDialogsScope scope(dialogs);
  dialogs.AnswerCancel<TCRNExportEventsDialog>();
  Trigger("actExportReport");
  EXPECT_FALSE(FForm->IsBusy());
  for (const auto& call : FPrompts.Calls()) EXPECT_NE(call.Type, TCRNTestPrompts::Call::Type::Save);
}

TEST_F(MainFormJobs, ExportWhileAnalysing) {
  for (const char* name : {"a.mp4", "b.mp4"})
    ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip(name)), nullptr);
  Trigger("actAnalyzeProject");
  ASSERT_TRUE(FForm->IsBusy());
  auto job = std::make_unique<TCRNExportJob>();
  job->OutputFileName = (FScratch / "never.mp4").string();
  FForm->ExportCommands().RunEventReportExportJob(std::move(job));
  EXPECT_TRUE(Log().contains("Analysis is already running."));
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(fs::exists(FScratch / "never.mp4"));
}

TEST_F(MainFormJobs, SegmentExportWithoutASelectionIsOnlyLogged) {
  FPrompts.Clear();
  FForm->ExportCommands().ExportSelectedSegment();
  EXPECT_TRUE(Log().contains("No selected segment is available for export."));
  EXPECT_TRUE(FPrompts.Calls().empty());
  EXPECT_EQ(FForm->ExportCommands().BuildSegmentExportJob("x.mp4"), nullptr);
}

TEST_F(MainFormJobs, SegmentExportOfTheSelectedEvent) {
  ASSERT_NE(AddWalk("walk.mp4"), nullptr);
  ScanMotion("walk.mp4");
  ASSERT_FALSE(FForm->Displayed().Result()->Events().empty());
  FForm->TimelinePreview().SelectListedEvent(0);
  ASSERT_NE(FForm->Displayed().SelectedEvent(), nullptr);
  const TQZMotionEvent& event = *FForm->Displayed().SelectedEvent();
  auto job = FForm->ExportCommands().BuildSegmentExportJob("seg.mp4");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->ManualIntervals.size(), 1u);
  const TCRNExportInterval& i = job->ManualIntervals[0];
  EXPECT_EQ(i.SourceFileId, File("walk.mp4")->FileId);
  EXPECT_EQ(i.SourceDisplayName, "walk.mp4");
  EXPECT_EQ(i.StartTimeMs, std::max<int64_t>(0, event.StartTimeMs - 2000));
  EXPECT_EQ(i.EndTimeMs, std::min<int64_t>(File("walk.mp4")->DurationMs, event.EndTimeMs + 2000));
  EXPECT_FALSE(job->MergeIntervals);
  EXPECT_EQ(job->Mode, emAllMotion);

  FPrompts.AnswerFiles({QString::fromStdString((FScratch / "segment").string())});
  FForm->ExportCommands().ExportSelectedSegment();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(fs::exists(FScratch / "segment.mp4")) << Log().toStdString();
  EXPECT_TRUE(FPrompts.Calls().back().Request.Title.startsWith(QString::fromUtf8("Export Events\u2026 | 1 clip, ")));
}

}  // namespace
}  // namespace crn::test
