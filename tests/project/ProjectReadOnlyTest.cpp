// A project the user may not write opens to be looked at, holding no lock;
// a save to its file is refused with the way out (Save As elsewhere), and a
// whole write keeps the permissions the user gave the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "tests/common/ChildProcess.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

mode_t ModeOf(const fs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string OctalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// A small project with one setting of its own, saved as file.
void SaveProject(const fs::path& file, int gridCols = 9) {
  auto p = TCRNProject::CreateNew("Looked At");
  p->Settings().GridCols = gridCols;
  p->SaveAs(file);
}

// What the child checks of a project in a folder it may not write (the
// system's reason for that is detail): it opens to be looked at, a save
// there is refused with the way out and writes nothing, the lock stays
// required for any other save in that folder, and Save As elsewhere works.
std::string CheckOpensReadOnly(const fs::path& file, const fs::path& writable, const std::string& detail) {
  test::ChildChecks checks;
  const std::string before = ReadFileBytes(file);
  auto project = TCRNProject::LoadFromFile(file);
  checks.Expect(project->ReadOnly(), "opened read-only");
  checks.Expect(project->ReadOnlyReason() == TProjectReadOnly::NoLock, "for want of a lock");
  checks.Expect(!project->HoldsProjectFileLock(), "holds no lock");
  checks.Expect(!project->OpenedWhileOpenElsewhere(), "not taken for another window's");
  checks.ExpectEq(project->ReadOnlyWhy(), ProjectReadOnlyWhy(file, TProjectReadOnly::NoLock, detail), "why");
  checks.ExpectEq(project->Settings().GridCols, 9, "what the file holds is shown");
  checks.Expect(project->ProjectFileReadOnlyNow() == TProjectReadOnly::NoLock, "still read-only when saving");

  project->Settings().GridRows = 7;
  try {
    project->Save();
    checks.Expect(false, "a save to the read-only file went ahead");
  } catch (const EProjectReadOnly& e) {
    checks.ExpectEq(std::string(e.what()), ProjectReadOnlyMessage(file, TProjectReadOnly::NoLock, detail), "message");
    checks.Expect(std::string(e.what()).find("Save As") != std::string::npos, "the message offers Save As");
  }
  checks.Expect(ReadFileBytes(file) == before, "the file is untouched");

  // Any other file in that folder needs its lock too.
  const fs::path besideIt = file.parent_path() / "Beside.crnproj";
  try {
    project->SaveAs(besideIt);
    checks.Expect(false, "a save beside it went ahead without a lock");
  } catch (const std::system_error& e) {
    checks.ExpectEq(std::string(e.what()), ProjectLockFailedMessage(besideIt, "save project") + ": " + detail,
                    "the lock's message");
  }
  checks.Expect(project->ProjectFileName() == file, "a refused save keeps the name");

  const fs::path copy = writable / "Copy.crnproj";
  project->SaveAs(copy);
  checks.Expect(!project->ReadOnly(), "saved elsewhere, it is read-only no more");
  checks.Expect(project->HoldsProjectFileLock(), "it holds the copy's lock");
  checks.ExpectEq(TCRNProject::LoadFromFile(copy)->Settings().GridRows, 7, "the copy holds the change");
  checks.Expect(ReadFileBytes(file) == before, "the original is untouched");
  return checks.Failures;
}

void ExpectPassed(const test::ChildReport& report) {
  if (report.Skipped) GTEST_SKIP() << report.Text;
  EXPECT_EQ(report.Text, "");
}

}  // namespace

// A project on read-only media or a share mounted read-only used to fail to
// open with an error about its lock file.
TEST(ProjectReadOnly, AProjectOnAReadOnlyMediumOpensToBeLookedAt) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path medium = dir / "medium";
  fs::create_directories(medium);
  fs::create_directories(dir / "writable");
  ExpectPassed(test::RunInChild([&] {
    const std::string failed = test::MountReadOnlyTmpfs(medium, [&] { SaveProject(medium / "Shared.crnproj"); });
    if (!failed.empty()) return test::SkipBecause(failed);
    return CheckOpensReadOnly(medium / "Shared.crnproj", dir / "writable", std::strerror(EROFS));
  }));
}

// The same in a folder whose write access was withdrawn, or a colleague's
// folder one may read: the user there is no root, whom permissions bind.
TEST(ProjectReadOnly, AFolderOneMayNotWriteIntoOpensToBeLookedAt) {
  test::ScratchDir dir;
  const fs::path folder = dir / "colleague";
  fs::create_directories(folder);
  SaveProject(folder / "Shared.crnproj");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder / "Shared.crnproj", fs::perms::owner_read | fs::perms::owner_write |
                                                 fs::perms::group_read | fs::perms::others_read);
  // The child's own folders, which it may write.
  const fs::path own = dir / "own";
  for (const char* sub : {"tmp", "config", "data", "writable"}) fs::create_directories(own / sub);
  fs::permissions(dir.Path(), fs::perms::all);
  for (const fs::path& p : {own, own / "tmp", own / "config", own / "data", own / "writable"})
    fs::permissions(p, fs::perms::all);
  ExpectPassed(test::RunInChild([&] {
    if (::geteuid() == 0 && ::getpwnam("nobody") && ::access(folder.c_str(), R_OK | X_OK) == 0) {
      const std::string failed = test::BecomeNobody();
      if (!failed.empty()) return test::SkipBecause(failed);
    }
    if (::access(folder.c_str(), W_OK) == 0) return test::SkipBecause("this user may write into every folder");
    if (::access((own / "tmp").c_str(), W_OK | X_OK) != 0)
      return test::SkipBecause("the unprivileged user cannot reach the test's folder under " + dir.Path().string());
    ::setenv("TMPDIR", (own / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (own / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (own / "data").c_str(), 1);
    return CheckOpensReadOnly(folder / "Shared.crnproj", own / "writable", std::strerror(EACCES));
  }));
}

// A file the user marked read-only (no write bit for its owner) is never
// replaced without the user's word, root or not: it opens to be looked at,
// no save writes over it, and once the mark is gone it saves as any other.
TEST(ProjectReadOnly, AFileMarkedReadOnlyOpensToBeLookedAt) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  const fs::path file = dir / "Marked.crnproj";
  SaveProject(file);
  ::chmod(file.c_str(), 0444);
  const std::string before = ReadFileBytes(file);

  auto project = TCRNProject::LoadFromFile(file);
  EXPECT_TRUE(project->ReadOnly());
  EXPECT_EQ(project->ReadOnlyReason(), TProjectReadOnly::FileMarkedReadOnly);
  EXPECT_EQ(project->ReadOnlyWhy(), "the file is marked read-only");
  EXPECT_FALSE(project->HoldsProjectFileLock());
  EXPECT_FALSE(fs::exists(ProjectLockFileName(file))) << "no lock is held while looking";
  EXPECT_TRUE(TCRNProject::LoadFromFile(file)->ReadOnly()) << "a second window may look too";

  project->Settings().GridRows = 7;
  const auto expectRefused = [&](const std::function<void()>& save, const char* what) {
    SCOPED_TRACE(what);
    try {
      save();
      ADD_FAILURE() << "replaced a file marked read-only";
    } catch (const EProjectReadOnly& e) {
      EXPECT_EQ(e.Reason(), TProjectReadOnly::FileMarkedReadOnly);
      EXPECT_EQ(std::string(e.what()), ProjectReadOnlyMessage(file, TProjectReadOnly::FileMarkedReadOnly));
      EXPECT_NE(std::string(e.what()).find("use Save As"), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(file), before);
    EXPECT_EQ(ModeOf(file), 0444u);
  };
  expectRefused([&] { project->Save(); }, "its own save");
  auto other = TCRNProject::CreateNew("Other");
  expectRefused([&] { other->SaveAs(file); }, "another project's Save As over it");
  EXPECT_EQ(project->ProjectFileReadOnlyNow(), TProjectReadOnly::FileMarkedReadOnly);

  const fs::path copy = dir / "Copy.crnproj";
  project->SaveAs(copy);
  EXPECT_FALSE(project->ReadOnly());
  EXPECT_EQ(TCRNProject::LoadFromFile(copy)->Settings().GridRows, 7);

  // The user's word: the mark taken off, the file saves again.
  ::chmod(file.c_str(), 0644);
  auto again = TCRNProject::LoadFromFile(file);
  EXPECT_FALSE(again->ReadOnly());
  again->Settings().GridRows = 8;
  again->Save();
  EXPECT_EQ(TCRNProject::LoadFromFile(file)->Settings().GridRows, 8);
}

// A whole write (a new archive moved over the file) used to make a 0600
// project 0644, readable by every local user. The new file takes the old
// one's mode and group, whichever way the write comes.
TEST(ProjectFilePermissions, AWholeWriteKeepsTheFilesModeAndGroup) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  // A group the file may be given: one the user is in that is not its own.
  gid_t group = ::getegid();
  if (::geteuid() == 0)
    if (const struct group* g = ::getgrnam("nogroup")) group = g->gr_gid;
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0660}}) {
    SCOPED_TRACE(OctalMode(mode));
    const fs::path file = dir / ("Private-" + OctalMode(mode) + ".crnproj");
    SaveProject(file, 5);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0);

    const struct {
      const char* What;
      std::function<void()> Write;
    } writes[] = {
        // Another project saved over it is written whole.
        {"Save As over the file", [&] { TCRNProject::CreateNew("Over It")->SaveAs(file); }},
        // The project's own saves, once what they superseded passes the
        // share of dead space a file may keep.
        {"the dead-space rule", [&] {
           auto p = TCRNProject::LoadFromFile(file);
           for (const uint32_t seed : {1u, 2u}) {
             std::ofstream(p->ResultsPath() / "r.json", std::ios::binary) << test::IncompressibleBytes(300000, seed);
             p->Save();
           }
         }},
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.What);
      // Held open, the file written over shows whether it was replaced.
      const FileDescriptor before(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(before.Get(), 0);
      w.Write();
      struct stat replaced{}, now{};
      ASSERT_EQ(::fstat(before.Get(), &replaced), 0);
      EXPECT_EQ(replaced.st_nlink, 0u) << "written whole, not in place";
      ASSERT_EQ(::stat(file.c_str(), &now), 0);
      EXPECT_EQ(OctalMode(now.st_mode & 07777), OctalMode(mode));
      EXPECT_EQ(now.st_gid, group);
    }
  }
}
