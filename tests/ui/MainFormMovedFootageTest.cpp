// Footage that moved, on the real window: a project moved with its footage
// opens with every file found, and Find Moved Footage takes a folder the
// missing videos moved to, keeping their results.
#include <QAction>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "review/CRNVideoFileListView.h"
#include "tests/ui/MainFormTestSupport.h"

namespace crn::test {
namespace {

namespace fs = std::filesystem;

class MainFormMovedFootage : public MainFormProjectFixture {
 protected:
  // A project at AProjectFile whose files (copies of the fixture's clips)
  // were analysed: their identities read, motion done.
  void MakeAnalysedProject(const fs::path& AProjectFile, const std::vector<fs::path>& ASources) {
    TCRNProject project;
    for (const fs::path& source : ASources) {
      fs::create_directories(source.parent_path());
      fs::copy_file(FScratch / "a.mp4", source, fs::copy_options::overwrite_existing);
      // One byte apart, so that each is a video of its own.
      std::ofstream(source, std::ios::app | std::ios::binary) << source.filename().string();
      TCRNProjectFile* file = project.AddVideo(source.string(), true).File;
      ASSERT_NE(file, nullptr);
      ASSERT_TRUE(file->Identity.Known());
      file->Status = pfsMdDone;
    }
    project.SaveAs(AProjectFile);
  }
  QAction* Action(const char* AName) const { return FForm->findChild<QAction*>(AName); }
  std::map<std::string, TCRNProjectFile*> FilesByName() const {
    std::map<std::string, TCRNProjectFile*> files;
    for (const auto& f : Project()->Files()) files[f->DisplayName] = f.get();
    return files;
  }
};

TEST_F(MainFormMovedFootage, AProjectMovedWithItsFootageOpensWithEveryFileFound) {
  const fs::path site = FScratch / "site";
  MakeAnalysedProject(site / "garage.crnproj", {site / "cam/a.mp4", site / "cam/day2/b.mp4"});
  std::map<std::string, std::string> ids;
  {
    std::unique_ptr<TCRNProject> was = TCRNProject::LoadFromFile(site / "garage.crnproj");
    for (const auto& f : was->Files()) ids[f->DisplayName] = f->FileId;
  }
  fs::rename(site, FScratch / "mounted-elsewhere");
  const fs::path moved = FScratch / "mounted-elsewhere";

  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString((moved / "garage.crnproj").string())));
  EXPECT_TRUE(FPrompts.Calls().empty()) << "no question";
  const auto files = FilesByName();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("a.mp4")->SourceFileName, (moved / "cam/a.mp4").string());
  EXPECT_EQ(files.at("b.mp4")->SourceFileName, (moved / "cam/day2/b.mp4").string());
  for (const auto& [name, file] : files) {
    EXPECT_TRUE(file->SourceAvailable) << name;
    EXPECT_EQ(file->FileId, ids[name]) << name;
    EXPECT_EQ(file->Status, pfsMdDone) << name << ": results kept";
  }
  EXPECT_TRUE(Log().contains("2 source video file(s) found at their new place beside the project")) << Log().toStdString();
  EXPECT_FALSE(Log().contains("missing source video")) << Log().toStdString();
  EXPECT_FALSE(Action("actFindMovedFootage")->isEnabled()) << "nothing is missing";
  // The new paths reach the file without a Save.
  ASSERT_TRUE(SavesWritten());
  std::unique_ptr<TCRNProject> saved = TCRNProject::LoadFromFile(moved / "garage.crnproj");
  EXPECT_EQ(saved->SourcesFoundBesideProject(), 0);
  EXPECT_EQ(saved->Files()[0]->SourceFileName, (moved / "cam/a.mp4").string());
}

TEST_F(MainFormMovedFootage, FindMovedFootageTakesWhatItFindsAndNamesTheRest) {
  const fs::path old = FScratch / "old";
  MakeAnalysedProject(FScratch / "p.crnproj",
                      {old / "found.mp4", old / "renamed.mp4", old / "changed.mp4", old / "absent.mp4"});
  // The footage goes one way, the project stays: a missing-files case for the user.
  const fs::path place = FScratch / "new place";
  fs::create_directories(place / "2026/12");
  fs::rename(old / "found.mp4", place / "2026/12/found.mp4");
  fs::rename(old / "renamed.mp4", place / "cam-1 renamed.mp4");
  fs::rename(old / "changed.mp4", place / "changed.mp4");
  std::ofstream(place / "changed.mp4", std::ios::app | std::ios::binary) << "re-muxed";
  fs::remove_all(old);

  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString((FScratch / "p.crnproj").string())));
  EXPECT_TRUE(Log().contains("Project opened with 4 missing source video file(s)."));
  EXPECT_TRUE(Log().contains("Files > Find Moved Footage... looks for them in a folder."));
  QAction* find = Action("actFindMovedFootage");
  ASSERT_TRUE(find->isEnabled());
  const std::map<std::string, TCRNProjectFile> before = [&] {
    std::map<std::string, TCRNProjectFile> b;
    for (const auto& [name, file] : FilesByName()) b.emplace(name, *file);
    return b;
  }();

  // Escape at the folder dialog changes nothing.
  find->trigger();
  ASSERT_EQ(FPrompts.Calls().size(), 1u);
  EXPECT_EQ(FPrompts.Calls().back().Type, TCRNTestPrompts::Call::Type::Folder);
  EXPECT_EQ(FPrompts.Calls().back().Request.InitialFolder, QString::fromStdString(FScratch.Path().string()))
      << "the nearest folder of the missing videos that still exists";
  EXPECT_FALSE(FPrompts.LastMessage().has_value());
  for (const auto& [name, file] : FilesByName()) EXPECT_EQ(file->SourceFileName, before.at(name).SourceFileName);
  EXPECT_TRUE(Log().endsWith("Files > Find Moved Footage... looks for them in a folder.")) << "nothing logged";

  FPrompts.AnswerFolder(QString::fromStdString(place.string()));
  find->trigger();
  ASSERT_TRUE(FPrompts.LastMessage().has_value());
  const QString summary = FPrompts.LastMessage()->Text;
  EXPECT_EQ(FPrompts.LastMessage()->Kind, TCRNMessageKind::Information);
  struct Row {
    const char* name;
    bool found;
    const char* line;  // what the summary says of it
  };
  const Row rows[] = {
      {"found.mp4", true, "found.mp4  \u2192  2026/12/found.mp4"},
      {"renamed.mp4", true, "renamed.mp4  \u2192  cam-1 renamed.mp4"},
      {"changed.mp4", false, "changed.mp4  \u2192  changed.mp4"},
      {"absent.mp4", false, "    absent.mp4"},
  };
  EXPECT_TRUE(summary.contains("Found 2 of 4 videos missing")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("Not found: a file of the same name holds other bytes")) << summary.toStdString();
  for (const Row& row : rows) {
    // Found ones take the name they were found by.
    const TCRNProjectFile* found = Project()->FindFileById(before.at(row.name).FileId);
    ASSERT_NE(found, nullptr) << row.name;
    const TCRNProjectFile& file = *found;
    EXPECT_TRUE(summary.contains(QString::fromUtf8(row.line)))
        << row.name << "\n" << summary.toStdString();
    EXPECT_EQ(file.SourceAvailable, row.found) << row.name;
    EXPECT_EQ(file.FileId, before.at(row.name).FileId) << row.name;
    EXPECT_EQ(file.Status, pfsMdDone) << row.name << ": results kept, not stale";
    if (row.found) {
      EXPECT_NE(file.SourceFileName, before.at(row.name).SourceFileName) << row.name;
      EXPECT_TRUE(FileIdNamesState(file.FileId, ComputeProjectFileId(file.SourceFileName))) << row.name;
    } else {
      EXPECT_EQ(file.SourceFileName, before.at(row.name).SourceFileName) << row.name;
    }
  }
  EXPECT_TRUE(Log().contains("Find Moved Footage: Looked in " + QString::fromStdString(place.string())));
  EXPECT_TRUE(find->isEnabled()) << "two are still missing";
  ASSERT_TRUE(SavesWritten());
  std::unique_ptr<TCRNProject> saved = TCRNProject::LoadFromFile(FScratch / "p.crnproj");
  EXPECT_EQ(saved->FindFileBySourceFileName((place / "2026/12/found.mp4").string())->Status, pfsMdDone);
}

// The window keeps what it found over all the files between changes: the
// actions that depend on some file being there or missing still follow
// each file that goes missing or comes back, however often the selection
// moved meanwhile.
TEST_F(MainFormMovedFootage, ActionsFollowFilesGoingMissingAndComingBack) {
  const fs::path cam = FScratch / "cam";
  MakeAnalysedProject(FScratch / "p.crnproj", {cam / "a.mp4", cam / "b.mp4"});
  const fs::path away = FScratch / "away";
  fs::rename(cam, away);
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(QString::fromStdString((FScratch / "p.crnproj").string())));
  QAction* find = Action("actFindMovedFootage");
  QAction* analyseAll = Action("actAnalyzeProject");
  QAction* remove = Action("actVideoRemoveFile");
  TCRNVideoFileListView* list = FForm->FileListView();
  ASSERT_NE(list, nullptr);
  const auto stepThrough = [&] {
    for (int round = 0; round < 3; ++round)
      for (const auto& f : Project()->Files()) list->SetSelectedFileId(f->FileId);
  };
  stepThrough();
  EXPECT_TRUE(find->isEnabled()) << "both missing";
  EXPECT_FALSE(analyseAll->isEnabled()) << "nothing to analyse";

  FPrompts.AnswerFolder(QString::fromStdString(away.string()));
  find->trigger();
  stepThrough();
  EXPECT_FALSE(find->isEnabled()) << "both found";
  EXPECT_TRUE(analyseAll->isEnabled());

  // One goes missing again: the window sees it when it looks at the disk.
  const TCRNProjectFile* a = FilesByName().at("a.mp4");
  fs::rename(a->SourceFileName, FScratch / "a-elsewhere.mp4");
  FForm->ProjectCommands().RefreshSourceStatus();
  FForm->UpdateActionStates();
  stepThrough();
  EXPECT_TRUE(find->isEnabled()) << "a is missing";
  EXPECT_TRUE(analyseAll->isEnabled()) << "b is there";

  // The missing one leaves the project: nothing is missing any more.
  list->SetSelectedFileId(a->FileId);
  ASSERT_TRUE(remove->isEnabled());
  remove->trigger();
  stepThrough();
  ASSERT_EQ(Project()->Files().size(), 1u);
  EXPECT_FALSE(find->isEnabled()) << "the missing one was removed";
  EXPECT_TRUE(analyseAll->isEnabled());
}

}  // namespace
}  // namespace crn::test
