// What leaving a project costs: whether anything changed since it was
// opened or saved (nothing written when not), how the archive keeps media
// stored, and opens and saves that are asked to stop part-way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/ExtractionRoom.h"
#include "tests/common/NotRegularFiles.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

void WriteBytes(const fs::path& AFile, const std::string& ABytes) {
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  out << ABytes;
}

// A saved archive with a result, a clip in Reports and a stored cache file.
fs::path MakeSavedProject(const fs::path& AFolder) {
  auto p = TCRNProject::CreateNew("Leave");
  WriteBytes(p->ResultsPath() / "r.motion.json", std::string(20000, 'r'));
  NameResult(*p, "Results/r.motion.json");
  WriteBytes(p->ReportsPath() / "events.mp4", IncompressibleBytes(300000, 3));
  const fs::path archive = AFolder / "Leave.crnproj";
  p->SaveAs(archive);
  return archive;
}

TEST(ProjectChanges, OnlyAChangedDocumentWorkspaceOrAMissingArchiveNeedsASave) {
  UserFoldersInScratch folders;
  auto created = TCRNProject::CreateNew("Fresh");
  EXPECT_TRUE(created->HasUnsavedChanges()) << "never written";
  created->Save();
  EXPECT_FALSE(created->HasUnsavedChanges()) << "just saved";
  created.reset();

  const fs::path archive = MakeSavedProject(folders.Root());
  const std::string archived = ReadFileBytes(archive);
  // Own changes need a save; a file that another program saved since is no
  // change of this project's own, but is told apart.
  struct Case {
    const char* What;
    std::function<void(TCRNProject&)> Change;
    bool Changed;
    bool ChangedElsewhere;
  };
  const Case cases[] = {
      {"nothing", [](TCRNProject&) {}, false, false},
      {"nothing but reading", [](TCRNProject& p) { (void)WorkspaceBytes(p.ResultsPath() / "r.motion.json"); }, false,
       false},
      {"a result taken", [](TCRNProject& p) { TakeWorkspaceFile(p.ResultsPath() / "r.motion.json"); }, false, false},
      {"a setting", [](TCRNProject& p) { p.Settings().GridCols = 3; }, true, false},
      {"a new result", [](TCRNProject& p) { WriteBytes(p.ResultsPath() / "new.motion.json", "{}"); }, true, false},
      {"a result replaced",
       [](TCRNProject& p) { WriteTextFileWithBomAtomic(p.ResultsPath() / "r.motion.json", "{}"); }, true, false},
      {"a result changed in place",
       [](TCRNProject& p) {
         TakeWorkspaceFile(p.ResultsPath() / "r.motion.json");
         std::fstream f(p.ResultsPath() / "r.motion.json", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(10);
         f << "CHANGED";
       },
       true, false},
      {"a clip read", [](TCRNProject& p) { TakeWorkspaceFile(p.ReportsPath() / "events.mp4"); }, false, false},
      {"a clip removed",
       [](TCRNProject& p) {
         TakeWorkspaceFile(p.ReportsPath() / "events.mp4");
         fs::remove(p.ReportsPath() / "events.mp4");
       },
       true, false},
      {"the archive gone", [&](TCRNProject&) { fs::remove(archive); }, true, false},
      {"the archive replaced", [&](TCRNProject&) { WriteFileAtomic(archive, archived); }, false, true},
      {"the archive replaced and a setting",
       [&](TCRNProject& p) {
         WriteFileAtomic(archive, archived);
         p.Settings().GridCols = 3;
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    auto p = TCRNProject::LoadFromFile(archive);
    EXPECT_FALSE(p->HasUnsavedChanges()) << "as opened";
    EXPECT_FALSE(p->ProjectFileChangedElsewhere()) << "as opened";
    c.Change(*p);
    EXPECT_EQ(p->HasUnsavedChanges(), c.Changed);
    EXPECT_EQ(p->ProjectFileChangedElsewhere(), c.ChangedElsewhere);
    p.reset();
    WriteFileAtomic(archive, archived);
  }

  // A bare index worked in place: only its document counts.
  const fs::path index = folders.Root() / "bare" / "Bare.json";
  fs::create_directories(index.parent_path());
  {
    auto p = TCRNProject::CreateNew("Bare");
    p->SaveAs(index);
  }
  auto bare = TCRNProject::LoadFromFile(index);
  EXPECT_FALSE(bare->HasUnsavedChanges());
  bare->Settings().GridRows = 4;
  EXPECT_TRUE(bare->HasUnsavedChanges());
  bare->Save();
  EXPECT_FALSE(bare->HasUnsavedChanges());
}

// A save after another change copies what the archive stored as stored
// (whatever its name), stores new media and deflates the rest.
TEST(ProjectArchiveWrite, StoredEntriesAndMediaStayStored) {
  UserFoldersInScratch folders;
  const fs::path archive = folders.Root() / "Media.crnproj";
  const std::string cache = IncompressibleBytes(200000, 5);
  {
    auto p = TCRNProject::CreateNew("Media");
    const std::string index = std::string(kUtf8Bom) + p->ToJsonText();
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(z, nullptr);
    zip_file_add(z, "index.json", zip_source_buffer(z, index.data(), index.size(), 0), ZIP_FL_ENC_UTF_8);
    const zip_int64_t at =
        zip_file_add(z, "Cache/frames.raw", zip_source_buffer(z, cache.data(), cache.size(), 0), ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  auto p = TCRNProject::LoadFromFile(archive);
  p->Settings().GridCols = 5;
  const std::string clip = IncompressibleBytes(150000, 6);
  const std::string result(50000, '7');
  WriteBytes(p->ReportsPath() / "events.MP4", clip);
  WriteBytes(p->ThumbnailsPath() / "ABCD0123.jpg", clip.substr(0, 4000));
  WriteBytes(p->ResultsPath() / "ABCD0123.motion.json", result);
  NameResult(*p, "Results/ABCD0123.motion.json");
  p->Save();

  struct Expected {
    const char* Name;
    int Method;
    std::string Data;
  };
  const Expected expected[] = {
      {"Cache/frames.raw", ZIP_CM_STORE, cache},
      {"Reports/events.MP4", ZIP_CM_STORE, clip},
      {"Thumbnails/ABCD0123.jpg", ZIP_CM_STORE, clip.substr(0, 4000)},
      {"Results/ABCD0123.motion.json", ZIP_CM_DEFLATE, result},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.Name);
    const HeldEntry held = ReadHeldEntry(archive, e.Name);
    EXPECT_EQ(held.Method, e.Method);
    EXPECT_TRUE(held.Data == e.Data);
  }
  EXPECT_EQ(ReadHeldEntry(archive, "index.json").Method, ZIP_CM_DEFLATE);
  p.reset();
  EXPECT_EQ(TCRNProject::LoadFromFile(archive)->Settings().GridCols, 5);
}

// An open asked to stop part-way ends with ETaskCancelled and takes its
// workspace with it; a save asked to stop keeps the archive as it was.
TEST(ProjectStops, AStoppedOpenOrSaveLeavesNothingBehind) {
  UserFoldersInScratch folders;
  const fs::path archive = MakeSavedProject(folders.Root());
  const std::string archived = ReadFileBytes(archive);
  ASSERT_TRUE(WorkspaceFolders().empty());

  TaskProgress opening;
  // The stop comes once the workspace exists and the entries are checked.
  const DiskSpaceQuery previous = SetExtractionDiskSpaceQuery([&](const fs::path& AFolder) {
    opening.RequestStop();
    return QueryDiskSpace(AFolder);
  });
  EXPECT_THROW(TCRNProject::LoadFromFile(archive, &opening), ETaskCancelled);
  SetExtractionDiskSpaceQuery(previous);
  EXPECT_TRUE(WorkspaceFolders().empty());

  TaskProgress reading;
  auto p = TCRNProject::LoadFromFile(archive, &reading);
  EXPECT_GT(reading.Permille(), 900) << "the extraction reads nearly the whole archive";
  p->Settings().GridCols = 9;
  TaskProgress saving;
  saving.RequestStop();
  std::shared_ptr<TCRNProjectArchiveSave> save = p->BeginArchiveSave(archive);
  save->Progress = &saving;
  save->Run();
  EXPECT_THROW(p->FinishArchiveSave(*save), ETaskCancelled);
  EXPECT_TRUE(ReadFileBytes(archive) == archived);
  for (const auto& e : fs::directory_iterator(archive.parent_path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  EXPECT_TRUE(p->HasUnsavedChanges());
  p->Save();
  EXPECT_FALSE(p->HasUnsavedChanges());
}

// Names that hold no project file are named for what they are, without
// being opened (opening a named pipe would wait for a writer).
TEST(ProjectFiles, WhatIsNoProjectFileIsNamed) {
  ScratchDir dir;
  const fs::path folder = dir / "folder.crnproj";
  fs::create_directories(folder);
  const fs::path fifo = dir / "pipe.crnproj";
  ASSERT_TRUE(MakeFifo(fifo));
  const fs::path empty = dir / "empty.crnproj";
  WriteBytes(empty, "");
  const std::pair<fs::path, const char*> cases[] = {
      {folder, "It is a folder, not a project file."},
      {fifo, "It is a named pipe, not a project file."},
      {"/dev/null", "It is not a regular file."},
      {dir / "missing.crnproj", "The file does not exist."},
      {dir / "empty.crnproj" / "below", "The file does not exist."},
      {empty, ""},
  };
  for (const auto& [name, problem] : cases) {
    SCOPED_TRACE(name.string());
    EXPECT_EQ(OutcomeWithoutHanging([&] { return ProjectFileProblem(name); }, fifo), problem);
  }
}

}  // namespace
}  // namespace crn::test
