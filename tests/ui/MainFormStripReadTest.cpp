// The video list's strip of the shown video comes from the window's read of
// its result: opening a project reads that file once, while the cards not
// shown are read by the list; a shown read that fails or is superseded
// leaves the file to the list's own read.
// ctest-file-labels: threaded
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "project/storage/ArchivedEntries.h"
#include "review/CRNVideoFileListView.h"
#include "review/CRNVideoListWorkers.h"
#include "tests/ui/MainFormTestSupport.h"

namespace crn::test {
namespace {

namespace fs = std::filesystem;

// A 10 s scan with one event in which something moves, seen in recognised
// frames.
void SaveResult(const fs::path& AName) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 10000;
  result.MotionComplete = true;
  for (int64_t t = 0; t < 10000; t += 500) result.AddSample({t, t / 500, t >= 4000 && t <= 6000, 40, 20});
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = 4000;
  event->EndTimeMs = 6000;
  event->Status = mesKept;
  event->MotionScore = 40;
  for (const int64_t t : {4200, 4600, 5800}) {
    TQZDetectedObject object;
    object.ClassId = 2;
    object.ClassName = "car";
    object.IsMovingTrack = true;
    event->AddAIFrame(t, 320, 180)->Detections().push_back(object);
  }
  result.Events().push_back(std::move(event));
  fs::create_directories(AName.parent_path());
  result.SaveToJson(AName);
}

class MainFormStripRead : public MainFormProjectFixture {
 protected:
  void SetUp() override {
    MainFormProjectFixture::SetUp();
    TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
    jobs.LoadResult = [this, load = jobs.LoadResult](const fs::path& AName, const std::atomic<bool>& AStop) {
      {
        std::lock_guard lock(FLoadsLock);
        ++FLoads[AName.filename().string()];
      }
      return load(AName, AStop);
    };
    Workers().SetJobs(jobs);
  }

  TCRNVideoListWorkers& Workers() { return FForm->FileListView()->Workers(); }
  int Loads(const std::string& AName) {
    std::lock_guard lock(FLoadsLock);
    return FLoads[AName];
  }
  void ClearLoads() {
    std::lock_guard lock(FLoadsLock);
    FLoads.clear();
  }
  TCRNProjectFile* File(const char* AClip) {
    for (const auto& file : Project()->Files())
      if (file->SourceFileName == Clip(AClip).toStdString()) return file.get();
    return nullptr;
  }
  // Looks the cards up as painting does until every strip is there and the
  // list reads nothing more.
  bool StripsDrawn() {
    return QTest::qWaitFor(
        [&] {
          bool drawn = !FForm->Displayed().ResultPending() && !Workers().ResultWorkerBusy();
          for (const auto& file : Project()->Files()) {
            Workers().CachedAnalysisResult(file.get());
            const TCRNVideoFileResultCache* entry = Workers().ResultEntry(file->FileId);
            drawn = drawn && entry && entry->AnalysisResult && !entry->NeedsReload &&
                    !Workers().AwaitingShownResult(file->FileId);
          }
          return drawn;
        },
        60000);
  }

  // The window shown with a new project of three clips, each with a saved
  // motion result that is also its recognised result.
  void ShowNewProjectWithResults(const char* AName) {
    FForm->resize(1000, 700);
    FForm->show();
    ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject(AName, false));
    for (const char* clip : {"a.mp4", "b.mp4", "c.mp4"}) {
      TCRNProjectFile* file = FForm->ProjectCommands().AddVideoFileToProject(Clip(clip));
      ASSERT_NE(file, nullptr);
      const std::string name = fs::path(clip).stem().string() + ".motion.json";
      SaveResult(Project()->ResultsPath() / name);
      file->MotionResultJsonFileName = file->ResultJsonFileName = "Results/" + name;
    }
  }

  std::mutex FLoadsLock;
  std::map<std::string, int> FLoads;
};

TEST_F(MainFormStripRead, TheShownVideosStripIsMadeOfTheWindowsReadAndTheOthersAreReadByTheList) {
  ASSERT_NO_FATAL_FAILURE(ShowNewProjectWithResults("Strips"));
  // b's motion result cannot be read: its shown read fails, though the
  // recognised result its strip draws is sound.
  std::ofstream(Project()->ResultsPath() / "broken.motion.json") << "{ not json";
  File("b.mp4")->MotionResultJsonFileName = "Results/broken.motion.json";
  Trigger("actProjectSave");
  ASSERT_TRUE(SavesWritten());
  const QString saved = QString::fromStdString(Project()->ProjectFileName().string());
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Other", false));

  ClearLoads();
  ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(saved));
  ASSERT_EQ(FForm->SelectedProjectFile(), File("a.mp4"));
  ASSERT_TRUE(StripsDrawn());
  ASSERT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(Loads("a.motion.json"), 0);  // read once, by the window
  EXPECT_EQ(Loads("b.motion.json"), 1);
  EXPECT_EQ(Loads("c.motion.json"), 1);
  const TCRNVideoFileResultCache* shown = Workers().ResultEntry(File("a.mp4")->FileId);
  EXPECT_EQ(shown->MovingIntervals, (std::vector<std::vector<TQZMotionTimeInterval>>{{{4200, 4600}, {5800, 5800}}}));
  EXPECT_EQ(shown->AnalysisResult->Events().size(), 1u);

  // A shown read that fails leaves b to the list (its result changed, so
  // the list has it to read again)...
  ClearLoads();
  FForm->FileListView()->InvalidateFile(File("b.mp4")->FileId, true);
  FForm->Displayed().LoadFileResult(File("b.mp4"), false);
  ASSERT_TRUE(StripsDrawn());
  EXPECT_EQ(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(Loads("b.motion.json"), 1);
  // ... and so does c's read when a's supersedes it.
  FForm->FileListView()->InvalidateFile(File("c.mp4")->FileId, true);
  FForm->Displayed().LoadFileResult(File("c.mp4"), false);
  FForm->Displayed().LoadFileResult(File("a.mp4"), false);
  ASSERT_TRUE(StripsDrawn());
  EXPECT_NE(FForm->Displayed().Result(), nullptr);
  EXPECT_EQ(Loads("a.motion.json"), 0);
  EXPECT_EQ(Loads("c.motion.json"), 1);
}

// Holds every unpack of a result that can be stopped after its first block,
// until its stop is set: the window's read of the shown result and the
// list's read of another card are each in the middle of one.
struct HoldResultUnpacks {
  static inline std::atomic<int> Held{0};
  static void Hook(const std::string& AName, uint64_t, const std::atomic<bool>* AStop) {
    if (!AStop || AName.rfind("Results/", 0) != 0) return;
    ++Held;
    while (!AStop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --Held;
  }
  HoldResultUnpacks() {
    Held = 0;
    SetTakeBlockHook(&Hook);
  }
  ~HoldResultUnpacks() { SetTakeBlockHook(nullptr); }
};

// Closing, switching away and closing the window while results are being
// unpacked from the project file stop the unpacks where they are: none of
// them waits for its end. Every result stays in the project file and shows
// when the project is opened again.
TEST_F(MainFormStripRead, LeavingAProjectStopsTheUnpacksOfItsResults) {
  ASSERT_NO_FATAL_FAILURE(ShowNewProjectWithResults("Unpacked"));
  Trigger("actProjectSave");
  ASSERT_TRUE(SavesWritten());
  const QString saved = QString::fromStdString(Project()->ProjectFileName().string());
  ASSERT_TRUE(FForm->ProjectCommands().CreateNewProject("Other", false));
  ASSERT_TRUE(SavesWritten());
  const QString other = QString::fromStdString(Project()->ProjectFileName().string());

  struct Case {
    const char* What;
    std::function<void()> Leave;
  };
  const Case cases[] = {
      {"Close Project", [&] { FForm->ProjectCommands().actProjectCloseExecute(); }},
      {"a switch to another project", [&] { ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(other)); }},
      {"the window's close",
       [&] {
         FForm->close();
         FForm.reset();
         FForm = std::make_unique<TMainForm>(FDispatcher, &FSettings);
         FForm->resize(1000, 700);
         FForm->show();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    {
      HoldResultUnpacks hold;
      ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(saved));
      const fs::path workspace = Project()->ProjectRoot();
      // The window reads a's result, the list another card's.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            FForm->FileListView()->repaint();
            return HoldResultUnpacks::Held.load() == 2;
          },
          60000));
      c.Leave();
      // Nothing waits for the held unpacks: both were stopped.
      EXPECT_TRUE(QTest::qWaitFor([] { return HoldResultUnpacks::Held.load() == 0; }, 60000));
      // The workspace goes with the project, freed off the main thread.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(workspace); }, 60000)) << "the workspace was left behind";
    }
    ASSERT_TRUE(FForm->ProjectCommands().OpenProjectFile(saved));
    for (const auto& file : Project()->Files())
      EXPECT_TRUE(IsLeftInArchive(Project()->ResolveProjectFileName(file->ResultJsonFileName)));
    ASSERT_TRUE(StripsDrawn());
    EXPECT_NE(FForm->Displayed().Result(), nullptr);
    FForm->ProjectCommands().actProjectCloseExecute();
  }
}

}  // namespace
}  // namespace crn::test
