// How the window saves: the commands change the project and ask for a save,
// which is written once per burst, off the main thread; and a second window
// on the same project file never undoes the first one's work.
#include <QApplication>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/TextFiles.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/review/ManualControlClock.h"
#include "tests/ui/HeldSaves.h"
#include "tests/ui/MainFormTestSupport.h"
#include "ui/CRNSaveRules.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

constexpr int kJobTimeoutMs = 120000;

TEST(SaveRules, WhatASaveDoes) {
  const struct {
    bool Own, ChangedElsewhere, OpenElsewhere;
    TCRNSaveStep Step;
    const char* Why;
  } cases[] = {
      {false, false, false, TCRNSaveStep::Nothing, ""},
      {false, true, false, TCRNSaveStep::Nothing, "another window's save is no change of this one's"},
      {false, false, true, TCRNSaveStep::Nothing, "nothing of its own to write"},
      {true, false, false, TCRNSaveStep::Write, ""},
      {true, true, false, TCRNSaveStep::Ask, ""},
      {true, false, true, TCRNSaveStep::AskReadOnly, "the file cannot be written while held"},
      {true, true, true, TCRNSaveStep::AskReadOnly, "overwriting is no way out while held"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SaveStepFor(c.Own, c.ChangedElsewhere, c.OpenElsewhere), c.Step)
        << c.Own << c.ChangedElsewhere << c.OpenElsewhere << " " << c.Why;
}

// Each question's buttons and what they choose; a box closed without a
// button, or an answer past the buttons, cancels.
TEST(SaveRules, TheQuestionsButtonsAndTheirAnswers) {
  using C = TCRNChangedFileChoice;
  const struct {
    TCRNSaveStep Step;
    const char* Caption;
    QStringList Buttons;
    std::vector<C> Choices;
  } cases[] = {
      {TCRNSaveStep::Ask, kChangedFileCaption, {"Save As...", "Overwrite", "Leave File", "Cancel"},
       {C::SaveAs, C::Overwrite, C::LeaveFile, C::Cancel}},
      {TCRNSaveStep::AskReadOnly, kOpenElsewhereCaption, {"Save As...", "Leave File", "Cancel"},
       {C::SaveAs, C::LeaveFile, C::Cancel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Caption);
    const TCRNSaveQuestion question = SaveQuestionFor(c.Step, "/p/x.crnproj", TCRNChangedBy::AnotherWindow);
    EXPECT_EQ(question.Caption, c.Caption);
    EXPECT_TRUE(question.Text.contains("\"/p/x.crnproj\""));
    EXPECT_EQ(question.Buttons, c.Buttons);
    for (int i = 0; i < static_cast<int>(c.Choices.size()); ++i) EXPECT_EQ(question.ChoiceOf(i), c.Choices[i]) << i;
    EXPECT_EQ(question.ChoiceOf(-1), C::Cancel);
    EXPECT_EQ(question.ChoiceOf(question.CancelButton()), C::Cancel) << "Escape and the close button cancel";
    EXPECT_EQ(question.ChoiceOf(static_cast<int>(c.Choices.size())), C::Cancel);
  }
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
// saved together as soon as the scan is over, with no quiet time to wait:
// the window says it finished, and the file holds what it found.
// ctest-labels: threaded
TEST_F(MainFormSaves, AMotionScanIsSavedOnceAsSoonAsItIsOver) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Scan", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  ASSERT_TRUE(LetTheSaveRun());
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  const uint64_t before = ProjectArchiveSaveCount();
  Trigger("actAnalyzeSelected");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FForm->IsBusy(); }, kJobTimeoutMs));
  ASSERT_EQ(FForm->SelectedProjectFile()->Status, pfsMdDone);
  EXPECT_EQ(ProjectArchiveSaveCount(), before);
  EXPECT_EQ(AutoSave().DueInMs(FClock.Now), 0);
  FClock.Advance(1);  // the timer's next turn, not the quiet time
  ASSERT_TRUE(QTest::qWaitFor([&] { return !AutoSave().Pending() && !AutoSave().Writing(); }, kJobTimeoutMs));
  EXPECT_EQ(ProjectArchiveSaveCount(), before + 1);
  const auto saved = Saved();
  ASSERT_EQ(saved->Files().size(), 1u);
  EXPECT_EQ(saved->Files()[0]->Status, pfsMdDone);
  const fs::path result = saved->ResolveProjectFileName(saved->Files()[0]->MotionResultJsonFileName);
  EXPECT_TRUE(IsLeftInArchive(result)) << "the result stays in the archive until it is read";
  EXPECT_TRUE(TakeWorkspaceFile(result));
  EXPECT_TRUE(fs::is_regular_file(result));
}

// A failing save is shown once, not once per retry, and the change stays
// pending until a save succeeds.
// ctest-labels: threaded
TEST_F(MainFormSaves, AFailingSaveIsShownOnceAndStaysPending) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Full", false));
  const fs::path file = Project()->ProjectFileName();
  std::ofstream(Project()->ReportsPath() / "clip.bin", std::ios::binary) << IncompressibleBytes(1 << 20);
  {
    FileSizeLimit full(256 << 10);  // a full disk: the archive cannot be written
    for (int i = 0; i < 3; ++i) {
      Project()->Settings().GridCols = 3 + i;
      FForm->ProjectCommands().SaveCurrentProject();
      FClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !AutoSave().Writing(); }, kJobTimeoutMs));
      EXPECT_TRUE(AutoSave().Pending());
    }
  }
  ASSERT_EQ(FPrompts.Messages().size(), 1);
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Error);
  EXPECT_TRUE(FPrompts.Messages().front().startsWith("Project could not be saved: "));
  EXPECT_EQ(Log().count("Project could not be saved: "), 1);
  FForm->ProjectCommands().SaveCurrentProject();
  ASSERT_TRUE(LetTheSaveRun());
  EXPECT_EQ(TCRNProject::LoadFromFile(file)->Settings().GridCols, 5);
}

// Another program rewrote the open project file in place, and it no longer
// holds the export kept only there. Save asks first, naming the export:
// Escape writes nothing; Save As... to that same file is refused; Save As...
// to another file writes everything else there and says what it could not
// carry. The changed file is never written over.
TEST_F(MainFormSaves, AFileRewrittenElsewhereIsNeverWrittenOverAndSaveAsNamesWhatItCannotCarry) {
  const fs::path file = FScratch / "Rewritten.crnproj";
  const fs::path rest = FScratch / "Rest.crnproj";
  {
    auto p = TCRNProject::CreateNew("Rewritten");
    WriteFileAtomic(p->ReportsPath() / "events.mp4", IncompressibleBytes(1 << 20, 5));
    WriteFileAtomic(p->ReportsPath() / "events.manifest.json", "{\"clips\":1}");
    p->SaveAs(file);
  }
  const fs::path stranger = FScratch / "Stranger.crnproj";
  TCRNProject::CreateNew("Stranger")->SaveAs(stranger);
  const QString fileName = QString::fromStdString(file.string());
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(fileName));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);  // in place: the same file, other bytes
    out << ReadFileBytes(stranger);
  }
  const std::string changed = ReadFileBytes(file);
  Project()->Settings().GridCols = 5;
  const QStringList lost = {"Reports/events.manifest.json", "Reports/events.mp4"};
  const TCRNSaveQuestion expected = LostEntriesQuestion(fileName, lost);
  const auto expectAsked = [&](const TCRNTestPrompts::Call& AQuestion) {
    EXPECT_EQ(AQuestion.Caption, expected.Caption);
    EXPECT_EQ(AQuestion.Text, expected.Text);
    EXPECT_EQ(AQuestion.Buttons, QStringList({"Save As...", "Leave File", "Cancel"})) << "no Overwrite";
    EXPECT_EQ(expected.ChoiceOf(AQuestion.EscapeButton), TCRNChangedFileChoice::Cancel);
    EXPECT_EQ(AQuestion.Kind, TCRNMessageKind::Warning);
  };

  // The box closed (Escape, the title bar's close): nothing written.
  FPrompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::EscapeKey);
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Questions().size(), 1u);
  expectAsked(FPrompts.Questions()[0]);
  EXPECT_TRUE(FPrompts.Messages().isEmpty());
  EXPECT_EQ(ReadFileBytes(file), changed);
  EXPECT_EQ(Project()->ProjectFileName(), file);

  // Save As... naming the changed file itself.
  FPrompts.Clear();
  FPrompts.AnswerQuestion(0);
  FPrompts.AnswerFiles({fileName});
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Messages().size(), 1);
  EXPECT_TRUE(FPrompts.Messages()[0].contains("is the file another program changed")) << FPrompts.Messages()[0].toStdString();
  EXPECT_EQ(ReadFileBytes(file), changed);

  // Save As... another file.
  FPrompts.Clear();
  FPrompts.AnswerQuestion(0);
  FPrompts.AnswerFiles({QString::fromStdString(rest.string())});
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Questions().size(), 1u);
  expectAsked(FPrompts.Questions()[0]);
  const QString notice = NotCarriedNotice(QString::fromStdString(rest.string()), fileName, lost);
  EXPECT_EQ(FPrompts.Messages(), QStringList({notice}));
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_TRUE(Log().contains(notice));
  EXPECT_EQ(ReadFileBytes(file), changed) << "the changed file was written over";
  EXPECT_EQ(Project()->ProjectFileName(), rest);
  const auto saved = TCRNProject::LoadFromFile(rest);
  EXPECT_EQ(saved->Settings().GridCols, 5);
  EXPECT_FALSE(WorkspaceFileExists(saved->ReportsPath() / "events.mp4"));

  // From then on the project saves as any other, and its close asks nothing.
  FPrompts.Clear();
  Trigger("actProjectClose");
  EXPECT_EQ(Project(), nullptr);
  EXPECT_TRUE(FPrompts.Calls().empty());
  EXPECT_EQ(ReadFileBytes(file), changed);
}

// One byte of an export kept only in the open project's file is flipped
// where it lies (as by a failing disk, or a program that wrote into it).
// Save asks the changed-file question without naming a writer it cannot
// know; Overwrite then finds the damaged export as it copies it and asks
// again, naming it: Escape writes nothing, Save Without It writes the rest
// over the file, never the damaged bytes as if they were sound.
TEST_F(MainFormSaves, ADamagedPartIsNamedAndTheSaveCanGoWithoutIt) {
  const fs::path file = FScratch / "Damaged.crnproj";
  const std::string clip = IncompressibleBytes(1 << 20, 7);
  {
    auto p = TCRNProject::CreateNew("Damaged");
    WriteFileAtomic(p->ReportsPath() / "events.mp4", clip);
    WriteFileAtomic(p->ReportsPath() / "events.manifest.json", "{\"clips\":1}");
    p->SaveAs(file);
  }
  const QString fileName = QString::fromStdString(file.string());
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(fileName));
  {
    const std::string bytes = ReadFileBytes(file);
    const size_t at = bytes.find(clip.substr(5000, 64)) + 10;
    ASSERT_NE(at, std::string::npos);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(bytes[at] ^ 0x55));
  }
  const std::string damaged = ReadFileBytes(file);
  Project()->Settings().GridCols = 5;
  const TCRNSaveQuestion changed = SaveQuestionFor(TCRNSaveStep::Ask, fileName, TCRNChangedBy::Unknown);
  EXPECT_FALSE(changed.Text.contains("Corvanel window")) << "a writer it cannot know";
  const TCRNSaveQuestion expected =
      DamagedPartsQuestion(fileName, {"Reports/events.mp4"}, {"it is damaged (CRC mismatch)"});
  const auto expectAsked = [&](const TCRNTestPrompts::Call& AAsked, const TCRNSaveQuestion& AQuestion) {
    EXPECT_EQ(AAsked.Caption, AQuestion.Caption);
    EXPECT_EQ(AAsked.Text, AQuestion.Text);
    EXPECT_EQ(AAsked.Buttons, AQuestion.Buttons);
    EXPECT_EQ(AQuestion.ChoiceOf(AAsked.EscapeButton), TCRNChangedFileChoice::Cancel);
    EXPECT_EQ(AAsked.Kind, TCRNMessageKind::Warning);
  };
  EXPECT_EQ(expected.Buttons, QStringList({"Save Without It", "Cancel"}));

  // Overwrite, then the damaged part's question left with Escape: nothing written.
  FPrompts.AnswerQuestion(1);
  FPrompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::EscapeKey);
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Questions().size(), 2u);
  expectAsked(FPrompts.Questions()[0], changed);
  expectAsked(FPrompts.Questions()[1], expected);
  EXPECT_TRUE(FPrompts.Messages().isEmpty()) << FPrompts.Messages().join("\n").toStdString();
  EXPECT_EQ(ReadFileBytes(file), damaged);
  EXPECT_TRUE(Log().contains("Project save cancelled"));

  // Overwrite, then Save Without It.
  FPrompts.Clear();
  FPrompts.AnswerQuestion(1);
  FPrompts.AnswerQuestion(0);
  Trigger("actProjectSave");
  ASSERT_EQ(FPrompts.Questions().size(), 2u);
  expectAsked(FPrompts.Questions()[1], expected);
  EXPECT_TRUE(FPrompts.Messages().isEmpty()) << FPrompts.Messages().join("\n").toStdString();
  EXPECT_TRUE(Log().contains(SavedWithoutDamagedNotice(fileName, fileName, {"Reports/events.mp4"})));
  const auto saved = TCRNProject::LoadFromFile(file);
  EXPECT_EQ(saved->Settings().GridCols, 5);
  EXPECT_FALSE(WorkspaceFileExists(saved->ReportsPath() / "events.mp4"));
  EXPECT_TRUE(WorkspaceFileExists(saved->ReportsPath() / "events.manifest.json"));
  EXPECT_FALSE(Project()->HasUnsavedChanges());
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
// file within the auto-save's delay. The small project is written whole;
// with a stored clip in it, a change is appended to the archive in place,
// and the write is held in the middle of that update.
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

  const auto close = [&] {
    Trigger("actProjectClose");
    return Project() == nullptr;
  };
  const auto switchToOther = [&] {
    return FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(other.string()));
  };
  const struct {
    THold How;
    const char* What;
    TCancel Cancel;
    std::function<bool()> Leave;  // true when the project was left
  } cases[] = {
      {THold::WholeWrite, "close", TCancel::CancelButton, close},
      {THold::WholeWrite, "close", TCancel::Escape, close},
      {THold::WholeWrite, "switch", TCancel::CancelButton, switchToOther},
      {THold::WholeWrite, "switch", TCancel::Escape, switchToOther},
      {THold::WholeWrite, "the window's close", TCancel::Escape, [&] { return FForm->close(); }},
      {THold::UpdateInPlace, "close", TCancel::CancelButton, close},
      {THold::UpdateInPlace, "close", TCancel::Escape, close},
      {THold::UpdateInPlace, "switch", TCancel::CancelButton, switchToOther},
      {THold::UpdateInPlace, "switch", TCancel::Escape, switchToOther},
      {THold::UpdateInPlace, "the window's close", TCancel::CancelButton, [&] { return FForm->close(); }},
  };
  int threshold = 37;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.How == THold::WholeWrite ? "whole write, " : "update in place, ") + c.What + ", " +
                 CancelName(c.Cancel));
    const fs::path clip = Project()->ReportsPath() / "clip.mp4";
    if (c.How == THold::UpdateInPlace && !fs::exists(clip)) {
      // Large enough that a small change is appended rather than the
      // archive written whole.
      std::ofstream(clip, std::ios::binary) << IncompressibleBytes(2 << 20);
      FForm->ProjectCommands().SaveCurrentProject();
      ASSERT_TRUE(LetTheSaveRun());
    }
    HeldWrite held(c.How, [&](TCRNProjectAutoSave::TWriteRunner run) {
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
    if (FSecond) {
      FSecond->ProjectCommands().UseAutoSaveClock(TCRNControlClock::System());  // it outlives FSecondClock
      FSecond->ProjectCommands().CloseProject(false);
    }
    FSecond.reset();
  }
  // Answers that leave the real question box without a button: Escape, and
  // its close button.
  static constexpr int kEscapeInBox = -100, kCloseInBox = -101;
  // B, with a change of its own, is closed; the question it asks is
  // answered with the button at answer (Save As... names other), or left
  // as kEscapeInBox or kCloseInBox say. The questions asked.
  std::vector<TCRNTestPrompts::Call> SecondClosesAnswering(int answer, const fs::path& other) {
    FSecond->CurrentProject()->Settings().GridRows = 5;
    if (answer == kEscapeInBox) {
      FPrompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::EscapeKey);
    } else if (answer == kCloseInBox) {
      FPrompts.AnswerQuestionInBox(TCRNTestPrompts::TBoxExit::CloseButton);
    } else {
      FPrompts.AnswerQuestion(answer);
    }
    if (answer == 0) FPrompts.AnswerFiles({QString::fromStdString(other.string())});
    FSecond->findChild<QAction*>("actProjectClose")->trigger();
    return FPrompts.Questions();
  }
  // The question is the one step asks, as a warning whose Escape cancels.
  void ExpectAsked(const TCRNTestPrompts::Call& question, TCRNSaveStep step) const {
    const TCRNSaveQuestion asked = SaveQuestionFor(step, FileName(), TCRNChangedBy::AnotherWindow);
    EXPECT_EQ(question.Caption, asked.Caption);
    EXPECT_EQ(question.Text, asked.Text);
    EXPECT_EQ(question.Buttons, asked.Buttons);
    EXPECT_EQ(asked.ChoiceOf(question.EscapeButton), TCRNChangedFileChoice::Cancel);
    EXPECT_EQ(question.Kind, TCRNMessageKind::Warning);
  }
  // A and B open the file; B's auto-save runs on a clock the test moves.
  void BothOpenTheFile() {
    FSecond->ProjectCommands().UseAutoSaveClock(FSecondClock.Clock());
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
    ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
  }
  // B changes its grid rows to each value in turn and asks for a save,
  // each time past the quiet time.
  void SecondChangesAndAsks(std::initializer_list<int> rows) {
    for (int row : rows) {
      FSecond->CurrentProject()->Settings().GridRows = row;
      FSecond->ProjectCommands().SaveCurrentProject();
      FSecondClock.Advance(TCRNProjectAutoSave::TTiming().QuietMs);
    }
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
  TManualClock FSecondClock;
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
  // B is told in a box, where the whole path shows, not only in the status bar.
  EXPECT_EQ(FPrompts.Messages(), QStringList({OpenElsewhereNotice(FileName())}));
  ASSERT_TRUE(FPrompts.LastMessage());
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information);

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
      {"Escape on the real box", kEscapeInBox, false, 7, TCRNProjectSettings().GridRows, false},
      {"the real box's close button", kCloseInBox, false, 7, TCRNProjectSettings().GridRows, false},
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
    const auto questions = SecondClosesAnswering(c.Answer, other);
    ASSERT_EQ(questions.size(), 1u);
    ExpectAsked(questions[0], TCRNSaveStep::Ask);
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
  ASSERT_NO_FATAL_FAILURE(BothOpenTheFile());
  FirstWorksAndCloses();
  const uint64_t before = ProjectArchiveSaveCount();
  SecondChangesAndAsks({5, 6});
  EXPECT_EQ(ProjectArchiveSaveCount(), before);
  EXPECT_TRUE(FSecond->ProjectCommands().AutoSave().Pending());
  const QString told = ChangedElsewhereNotice(FileName(), TCRNChangedBy::AnotherWindow);
  EXPECT_EQ(SecondLog().count(told), 1);
  // Said in a box too, once: the status bar shows only a long path's start.
  EXPECT_EQ(FPrompts.Messages().count(told), 1);
  ASSERT_TRUE(FPrompts.LastMessage());
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_EQ(TCRNProject::LoadFromFile(FFile)->Settings().GridCols, 7);

  FPrompts.AnswerQuestion(1);  // overwrite
  FSecond->findChild<QAction*>("actProjectSave")->trigger();
  EXPECT_EQ(FPrompts.Questions().size(), 1u);
  EXPECT_EQ(TCRNProject::LoadFromFile(FFile)->Settings().GridRows, 6);
  EXPECT_FALSE(FSecond->ProjectCommands().AutoSave().Pending());
}

// While A has the file open, B cannot write it. Its close asks with the
// ways that exist here: Save As... writes B's version to another file,
// Leave File lets it go unsaved, Cancel keeps it open with its change.
// A's file is never touched.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, LeavingAProjectTheOtherWindowHasOpenAsksWhatBecomesOfTheChanges) {
  const fs::path other = FScratch / "Other.crnproj";
  const struct {
    const char* What;
    int Answer;
    bool Closed;
    bool OtherWritten;
  } cases[] = {
      {"save as", 0, true, true},
      {"leave the file", 1, true, false},
      {"cancel", 2, false, false},
      {"Escape on the real box", kEscapeInBox, false, false},
      {"the real box's close button", kCloseInBox, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    fs::remove(other);
    FPrompts.Clear();
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
    ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
    const std::string held = ReadFileBytes(FFile);
    const auto questions = SecondClosesAnswering(c.Answer, other);
    ASSERT_EQ(questions.size(), 1u);
    ExpectAsked(questions[0], TCRNSaveStep::AskReadOnly);
    EXPECT_EQ(FPrompts.Messages(), QStringList({OpenElsewhereNotice(FileName())})) << "no error box";
    EXPECT_EQ(FSecond->CurrentProject() == nullptr, c.Closed);
    EXPECT_EQ(ReadFileBytes(FFile), held);
    EXPECT_EQ(fs::exists(other), c.OtherWritten);
    if (c.OtherWritten) {
      EXPECT_EQ(TCRNProject::LoadFromFile(other)->Settings().GridRows, 5);
    }
    if (!c.Closed) {
      EXPECT_EQ(FSecond->CurrentProject()->Settings().GridRows, 5);
      FSecond->ProjectCommands().CloseProject(false);
    }
    Trigger("actProjectClose");
    FForm->ProjectCommands().WaitForReleasedWorkspaces();
    FSecond->ProjectCommands().WaitForReleasedWorkspaces();
  }
}

// Closing B's window, with a change of its own, asks too; Escape and the
// close button of the real box keep the window open with its change and
// write nothing, for either question.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, EscapeOrTheBoxsCloseKeepsTheClosingWindowAndItsChange) {
  using TBox = TCRNTestPrompts::TBoxExit;
  for (const bool firstKeepsItOpen : {false, true}) {
    for (const TBox exit : {TBox::EscapeKey, TBox::CloseButton}) {
      SCOPED_TRACE(std::string(firstKeepsItOpen ? "open elsewhere" : "saved elsewhere") +
                   (exit == TBox::EscapeKey ? ", Escape" : ", close button"));
      FPrompts.Clear();
      ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(FileName()));
      ASSERT_TRUE(FSecond->ProjectCommands().OpenProjectFile(FileName()));
      if (!firstKeepsItOpen) FirstWorksAndCloses();
      const std::string held = ReadFileBytes(FFile);
      FSecond->CurrentProject()->Settings().GridRows = 5;
      FPrompts.AnswerQuestionInBox(exit);
      EXPECT_FALSE(FSecond->close());
      ASSERT_EQ(FPrompts.Questions().size(), 1u);
      ExpectAsked(FPrompts.Questions()[0],
                  firstKeepsItOpen ? TCRNSaveStep::AskReadOnly : TCRNSaveStep::Ask);
      EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box stayed";
      ASSERT_NE(FSecond->CurrentProject(), nullptr);
      EXPECT_EQ(FSecond->CurrentProject()->Settings().GridRows, 5);
      EXPECT_EQ(ReadFileBytes(FFile), held);
      FSecond->ProjectCommands().CloseProject(false);
      if (firstKeepsItOpen) Trigger("actProjectClose");
      FForm->ProjectCommands().WaitForReleasedWorkspaces();
      FSecond->ProjectCommands().WaitForReleasedWorkspaces();
      // The next round starts from a file that nobody saved over.
      auto fresh = TCRNProject::CreateNew("Shared");
      fresh->SaveAs(FFile);
    }
  }
}

// B's background save while A has the file open writes nothing and tells
// B once, as a warning that names what B can do; Rename Project, the first
// way it names, keeps B's changes as a project of their own.
// ctest-labels: threaded
TEST_F(MainFormOpenTwice, TheOtherWindowHavingTheFileOpenIsToldOnceAndRenameKeepsTheChanges) {
  ASSERT_NO_FATAL_FAILURE(BothOpenTheFile());
  const std::string held = ReadFileBytes(FFile);
  SecondChangesAndAsks({5, 6});
  const QString notice = OpenElsewhereSaveNotice(FileName());
  // The open's notice, then the save's.
  ASSERT_EQ(FPrompts.Messages(), QStringList({OpenElsewhereNotice(FileName()), notice}));
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_EQ(FPrompts.LastMessage()->Text, notice);
  EXPECT_TRUE(notice.contains("Project > Rename Project...") && notice.contains("Project > Save Project"));
  EXPECT_EQ(SecondLog().count(notice), 1);
  EXPECT_TRUE(FSecond->ProjectCommands().AutoSave().Pending());
  EXPECT_EQ(ReadFileBytes(FFile), held);

  FPrompts.AnswerInput("Shared copy");
  FSecond->findChild<QAction*>("actProjectRename")->trigger();
  const fs::path renamed = FSecond->CurrentProject()->ProjectFileName();
  EXPECT_NE(renamed, FFile);
  const auto copy = TCRNProject::LoadFromFile(renamed);
  EXPECT_EQ(copy->ProjectName(), "Shared copy");
  EXPECT_EQ(copy->Settings().GridRows, 6);
  EXPECT_EQ(ReadFileBytes(FFile), held) << "the file the other window has open is left to it";
  EXPECT_FALSE(FSecond->ProjectCommands().AutoSave().Pending());
  EXPECT_EQ(FPrompts.Messages().size(), 2) << "no error";
  // B now saves to its own file.
  SecondChangesAndAsks({7});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !FSecond->ProjectCommands().AutoSave().Writing(); }, kJobTimeoutMs));
  EXPECT_EQ(TCRNProject::LoadFromFile(renamed)->Settings().GridRows, 7);
}

}  // namespace
}  // namespace crn::test
