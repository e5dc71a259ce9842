#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

struct AutoSaveFixture {
  test::UserFoldersInScratch Folders;
  RunLoopDispatcher Dispatcher;
  std::unique_ptr<TCRNProject> Project = TCRNProject::CreateNew("Folder");
  TCRNProjectAutoSave AutoSave{Dispatcher, {1500, 10000}};
  std::vector<int64_t> Scheduled;
  std::vector<std::string> Errors;
  int ToldOpenElsewhere = 0;

  AutoSaveFixture() {
    Project->Save();
    AutoSave.SetProject(Project.get());
    AutoSave.OnSchedule = [this](int64_t ADelayMs) { Scheduled.push_back(ADelayMs); };
    AutoSave.OnError = [this](const std::string& AError) { Errors.push_back(AError); };
    AutoSave.OnReadOnly = [this](const EProjectReadOnly& refusal) {
      ToldOpenElsewhere += refusal.Reason() == TProjectReadOnly::OpenElsewhere;
    };
  }
  bool WaitForWrite() {
    return Dispatcher.RunUntil([this] { return !AutoSave.Writing(); }, std::chrono::seconds(60));
  }
  std::string SavedName() { return TCRNProject::LoadFromFile(Project->ProjectFileName())->ProjectName(); }
  // The project named name starts being written in the background; a large
  // changed file keeps the write busy for a moment.
  bool StartALongWrite(const std::string& name) {
    std::ofstream(Project->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(8 << 20);
    Project->SetProjectName(name);
    AutoSave.Request(0);
    AutoSave.Poll(1500);
    return AutoSave.Writing();
  }
};

}  // namespace

// A burst of requests is saved once, after it has been quiet for a while or
// at the latest some time after it began; the archive is written on another
// thread and taken back on the main one.
// ctest-labels: threaded
TEST(ProjectAutoSave, ABurstIsSavedOnceWhenItIsOver) {
  AutoSaveFixture f;
  const fs::path archive = f.Project->ProjectFileName();
  f.Project->SetProjectName("after the burst");
  for (uint64_t now = 0; now < 1000; now += 10) f.AutoSave.Request(now);
  EXPECT_TRUE(f.AutoSave.Pending());
  EXPECT_EQ(f.Scheduled.back(), 1500);
  EXPECT_EQ(f.AutoSave.DueInMs(990), 1500);
  f.AutoSave.Poll(2000);  // not quiet long enough yet
  EXPECT_FALSE(f.AutoSave.Writing());
  EXPECT_EQ(f.Scheduled.back(), 490);
  EXPECT_EQ(f.SavedName(), "Folder");

  f.AutoSave.Poll(2490);
  EXPECT_FALSE(f.AutoSave.Pending());
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.AutoSave.SavesWritten(), 1);
  EXPECT_EQ(f.SavedName(), "after the burst");
  EXPECT_TRUE(f.Errors.empty());

  // A burst that never stops is still saved, MaxDelayMs after it began.
  for (uint64_t now = 10000; now <= 20000; now += 100) {
    f.Project->SetProjectName("tick " + std::to_string(now));
    f.AutoSave.Request(now);
    f.AutoSave.Poll(now);
    if (f.AutoSave.Writing()) break;
  }
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.AutoSave.SavesWritten(), 2);
  EXPECT_EQ(f.SavedName(), "tick 20000");
  EXPECT_EQ(f.AutoSave.DueInMs(20000), -1);
  EXPECT_EQ(ReadFileBytes(archive).empty(), false);
}

// Requests made while a write runs are saved after it, never lost; Flush
// waits for the write and saves what is pending before a close.
// ctest-labels: threaded
TEST(ProjectAutoSave, FlushSavesWhatIsPendingBeforeAClose) {
  AutoSaveFixture f;
  ASSERT_TRUE(f.StartALongWrite("first"));
  f.Project->SetProjectName("second");  // the write has its own copy of the document
  f.AutoSave.Request(1600);
  EXPECT_TRUE(f.AutoSave.Pending());
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.SavedName(), "first");
  EXPECT_TRUE(f.AutoSave.Pending()) << "the later request is still to be saved";
  ASSERT_FALSE(f.Scheduled.empty());

  f.AutoSave.Flush();
  EXPECT_FALSE(f.AutoSave.Pending());
  EXPECT_EQ(f.SavedName(), "second");
  EXPECT_EQ(f.AutoSave.SavesWritten(), 2);

  // A write still running when the project is closed is waited for first.
  f.Project->SetProjectName("third");
  f.AutoSave.Request(5000);
  f.AutoSave.Poll(7000);
  EXPECT_TRUE(f.AutoSave.Writing());
  f.AutoSave.Flush();
  EXPECT_FALSE(f.AutoSave.Writing());
  const fs::path archive = f.Project->ProjectFileName();
  f.AutoSave.SetProject(nullptr);
  f.Project.reset();
  EXPECT_EQ(TCRNProject::LoadFromFile(archive)->ProjectName(), "third");
  EXPECT_EQ(f.Dispatcher.ProcessPending(), 1) << "the stale completion runs and does nothing";
}

// A background save that cannot be made stays pending. Another window
// holding the file is no failure: it is told once, apart from the
// failures, which name the project.
// ctest-labels: threaded
TEST(ProjectAutoSave, FailuresAreReportedAndKept) {
  AutoSaveFixture f;
  const fs::path archive = f.Project->ProjectFileName();
  // Another window holds the file (the project saved under a new name was
  // opened there meanwhile).
  auto elsewhere = TCRNProject::CreateNew("Elsewhere");
  elsewhere->SaveAs(archive.parent_path() / "Other.crnproj");
  f.Project->SetProjectFileName(archive.parent_path() / "Other.crnproj");
  EXPECT_TRUE(f.Project->ProjectFileOpenElsewhere());
  for (uint64_t now : {0, 2000}) {
    f.AutoSave.Request(now);
    f.AutoSave.Poll(now + 1500);
    EXPECT_FALSE(f.AutoSave.Writing());
    EXPECT_TRUE(f.AutoSave.Pending());
  }
  EXPECT_EQ(f.ToldOpenElsewhere, 1);
  EXPECT_TRUE(f.Errors.empty());

  // A write that fails on the disk.
  f.Project->SetProjectFileName(archive);
  EXPECT_FALSE(f.Project->ProjectFileOpenElsewhere()) << "its own file";
  std::ofstream(f.Project->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(1 << 20);
  {
    test::FileSizeLimit full(256 << 10);
    f.AutoSave.Poll(3500);
    ASSERT_TRUE(f.WaitForWrite());
  }
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_NE(f.Errors[0].find("'" + archive.string() + "'"), std::string::npos) << f.Errors[0];
  EXPECT_TRUE(f.AutoSave.Pending());
  f.AutoSave.Flush();
  EXPECT_FALSE(f.AutoSave.Pending());
  EXPECT_EQ(f.AutoSave.SavesWritten(), 1);
}

// The end of a job asks for its save at once: due with no quiet wait, made
// right after a write in flight, and a save that fails waits as any does
// rather than being tried again at once.
// ctest-labels: threaded
TEST(ProjectAutoSave, AJobsEndIsSavedAtOnce) {
  AutoSaveFixture f;
  f.Project->SetProjectName("a file finished");
  f.AutoSave.Request(0);
  EXPECT_EQ(f.AutoSave.DueInMs(0), 1500);
  f.Project->SetProjectName("the job ended");
  f.AutoSave.RequestNow(100);
  EXPECT_EQ(f.Scheduled.back(), 0);
  f.AutoSave.Poll(100);
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.SavedName(), "the job ended");
  EXPECT_EQ(f.AutoSave.DueInMs(100), -1);

  // During a write: the next one is due as soon as it has landed.
  ASSERT_TRUE(f.StartALongWrite("long"));
  f.Project->SetProjectName("ended during the write");
  f.AutoSave.RequestNow(1600);
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.Scheduled.back(), 0);
  f.AutoSave.Poll(1600);
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.SavedName(), "ended during the write");
  EXPECT_EQ(f.AutoSave.SavesWritten(), 3);

  // A failed write is not retried at once: the request waits its quiet time.
  f.Project->SetProjectName("on a full disk");
  {
    test::FileSizeLimit full(256 << 10);
    f.AutoSave.RequestNow(5000);
    f.AutoSave.Poll(5000);
    ASSERT_TRUE(f.WaitForWrite());
  }
  ASSERT_EQ(f.Errors.size(), 1u);
  EXPECT_TRUE(f.AutoSave.Pending());
  EXPECT_EQ(f.AutoSave.DueInMs(5000), 1500);
  f.AutoSave.Poll(6500);
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.SavedName(), "on a full disk");
}

// A save made directly while an auto-save write runs (a user's action) waits
// for that write, so the newer document lands last, and the write's late
// completion changes nothing.
// ctest-labels: threaded
TEST(ProjectAutoSave, ADirectSaveLandsAfterTheWriteInFlight) {
  AutoSaveFixture f;
  ASSERT_TRUE(f.StartALongWrite("background"));
  f.Project->SetProjectName("direct");
  f.Project->Save();
  EXPECT_EQ(f.SavedName(), "direct");
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_EQ(f.SavedName(), "direct");
  EXPECT_TRUE(f.Errors.empty());
  // The project's record is the direct save's: the next save carries the
  // large entry over unchanged and the archive stays whole.
  f.Project->SetProjectName("again");
  f.Project->Save();
  EXPECT_EQ(f.SavedName(), "again");
  EXPECT_EQ(TCRNProject::LoadFromFile(f.Project->ProjectFileName())->Files().size(), 0u);
}

// A project opened from a bare index file is worked in place: its auto-save
// rewrites that index as JSON, never as an archive under the index's name.
// ctest-labels: threaded
TEST(ProjectAutoSave, ABareIndexStaysJson) {
  test::UserFoldersInScratch folders;
  const fs::path folder = folders.Root() / "in-place";
  fs::create_directories(folder);
  const fs::path index = folder / "index.json";
  TCRNProject::CreateNew("Bare")->SaveAs(index);
  std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(index);
  RunLoopDispatcher dispatcher;
  TCRNProjectAutoSave autoSave{dispatcher, {1500, 10000}};
  std::vector<std::string> errors;
  autoSave.OnError = [&](const std::string& AError) { errors.push_back(AError); };
  autoSave.SetProject(project.get());
  project->SetProjectName("renamed in place");
  autoSave.Request(0);
  autoSave.Poll(1500);
  ASSERT_TRUE(dispatcher.RunUntil([&] { return !autoSave.Writing(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(autoSave.Pending());
  EXPECT_FALSE(LooksLikeZipArchive(index));
  EXPECT_EQ(TCRNProject::LoadFromFile(index)->ProjectName(), "renamed in place");
}

// A request with nothing changed writes nothing; a project file that
// another instance saved since is never written over: the request stays
// pending for the user to decide, and that is told once.
// ctest-labels: threaded
TEST(ProjectAutoSave, NothingChangedOrAFileSavedElsewhereIsNotWritten) {
  AutoSaveFixture f;
  int toldElsewhere = 0;
  f.AutoSave.OnChangedElsewhere = [&toldElsewhere] { ++toldElsewhere; };
  const fs::path archive = f.Project->ProjectFileName();
  const uint64_t saves = ProjectArchiveSaveCount();
  f.AutoSave.Request(0);
  f.AutoSave.Poll(1500);
  EXPECT_FALSE(f.AutoSave.Writing());
  EXPECT_FALSE(f.AutoSave.Pending());
  EXPECT_EQ(ProjectArchiveSaveCount(), saves);

  // Another instance saves the file (the fixture's project let go of it).
  f.AutoSave.SetProject(nullptr);
  const std::string ours = ReadFileBytes(archive);
  auto loaded = TCRNProject::LoadFromFile(archive);
  {
    auto other = TCRNProject::CreateNew("Other");
    other->SaveAs(archive.parent_path() / "other.crnproj");
    WriteFileAtomic(archive, ReadFileBytes(archive.parent_path() / "other.crnproj"));
  }
  const std::string theirs = ReadFileBytes(archive);
  f.AutoSave.SetProject(loaded.get());
  loaded->SetProjectName("mine");
  for (uint64_t now : {3000, 6000}) {
    f.AutoSave.Request(now);
    f.AutoSave.Poll(now + 1500);
    EXPECT_FALSE(f.AutoSave.Writing());
    EXPECT_TRUE(f.AutoSave.Pending());
  }
  EXPECT_EQ(toldElsewhere, 1);
  EXPECT_EQ(ReadFileBytes(archive), theirs);
  EXPECT_NE(theirs, ours);
  EXPECT_TRUE(f.Errors.empty());
  f.AutoSave.SetProject(nullptr);
}

// A retry that fails the same way is not told again, nor one that fails as
// the owner's own save did, which the owner told; a success ends the run.
// ctest-labels: threaded
TEST(ProjectAutoSave, ARepeatedFailureIsToldOnce) {
  AutoSaveFixture f;
  // A full disk: the archive, with this clip, cannot be written.
  std::optional<test::FileSizeLimit> full;
  const auto fill = [&](uint32_t seed) {
    std::ofstream(f.Project->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(1 << 20, seed);
    full.emplace(256 << 10);
  };
  fill(1);
  for (uint64_t now : {0, 2000, 4000}) {
    f.AutoSave.Request(now);
    f.AutoSave.Poll(now + 1500);
    ASSERT_TRUE(f.WaitForWrite());
    EXPECT_TRUE(f.AutoSave.Pending());
  }
  EXPECT_EQ(f.Errors.size(), 1u);
  full.reset();  // room again: the next save succeeds
  f.AutoSave.Request(6000);
  f.AutoSave.Poll(7500);
  ASSERT_TRUE(f.WaitForWrite());
  EXPECT_FALSE(f.AutoSave.Pending());
  EXPECT_EQ(f.AutoSave.SavesWritten(), 1);
  // A failure after a success is told again, unless the owner's own save
  // failed that way and the owner told it.
  uint32_t seed = 1;
  for (const bool toldByTheOwner : {false, true}) {
    SCOPED_TRACE(toldByTheOwner);
    fill(++seed);
    const size_t before = f.Errors.size();
    if (toldByTheOwner) {
      try {
        f.Project->Save();
        ADD_FAILURE() << "the owner's save was written";
      } catch (const std::exception& e) {
        f.AutoSave.NoteFailure(e.what());
      }
    }
    f.AutoSave.Request(9000);
    f.AutoSave.Poll(10500);
    ASSERT_TRUE(f.WaitForWrite());
    EXPECT_EQ(f.Errors.size(), before + (toldByTheOwner ? 0 : 1));
    full.reset();
    f.AutoSave.Flush();
  }
}

// A save of the owner's own that landed clears the request only when no
// change asked for a save since it took in the project; Settle waits for a
// running write and keeps what is pending.
// ctest-labels: threaded
TEST(ProjectAutoSave, AnOwnersSaveClearsOnlyWhatItTookIn) {
  AutoSaveFixture f;
  ASSERT_TRUE(f.StartALongWrite("written in the background"));
  f.Project->SetProjectName("asked for during the write");
  f.AutoSave.Request(1600);
  f.AutoSave.Settle();
  EXPECT_FALSE(f.AutoSave.Writing());
  EXPECT_EQ(f.SavedName(), "written in the background");
  EXPECT_TRUE(f.AutoSave.Pending()) << "Settle saves nothing and drops nothing";

  const uint64_t takenIn = f.AutoSave.Requests();
  f.Project->Save();
  f.AutoSave.Request(1700);  // a change that came while the owner's save ran
  f.AutoSave.SavedThrough(takenIn);
  EXPECT_TRUE(f.AutoSave.Pending());
  f.AutoSave.SavedThrough(f.AutoSave.Requests());
  EXPECT_FALSE(f.AutoSave.Pending());
  EXPECT_EQ(f.Dispatcher.ProcessPending(), 1) << "the settled write's completion runs and does nothing";
}
