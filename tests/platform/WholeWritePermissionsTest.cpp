// Every whole write (a temporary moved over the file) keeps the permissions
// and group the user gave the file, and shows what it writes to nobody more
// while it writes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

std::string OctalMode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct Writer {
  const char* What;
  std::function<void(const fs::path& target, const std::string& bytes)> Write;
};

// Each way the program writes a file whole.
std::vector<Writer> Writers() {
  return {
      {"WriteFileAtomic", [](const fs::path& t, const std::string& b) { WriteFileAtomic(t, b); }},
      {"WriteTextFileWithBomAtomic", [](const fs::path& t, const std::string& b) { WriteTextFileWithBomAtomic(t, b); }},
      {"WriteFileAtomicFrom",
       [](const fs::path& t, const std::string& b) {
         WriteFileAtomicFrom(t, [&](int fd, const fs::path&) {
           ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
         });
       }},
      {"WriteFileAtomicAt",
       [](const fs::path& t, const std::string& b) {
         const FileDescriptor folder(::open(t.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         WriteFileAtomicAt(folder.Get(), t.parent_path(), t.filename().native(), b);
       }},
      // The archive and the exported video: a temporary of their own, as
      // FFmpeg and the ZIP writer make it, moved into place.
      {"ReplaceFileDurably",
       [](const fs::path& t, const std::string& b) {
         const fs::path temporary = TemporaryNameBeside(t);
         {
           const FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
           ASSERT_GE(fd.Get(), 0);
           ASSERT_EQ(::write(fd.Get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
         }
         ReplaceFileDurably(temporary, t);
       }},
  };
}

// A 0600 file stayed 0600 only while saved in place; the first whole write
// made it 0644, readable by every local user.
TEST(WholeWritePermissions, TheReplacedFilesModeAndGroupStay) {
  ScratchDir dir;
  gid_t group = ::getegid();
  if (::geteuid() == 0)
    if (const struct group* g = ::getgrnam("nogroup")) group = g->gr_gid;
  for (const Writer& writer : Writers()) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}, mode_t{0444}}) {
      SCOPED_TRACE(std::string(writer.What) + " " + OctalMode(mode));
      const fs::path file = dir / (std::string(writer.What) + "-" + OctalMode(mode) + ".json");
      WriteFileAtomic(file, "old");
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), group), 0);
      writer.Write(file, "new");
      struct stat st{};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(OctalMode(st.st_mode), OctalMode(mode));
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(ReadFileBytes(file).substr(ReadFileBytes(file).size() - 3), "new");
    }
  }
}

// A new file gets the mode its kind always had, less the umask; while it is
// written, its temporary is the user's alone.
TEST(WholeWritePermissions, ANewFileTakesTheUsualModeAndIsPrivateWhileWritten) {
  ScratchDir dir;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  WriteFileAtomic(dir / "new.json", "x");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(OctalMode(st.st_mode), OctalMode(0644 & ~mask));
  mode_t whileWritten = 0;
  WriteFileAtomicFrom(dir / "big.json", [&](int fd, const fs::path&) {
    struct stat st{};
    ::fstat(fd, &st);
    whileWritten = st.st_mode;
  });
  EXPECT_EQ(OctalMode(whileWritten), "0600");
}

// A user outside the old file's group cannot give the new one that group:
// the write goes ahead quietly, with the mode kept.
TEST(WholeWritePermissions, AGroupTheUserIsNotInIsPassedOverQuietly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another group for an unprivileged user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\" here";
  ScratchDir dir;
  const fs::path folder = dir / "shared";
  fs::create_directories(folder);
  fs::permissions(dir.Path(), fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  const fs::path file = folder / "settings.json";
  WriteFileAtomic(file, "old");
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, 0), 0);  // group root, which nobody is not in
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const ChildReport report = RunInChild([&]() -> std::string {
    if (const std::string failed = BecomeNobody(); !failed.empty()) return SkipBecause(failed);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return SkipBecause("the unprivileged user cannot reach the test's folder under " + dir.Path().string());
    WriteFileAtomic(file, "new");
    return "";
  });
  if (report.Skipped) GTEST_SKIP() << report.Text;
  EXPECT_EQ(report.Text, "");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(ReadFileBytes(file), "new");
  EXPECT_EQ(OctalMode(st.st_mode), "0640");
  EXPECT_EQ(st.st_gid, nobody->pw_gid) << "the user's own group";
}

}  // namespace
}  // namespace crn::test
