// The project commands on the real window: real archives in the per-user
// folders of the test run, real clips, answers through the test prompts.
#include <QFileInfo>
#include <QMenu>
#include <QSpinBox>
#include <QTest>
#include <QRegularExpression>
#include <fstream>

#include "platform/TextFiles.h"
#include "project/CRNFileIdentity.h"
#include "project/CRNProjectIds.h"
#include "project/storage/ArchiveFileSources.h"
#include "review/CRNVideoFileListView.h"
#include "tests/review/ManualControlClock.h"
#include "tests/ui/MainFormTestSupport.h"

namespace crn::test {
namespace {

using MainFormProject = MainFormProjectFixture;

// Starts with no project open, so the add command has to make one before it can take the files.
// The answers for the file dialog are queued before the action is triggered, since the dialog
// opens inside it.
TEST_F(MainFormProject, AddingTwoVideosWithoutAProjectCreatesOneNamedAfterTheFirst) {
  FPrompts.AnswerFiles({Clip("a.mp4"), Clip("b.mp4")});
  Trigger("actVideoAddFiles");
  ASSERT_NE(Project(), nullptr);
  // Only the shape of the name is checked, as its digits differ between runs: the first file's
  // stem, eight digits and six digits, such as a-12345678-123456.
  EXPECT_TRUE(
      QRegularExpression("^a-\\d{8}-\\d{6}$").match(QString::fromStdString(Project()->ProjectName())).hasMatch())
      << Project()->ProjectName();
  ASSERT_EQ(Project()->Files().size(), 2u);
  ASSERT_NE(FForm->SelectedProjectFile(), nullptr);
  // The project is named after the first file, but the selection ends on the last one added.
  EXPECT_EQ(FForm->SelectedProjectFile()->SourceFileName, Clip("b.mp4").toStdString());
  EXPECT_TRUE(Log().contains("No project was open; created a new project for the selected files."));
  EXPECT_TRUE(Log().contains("Project created: "));
  // Saved as a real archive, listed first among the recent projects.
  EXPECT_TRUE(std::filesystem::is_regular_file(Project()->ProjectFileName()));
  ASSERT_FALSE(FSettings.RecentProjectFiles().empty());
  EXPECT_EQ(FSettings.RecentProjectFiles().front(), Project()->ProjectJsonFileName().string());
  const auto request = FPrompts.Calls().front().Request;
  EXPECT_EQ(request.Title, "Add Video Files");
  EXPECT_TRUE(request.AllowMultiple);
  EXPECT_TRUE(FForm->findChild<QAction*>("actVideoRemoveFile")->isEnabled());

  // The same files again: one entry each, the duplicate is logged.
  FPrompts.AnswerFiles({Clip("a.mp4")});
  // a.mp4 is already an entry, so the count has to stay at 2 instead of going to 3.
  Trigger("actVideoAddFiles");
  EXPECT_EQ(Project()->Files().size(), 2u);
}

// A failed open must leave everything of the open project alone: the object, its name and its one
// file. The user gets an error message, and the log gets the same text.
TEST_F(MainFormProject, AProjectFileThatCannotBeReadKeepsTheCurrentProject) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Keep", false));
  ASSERT_NE(FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4")), nullptr);
  // Kept to compare identity, not content: a project that was closed and loaded again would have
  // the same name and files but could be another object.
  TCRNProject* before = Project();
  const std::filesystem::path bad = FScratch / "broken.crnproj";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the open below reads it.
  std::ofstream(bad) << "this is not a zip archive";
  EXPECT_FALSE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(bad.string())));
  EXPECT_EQ(Project(), before);
  EXPECT_EQ(Project()->ProjectName(), "Keep");
  EXPECT_EQ(Project()->Files().size(), 1u);
  const auto message = FPrompts.LastMessage();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->Kind, TCRNMessageKind::Error);
  // Only the start of the message is compared; what follows the colon is the reason given for the
  // failed read and is left open.
  const QString expected = "Could not open project \"" + QString::fromStdString(bad.string()) + "\": ";
  EXPECT_TRUE(message->Text.startsWith(expected)) << message->Text.toStdString();
  EXPECT_TRUE(Log().contains(expected));
}

// Takes one setting through the whole round: spin box, project, archive, and back into the spin
// box when the recent menu opens the archive again.
TEST_F(MainFormProject, SaveCloseAndReopenThroughTheRecentMenu) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Garage", false));
  FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
  FForm->findChild<QSpinBox*>("SpinAITrackTravel")->setValue(22);
  Trigger("actProjectSave");
  EXPECT_EQ(Project()->Settings().AITrackTravelPercent, 22);
  const std::string fileName = Project()->ProjectJsonFileName().string();
  EXPECT_TRUE(Log().contains("Project saved: " + QString::fromStdString(fileName)));
  Trigger("actProjectClose");
  EXPECT_EQ(Project(), nullptr);
  EXPECT_EQ(FForm->SelectedProjectFile(), nullptr);
  // Checked with endsWith, so closing must log nothing after this line.
  EXPECT_TRUE(Log().endsWith("Project closed."));
  EXPECT_FALSE(FForm->findChild<QAction*>("actProjectSave")->isEnabled());

  // Changes the box while no project is open. Without this the 22 expected after reopening could
  // simply be the value left in the box, and the check would prove nothing about the archive.
  FForm->findChild<QSpinBox*>("SpinAITrackTravel")->setValue(5);
  QMenu* recent = FForm->findChild<QMenu*>("miRecentProjects");
  ASSERT_FALSE(recent->actions().isEmpty());
  // The project just closed is the front entry. It shows the project's name as its text and the
  // full file name as its tooltip.
  QAction* item = recent->actions().front();
  EXPECT_EQ(item->text(), "Garage");
  EXPECT_EQ(item->toolTip(), QString::fromStdString(fileName));
  EXPECT_TRUE(item->isEnabled());
  item->trigger();
  ASSERT_NE(Project(), nullptr);
  EXPECT_EQ(Project()->ProjectName(), "Garage");
  ASSERT_EQ(Project()->Files().size(), 1u);
  EXPECT_EQ(FForm->findChild<QSpinBox*>("SpinAITrackTravel")->value(), 22);  // back from the project
  EXPECT_TRUE(Log().contains("Project loaded: " + QString::fromStdString(fileName)));

  // A source that went missing is reported on opening.
  Trigger("actProjectClose");
  // The clip is deleted while the project is closed, so it is the opening itself that has to
  // notice the missing source.
  std::filesystem::remove(FScratch / "a.mp4");
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString(fileName)));
  EXPECT_TRUE(Log().contains("Project opened with 1 missing source video file(s). Saved events remain available."));
  // isVisibleTo asks whether the button would show if the form did, so the check does not need the
  // window on the screen.
  EXPECT_TRUE(FForm->findChild<QWidget*>("BtnLocateSource")->isVisibleTo(FForm.get()));
}

// Two renames in a row: the blank one must change neither name nor file, so the second still
// starts from the project as it was created.
TEST_F(MainFormProject, RenameRefusesABlankNameAndMovesTheRecentEntry) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Before", false));
  const std::filesystem::path oldFile = Project()->ProjectJsonFileName();
  // Three spaces rather than an empty string, so a test for emptiness alone would let this name
  // through.
  FPrompts.AnswerInput("   ");
  Trigger("actProjectRename");
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  EXPECT_EQ(FPrompts.LastMessage()->Text, "Enter a project name.");
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
  EXPECT_EQ(Project()->ProjectName(), "Before");
  EXPECT_EQ(Project()->ProjectJsonFileName(), oldFile);

  FPrompts.AnswerInput("After");
  Trigger("actProjectRename");
  EXPECT_EQ(Project()->ProjectName(), "After");
  // Renaming the project also moves its file; a copy left under the old name would fail here.
  EXPECT_FALSE(std::filesystem::exists(oldFile));
  ASSERT_FALSE(FSettings.RecentProjectFiles().empty());
  EXPECT_EQ(FSettings.RecentProjectFiles().front(), Project()->ProjectJsonFileName().string());
  // The new path at the front does not rule out the old one further down, so the whole list is
  // searched for it.
  for (const std::string& entry : FSettings.RecentProjectFiles()) EXPECT_NE(entry, oldFile.string());
  EXPECT_TRUE(FForm->windowTitle().endsWith(" - After"));
  EXPECT_TRUE(Log().contains("Project renamed: After"));
  EXPECT_EQ(FForm->findChild<QMenu*>("miRecentProjects")->actions().front()->text(), "After");
}

// Removes from the last row, the first row and the only row in turn, as each picks the next
// selection differently. The list goes from a, b, c to a, b, then b, then nothing.
TEST_F(MainFormProject, RemovingFilesMovesTheSelection) {
  FPrompts.AnswerFiles({Clip("a.mp4"), Clip("b.mp4"), Clip("c.mp4")});
  Trigger("actVideoAddFiles");
  ASSERT_EQ(Project()->Files().size(), 3u);
  // Looks the selection up afresh on each call, because a removal may leave an earlier pointer
  // without its entry. With nothing selected it gives a null QString, which compares equal to the
  // empty text expected at the end.
  auto selected = [&] {
    TCRNProjectFile* f = FForm->SelectedProjectFile();
    return f ? QFileInfo(QString::fromStdString(f->SourceFileName)).fileName() : QString();
  };
  EXPECT_EQ(selected(), "c.mp4");
  Trigger("actVideoRemoveFile");  // the last row: the one before it
  EXPECT_EQ(selected(), "b.mp4");
  EXPECT_TRUE(Log().contains("Project file removed: c.mp4"));
  // The selection is on b.mp4 after the first removal; this moves it to a.mp4 so that the next
  // removal takes the first row while another follows it.
  FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
  Trigger("actVideoRemoveFile");  // the first row: the next one
  EXPECT_EQ(selected(), "b.mp4");
  Trigger("actVideoRemoveFile");  // the only one: nothing selected
  EXPECT_EQ(selected(), "");
  EXPECT_TRUE(Project()->Files().empty());
  // The archive on disk lists no file any more.
  ASSERT_TRUE(SavesWritten());
  // Loads a second project object from disk, so the check sees what was saved and not the open
  // project's memory. The saves have to be written before this, hence the order.
  auto reopened = TCRNProject::LoadFromFile(Project()->ProjectFileName());
  EXPECT_TRUE(reopened->Files().empty());
}

// Runs the same steps twice, each in a project of its own: once picking the moved file itself and
// once a copy with different content. Only the identity of the bytes can tell the two apart, as
// both have a new name.
TEST_F(MainFormProject, LocateVideoKeepsTheResultsOfTheSameVideoAndMarksAnotherStale) {
  struct Case {
    const char* picked;
    bool sameVideo;
  };
  for (const Case& c : {Case{"moved.mp4", true}, Case{"other.mp4", false}}) {
    SCOPED_TRACE(c.picked);
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject(c.picked, false));
    TCRNProjectFile* added = FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
    ASSERT_NE(added, nullptr);
    // As an analysis leaves it: done, its bytes' identity read with its metadata.
    added->Identity = ReadFileIdentity(FScratch / "a.mp4").identity;
    // An entry without a known identity would have nothing to compare the picked file with, so
    // neither case would mean anything.
    ASSERT_TRUE(added->Identity.Known());
    added->Status = pfsMdDone;
    // Moves the only copy away from the entry's path, which makes its source missing.
    std::filesystem::rename(FScratch / "a.mp4", FScratch / "moved.mp4");
    // Another video: the same file with one byte more.
    std::filesystem::copy_file(FScratch / "moved.mp4", FScratch / "other.mp4");
    // Opened for appending, so the copied content stays and grows by a single byte; this alone
    // makes it another video.
    std::ofstream(FScratch / "other.mp4", std::ios::app | std::ios::binary) << "x";
    // Has to come after the files were moved, so that the entry's source status reflects the disk.
    // The entry is then selected by its old path, which it still carries.
    FForm->ProjectCommands().RefreshSourceStatus();
    FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
    TCRNProjectFile* file = FForm->SelectedProjectFile();
    ASSERT_EQ(file, added);
    const std::string id = file->FileId;
    FPrompts.AnswerFiles({Clip(c.picked)});
    FForm->ProjectCommands().LocateSourceClick();
    EXPECT_EQ(file->SourceFileName, Clip(c.picked).toStdString());
    EXPECT_EQ(file->DisplayName, c.picked);
    EXPECT_TRUE(file->SourceAvailable);
    EXPECT_EQ(file->FileId, id);  // not recomputed
    EXPECT_EQ(FForm->SelectedProjectFile(), file);
    // Both picks move the entry to the new path and keep its id. They differ in the status: the
    // same bytes stay done, other bytes make the result stale.
    if (c.sameVideo) {
      EXPECT_FALSE(file->SourceChanged);
      EXPECT_EQ(file->Status, pfsMdDone);
      EXPECT_TRUE(Log().contains("Source located: the same video as before; its results are kept."));
      // Its saved results stand for the file at the new place.
      EXPECT_TRUE(FileIdNamesState(file->FileId, ComputeProjectFileId(file->SourceFileName)));
    } else {
      EXPECT_TRUE(file->SourceChanged);
      EXPECT_EQ(file->Status, pfsStale);
      EXPECT_EQ(LabelText("LabelReviewNote"), "Source relocated. Find motion again to validate this video.");
    }
    // Puts the folder back for the next pass, which adds a.mp4 again and would find nothing there
    // otherwise.
    std::filesystem::rename(FScratch / "moved.mp4", FScratch / "a.mp4");
    std::filesystem::remove(FScratch / "other.mp4");
  }
}

// Locate video... never gives one file to two entries, which would analyse
// and export it twice: another entry's source (by its path or through a link)
// is refused; the moved video of another entry whose file is missing is
// offered back to that entry. Escape or close changes nothing.
TEST_F(MainFormProject, LocateVideoNeverGivesOneFileToTwoEntries) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* picked;
    // The index of the button pressed: 0 is "Give it to c.mp4". kEscape leaves the question
    // without choosing a button.
    int answer;  // to the question, when one is asked
    bool asked;
    bool givenBack;  // the missing entry takes its moved video
  };
  // The first two rows expect a warning and no question, the last two exactly one question. The
  // last two pick the same file and differ only in the answer.
  const Case cases[] = {
      {"another entry's file", "b.mp4", 0, false, false},
      {"another entry's file through a link", "link-to-b.mp4", 0, false, false},
      {"a missing entry's moved video, escape", "moved-c.mp4", TCRNTestPrompts::kEscape, true, false},
      {"a missing entry's moved video, given back", "moved-c.mp4", 0, true, true},
  };
  // a.mp4 is another video than b.mp4 and c.mp4, which are copies of one.
  std::ofstream(FScratch / "a.mp4", std::ios::app | std::ios::binary) << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so the subtraction gives the row's index
    // and the projects are named Locate0 to Locate3. A loop by value would break this.
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Locate" + QString::number(&c - cases), false));
    std::vector<TCRNProjectFile*> entries;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
      TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(Clip(name));
      ASSERT_NE(file, nullptr);
      // Each entry gets the identity of its own bytes while its file is still in place; the
      // renames below would make the read fail to find it.
      file->Identity = ReadFileIdentity(FScratch / name).identity;  // as an analysis leaves it
      file->Status = pfsMdDone;
      entries.push_back(file);
    }
    // Two entries lose their source here, a.mp4 and c.mp4, while b.mp4 stays. The first is the one
    // being located, the second is the possible owner of the moved video.
    fs::rename(FScratch / "a.mp4", FScratch / "away.mp4");
    fs::rename(FScratch / "c.mp4", FScratch / "moved-c.mp4");
    // A different path to the same file, so comparing path texts would not find that b.mp4 is
    // already taken.
    fs::create_symlink(FScratch / "b.mp4", FScratch / "link-to-b.mp4");
    FForm->ProjectCommands().RefreshSourceStatus();
    FForm->ProjectCommands().RebindFileList(Clip("a.mp4"));
    ASSERT_EQ(FForm->SelectedProjectFile(), entries[0]);
    // Copies of the entries, not pointers, so that they keep the values from before the command
    // for the comparisons below.
    std::vector<TCRNProjectFile> before;
    for (const TCRNProjectFile* file : entries) before.push_back(*file);
    // Drops what earlier steps and passes recorded, so the questions counted and the last message
    // read below come from this one command.
    FPrompts.Clear();
    FPrompts.AnswerFiles({Clip(c.picked)});
    if (c.asked) FPrompts.AnswerQuestion(c.answer);
    FForm->ProjectCommands().LocateSourceClick();

    const std::vector<TCRNTestPrompts::Call> questions = FPrompts.Questions();
    ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_TRUE(questions[0].Text.contains("holds the video of c.mp4")) << questions[0].Text.toStdString();
      EXPECT_EQ(questions[0].Buttons, QStringList({"Give it to c.mp4", "Cancel"}));
      // Button 1 is "Cancel", so leaving the question with Escape counts as refusing the offer.
      EXPECT_EQ(questions[0].EscapeButton, 1);
    } else {
      ASSERT_TRUE(FPrompts.LastMessage().has_value());
      EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Warning);
      EXPECT_TRUE(FPrompts.LastMessage()->Text.contains("is already the video of b.mp4"))
          << FPrompts.LastMessage()->Text.toStdString();
    }
    // The entry located is as it was, whatever the answer.
    EXPECT_EQ(entries[0]->SourceFileName, before[0].SourceFileName);
    EXPECT_EQ(entries[0]->Status, pfsMdDone);
    EXPECT_FALSE(entries[0]->SourceChanged);
    EXPECT_EQ(entries[1]->SourceFileName, before[1].SourceFileName);
    if (c.givenBack) {
      EXPECT_EQ(entries[2]->SourceFileName, Clip("moved-c.mp4").toStdString());
      EXPECT_TRUE(entries[2]->SourceAvailable);
      // The entry that gets its video back changes only its path and availability; its id and its
      // finished status stay, so its results still belong to it.
      EXPECT_EQ(entries[2]->FileId, before[2].FileId);
      EXPECT_EQ(entries[2]->Status, pfsMdDone);
      EXPECT_TRUE(Log().contains("Source located: c.mp4 found at " + Clip("moved-c.mp4") + "; its results are kept."));
    } else {
      EXPECT_EQ(entries[2]->SourceFileName, before[2].SourceFileName);
      EXPECT_FALSE(entries[2]->SourceAvailable);
    }
    // Undoes the moves, since the next pass adds the clips under their first names. The link has
    // to go as well, because creating it again over an existing one would throw; removing it
    // leaves b.mp4 in place.
    fs::rename(FScratch / "away.mp4", FScratch / "a.mp4");
    fs::rename(FScratch / "moved-c.mp4", FScratch / "c.mp4");
    fs::remove(FScratch / "link-to-b.mp4");
  }
}

// Sets up a file with a saved result by hand, without an analysis, then stores a mask for it and
// checks the entry, the mask file and the log.
TEST_F(MainFormProject, MaskOverrideIsWrittenAndMarksTheResultStale) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Mask", false));
  TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
  ASSERT_NE(file, nullptr);
  file->ResultJsonFileName = "Results/x.motion.json";
  // The file has a saved result.
  const std::filesystem::path result = Project()->ResolveProjectFileName(file->ResultJsonFileName);
  std::filesystem::create_directories(result.parent_path());
  std::ofstream(result) << "{}";
  const QString mask = "[0,1,2,0]";
  // Passes 2 columns and 0 rows. The row count comes out as 1, both in the override below and in
  // the log as "grid 2x1".
  FForm->ProjectCommands().SaveFileMaskOverride(file, mask, 2, 0);
  EXPECT_TRUE(file->Overrides.HasMaskOverride);
  EXPECT_EQ(file->Overrides.MaskGridRows, 1);
  EXPECT_EQ(file->Status, pfsStale);
  // Read as binary so that the first bytes are seen exactly as they are on disk.
  std::ifstream in(Project()->FileMaskFileName(file), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file starts with the three bytes of the UTF-8 byte order mark, followed by the mask as
  // given. The log counts only the mask's 9 characters, not the mark, though the file has 12
  // bytes.
  EXPECT_EQ(text, "\xEF\xBB\xBF[0,1,2,0]");
  EXPECT_TRUE(Log().contains("File override changed; a.mp4 marked stale. Existing JSON file was kept."));
  EXPECT_TRUE(Log().contains("File mask override saved: a.mp4 | grid 2x1 | json 9 chars"));
}

// Follows one tracking value through three paths: an edit in the window, which changes the project
// and makes results stale, then a save and a reload of the window's settings, which must do
// neither.
TEST_F(MainFormProject, ATrackingValueReachesTheProjectAsItChanges) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Yard", false));
  TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
  ASSERT_NE(file, nullptr);
  file->Status = pfsMdDone;
  auto* spin = FForm->findChild<QSpinBox*>("SpinAITrackObjectTravel");
  EXPECT_EQ(spin->minimum(), kSettingRanges.AITrackObjectTravelPercent.Minimum);
  EXPECT_EQ(spin->maximum(), kSettingRanges.AITrackObjectTravelPercent.Maximum);
  // No save follows: the change of the box alone has to reach the project and mark the finished
  // file stale.
  spin->setValue(120);
  EXPECT_EQ(Project()->Settings().AITrackObjectTravelPercent, 120);
  EXPECT_EQ(file->Status, pfsStale);
  EXPECT_TRUE(Log().contains("Project defaults changed; 1 result(s) marked stale. Existing JSON files were kept."));
  // Saving takes the value as it is and marks nothing again.
  file->Status = pfsMdDone;
  // The status was put back to done just before, so a second marking by the save would show.
  FForm->ProjectCommands().SaveCurrentProject();
  EXPECT_EQ(file->Status, pfsMdDone);
  // Loading the window's values from the settings is no change of the project.
  FSettings.AITrackObjectTravelPercent = 7;
  // Loads the window's values from settings that hold 7, while the project has 120. If this were
  // taken for an edit, the project would lose its value and the file would turn stale.
  FForm->LoadWindowSettings();
  EXPECT_EQ(Project()->Settings().AITrackObjectTravelPercent, 120);
  EXPECT_EQ(file->Status, pfsMdDone);
}

TEST_F(MainFormProject, NewAnalysisResetsTheViewAndSavesThePreviousProject) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("First", false));
  FForm->ProjectCommands().AddVideoFileToProject(Clip("a.mp4"));
  // Taken before the new project replaces this one, as Project() then gives the new one.
  const std::filesystem::path first = Project()->ProjectFileName();
  Trigger("actProjectNew");
  ASSERT_NE(Project(), nullptr);
  EXPECT_TRUE(QString::fromStdString(Project()->ProjectName()).startsWith("NewProject-"));
  EXPECT_FALSE(Log().contains("First"));  // the log was emptied first
  // The test itself never saves the first project after adding the clip, so finding the clip in
  // its archive shows that the project was saved on the way out.
  EXPECT_EQ(TCRNProject::LoadFromFile(first)->Files().size(), 1u);
  EXPECT_EQ(FSettings.RecentProjectFiles().size(), 2u);
}

// Added files and the metadata arriving for them are saved together once
// they stop coming, off the main thread, and whatever is still waiting is saved when
// the project is closed. The auto-save runs on a clock the test moves, so
// however far apart the arrivals come on a busy machine, they fall in one
// quiet window.
// ctest-labels: threaded
TEST_F(MainFormProject, MetadataOfAddedFilesAreSavedTogetherAndBeforeClose) {
  // Declared before the guard below, so it is destroyed after it: the form is back on the system
  // clock before this one goes away.
  TManualClock clock;
  FForm->ProjectCommands().UseAutoSaveClock(clock.Clock());
  // Restores the clock in its destructor, so this also happens when an ASSERT leaves the test
  // early.
  struct SystemClockAgain {  // the form outlives this test's clock
    TMainForm& form;
    ~SystemClockAgain() { form.ProjectCommands().UseAutoSaveClock(TCRNControlClock::System()); }
  } systemClockAgain{*FForm};
  FForm->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm.get()));
  // A file counts as having its metadata once its fingerprint is filled in. An empty project would
  // pass at once, which is why the number of files is asserted before waiting on this.
  const auto allHaveMetadata = [this] {
    for (const auto& f : Project()->Files())
      if (f->FingerprintJson.empty()) return false;
    return true;
  };
  // Counts the fingerprints in the archive on disk, not in the open project, so it tells what a
  // save has really written.
  const auto archivedFingerprints = [](const std::filesystem::path& AArchive) {
    const auto saved = TCRNProject::LoadFromFile(AArchive);
    int count = 0;
    for (const auto& f : saved->Files()) count += f->FingerprintJson.empty() ? 0 : 1;
    return count;
  };

  FPrompts.AnswerFiles({Clip("a.mp4"), Clip("b.mp4"), Clip("c.mp4")});
  Trigger("actVideoAddFiles");
  ASSERT_EQ(Project()->Files().size(), 3u);
  ASSERT_TRUE(QTest::qWaitFor(allHaveMetadata, 60000));
  EXPECT_EQ(TCRNProject::LoadFromFile(Project()->ProjectFileName())->Files().size(), 0u)
      << "the add waits for its metadata";
  const TCRNProjectAutoSave& autoSave = FForm->ProjectCommands().AutoSave();
  EXPECT_TRUE(autoSave.Pending());
  // Stops one millisecond short of the quiet time. Time spent waiting for the metadata does not
  // count, as this clock moves only when the test advances it.
  clock.Advance(TCRNProjectAutoSave::TTiming().QuietMs - 1);
  EXPECT_TRUE(autoSave.Pending()) << "not yet quiet for long enough";
  EXPECT_EQ(autoSave.SavesWritten(), 0);
  clock.Advance(1);
  // The quiet time is over, but the write runs on another thread in real time, so this waits until
  // nothing is pending and nothing is being written.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !autoSave.Pending() && !autoSave.Writing(); }, 60000));
  EXPECT_EQ(autoSave.SavesWritten(), 1) << "the add and three arrivals, one save";
  EXPECT_EQ(archivedFingerprints(Project()->ProjectFileName()), 3);

  // Closed while the next burst waits for its save.
  FPrompts.AnswerFiles({Clip("d.mp4")});
  std::filesystem::copy_file(FScratch / "a.mp4", FScratch / "d.mp4");
  Trigger("actVideoAddFiles");
  ASSERT_TRUE(QTest::qWaitFor(allHaveMetadata, 60000));
  // The clock is not advanced for this burst, so the quiet time cannot run out and only the close
  // can bring the save about.
  EXPECT_TRUE(autoSave.Pending());
  // The path is kept here because the project is gone after the close.
  const std::filesystem::path archive = Project()->ProjectFileName();
  Trigger("actProjectClose");
  EXPECT_EQ(Project(), nullptr);
  // The three files saved before and d.mp4 from the unsaved burst.
  EXPECT_EQ(archivedFingerprints(archive), 4);
}

// A save that finds the disk full tells the user so, in a message and the
// log; the archive on disk stays as it was and the project stays open.
TEST_F(MainFormProject, ASaveOnAFullDiskIsReportedAndKeepsTheArchive) {
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Full", false));
  const std::filesystem::path archive = Project()->ProjectFileName();
  const std::string before = ReadFileBytes(archive);
  // An edit that is not in the archive yet, so a save that did go through would change the bytes
  // compared below.
  Project()->Settings().GridCols = 3;
  // Leaves no room for archive writes from its construction on and restores the earlier limit when
  // the test ends, even on a failed ASSERT; otherwise later tests would run with the full disk.
  struct FullDisk {
    int64_t Previous = SetArchiveWriteRoom(0);
    ~FullDisk() { SetArchiveWriteRoom(Previous); }
  } full;
  Trigger("actProjectSave");
  const auto message = FPrompts.LastMessage();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->Kind, TCRNMessageKind::Error);
  EXPECT_TRUE(message->Text.startsWith("Project could not be saved: ")) << message->Text.toStdString();
  EXPECT_TRUE(message->Text.contains(QString::fromStdString(archive.string()))) << message->Text.toStdString();
  // The system's own text for ENOSPC is looked up instead of written out, as its wording depends
  // on the platform.
  EXPECT_TRUE(message->Text.contains(QString::fromStdString(std::generic_category().message(ENOSPC))))
      << message->Text.toStdString();
  EXPECT_TRUE(Log().contains(message->Text));
  EXPECT_FALSE(Log().contains("Project saved: "));
  EXPECT_EQ(ReadFileBytes(archive), before);
  // The failed save must not leave a temporary file next to the archive either.
  for (const auto& entry : std::filesystem::directory_iterator(archive.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  ASSERT_NE(Project(), nullptr);
  // The edit that could not be saved is still in the open project, so the user can try again.
  EXPECT_EQ(Project()->Settings().GridCols, 3);
}

}  // namespace
}  // namespace crn::test
