// When the analysis command saves its project: at most once per interval on
// the command's clock, stretched while saves are slow, and at the end.
#include "command/AnalyseSaveCadence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "command/AnalyseCommand.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/common/Fixtures.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// A clock the test moves by hand, installed while it lives.
class TManualClock {
 public:
  TManualClock() {
    FPrevious = SetCommandClockForTests([this] { return FNowMs.load(); });
  }
  ~TManualClock() { SetCommandClockForTests(FPrevious); }
  void Advance(int64_t AMs) { FNowMs += AMs; }

 private:
  std::atomic<int64_t> FNowMs{1000000};
  TCommandClock FPrevious;
};

TEST(AnalyseSaveCadence, TheIntervalAndItsVariable) {
  struct Case {
    const char* value;
    int64_t ms;
  } cases[] = {
      {nullptr, kDefaultSaveIntervalMs}, {"", kDefaultSaveIntervalMs}, {"0", 0},      {"2.5", 2500},
      {"30", 30000},                     {"-1", kDefaultSaveIntervalMs}, {"5s", kDefaultSaveIntervalMs},
      {"nan", kDefaultSaveIntervalMs},   {"1e9", kDefaultSaveIntervalMs},
  };
  for (const Case& c : cases) EXPECT_EQ(SaveIntervalMsOf(c.value), c.ms) << (c.value ? c.value : "(none)");
}

TEST(AnalyseSaveCadence, DueOncePerIntervalAndLaterWhileSavesAreSlow) {
  TManualClock clock;
  TSaveCadence cadence(5000);
  EXPECT_TRUE(cadence.Due()) << "nothing saved yet";
  int64_t started = CommandClockMs();
  cadence.Saved(started);
  EXPECT_FALSE(cadence.Due());
  clock.Advance(4999);
  EXPECT_FALSE(cadence.Due());
  clock.Advance(1);
  EXPECT_TRUE(cadence.Due());
  // A save of 2 s: the next one waits ten times that.
  started = CommandClockMs();
  clock.Advance(2000);
  cadence.Saved(started);
  clock.Advance(19999);
  EXPECT_FALSE(cadence.Due());
  clock.Advance(1);
  EXPECT_TRUE(cadence.Due());

  // 0: after every file, however long a save takes.
  TSaveCadence always(0);
  started = CommandClockMs();
  clock.Advance(2000);
  always.Saved(started);
  EXPECT_TRUE(always.Due());
}

// The real command over a folder of files with the clock standing still:
// the project is saved when it is claimed and at the end, never once per
// file, and the last save holds every file.
TEST(AnalyseSaveCadence, ARunSavesOnceAtItsEndNotOncePerFile) {
  const fs::path clip = test::VideoFixture(
      "cadence-moving-1s.mp4", "-f lavfi -i testsrc2=size=160x120:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p");
  ASSERT_FALSE(clip.empty());
  test::ScratchDir dir;
  const fs::path footage = dir / "footage";
  fs::create_directories(footage);
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) fs::copy_file(clip, footage / ("cam-" + std::to_string(i) + ".mp4"));
  const fs::path project = dir / "run.crnproj";

  TManualClock clock;
  const uint64_t before = ProjectArchiveSaveCount();
  int32_t code = -1;
  ASSERT_TRUE(TryRunCommandLine({"--analyse", "--project=" + project.string(), "--motion-only", "--quiet", "--jobs=2",
                                 footage.string()},
                                code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ProjectArchiveSaveCount() - before, 2u) << "one save claims the new project, one ends the run";

  {
    std::unique_ptr<TCRNProject> opened = TCRNProject::LoadFromFile(project);
    ASSERT_EQ(opened->Files().size(), static_cast<size_t>(kFiles));
    for (const auto& file : opened->Files())
      EXPECT_EQ(file->Status, pfsMdDone) << file->SourceFileName << ": " << file->LastError;
  }

  // Again over the same footage: every file is reused, nothing changed, and
  // the project file is left as it is, bytes and time.
  const std::string bytes = ReadFileBytes(project);
  {
    std::unique_ptr<TCRNProject> reopened = TCRNProject::LoadFromFile(project);
    EXPECT_FALSE(reopened->HasUnsavedChanges()) << "DBG just opened";
  }
  const fs::file_time_type written = fs::last_write_time(project);
  const uint64_t beforeReuse = ProjectArchiveSaveCount();
  ASSERT_TRUE(TryRunCommandLine({"--analyse", "--project=" + project.string(), "--motion-only", "--quiet", "--jobs=2",
                                 footage.string()},
                                code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ProjectArchiveSaveCount() - beforeReuse, 0u) << "a run that changes nothing saves nothing";
  EXPECT_TRUE(ReadFileBytes(project) == bytes) << "the project file's bytes changed";
  EXPECT_EQ(fs::last_write_time(project), written);

  // A new file in the folder: the run saves once it is added and at its end.
  fs::copy_file(clip, footage / "cam-new.mp4");
  const uint64_t beforeNew = ProjectArchiveSaveCount();
  ASSERT_TRUE(TryRunCommandLine({"--analyse", "--project=" + project.string(), "--motion-only", "--quiet", "--jobs=2",
                                 footage.string()},
                                code));
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ProjectArchiveSaveCount() - beforeNew, 2u);
  std::unique_ptr<TCRNProject> grown = TCRNProject::LoadFromFile(project);
  ASSERT_EQ(grown->Files().size(), static_cast<size_t>(kFiles + 1));
  for (const auto& file : grown->Files())
    EXPECT_EQ(file->Status, pfsMdDone) << file->SourceFileName << ": " << file->LastError;
}

}  // namespace
}  // namespace crn
