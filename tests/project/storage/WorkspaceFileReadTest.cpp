// A reader's one way to a workspace file's bytes, wherever they lie: what
// it reads when a take of the same entry, or another program shrinking the
// project file, happens while it reads.
// ctest-file-labels: threaded
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchivedEntries.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// Holds the read whose stop is Held after its first block until Release is
// set; other reads and takes run on.
struct HoldOneRead {
  static inline std::atomic<const std::atomic<bool>*> Held{nullptr};
  static inline std::atomic<bool> Reached{false};
  static inline std::atomic<bool> Release{false};
  static void Hook(const std::string&, uint64_t, const std::atomic<bool>* AStop) {
    if (AStop == nullptr || AStop != Held.load() || Reached.exchange(true)) return;
    Reached.notify_all();
    Release.wait(false);
  }
  explicit HoldOneRead(const std::atomic<bool>& AStop) {
    Held = &AStop;
    Reached = false;
    Release = false;
    SetTakeBlockHook(&Hook);
  }
  void Let() {
    Release = true;
    Release.notify_all();
  }
  ~HoldOneRead() {
    Let();
    SetTakeBlockHook(nullptr);
  }
};

// A project saved with one result and a stored clip, opened again: both
// are left in the project file.
struct SavedProject {
  fs::path Archive;
  std::unique_ptr<TCRNProject> Project;
  fs::path Result, Clip;
};

SavedProject MakeProject(const fs::path& AFolder) {
  SavedProject s;
  s.Archive = AFolder / "Reads.crnproj";
  {
    auto p = TCRNProject::CreateNew("Reads");
    TQZMotionAnalysisResult result;
    result.DurationMs = 600000;
    for (int64_t i = 0; i < 20000; ++i) result.AddSample({i * 30, i, i % 9 == 0, 7.5, 0});
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = 1000;
    event->EndTimeMs = 2000;
    result.Events().push_back(std::move(event));
    fs::create_directories(p->ResultsPath());
    result.SaveToJson(p->ResultsPath() / "r.motion.json");
    NameResult(*p, "Results/r.motion.json");
    WriteFileAtomic(p->ReportsPath() / "events.mp4", IncompressibleBytes(3 << 20, 5));
    p->SaveAs(s.Archive);
  }
  s.Project = TCRNProject::LoadFromFile(s.Archive);
  s.Result = s.Project->ResultsPath() / "r.motion.json";
  s.Clip = s.Project->ReportsPath() / "events.mp4";
  return s;
}

// A take of the same entry (the video list's, say) that ends while the
// result is read where it lies wrote the very bytes read: the read stands,
// and the result is parsed once, not a second time from the taken file.
TEST(WorkspaceFileRead, ATakeThatEndsDuringAReadLeavesItsOneParse) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  SavedProject s = MakeProject(dir.Path());
  ASSERT_TRUE(IsLeftInArchive(s.Result));
  std::atomic<bool> readStop{false};
  HoldOneRead hold(readStop);
  std::atomic<int> parses{0};
  std::unique_ptr<TQZMotionAnalysisResult> read;
  std::exception_ptr failure;
  std::thread reader([&] {
    try {
      ReadWorkspaceFile(
          s.Result, kMaxResultFileBytes,
          [&](json::ByteSource& ABytes) {
            ++parses;
            read = ReadMotionResultSource(ABytes);
          },
          &readStop);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  HoldOneRead::Reached.wait(false);
  EXPECT_TRUE(TakeWorkspaceFile(s.Result)) << "the take ran to its end";
  EXPECT_FALSE(IsLeftInArchive(s.Result));
  hold.Let();
  reader.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(parses.load(), 1) << "the result was parsed again from the taken file";
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Samples().size(), 20000u);
  EXPECT_EQ(read->Events().size(), 1u);

  // A file the program writes meanwhile is newer: that one is read too,
  // and its read counts.
  TQZMotionAnalysisResult newer;
  newer.DurationMs = 5000;
  newer.AddSample({0, 0, true, 9, 0});
  auto reopened = TCRNProject::LoadFromFile(s.Archive);
  const fs::path result = reopened->ResultsPath() / "r.motion.json";
  ASSERT_TRUE(IsLeftInArchive(result));
  std::atomic<bool> secondStop{false};
  HoldOneRead holdAgain(secondStop);
  parses = 0;
  std::thread second([&] {
    try {
      ReadWorkspaceFile(
          result, kMaxResultFileBytes,
          [&](json::ByteSource& ABytes) {
            ++parses;
            read = ReadMotionResultSource(ABytes);
          },
          &secondStop);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  HoldOneRead::Reached.wait(false);
  newer.SaveToJson(result);
  holdAgain.Let();
  second.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(parses.load(), 2);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Samples().size(), 1u);
}

// Another program cuts the project file short while an entry is read from
// it: the error says that the file changed, not that the disk failed, and
// the entry stays in the project file with no copy in the workspace.
TEST(WorkspaceFileRead, AReadCutShortByAShrunkFileSaysTheFileChanged) {
  UserFoldersInScratch folders;
  struct Case {
    const char* What;
    std::function<void(const fs::path& AClip, const std::atomic<bool>& AStop)> Read;
  };
  const auto drain = [](json::ByteSource& ABytes) {
    char block[65536];
    while (ABytes.Read(block, sizeof block) > 0) {
    }
  };
  const Case cases[] = {
      {"a read where it lies",
       [&](const fs::path& AClip, const std::atomic<bool>& AStop) {
         ReadWorkspaceFile(AClip, UINT64_MAX, drain, &AStop);
       }},
      {"a take", [&](const fs::path& AClip, const std::atomic<bool>& AStop) {
         TakeWorkspaceFile(AClip, [&](EntryStream& AEntry) { drain(AEntry); }, &AStop);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir;
    SavedProject s = MakeProject(dir.Path());
    ASSERT_TRUE(IsLeftInArchive(s.Clip));
    std::atomic<bool> stop{false};
    HoldOneRead hold(stop);
    std::string error;
    std::thread reader([&] {
      try {
        c.Read(s.Clip, stop);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    HoldOneRead::Reached.wait(false);
    // The clip is the last entry: its last megabyte goes, with the directory.
    ASSERT_EQ(::truncate(s.Archive.c_str(), static_cast<off_t>(fs::file_size(s.Archive) - (1 << 20))), 0);
    hold.Let();
    reader.join();
    EXPECT_EQ(error, "Cannot read \"Reports/events.mp4\" from project file '" + s.Archive.string() +
                         "': the file has changed since the project was opened or saved");
    EXPECT_TRUE(IsLeftInArchive(s.Clip));
    EXPECT_EQ(CountEntries(s.Project->ReportsPath()), 0u) << "a temporary was left behind";
  }
}

}  // namespace
}  // namespace crn::test
