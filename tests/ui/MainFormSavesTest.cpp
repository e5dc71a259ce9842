// How the window saves: the commands change the project and ask for a save,
// which is written once per burst, off the main thread; and a second window
// on the same project file never undoes the first one's work.
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "project/CRNProjectArchive.h"
#include "tests/review/ManualControlClock.h"
#include "tests/ui/HeldSaves.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNSaveRules.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kJobTimeoutMs = 120000;

TEST(SaveRules, WhatASaveDoes) {
  EXPECT_EQ(SaveStepFor(false, false), TCRNSaveStep::Nothing);
  EXPECT_EQ(SaveStepFor(false, true), TCRNSaveStep::Nothing) << "another window's save is no change of this one's";
  EXPECT_EQ(SaveStepFor(true, false), TCRNSaveStep::Write);
  EXPECT_EQ(SaveStepFor(true, true), TCRNSaveStep::Ask);
}

TEST(SaveRules, TheQuestionsButtonsAndTheirAnswers) {
  const QStringList buttons = ChangedFileButtons();
  ASSERT_EQ(buttons.size(), 4);
  const struct {
    int Index;
    TCRNChangedFileChoice Choice;
    const char* Button;
  } cases[] = {
      {0, TCRNChangedFileChoice::SaveAs, "Save As..."},
      {1, TCRNChangedFileChoice::Overwrite, "Overwrite"},
      {2, TCRNChangedFileChoice::LeaveFile, "Leave File"},
      {3, TCRNChangedFileChoice::Cancel, "Cancel"},
      {-1, TCRNChangedFileChoice::Cancel, nullptr},
      {4, TCRNChangedFileChoice::Cancel, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Index);
    EXPECT_EQ(ChangedFileChoiceOf(c.Index), c.Choice);
    if (c.Button) {
      EXPECT_EQ(buttons[c.Index], c.Button);
    }
  }
  EXPECT_TRUE(ChangedFileQuestion("/p/x.crnproj").contains("\"/p/x.crnproj\""));
}

// The window's saves run on a clock the test moves, so however slowly a
// busy machine runs the commands, they fall in one quiet window.
class MainFormSaves : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    FForm->ProjectCommands().UseAutoSaveClock(FClock.Clock());
  }
  void TearDown() override {
    // The form outlives this test's clock.
    if (FForm) FForm->ProjectCommands().UseAutoSaveClock(TCRNControlClock::System());
  }
  const TCRNProjectAutoSave& AutoSave() const { return FForm->ProjectCommands().AutoSave(); }
  // The quiet time passes and the write ends.
  bool LetTheSaveRun() {
    FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
    return QTest::qWaitFor([&] { return !AutoSave().Pending() && !AutoSave().Writing(); }, kJobTimeoutMs);
  }
  std::unique_ptr<TCRNProject> Saved() const { return TCRNProject::LoadFromFile(Project()->ProjectFileName()); }

  TManualClock FClock;
};

// Each command changes the project and asks for a save: nothing is written
// on the spot, and the one write that follows the quiet time holds the change.
// ctest-labels: threaded
TEST_F(MainFormSaves, CommandsAskForASaveThatIsWrittenOnceAfterThem) {
  FForm->show();  // the list reads the videos' metadata as it shows them
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  FPrompts.AnswerFiles({Clip("a.mp4"), Clip("b.mp4")});
  Trigger("actVideoAddFiles");
  ASSERT_NE(Project(), nullptr);
  // The metadata the list reads for them are saved with them.
  const auto allHaveMetadata = [this] {
    for (const auto& f : Project()->Files())
      if (f->FingerprintJson.empty()) return false;
    return true;
  };
  ASSERT_TRUE(QTest::qWaitFor(allHaveMetadata, kJobTimeoutMs));
  ASSERT_TRUE(LetTheSaveRun());
  ASSERT_EQ(Saved()->Files().size(), 2u);
  fs::copy_file(FScratch / "a.mp4", FScratch / "moved.mp4");

  const struct {
    const char* What;
    std::function<void()> Command;
    std::function<bool(const TCRNProject&)> Saved;
  } cases[] = {
      {"locate",
       [&] {
         FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
         FPrompts.AnswerFiles({Clip("moved.mp4")});
         FForm->ProjectCommands().LocateSourceClick();
       },
       [&](const TCRNProject& p) { return p.FindFileBySourceFileName(Clip("moved.mp4").toStdString()) != nullptr; }},
      {"threshold",
       [&] { FForm->ReviewPanel().SetFileSelectionThreshold(FForm->SelectedProjectFile(), 37); },
       [&](const TCRNProject& p) {
         return p.Files()[0]->Overrides.HasSelectionOverride && p.Files()[0]->Overrides.SelectionThresholdPercent == 37;
       }},
      {"mask override",
       [&] { FForm->ProjectCommands().SaveFileMaskOverride(FForm->SelectedProjectFile(), "[0,1,1,0]", 2, 2); },
       [&](const TCRNProject& p) { return p.Files()[0]->Overrides.HasMaskOverride; }},
      {"remove file", [&] { Trigger("actVideoRemoveFile"); },
       [&](const TCRNProject& p) { return p.Files().size() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const uint64_t before = ProjectArchiveSaveCount();
    c.Command();
    EXPECT_TRUE(AutoSave().Pending());
    EXPECT_FALSE(c.Saved(*Saved())) << "not written on the spot";
    EXPECT_EQ(ProjectArchiveSaveCount(), before);
    ASSERT_TRUE(LetTheSaveRun());
    EXPECT_EQ(ProjectArchiveSaveCount(), before + 1);
    EXPECT_TRUE(c.Saved(*Saved()));
  }
}

// A Motion Scan's queued, running and finished states and its result are
// saved together once the scan is over and the quiet time has passed.
// ctest-labels: threaded
TEST_F(MainFormSaves, AMotionScanIsSavedOnceWhenItIsOver) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Scan", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  ASSERT_TRUE(LetTheSaveRun());
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  const uint64_t before = ProjectArchiveSaveCount();
  Trigger("actAnalyzeSelected");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs));
  ASSERT_EQ(FForm->SelectedProjectFile()->Status, pfsMdDone);
  EXPECT_EQ(ProjectArchiveSaveCount(), before);
  ASSERT_TRUE(LetTheSaveRun());
  EXPECT_EQ(ProjectArchiveSaveCount(), before + 1);
  const auto saved = Saved();
  ASSERT_EQ(saved->Files().size(), 1u);
  EXPECT_EQ(saved->Files()[0]->Status, pfsMdDone);
  EXPECT_TRUE(fs::is_regular_file(saved->ResolveProjectFileName(saved->Files()[0]->MotionResultJsonFileName)));
}

// A failing save is shown once, not once per retry, and the change stays
// pending until a save succeeds.
// ctest-labels: threaded
TEST_F(MainFormSaves, AFailingSaveIsShownOnceAndStaysPending) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Held", false));
  const fs::path own = Project()->ProjectFileName();
  const fs::path held = own.parent_path() / "HeldElsewhere.crnproj";
  auto holder = TCRNProject::CreateNew("Holder");
  holder->SaveAs(held);
  Project()->SetProjectFileName(held);
  for (int i = 0; i < 3; ++i) {
    Project()->Settings().GridCols = 3 + i;
    FForm->ProjectCommands().SaveCurrentProject();
    FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
    EXPECT_TRUE(AutoSave().Pending());
  }
  EXPECT_EQ(FPrompts.Messages().size(), 1);
  EXPECT_TRUE(FPrompts.Messages().front().startsWith("Project could not be saved: "));
  EXPECT_EQ(Log().count("Project could not be saved: "), 1);
  holder.reset();
  FForm->ProjectCommands().SaveCurrentProject();
  ASSERT_TRUE(LetTheSaveRun());
  EXPECT_EQ(TCRNProject::LoadFromFile(held)->Settings().GridCols, 5);
}

// The selection threshold of the project's one video, as saved.
int Threshold(const TCRNProject& project) {
  const TCRNProjectFile& file = *project.Files().at(0);
  return file.Overrides.HasSelectionOverride ? file.Overrides.SelectionThresholdPercent : -1;
}

// A change made while a background write runs, then a close, a switch to
// another project or the window's close, each cancelled at the "Saving
// project" box that waits for that write (its Cancel button, or Escape):
// the window keeps the project with the change, and the change reaches the
// file within the auto-save's delay.
// ctest-labels: threaded
TEST_F(MainFormSaves, ACancelledLeaveKeepsTheChangeMadeDuringTheWriteItWaitedFor) {
  // Not shown: the list reads no metadata, so nothing but the test's own
  // changes asks for a save.
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Kept", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  ASSERT_TRUE(LetTheSaveRun());
  const QString name = QString::fromStdString(Project()->ProjectFileName().filename().string());
  const fs::path other = FScratch / "Other.crnproj";
  TCRNProject::CreateNew("Other")->SaveAs(other);

  const struct {
    const char* What;
    TCancel Cancel;
    std::function<bool()> Leave;  // true when the project was left
  } cases[] = {
      {"close", TCancel::CancelButton, [&] { Trigger("actProjectClose"); return Project() == nullptr; }},
      {"close", TCancel::Escape, [&] { Trigger("actProjectClose"); return Project() == nullptr; }},
      {"switch", TCancel::CancelButton,
       [&] { return FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(other.string())); }},
      {"switch", TCancel::Escape,
       [&] { return FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(other.string())); }},
      {"the window's close", TCancel::Escape, [&] { return FForm->close(); }},
  };
  int threshold = 37;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ", " + CancelName(c.Cancel));
    HeldWrite held(THold::WholeWrite, [&](TCRNProjectAutoSave::TWriteRunner run) {
      FForm->ProjectCommands().Session().SetAutoSaveWriteRunner(std::move(run));
    });
    FForm->ReviewPanel().SetFileSelectionThreshold(FForm->SelectedProjectFile(), threshold);
    FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.Holding(); }, kJobTimeoutMs));
    FForm->ReviewPanel().SetFileSelectionThreshold(FForm->SelectedProjectFile(), threshold + 1);

    const qsizetype cancelled = Log().count("Project save cancelled;");
    const CancelSaveBoxWhenShown cancel(c.Cancel, held);
    EXPECT_FALSE(c.Leave());
    EXPECT_EQ(cancel.Text(), "Saving project \"" + name + "\"...");
    ASSERT_NE(Project(), nullptr);
    EXPECT_EQ(Threshold(*Project()), threshold + 1);
    EXPECT_EQ(Threshold(*Saved()), threshold) << "the write that was waited for";
    EXPECT_TRUE(AutoSave().Pending());
    EXPECT_EQ(Log().count("Project save cancelled;"), cancelled + 1);

    FClock.Advance(TCRNProjectAutoSave::TTiming().MaxDelayMs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !AutoSave().Pending() && !AutoSave().Writing(); }, kJobTimeoutMs));
    EXPECT_EQ(Threshold(*Saved()), threshold + 1);
    threshold += 2;
  }
  EXPECT_TRUE(FPrompts.Calls().empty());
}

// Two windows on one project file, as two program instances have it.
class MainFormOpenTwice : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    auto p = TCRNProject::CreateNew("Shared");
    p->AddVideo(Clip("a.mp4").toStdString(), true);
    FFile = FScratch / "Shared.crnproj";
    p->SaveAs(FFile);
    FSecond = std::make_unique<TMainForm>(FDispatcher, &FSecondSettings);
  }
  void TearDown() override {
    if (FSecond) FSecond->ProjectCommands().CloseProject(false);
    FSecond.reset();
  }
  QString FileName() const { return QString::fromStdString(FFile.string()); }
  QString SecondLog() const { return FSecond->findChild<QPlainTextEdit*>("MemoLog")->toPlainText(); }
  // The first window's work: a setting, saved, and the project closed.
  void FirstWorksAndCloses() {
    Project()->Settings().GridCols = 7;
    Trigger("actProjectSave");
    Trigger("actProjectClose");
    ASSERT_EQ(Project(), nullptr);
    FForm->ProjectCommands().WaitForReleasedWorkspaces();  // its lock goes with it
  }

  fs::path FFile;
  TCRNAppSettings FSecondSettings;
  std::unique_ptr<TMainForm> FSecond;
};

// The recipe: A and B open the file, A scans its video and closes, B, where
// nothing was done, closes. The file keeps A's result, and nobody is asked.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, ASecondWindowWithoutChangesLeavesTheFirstsWork) {
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
  ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
  EXPECT_FALSE(Log().contains("is open in another Corvanel window"));
  EXPECT_TRUE(SecondLog().contains(OpenElsewhereNotice(FileName()))) << SecondLog().toStdString();

  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  Trigger("actAnalyzeSelected");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs));
  ASSERT_EQ(FForm->SelectedProjectFile()->Status, pfsMdDone);
  Trigger("actProjectClose");
  ASSERT_EQ(Project(), nullptr);
  FForm->ProjectCommands().WaitForReleasedWorkspaces();

  const uint64_t before = ProjectArchiveSaveCount();
  FSecond->findChild<QAction*>("actProjectClose")->trigger();
  EXPECT_EQ(FSecond->CurrentProject(), nullptr);
  EXPECT_EQ(ProjectArchiveSaveCount(), before) << "nothing of its own to write";
  EXPECT_TRUE(FPrompts.Questions().empty());
  const auto saved = TCRNProject::LoadFromFile(FFile);
  ASSERT_EQ(saved->Files().size(), 1u);
  EXPECT_EQ(saved->Files()[0]->Status, pfsMdDone);
}

// B changed something too: its close asks what becomes of the file.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, ASecondWindowWithChangesAsksBeforeWritingOverTheFile) {
  const fs::path other = FScratch / "Other.crnproj";
  const struct {
    const char* What;
    int Answer;
    bool Closed;       // B let go of the project
    int FileGridCols;  // what the shared file holds afterwards (A wrote 7)
    int FileGridRows;  // (B set 5)
    bool OtherWritten;
  } cases[] = {
      {"overwrite", 1, true, TCRNProjectSettings().GridCols, 5, false},
      {"leave the file", 2, true, 7, TCRNProjectSettings().GridRows, false},
      {"save as", 0, true, 7, TCRNProjectSettings().GridRows, true},
      {"cancel", 3, false, 7, TCRNProjectSettings().GridRows, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FSecond->ProjectCommands().WaitForReleasedWorkspaces();
    auto fresh = TCRNProject::CreateNew("Shared");
    fresh->SaveAs(FFile);
    fresh.reset();
    fs::remove(other);
    FPrompts.Clear();
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
    ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
    FirstWorksAndCloses();
    FSecond->CurrentProject()->Settings().GridRows = 5;
    FPrompts.AnswerQuestion(c.Answer);
    if (c.Answer == 0) FPrompts.AnswerFiles({QString::fromStdString(other.string())});
    FSecond->findChild<QAction*>("actProjectClose")->trigger();

    const auto questions = FPrompts.Questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].Caption, kChangedFileCaption);
    EXPECT_EQ(questions[0].Text, ChangedFileQuestion(FileName()));
    EXPECT_EQ(questions[0].Buttons, ChangedFileButtons());
    EXPECT_EQ(questions[0].Kind, TCRNMessageKind::Warning);
    EXPECT_EQ(FSecond->CurrentProject() == nullptr, c.Closed);
    const auto saved = TCRNProject::LoadFromFile(FFile);
    EXPECT_EQ(saved->Settings().GridCols, c.FileGridCols);
    EXPECT_EQ(saved->Settings().GridRows, c.FileGridRows);
    EXPECT_EQ(fs::exists(other), c.OtherWritten);
    if (c.OtherWritten) {
      EXPECT_EQ(TCRNProject::LoadFromFile(other)->Settings().GridRows, 5);
    }
    if (!c.Closed) FSecond->ProjectCommands().CloseProject(false);
  }
}

// A background save in B that finds the file saved by A writes nothing, says
// so once, and the question comes with B's own Save.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, ABackgroundSaveNeverWritesOverTheOtherWindowsSave) {
  TManualClock clock;
  FSecond->ProjectCommands().UseAutoSaveClock(clock.Clock());
  struct SystemClockAgain {
    TMainForm& form;
    ~SystemClockAgain() { form.ProjectCommands().UseAutoSaveClock(TCRNControlClock::System()); }
  } systemClockAgain{*FSecond};
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
  ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
  FirstWorksAndCloses();
  const uint64_t before = ProjectArchiveSaveCount();
  for (int rows : {5, 6}) {
    FSecond->CurrentProject()->Settings().GridRows = rows;
    FSecond->ProjectCommands().SaveCurrentProject();
    clock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
  }
  EXPECT_EQ(ProjectArchiveSaveCount(), before);
  EXPECT_TRUE(FSecond->ProjectCommands().AutoSave().Pending());
  EXPECT_EQ(SecondLog().count(ChangedElsewhereNotice(FileName())), 1);
  EXPECT_EQ(TCRNProject::LoadFromFile(FFile)->Settings().GridCols, 7);

  FPrompts.AnswerQuestion(1);  // overwrite
  FSecond->findChild<QAction*>("actProjectSave")->trigger();
  EXPECT_EQ(FPrompts.Questions().size(), 1u);
  EXPECT_EQ(TCRNProject::LoadFromFile(FFile)->Settings().GridRows, 6);
  EXPECT_FALSE(FSecond->ProjectCommands().AutoSave().Pending());
}

}  // namespace
}  // namespace crn::test
