// A project the user may not write opens in the window to be looked at: the
// title and a notice say so, a save to its file is refused with the way out,
// and Save As elsewhere ends the read-only state.
#include <sys/stat.h>

#include <QApplication>
#include <QTest>
#include <filesystem>

#include "platform/TextFiles.h"
#include "project/CRNProjectLocks.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/review/ManualControlClock.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNSaveRules.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kJobTimeoutMs = 120000;

class MainFormReadOnly : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    FForm->ProjectCommands().UseAutoSaveClock(FClock.Clock());
    auto p = TCRNProject::CreateNew("Marked");
    p->AddVideo(Clip("a.mp4").toStdString(), true);
    FFile = FScratch / "Marked.crnproj";
    p->SaveAs(FFile);
    p.reset();
    ::chmod(FFile.c_str(), 0444);
  }
  void TearDown() override {
    if (FForm) {
      FForm->ProjectCommands().UseAutoSaveClock(TCRNControlClock::System());  // the form outlives the clock
      FForm->ProjectCommands().CloseProject(false);
    }
  }
  QString FileName() const { return QString::fromStdString(FFile.string()); }
  QString Why() const { return QString::fromStdString(ProjectReadOnlyWhy(FFile, TProjectReadOnly::FileMarkedReadOnly)); }

  TManualClock FClock;
  fs::path FFile;
};

// A file marked read-only used to be replaced at the first save without a
// word; a project in a folder that takes no lock used not to open at all.
// ctest-labels: threaded
TEST_F(MainFormReadOnly, TheTitleAndANoticeSaySoAndSaveAsElsewhereIsTheWayOut) {
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
  ASSERT_NE(Project(), nullptr);
  EXPECT_TRUE(FForm->windowTitle().endsWith(" - Marked (read-only)")) << FForm->windowTitle().toStdString();
  const QString notice = ReadOnlyNotice(FileName(), TProjectReadOnly::FileMarkedReadOnly, Why());
  EXPECT_TRUE(Log().contains(notice)) << Log().toStdString();
  EXPECT_EQ(FPrompts.Messages(), QStringList{notice});
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information) << "no error: the project is shown";
  const std::string held = ReadFileBytes(FFile);
  FPrompts.Clear();

  // A change's save in the background writes nothing and says why, once,
  // with the way out.
  Project()->Settings().GridRows = 5;
  FForm->ProjectCommands().RequestSave();
  FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
  const TCRNProjectAutoSave& autoSave = FForm->ProjectCommands().AutoSave();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !autoSave.Writing() && !FPrompts.Messages().isEmpty(); }, kJobTimeoutMs));
  EXPECT_EQ(FPrompts.Messages(),
            QStringList{ReadOnlySaveNotice(FileName(), TProjectReadOnly::FileMarkedReadOnly, Why())});
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_TRUE(autoSave.Pending()) << "the change waits for the user's word";
  EXPECT_EQ(ReadFileBytes(FFile), held);

  // Save Project asks, and Save As... writes elsewhere.
  const fs::path copy = FScratch / "Copy.crnproj";
  FPrompts.Clear();
  FPrompts.AnswerQuestion(0);
  FPrompts.AnswerFiles({QString::fromStdString(copy.string())});
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Questions().size(), 1u);
  const TCRNSaveQuestion asked =
      SaveQuestionFor(TCRNSaveStep::AskReadOnly, FileName(), TCRNChangedBy::Unknown, TProjectReadOnly::FileMarkedReadOnly, Why());
  EXPECT_EQ(FPrompts.Questions()[0].Caption, kReadOnlyCaption);
  EXPECT_EQ(FPrompts.Questions()[0].Text, asked.Text);
  EXPECT_EQ(FPrompts.Questions()[0].Buttons, asked.Buttons);
  EXPECT_EQ(ReadFileBytes(FFile), held);
  EXPECT_EQ(TCRNProject::LoadFromFile(copy)->Settings().GridRows, 5);
  EXPECT_EQ(Project()->ProjectFileName(), copy);
  EXPECT_FALSE(Project()->ReadOnly());
  EXPECT_FALSE(FForm->windowTitle().contains("read-only")) << FForm->windowTitle().toStdString();
}

// Leave File and Cancel at that question write nothing; Cancel keeps the
// project open with its change.
// ctest-labels: threaded
TEST_F(MainFormReadOnly, LeavingItAsksAndWritesNothingUnasked) {
  const struct {
    const char* What;
    int Answer;
    bool Closed;
  } cases[] = {{"leave the file", 1, true}, {"cancel", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FPrompts.Clear();
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
    const std::string held = ReadFileBytes(FFile);
    Project()->Settings().GridRows = 5;
    FPrompts.AnswerQuestion(c.Answer);
    Trigger("actProjectClose");
    ASSERT_EQ(FPrompts.Questions().size(), 1u);
    EXPECT_EQ(FPrompts.Questions()[0].Caption, kReadOnlyCaption);
    EXPECT_EQ(Project() == nullptr, c.Closed);
    EXPECT_EQ(ReadFileBytes(FFile), held);
    if (!c.Closed) FForm->ProjectCommands().CloseProject(false);
    FForm->ProjectCommands().WaitForReleasedWorkspaces();
  }
}

// Rename used to write a second file beside a read-only one and keep the
// old one without a word (and failed with the lock's message in a folder
// the user may not write). It asks as a save does; Cancel, Escape or a
// cancelled file dialog change nothing, and Save As... saves the renamed
// project where the user chose and says that the old file stays.
// ctest-labels: threaded
TEST_F(MainFormReadOnly, RenameAsksAndNeverLeavesTwoFilesUnsaid) {
  const fs::path chosen = FScratch / "Elsewhere.crnproj";
  const struct {
    const char* What;
    int Answer;
    bool ChooseFile;
    bool Renamed;
  } cases[] = {{"cancel", 1, false, false},
               {"escape", TCRNTestPrompts::kEscape, false, false},
               {"save as, the file dialog cancelled", 0, false, false},
               {"save as", 0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FPrompts.Clear();
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
    const std::string held = ReadFileBytes(FFile);
    FPrompts.Clear();
    FPrompts.AnswerInput("Yard");
    FPrompts.AnswerQuestion(c.Answer);
    if (c.ChooseFile) FPrompts.AnswerFiles({QString::fromStdString(chosen.string())});
    Trigger("actProjectRename");
    ASSERT_EQ(FPrompts.Questions().size(), 1u);
    const TCRNSaveQuestion asked =
        RenameQuestionFor(FileName(), "Yard", TProjectReadOnly::FileMarkedReadOnly, Why());
    EXPECT_EQ(FPrompts.Questions()[0].Caption, asked.Caption);
    EXPECT_EQ(FPrompts.Questions()[0].Text, asked.Text);
    EXPECT_EQ(FPrompts.Questions()[0].Buttons, (QStringList{"Save As...", "Cancel"}));
    EXPECT_EQ(ReadFileBytes(FFile), held) << "the read-only file is never touched";
    EXPECT_FALSE(fs::exists(FScratch / "Yard.crnproj")) << "no second file beside it";
    if (c.Renamed) {
      EXPECT_EQ(Project()->ProjectName(), "Yard");
      EXPECT_EQ(Project()->ProjectFileName(), chosen);
      EXPECT_EQ(TCRNProject::LoadFromFile(chosen)->ProjectName(), "Yard");
      const QString notice = RenamedBesideNotice(QString::fromStdString(chosen.string()), FileName());
      EXPECT_TRUE(Log().contains(notice)) << Log().toStdString();
      EXPECT_TRUE(FPrompts.Messages().contains(notice));
    } else {
      EXPECT_EQ(Project()->ProjectName(), "Marked");
      EXPECT_EQ(Project()->ProjectFileName(), FFile);
      EXPECT_FALSE(fs::exists(chosen));
    }
    FForm->ProjectCommands().CloseProject(false);
    FForm->ProjectCommands().WaitForReleasedWorkspaces();
  }
}

}  // namespace
}  // namespace crn::test
