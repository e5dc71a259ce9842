// One project file open in two places (two program instances): the one that
// opens it second knows it, a save in one is seen by the other as the file
// changed elsewhere, never as a change of its own, and a rename never
// deletes a file that is not its to delete.
#include <gtest/gtest.h>

#include <string>

#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

fs::path MakeProjectFile(const fs::path& AFolder) {
  auto p = TCRNProject::CreateNew("Shared");
  WriteFileAtomic(p->ResultsPath() / "r.motion.json", "{\"events\":[]}");
  const fs::path archive = AFolder / "Shared.crnproj";
  p->SaveAs(archive);
  return archive;
}

TEST(ProjectOpenTwice, TheSecondSeesTheFirstsSaveAsTheFileChangedElsewhere) {
  UserFoldersInScratch folders;
  const fs::path archive = MakeProjectFile(folders.Root());
  auto first = TCRNProject::LoadFromFile(archive);
  auto second = TCRNProject::LoadFromFile(archive);
  EXPECT_FALSE(first->OpenedWhileOpenElsewhere());
  EXPECT_TRUE(second->OpenedWhileOpenElsewhere());
  EXPECT_TRUE(first->HoldsProjectFileLock());
  EXPECT_FALSE(second->HoldsProjectFileLock());

  // The first one's work reaches the file.
  first->Settings().GridCols = 7;
  WriteFileAtomic(first->ResultsPath() / "scan.motion.json", "{\"events\":[1]}");
  first->Save();
  const std::string saved = ReadFileBytes(archive);
  first.reset();

  // The second changed nothing: nothing to save, though the file is newer.
  EXPECT_FALSE(second->HasUnsavedChanges());
  EXPECT_TRUE(second->ProjectFileChangedElsewhere());
  EXPECT_EQ(ReadFileBytes(archive), saved);

  // Its own change needs a save; the file stays told apart as changed.
  second->SetProjectName("Second's");
  EXPECT_TRUE(second->HasUnsavedChanges());
  EXPECT_TRUE(second->ProjectFileChangedElsewhere());
  // Saved on purpose (the user chose to overwrite): its own version again.
  second->Save();
  EXPECT_FALSE(second->HasUnsavedChanges());
  EXPECT_FALSE(second->ProjectFileChangedElsewhere());
  auto reopened = TCRNProject::LoadFromFile(archive);
  EXPECT_EQ(reopened->ProjectName(), "Second's");
  EXPECT_EQ(reopened->Settings().GridCols, TCRNProjectSettings().GridCols);
}

// A save request goes to the owner that installed a requester; without one
// it saves at once.
TEST(ProjectOpenTwice, ASaveRequestGoesToTheOwnersRequester) {
  UserFoldersInScratch folders;
  const fs::path archive = MakeProjectFile(folders.Root());
  auto p = TCRNProject::LoadFromFile(archive);
  int requests = 0;
  p->SetSaveRequester([&requests] { ++requests; });
  const uint64_t saves = ProjectArchiveSaveCount();
  p->SetProjectName("Asked");
  p->RequestSave();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(ProjectArchiveSaveCount(), saves) << "the owner decides when to write";
  EXPECT_TRUE(p->HasUnsavedChanges());
  p->SetSaveRequester({});
  p->RequestSave();
  EXPECT_EQ(ProjectArchiveSaveCount(), saves + 1);
  EXPECT_FALSE(p->HasUnsavedChanges());
}

// Renaming saves under the new name; the old archive is deleted only when
// it is this project's own: not while another instance holds it, nor once
// another saved it.
TEST(ProjectOpenTwice, ARenameKeepsAnOldFileThatIsNotItsOwn) {
  UserFoldersInScratch folders;
  const fs::path archive = MakeProjectFile(folders.Root());
  {
    auto holder = TCRNProject::LoadFromFile(archive);
    auto looker = TCRNProject::LoadFromFile(archive);
    looker->RenameProject("Looker");
    EXPECT_TRUE(fs::exists(archive)) << "held by the other instance";
    EXPECT_TRUE(fs::exists(looker->ProjectFileName()));
    EXPECT_NE(looker->ProjectFileName(), archive);
  }
  {
    auto p = TCRNProject::LoadFromFile(archive);
    auto other = TCRNProject::LoadFromFile(archive);
    other.reset();
    // Saved by someone else since p read it.
    {
      auto elsewhere = TCRNProject::CreateNew("Elsewhere");
      elsewhere->SaveAs(folders.Root() / "scratch.crnproj");
    }
    WriteFileAtomic(archive, ReadFileBytes(folders.Root() / "scratch.crnproj"));
    p->RenameProject("Renamed");
    EXPECT_TRUE(fs::exists(archive)) << "saved elsewhere since";
  }
  // Its own file moves to the new name, no copy made (a clip keeps the
  // index's update small beside it), and a runner given for the write runs it.
  {
    auto large = TCRNProject::CreateNew("Large");
    WriteFileAtomic(large->ReportsPath() / "clip.mp4", IncompressibleBytes(1 << 20));
    large->SaveAs(archive);
  }
  auto own = TCRNProject::LoadFromFile(archive);
  const FileState before = ReadFileState(archive);
  int runs = 0;
  own->RenameProject("Own", [&runs](TCRNProjectArchiveSave& ASave) {
    ++runs;
    ASave.Run();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(ReadFileState(own->ProjectFileName()).Inode, before.Inode);
  EXPECT_EQ(TCRNProject::LoadFromFile(own->ProjectFileName())->ProjectName(), "Own");
}

}  // namespace
}  // namespace crn::test
