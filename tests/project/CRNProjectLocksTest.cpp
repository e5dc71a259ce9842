#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchiveContents.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/UnfinishedSaves.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads every entry of the archive to its end, so sizes and checksums are
// checked; the number of entries, or -1 when the archive is damaged.
int CheckArchive(const fs::path& file) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) return -1;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return zip_discard(z), -1;
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) {
    }
    zip_fclose(f);
    if (n < 0) return zip_discard(z), -1;
  }
  zip_discard(z);
  return static_cast<int>(count);
}

void ExpectOpenElsewhere(const std::function<void()>& ASave, const fs::path& AFile) {
  try {
    ASave();
    ADD_FAILURE() << "saved over " << AFile << " while another instance has it open";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), ProjectOpenElsewhereMessage(AFile));
  }
}

}  // namespace

TEST(ProjectLocks, LockFileNames) {
  EXPECT_EQ(ProjectLockFileName("/data/Projects/Garden.crnproj"), fs::path("/data/Projects/.Garden.crnproj.lock"));
  EXPECT_EQ(ProjectLockFileName("Garden.json"), fs::path(".Garden.json.lock"));
  EXPECT_EQ(WorkspaceLockFileName("/tmp/Corvanel-0/20260301080509042-00ABCD"),
            fs::path("/tmp/Corvanel-0/20260301080509042-00ABCD.lock"));
  struct Case {
    const char* name;
    bool id;
  };
  for (const Case& c : {Case{"20260301080509042-00ABCD", true}, Case{"20260301080509042-00abcd", false},
                        Case{"20260301080509042_00ABCD", false}, Case{"2026030108050904-00ABCDE", false},
                        Case{"20260301080509042-00ABCD.lock", false}, Case{"zip-sources-1", false}, Case{"", false}})
    EXPECT_EQ(IsWorkspaceIdName(c.name), c.id) << c.name;
  EXPECT_TRUE(IsWorkspaceIdName(NewProjectId()));
}

// A name too long to carry whole in its lock's name (the folder takes 255
// bytes) gets a lock of its own all the same, one per name.
TEST(ProjectLocks, EveryNameTheProgramTakesHasALock) {
  std::string accented(231, 'a');  // a two-byte character where a prefix would be cut
  for (int i = 0; i < 8; ++i) accented += "\xC3\xA9";
  for (const std::string& stem : {std::string(240, 'a'), std::string(247, 'a'), accented}) {
    const fs::path file = fs::path("/data") / (stem + ".crnproj");
    ASSERT_LE(file.filename().string().size(), 255u);
    const std::string lock = ProjectLockFileName(file).filename().string();
    SCOPED_TRACE(lock);
    EXPECT_LE(lock.size(), 255u);
    EXPECT_TRUE(IsProjectLockFileName(lock));
    EXPECT_EQ(ProjectLockFileName(file).parent_path(), fs::path("/data"));
    if (file.filename().string().size() + 6 <= 255) {
      EXPECT_EQ(lock, "." + file.filename().string() + ".lock") << "the name an older version also uses";
    } else {
      std::string other = file.filename().string();
      other[other.size() - 9] = 'b';  // differs past any prefix
      EXPECT_NE(ProjectLockFileName(fs::path("/data") / other).filename().string(), lock);
      EXPECT_EQ(ProjectLockFileName(file).filename().string(), lock) << "the same name, the same lock";
      // The prefix never ends inside a character.
      EXPECT_NE(static_cast<unsigned char>(lock[lock.rfind('~') - 1]), 0xC3u);
    }
  }
}

// The lock name fits the folder's own limit (eCryptfs takes 143 bytes in a
// name): a project file whose name fits there has a lock too, in the form
// older versions use whenever it fits, and one of its own per name.
TEST(ProjectLocks, ANameNearTheFoldersLimitHasALock) {
  constexpr size_t kLimit = 143;
  std::vector<std::string> names;
  for (size_t size = kLimit - 10; size <= kLimit; ++size)
    names.push_back(std::string(size - 8, 'n') + ".crnproj");
  std::string accented(120, 'a');  // two-byte characters where a prefix would be cut
  while (accented.size() + 2 + 8 <= kLimit) accented += "\xC3\xA9";
  names.push_back(accented + ".crnproj");
  std::vector<std::string> locks;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string lock = ProjectLockFileName(fs::path("/data") / name, kLimit).filename().string();
    EXPECT_LE(lock.size(), kLimit);
    EXPECT_TRUE(IsProjectLockFileName(lock));
    if (name.size() + 6 <= kLimit) EXPECT_EQ(lock, "." + name + ".lock");
    else EXPECT_NE(static_cast<unsigned char>(lock[lock.rfind('~') - 1]), 0xC3u);
    locks.push_back(lock);
  }
  std::sort(locks.begin(), locks.end());
  EXPECT_EQ(std::unique(locks.begin(), locks.end()), locks.end()) << "one lock per name";
  // The limit is the folder's own, as its file system gives it.
  test::ScratchDir dir;
  const long folderLimit = ::pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(folderLimit, 0);
  EXPECT_EQ(FolderNameMaxBytes(dir.Path()), std::min<size_t>(static_cast<size_t>(folderLimit), 255));
  EXPECT_EQ(FolderNameMaxBytes(dir / "not made yet" / "below"), FolderNameMaxBytes(dir.Path()));
  const fs::path file = dir / (std::string(folderLimit - 8, 'x') + ".crnproj");
  EXPECT_EQ(ProjectLockFileName(file), ProjectLockFileName(file, static_cast<size_t>(folderLimit)));
}

// A file kept after an unfinished save of a project with a long name has a
// name of up to 255 bytes, and the warning invites the user to open it: two
// instances that do are told apart like any others.
TEST(ProjectLocks, AKeptFileWithALongNameIsClaimedOnce) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path original = dir / (std::string(212, 'k') + ".crnproj");
  auto p = TCRNProject::CreateNew("Kept");
  p->SaveAs(original);
  p.reset();
  const fs::path kept = UnfinishedSaveKeptName(original);
  ASSERT_GE(kept.filename().string().size(), 253u);
  fs::copy_file(original, kept);

  auto first = TCRNProject::LoadFromFile(kept);
  EXPECT_TRUE(first->HoldsProjectFileLock());
  EXPECT_FALSE(first->OpenedWhileOpenElsewhere());
  auto second = TCRNProject::LoadFromFile(kept);
  EXPECT_TRUE(second->OpenedWhileOpenElsewhere()) << "the second instance is told";
  EXPECT_TRUE(second->ProjectFileOpenElsewhere());
  const std::string before = ReadFileBytes(kept);
  second->Settings().GridCols = 7;
  ExpectOpenElsewhere([&] { second->Save(); }, kept);
  EXPECT_EQ(ReadFileBytes(kept), before);
  first->Settings().GridCols = 5;
  first->Save();
  first.reset();
  EXPECT_FALSE(second->ProjectFileOpenElsewhere());
}

// A lock that cannot be made is never taken for a claim: the project opens
// to be looked at, and no save goes ahead without it; each says why and
// writes nothing.
TEST(ProjectLocks, ALockThatCannotBeMadeIsNoClaim) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path archive = dir / "Blocked.crnproj";
  auto p = TCRNProject::CreateNew("Blocked");
  p->SaveAs(archive);
  p.reset();
  // Something else stands under the lock's name (root ignores a folder's
  // permissions, not this).
  fs::create_directory(ProjectLockFileName(archive));
  const std::string before = ReadFileBytes(archive);
  const auto expectRefused = [&](const std::function<void()>& AStep, const std::string& AWhat) {
    try {
      AStep();
      ADD_FAILURE() << AWhat << " went ahead without a lock";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), ProjectLockFailedMessage(archive, AWhat) + ": " + e.code().message());
      EXPECT_NE(std::string(e.what()).find("'" + archive.string() + "'"), std::string::npos);
    }
  };
  auto looked = TCRNProject::LoadFromFile(archive);
  EXPECT_EQ(looked->ReadOnlyReason(), TProjectReadOnly::NoLock);
  EXPECT_FALSE(looked->HoldsProjectFileLock());
  looked->Settings().GridCols = 3;
  try {
    looked->Save();
    ADD_FAILURE() << "saved without a lock";
  } catch (const EProjectReadOnly& e) {
    EXPECT_EQ(e.Reason(), TProjectReadOnly::NoLock);
    EXPECT_NE(std::string(e.what()).find("'" + archive.string() + "'"), std::string::npos);
  }
  looked.reset();
  auto other = TCRNProject::CreateNew("Other");
  expectRefused([&] { other->SaveAs(archive); }, "save project");
  EXPECT_EQ(other->ProjectFileName().filename(), "Other.crnproj");
  EXPECT_EQ(ReadFileBytes(archive), before);
  fs::remove(ProjectLockFileName(archive));
  EXPECT_TRUE(TCRNProject::LoadFromFile(archive)->HoldsProjectFileLock());
}

// The same project open twice (two windows): only the instance that holds
// it saves; the other is told why and writes nothing until the first lets go.
TEST(ProjectLocks, OnlyOneInstanceSavesAnOpenProject) {
  test::UserFoldersInScratch folders;
  auto first = TCRNProject::CreateNew("Shared");
  EXPECT_FALSE(first->HoldsProjectFileLock()) << "nothing is claimed before the first save";
  first->Save();
  const fs::path archive = first->ProjectFileName();
  EXPECT_TRUE(first->HoldsProjectFileLock());
  EXPECT_TRUE(fs::exists(ProjectLockFileName(archive)));

  auto second = TCRNProject::LoadFromFile(archive);
  EXPECT_FALSE(second->HoldsProjectFileLock());
  const std::string before = ReadFileBytes(archive);
  second->Settings().GridCols = 7;
  ExpectOpenElsewhere([&] { second->Save(); }, archive);
  EXPECT_EQ(ReadFileBytes(archive), before);
  auto third = TCRNProject::CreateNew("Other");
  ExpectOpenElsewhere([&] { third->SaveAs(archive); }, archive);
  EXPECT_EQ(third->ProjectFileName().filename(), "Other.crnproj") << "a refused Save As keeps the old name";

  first->Settings().GridCols = 5;
  first->Save();
  EXPECT_EQ(TCRNProject::LoadFromFile(archive)->Settings().GridCols, 5);
  first.reset();
  EXPECT_FALSE(fs::exists(ProjectLockFileName(archive))) << "closing lets go of the project";

  second->Save();  // the last complete save wins
  EXPECT_TRUE(second->HoldsProjectFileLock());
  EXPECT_EQ(TCRNProject::LoadFromFile(archive)->Settings().GridCols, 7);
  // Save As moves the claim to the new file.
  const fs::path copy = archive.parent_path() / "Copy.crnproj";
  second->SaveAs(copy);
  EXPECT_TRUE(second->HoldsProjectFileLock());
  EXPECT_FALSE(fs::exists(ProjectLockFileName(archive)));
  EXPECT_TRUE(fs::exists(ProjectLockFileName(copy)));
  third->SaveAs(archive);
  EXPECT_EQ(TCRNProject::LoadFromFile(archive)->ProjectName(), "Other");
}

// Programs saving one project at once, over and over: every save either
// completes or is refused, and the archive always opens whole with one
// complete save's content. Nothing is left beside it.
TEST(ProjectLocks, RacingProcessesNeverTearTheArchive) {
  test::UserFoldersInScratch folders;
  fs::path archive;
  {
    auto p = TCRNProject::CreateNew("Raced");
    std::ofstream(p->ResultsPath() / "r.json", std::ios::binary) << test::IncompressibleBytes(300000);
    test::NameResult(*p, "Results/r.json");
    p->Save();
    archive = p->ProjectFileName();
  }
  constexpr int kRounds = 12;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int saved = 0;
      for (int round = 0; round < kRounds; ++round) {
        try {
          auto p = TCRNProject::LoadFromFile(archive);
          p->SetProjectName("child " + std::to_string(child) + " round " + std::to_string(round));
          std::ofstream(p->ResultsPath() / "r.json", std::ios::binary | std::ios::trunc)
              << test::IncompressibleBytes(200000 + 50000 * round, child * 100 + round);
          try {
            p->Save();
            ++saved;
          } catch (const std::runtime_error& e) {
            if (std::string(e.what()) != ProjectOpenElsewhereMessage(archive)) ::_exit(101);
          }
        } catch (...) {
          ::_exit(100);  // the archive did not open: torn
        }
      }
      ::_exit(saved);
    }
    children.push_back(pid);
  }
  int savedInAll = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), kRounds) << "a child saw a damaged archive or a wrong error";
    savedInAll += WEXITSTATUS(status);
  }
  EXPECT_GT(savedInAll, 0);
  EXPECT_EQ(CheckArchive(archive), 2);
  EXPECT_EQ(FolderNames(archive.parent_path()), std::vector<std::string>{"Raced.crnproj"})
      << "no temporary and no lock of a finished program stays";
  auto reopened = TCRNProject::LoadFromFile(archive);
  EXPECT_EQ(reopened->ProjectName().rfind("child ", 0), 0u) << reopened->ProjectName();
}

// Each save writes a temporary of its own; the holder of the project tidies
// up what interrupted saves left, a refused save touches nothing.
TEST(ProjectLocks, SaveTemporariesAreTheSavesOwn) {
  test::UserFoldersInScratch folders;
  auto holder = TCRNProject::CreateNew("Tidy");
  holder->Save();
  const fs::path archive = holder->ProjectFileName();
  const fs::path a = TemporaryNameBeside(archive), b = TemporaryNameBeside(archive);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), archive.parent_path());
  EXPECT_TRUE(IsLeftoverTemporaryName(a.filename().string()));

  std::ofstream(a) << "an interrupted save's";
  auto other = TCRNProject::LoadFromFile(archive);
  EXPECT_ANY_THROW(other->Save());
  EXPECT_TRUE(fs::exists(a)) << "possibly a running save of the holder's";
  holder->Save();
  EXPECT_FALSE(fs::exists(a));
}

// A failed save names the project file the user saved, never a temporary,
// and keeps the previous archive.
TEST(ProjectLocks, SaveErrorsNameTheProjectFile) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  auto p = TCRNProject::CreateNew("Full");
  p->Save();
  const fs::path archive = p->ProjectFileName();
  const std::string before = ReadFileBytes(archive);
  std::ofstream(p->ReportsPath() / "clip.bin", std::ios::binary) << test::IncompressibleBytes(1 << 20);
  const std::vector<std::pair<fs::path, rlim_t>> cases = {{archive, 256 << 10}, {dir / "Full.json", 64}};
  for (const auto& [target, limit] : cases) {
    try {
      test::FileSizeLimit full(limit);
      p->SaveAs(target);
      ADD_FAILURE() << target << " saved";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("'" + target.string() + "'"), std::string::npos) << text;
      EXPECT_EQ(text.find(".tmp"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(ReadFileBytes(archive), before);
  EXPECT_EQ(p->ProjectFileName(), archive);
}

// At start, the workspaces of sessions that are gone are deleted; a running
// session's, one without a lock, other users' and anything else in the
// folder stay.
TEST(ProjectLocks, AbandonedWorkspacesAreRemoved) {
  test::UserFoldersInScratch folders;
  const fs::path temp = PrivateTempFolder();
  fs::path savedArchive;
  {
    auto p = TCRNProject::CreateNew("Opened");
    p->Save();
    savedArchive = p->ProjectFileName();
  }
  int paths[2];
  ASSERT_EQ(::pipe(paths), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session that is killed with two projects open (a new one and an
    // extracted archive).
    auto created = TCRNProject::CreateNew("Crashed");
    auto opened = TCRNProject::LoadFromFile(savedArchive);
    const std::string text = created->ProjectRoot().string() + "\n" + opened->ProjectRoot().string() + "\n";
    if (::write(paths[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
    ::raise(SIGKILL);
  }
  ::close(paths[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(paths[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(paths[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const fs::path crashedNew = text.substr(0, text.find('\n'));
  const fs::path crashedOpened = text.substr(text.find('\n') + 1, text.size() - text.find('\n') - 2);
  ASSERT_TRUE(fs::is_directory(crashedNew / "Results"));
  ASSERT_TRUE(fs::is_directory(crashedOpened / "Results"));

  auto live = TCRNProject::CreateNew("Live");
  std::ofstream(live->ResultsPath() / "r.json") << "{}";
  const fs::path legacy = temp / "20250101000000000-ABCDEF";  // an earlier version's, perhaps running
  fs::create_directories(legacy / "Results");
  std::ofstream(temp / "20250101000000001-ABCDEF.lock") << "";  // a lock left without its folder
  fs::create_directories(temp / "zip-sources-1");
  std::ofstream(temp / "Corvanel-MotionMaskTests.log") << "log";
  const fs::path foreign = temp / "20250101000000002-ABCDEF";
  fs::create_directories(foreign);
  std::ofstream(WorkspaceLockFileName(foreign)) << "";
  ASSERT_EQ(::chown(foreign.c_str(), ::getuid() + 12345, ::getgid()), 0);
  if (::getuid() != 0) fs::remove(foreign);  // only root can give a folder away

  EXPECT_EQ(RemoveAbandonedWorkspaces(), 2);
  EXPECT_FALSE(fs::exists(crashedNew));
  EXPECT_FALSE(fs::exists(crashedOpened));
  EXPECT_FALSE(fs::exists(WorkspaceLockFileName(crashedNew)));
  EXPECT_TRUE(fs::exists(legacy / "Results"));
  EXPECT_FALSE(fs::exists(temp / "20250101000000001-ABCDEF.lock"));
  EXPECT_TRUE(fs::exists(live->ResultsPath() / "r.json"));
  EXPECT_TRUE(fs::exists(WorkspaceLockFileName(live->ProjectRoot())));
  EXPECT_TRUE(fs::exists(temp / "zip-sources-1"));
  EXPECT_TRUE(fs::exists(temp / "Corvanel-MotionMaskTests.log"));
  if (::getuid() == 0) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  EXPECT_EQ(RemoveAbandonedWorkspaces(), 0);

  const fs::path liveRoot = live->ProjectRoot();
  live.reset();
  EXPECT_FALSE(fs::exists(liveRoot));
  EXPECT_FALSE(fs::exists(WorkspaceLockFileName(liveRoot)));
}

// Work that writes into the workspace may outlive the project: its lease
// keeps the folder, locked, until the work ends; then the folder and its
// lock file go, and nothing is left for the start-up tidying. A project
// worked in its own folder gives no lease and keeps that folder.
TEST(ProjectLocks, AWorkspaceLeaseDefersTheDeletionToItsEnd) {
  test::UserFoldersInScratch folders;
  auto project = TCRNProject::CreateNew("Leased");
  std::shared_ptr<const TCRNProjectWorkspace> lease = project->WorkspaceLease();
  ASSERT_NE(lease, nullptr);
  const fs::path root = project->ProjectRoot();
  EXPECT_EQ(lease->Root(), root);
  project.reset();

  // The late write finds its folder and does not make an orphan one.
  ASSERT_TRUE(fs::is_directory(root / "Results"));
  std::ofstream(root / "Results" / "late.json") << "{}";
  EXPECT_TRUE(fs::exists(WorkspaceLockFileName(root)));
  EXPECT_EQ(RemoveAbandonedWorkspaces(), 0);  // still a running session's
  ASSERT_TRUE(fs::exists(root / "Results" / "late.json"));

  lease.reset();
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(WorkspaceLockFileName(root)));

  auto inPlace = TCRNProject::CreateNew("InPlace");
  inPlace->Save();
  const fs::path index = inPlace->ProjectRoot() / "index.json";
  ASSERT_TRUE(fs::exists(index));
  auto opened = TCRNProject::LoadFromFile(index);
  EXPECT_EQ(opened->WorkspaceLease(), nullptr);
  opened.reset();
  EXPECT_TRUE(fs::exists(index));
}
