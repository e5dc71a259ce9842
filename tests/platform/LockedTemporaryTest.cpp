// A write's temporary owned by a lock, and the tidy that tells abandoned
// temporaries from those still being written.
#include "platform/LockedTemporary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileLock.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Entries(const fs::path& AFolder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(AFolder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LockedTemporary, NamesTemporariesBesideTheirTarget) {
  const struct {
    const char* Name;
    bool Temporary;
  } cases[] = {
      {"out.mp4{0123ABCD-0000-4000-8000-00000000000A}.tmp", true},
      {"{0123ABCD-0000-4000-8000-00000000000A}.tmp", false},  // no target name
      {"out.mp4{0123abcd-0000-4000-8000-00000000000A}.tmp", false},
      {"out.mp4{0123ABCD-0000-4000-8000-00000000000A}.tmp.lock", false},
      {"out.mp4{0123ABCD-0000-4000-8000-00000000000A}", false},
      {"out.mp4.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crn::IsTemporaryBesideName(c.Name), c.Temporary) << c.Name;
  const fs::path made = crn::TemporaryNameBeside("/x/out.mp4");
  EXPECT_TRUE(crn::IsTemporaryBesideName(made.filename().string())) << made;
}

// While it lives only its lock file exists (the temporary is the writer's to
// make) and a tidy leaves both alone; once it is gone, so are both.
TEST(LockedTemporary, ALiveTemporarySurvivesTheTidyAndCleansUpAfterItself) {
  crn::test::ScratchDir dir;
  {
    crn::LockedTemporary temporary(dir / "out.mp4");
    EXPECT_EQ(temporary.Path().parent_path(), dir.Path());
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{temporary.Path().filename().string() + ".lock"});
    crn::WriteFileAtomic(temporary.Path(), "being written");
    EXPECT_EQ(crn::RemoveAbandonedTemporaries(dir.Path()), 0);
    EXPECT_TRUE(fs::exists(temporary.Path()));
  }
  EXPECT_TRUE(Entries(dir.Path()).empty());
}

// A temporary whose lock nobody holds goes with its lock file, and so does a
// lock file left alone; one without a lock file, or held, stays.
TEST(LockedTemporary, TidyRemovesOnlyWhatNoLiveWriterOwns) {
  crn::test::ScratchDir dir;
  const std::string dead = "a.mp4{0123ABCD-0000-4000-8000-00000000000A}.tmp";
  const std::string held = "b.mp4{0123ABCD-0000-4000-8000-00000000000B}.tmp";
  const std::string unlocked = "c.mp4{0123ABCD-0000-4000-8000-00000000000C}.tmp";
  const std::string lonelyLock = "d.mp4{0123ABCD-0000-4000-8000-00000000000D}.tmp.lock";
  for (const std::string& name : {dead, held, unlocked}) crn::WriteFileAtomic(dir / name, "x");
  for (const std::string& name : {dead + ".lock", lonelyLock}) crn::WriteFileAtomic(dir / name, "");
  crn::ExclusiveFileLock holder;
  std::error_code ec;
  ASSERT_EQ(holder.TryLock(dir / (held + ".lock"), ec), crn::ExclusiveFileLock::TOutcome::Locked);

  EXPECT_EQ(crn::RemoveAbandonedTemporaries(dir.Path()), 1);
  EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{held, held + ".lock", unlocked}));
}

}  // namespace
