// The open project's lifetime without the window: what a change asked for
// stays asked for until a write that holds it has landed, whichever way a
// save that waited for a background write ends.
#include <gtest/gtest.h>

#include <QStringList>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/TextFiles.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/review/ManualControlClock.h"
#include "tests/ui/HeldSaves.h"
#include "ui/CRNProjectSession.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kWriteTimeoutMs = 120000;

class SessionLog final : public TCRNProjectSessionHost {
 public:
  void AppendLog(const QString& line) override { Lines << line; }
  void SetStatusDetail(const QString& text) override { Detail = text; }
  void ProjectSavedUnderAnotherName() override { ++SavedUnderAnotherName; }

  QStringList Lines;
  QString Detail;
  int SavedUnderAnotherName = 0;
};

class ProjectSession : public testing::Test {
 protected:
  ProjectSession() : FScope(FPrompts) {}
  void SetUp() override {
    FSession.UseAutoSaveClock(FClock.Clock());
    auto project = TCRNProject::CreateNew("Lifetime");
    // A stored clip large enough that a later save updates the archive in
    // place rather than writing it whole.
    std::ofstream(project->ReportsPath() / "clip.mp4", std::ios::binary) << IncompressibleBytes(2 << 20);
    project->Save();
    FFile = project->ProjectFileName();
    FSession.Adopt(std::move(project));
  }
  void TearDown() override {
    FSession.Close();
    FSession.WaitForReleasedWorkspaces();
  }

  TCRNProject& Project() { return *FSession.Project(); }
  const TCRNProjectAutoSave& AutoSave() const { return FSession.AutoSave(); }
  int SavedGridCols() const { return TCRNProject::LoadFromFile(FFile)->Settings().GridCols; }
  // A change, as the commands make one: the project changes and asks.
  void Change(int gridCols) {
    Project().Settings().GridCols = gridCols;
    Project().RequestSave();
  }
  bool WriteEnded() const {
    return QTest::qWaitFor([&] { return !AutoSave().Writing(); }, kWriteTimeoutMs);
  }
  // The auto-save's whole delay passes and what it starts is written.
  bool LetTheDelayPass() {
    FClock.Advance(TCRNProjectAutoSave::TTiming().MaxDelayMs);
    return QTest::qWaitFor([&] { return !AutoSave().Pending() && !AutoSave().Writing(); }, kWriteTimeoutMs);
  }
  // The auto-save starts writing gridCols, held as how says, and a later
  // change (gridCols + 1) arrives while it is held.
  void ChangeDuringAHeldWrite(HeldWrite& held, int gridCols) {
    Change(gridCols);
    FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
    ASSERT_TRUE(AutoSave().Writing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.Holding(); }, kWriteTimeoutMs));
    Change(gridCols + 1);
    ASSERT_TRUE(AutoSave().Pending());
  }
  HeldWrite Hold(THold how) {
    return HeldWrite(how, [this](TCRNProjectAutoSave::TWriteRunner run) { FSession.SetAutoSaveWriteRunner(run); });
  }

  UserFoldersInScratch FFolders;
  TCRNQtDispatcher FDispatcher;
  TCRNTestPrompts FPrompts;
  TCRNPromptsScope FScope;
  TManualClock FClock;
  SessionLog FLog;
  TCRNProjectSession FSession{FLog, nullptr, FDispatcher};
  fs::path FFile;
};

// The save that leaves a project waits behind the box for the background
// write; cancelled there, it keeps the change that came during that write:
// still pending, and written within the auto-save's delay.
// ctest-labels: threaded
TEST_F(ProjectSession, ACancelledWaitForABackgroundWriteKeepsTheChangeMadeDuringIt) {
  // The updates in place first, while the archive holds the clip that
  // makes them worth it.
  const struct {
    THold How;
    TCancel Cancel;
  } cases[] = {
      {THold::UpdateInPlace, TCancel::CancelButton},
      {THold::UpdateInPlace, TCancel::Escape},
      {THold::WholeWrite, TCancel::CancelButton},
      {THold::WholeWrite, TCancel::Escape},
  };
  int gridCols = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.How == THold::WholeWrite ? "whole write, " : "update in place, ") +
                 CancelName(c.Cancel));
    if (c.How == THold::WholeWrite) fs::remove(Project().ReportsPath() / "clip.mp4");  // written whole again
    gridCols += 2;
    HeldWrite held = Hold(c.How);
    ASSERT_NO_FATAL_FAILURE(ChangeDuringAHeldWrite(held, gridCols));
    const CancelSaveBoxWhenShown cancel(c.Cancel, held);
    EXPECT_EQ(FSession.Save(), TCRNSaveOutcome::Cancelled);
    EXPECT_EQ(cancel.Text(), "Saving project \"Lifetime.crnproj\"...");
    EXPECT_EQ(SavedGridCols(), gridCols) << "the write that was waited for landed";
    EXPECT_EQ(Project().Settings().GridCols, gridCols + 1);
    EXPECT_TRUE(AutoSave().Pending()) << "the later change is still to be saved";
    ASSERT_TRUE(LetTheDelayPass());
    EXPECT_EQ(SavedGridCols(), gridCols + 1);
  }
}

// The same wait, not cancelled: the save takes in the later change, and
// nothing is left pending.
// ctest-labels: threaded
TEST_F(ProjectSession, AWaitThatRunsToItsEndSavesTheLaterChange) {
  HeldWrite held = Hold(THold::WholeWrite);
  ASSERT_NO_FATAL_FAILURE(ChangeDuringAHeldWrite(held, 30));
  QTimer release;
  QObject::connect(&release, &QTimer::timeout, [&] {
    if (SaveBox()) held.Release();
  });
  release.start(5);
  EXPECT_EQ(FSession.Save(), TCRNSaveOutcome::Saved);
  EXPECT_EQ(SavedGridCols(), 31);
  EXPECT_FALSE(AutoSave().Pending());
  EXPECT_TRUE(FPrompts.Calls().empty());
}

// Every other way a save may end without writing what was asked for: the
// request stays pending, and once the cause is gone (the user overwrites,
// the disk has room) the change reaches the file.
// ctest-labels: threaded
TEST_F(ProjectSession, ASaveThatDoesNotLandLeavesTheRequestPending) {
  struct Case {
    const char* What;
    std::function<void()> Arrange;
    std::function<void()> Act;
    std::function<void()> Clear;  // what lets the change reach the file afterwards
  };
  // Another window saved the file (a copy of it, touched); the question is
  // answered with answer, and the next save overwrites.
  const auto askedAbout = [&](const char* what, int answer, TCRNSaveOutcome outcome) {
    return Case{what,
                [&, answer] {
                  WriteFileAtomic(FFile, ReadFileBytes(FFile));
                  FPrompts.AnswerQuestion(answer);
                },
                [&, outcome] { EXPECT_EQ(FSession.Save(), outcome); },
                [&] {
                  FPrompts.AnswerQuestion(1);
                  EXPECT_EQ(FSession.Save(), TCRNSaveOutcome::Saved);
                }};
  };
  const Case cases[] = {
      askedAbout("Cancel at the question of a file saved elsewhere", 3, TCRNSaveOutcome::Cancelled),
      askedAbout("Leave File at that question", 2, TCRNSaveOutcome::LeftFile),
      askedAbout("Save As with the file dialog cancelled", 0, TCRNSaveOutcome::Cancelled),
      {"a rename cancelled while it waits for the background write",
       [] {},
       [&] {
         HeldWrite held = Hold(THold::WholeWrite);
         ASSERT_NO_FATAL_FAILURE(ChangeDuringAHeldWrite(held, Project().Settings().GridCols));
         const CancelSaveBoxWhenShown cancel(TCancel::Escape, held);
         EXPECT_FALSE(FSession.Rename("Renamed"));
         EXPECT_EQ(Project().ProjectName(), "Lifetime");
       },
       [] {}},
      {"a failed save",
       [] {},
       [&] {
         FileSizeLimit full(1 << 20);  // the archive is larger: its update cannot be written
         EXPECT_ANY_THROW(FSession.Save());
       },
       [] {}},
  };
  int gridCols = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(LetTheDelayPass());
    c.Arrange();
    Change(gridCols += 10);  // past what the case before left
    c.Act();
    EXPECT_TRUE(AutoSave().Pending());
    c.Clear();
    ASSERT_TRUE(LetTheDelayPass());
    EXPECT_EQ(SavedGridCols(), Project().Settings().GridCols);
  }
}

}  // namespace
}  // namespace crn::test
