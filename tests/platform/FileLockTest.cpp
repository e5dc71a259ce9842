#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/FileLock.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::ExclusiveFileLock;
using Outcome = ExclusiveFileLock::TOutcome;

// Two holders exclude each other even in one process; letting go deletes
// the lock file and frees the lock for the next one.
TEST(FileLock, OneHolderAtATime) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / ".p.crnproj.lock";
  std::error_code ec;
  ExclusiveFileLock first, second;
  EXPECT_EQ(first.TryLock(file, ec), Outcome::Locked);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(second.TryLock(file, ec), Outcome::Busy);
  EXPECT_FALSE(second.Held());

  ExclusiveFileLock moved = std::move(first);
  EXPECT_FALSE(first.Held());
  EXPECT_EQ(second.TryLock(file, ec), Outcome::Busy) << "a moved lock is still held";
  moved.Release();
  EXPECT_FALSE(fs::exists(file)) << "the lock file goes with the lock";
  EXPECT_EQ(second.TryLock(file, ec), Outcome::Locked);

  EXPECT_EQ(first.TryLock(dir / "missing-folder" / "x.lock", ec), Outcome::Failed);
  EXPECT_TRUE(ec);
}

// A lock dies with its process, however the process ends: a killed holder's
// lock file is taken over.
TEST(FileLock, AKilledHolderLetsGo) {
  crn::test::ScratchDir dir;
  const fs::path file = dir / "w.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::error_code ec;
    ExclusiveFileLock lock;
    const char answer = lock.TryLock(file, ec) == Outcome::Locked ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  std::error_code ec;
  ExclusiveFileLock lock;
  EXPECT_EQ(lock.TryLock(file, ec), Outcome::Busy);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(fs::exists(file)) << "a killed holder cannot tidy up";
  EXPECT_EQ(lock.TryLock(file, ec), Outcome::Locked);
  ::close(ready[0]);
  ::close(ready[1]);
}
