// The analysis queue end to end: generated clips in a real project folder,
// real motion scans, a real ONNX Runtime session on a tiny model that
// reports the bright square of a picture as a person, and the four events
// delivered to a run loop on the test thread.
#include "project/CRNProjectAnalyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "ai/QZAiMotionAnalyzer.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZFastMotionScanner.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Dispatcher.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNModelIdentity.h"
#include "project/CRNProjectIds.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

fs::path StillClip() {
  return test::VideoFixture("queue-still-3s.mp4",
                            "-f lavfi -i color=c=black:s=320x240:r=25:d=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

// What one handler call received, on the main thread.
struct TEventRecord {
  std::string Kind;  // "log", "status", "progress", "result"
  std::string FileId;
  std::string Text;  // message or error
  TCRNProjectFileStatus Status = pfsQueued;
  int32_t Progress = 0;  // status progress or file progress
  int32_t Total = 0;
  TCRNProjectAnalyzerStage Stage = pasMotionDetection;
  fs::path JsonFileName;
  // Taken from the result during the call.
  int32_t EventCount = 0;
  int32_t KeptCount = 0;
  bool MotionComplete = false;
  bool RecognitionComplete = false;
  std::vector<std::string> Spans;  // each event's "start-end status"
};

class ProjectAnalyzerQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    FProject.SetProjectId(NewProjectId());
    FProject.EnsureDirectories();
  }

  // Copies the clip into the sources folder under its own name (so each
  // copy has its own file id) and adds it to the project.
  TCRNProjectFile* AddClip(const fs::path& clip, const std::string& name) {
    const fs::path copy = FSources.Path() / name;
    fs::copy_file(clip, copy);
    std::string message;
    TCRNProjectFile* file = FProject.AddVideoFile(copy.string(), message, true);
    EXPECT_NE(file, nullptr) << message;
    return file;
  }

  // AWaitForEachReport: progress and log lines, which the analyzer hands
  // over without waiting, are waited for too, so the job is where its last
  // report left it while the main thread handles that report.
  std::unique_ptr<TCRNProjectAnalyzer> NewAnalyzer(bool AWaitForEachReport = false) {
    auto analyzer =
        std::make_unique<TCRNProjectAnalyzer>(AWaitForEachReport ? static_cast<Dispatcher&>(FWaiting) : FDispatcher);
    analyzer->SetUseDirectML(false);
    TCRNProjectAnalyzer* a = analyzer.get();
    auto record = [this, a](TEventRecord r) {
      EXPECT_TRUE(FDispatcher.IsMainThread());
      FEvents.push_back(std::move(r));
      if (FAfterEvent) FAfterEvent(*a, FEvents.back());
    };
    analyzer->SetOnLog([record](TCRNProjectAnalyzer*, const std::string& message) {
      TEventRecord r;
      r.Kind = "log";
      r.Text = message;
      record(r);
    });
    analyzer->SetOnStatus([record](TCRNProjectAnalyzer*, const std::string& fileId, const std::string&,
                                   TCRNProjectFileStatus status, int32_t progress, const std::string& error) {
      TEventRecord r;
      r.Kind = "status";
      r.FileId = fileId;
      r.Status = status;
      r.Progress = progress;
      r.Text = error;
      record(r);
    });
    analyzer->SetOnProgress([record](TCRNProjectAnalyzer*, const std::string& fileId, const std::string&,
                                     TCRNProjectAnalyzerStage stage, int32_t fileProgress, int32_t total,
                                     const std::string& message) {
      TEventRecord r;
      r.Kind = "progress";
      r.FileId = fileId;
      r.Stage = stage;
      r.Progress = fileProgress;
      r.Total = total;
      r.Text = message;
      record(r);
    });
    analyzer->SetOnResult([this, record](TCRNProjectAnalyzer*, const std::string& fileId, const std::string&,
                                         const fs::path& json, const TQZMotionAnalysisResult& result,
                                         TCRNProjectFileStatus status, const std::string& error) {
      TEventRecord r;
      r.Kind = "result";
      r.FileId = fileId;
      r.JsonFileName = json;
      r.Status = status;
      r.Text = error;
      r.EventCount = static_cast<int32_t>(result.Events().size());
      for (const auto& e : result.Events()) {
        r.KeptCount += e->Status == mesKept ? 1 : 0;
        r.Spans.push_back(std::to_string(e->StartTimeMs) + "-" + std::to_string(e->EndTimeMs) + " " +
                          std::to_string(static_cast<int>(e->Status)));
      }
      r.MotionComplete = result.MotionComplete;
      r.RecognitionComplete = result.RecognitionComplete;
      // What the main window does with a motion result: the file remembers it.
      if (status == pfsMdDone)
        if (TCRNProjectFile* file = FProject.FindFileById(fileId))
          file->MotionResultJsonFileName = (fs::path("Results") / json.filename()).string();
      record(r);
    });
    return analyzer;
  }

  // Runs the queue on a job thread while this thread serves the events.
  void RunJob(TCRNProjectAnalyzer& analyzer) {
    std::atomic<bool> done{false};
    std::thread job([&] {
      analyzer.Run();
      done = true;
    });
    const bool finished = FDispatcher.RunUntil([&] { return done.load(); }, std::chrono::minutes(3));
    job.join();
    ASSERT_TRUE(finished);
  }

  // The events of one file (and the log lines that name it or come
  // between), progress runs folded into one "progress <stage>" line.
  std::vector<std::string> Sequence(const TCRNProjectFile* file) const {
    std::vector<std::string> lines;
    bool inFile = false;
    for (const TEventRecord& r : FEvents) {
      if (r.Kind == "log") {
        if (r.Text.rfind("Analyze file ", 0) == 0) inFile = r.Text.find(": " + file->DisplayName) != std::string::npos;
        if (inFile) lines.push_back("log " + r.Text);
        continue;
      }
      if (r.FileId != file->FileId) continue;
      std::string line;
      if (r.Kind == "status") {
        line = "status " + ProjectFileStatusToText(r.Status) + " " + std::to_string(r.Progress);
        if (!r.Text.empty()) line += " " + r.Text;
      } else if (r.Kind == "progress") {
        line = std::string("progress ") + (r.Stage == pasMotionDetection ? "motion" : "ai");
      } else {
        line = "result " + ProjectFileStatusToText(r.Status);
      }
      if (lines.empty() || lines.back() != line || r.Kind != "progress") lines.push_back(line);
    }
    return lines;
  }

  std::vector<TEventRecord> Records(const std::string& kind, const TCRNProjectFile* file = nullptr) const {
    std::vector<TEventRecord> out;
    for (const TEventRecord& r : FEvents)
      if (r.Kind == kind && (!file || r.FileId == file->FileId)) out.push_back(r);
    return out;
  }

  std::set<fs::path> ResultFiles() const {
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(FProject.ResultsPath())) names.insert(entry.path());
    return names;
  }

  test::UserFoldersInScratch FFolders;
  test::ScratchDir FSources;
  TCRNProject FProject;
  // Queue as Synchronize: the dispatcher of NewAnalyzer(true).
  class WaitingDispatcher final : public Dispatcher {
   public:
    explicit WaitingDispatcher(Dispatcher& AInner) : FInner(AInner) {}
    void Queue(std::function<void()> AFn) override { FInner.Synchronize(std::move(AFn)); }
    bool Synchronize(std::function<void()> AFn) override { return FInner.Synchronize(std::move(AFn)); }
    bool IsMainThread() const override { return FInner.IsMainThread(); }
    bool IsClosed() const override { return FInner.IsClosed(); }

   private:
    Dispatcher& FInner;
  };
  RunLoopDispatcher FDispatcher;
  WaitingDispatcher FWaiting{FDispatcher};
  std::vector<TEventRecord> FEvents;
  // Runs on the main thread after each recorded event.
  std::function<void(TCRNProjectAnalyzer&, const TEventRecord&)> FAfterEvent;
};

std::string LogAnalyze(int index, int count, const TCRNProjectFile* file) {
  return "log Analyze file " + std::to_string(index) + "/" + std::to_string(count) + ": " + file->DisplayName;
}

// Every progress total follows from the file's position, its progress and
// the stage: the motion step fills the first half of a file unless the
// events are reviewed before recognition.
void ExpectTotals(const std::vector<TEventRecord>& progress, int32_t index, int32_t count, bool review) {
  for (const TEventRecord& r : progress) {
    ASSERT_GE(r.Progress, 0);
    ASSERT_LE(r.Progress, 100);
    const int32_t part = review ? r.Progress : r.Progress / 2 + (r.Stage == pasAiDetection ? 50 : 0);
    ASSERT_EQ(r.Total, (index * 100 + part) / count) << r.Text;
  }
}

}  // namespace

TEST_F(ProjectAnalyzerQueue, MotionReviewQueueWritesResultsAndASecondRunReusesThem) {
  TCRNProjectFile* first = AddClip(test::GlidingSquareClip(), "first.mp4");
  TCRNProjectFile* second = AddClip(test::GlidingSquareClip(), "second.mp4");
  auto analyzer = NewAnalyzer();
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_EQ(analyzer->Count(), 2);
  // A file's item lives while the file is analysed; one that ended leaves
  // nothing in the queue, however long the queue is.
  std::vector<int32_t> heldAtResults;
  FAfterEvent = [&heldAtResults](TCRNProjectAnalyzer& a, const TEventRecord& r) {
    if (r.Kind == "result") heldAtResults.push_back(a.HeldItems());
  };
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));
  FAfterEvent = nullptr;
  EXPECT_EQ(heldAtResults, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(analyzer->HeldItems(), 0);
  EXPECT_EQ(analyzer->Count(), 2);

  for (int i = 0; i < 2; ++i) {
    const TCRNProjectFile* file = i == 0 ? first : second;
    EXPECT_EQ(Sequence(file), (std::vector<std::string>{LogAnalyze(i + 1, 2, file), "status queued 0",
                                                        "status md_running 0", "progress motion", "result md_done"}));
    const std::vector<TEventRecord> results = Records("result", file);
    ASSERT_EQ(results.size(), 1u);
    const TEventRecord& r = results[0];
    EXPECT_EQ(r.JsonFileName.parent_path(), FProject.ResultsPath());
    EXPECT_TRUE(std::regex_match(r.JsonFileName.filename().string(),
                                 std::regex(file->FileId + "-md-[0-9A-F]{16}\\.motion\\.json")))
        << r.JsonFileName;
    EXPECT_TRUE(r.MotionComplete);
    EXPECT_FALSE(r.RecognitionComplete);
    EXPECT_GE(r.EventCount, 1);

    // The file on disk is the filtered motion result, tied to its source and settings.
    auto saved = TQZMotionAnalysisResult::LoadFromJson(r.JsonFileName);
    EXPECT_TRUE(saved->MotionComplete);
    EXPECT_EQ(saved->SourceFileId, file->FileId);
    const TCRNPerFileScanContext context = FProject.BuildScanContextForFile(const_cast<TCRNProjectFile*>(file));
    EXPECT_EQ(saved->MotionSettingsSignature, ComputeMotionSettingsSignature(&context));
    EXPECT_EQ(saved->MdEventsTotal, r.EventCount);
    EXPECT_GE(CountMotionAcceptedEvents(saved.get()), 1) << "the walking square is a motion candidate";

    const std::vector<TEventRecord> progress = Records("progress", file);
    ExpectTotals(progress, i, 2, true);
    EXPECT_EQ(progress.back().Progress, 100);
  }
  EXPECT_EQ(analyzer->CurrentIndex(), 1);

  // A second run reuses both results: no scan, nothing written.
  const std::set<fs::path> before = ResultFiles();
  ASSERT_EQ(before.size(), 2u);
  const fs::path firstJson = Records("result", first)[0].JsonFileName;
  FEvents.clear();
  auto again = NewAnalyzer();
  again->AddAllProjectFiles(&FProject);
  ASSERT_NO_FATAL_FAILURE(RunJob(*again));
  for (int i = 0; i < 2; ++i) {
    const TCRNProjectFile* file = i == 0 ? first : second;
    EXPECT_EQ(Sequence(file), (std::vector<std::string>{LogAnalyze(i + 1, 2, file), "status queued 0",
                                                        "log Using saved motion candidates: " + file->DisplayName,
                                                        "result md_done"}));
  }
  EXPECT_EQ(Records("result", first)[0].JsonFileName, firstJson);
  EXPECT_TRUE(Records("progress").empty());
  EXPECT_EQ(ResultFiles(), before);
  EXPECT_EQ(again->HeldItems(), 0) << "a reused result leaves nothing in the queue either";
}

// Progress goes to the main thread without the scan waiting for it: a main
// thread busy elsewhere (a long paint, a save) does not hold a file's scan,
// and the reports still arrive whole, before the file's result and before Run
// returns.
// ctest-labels: threaded
TEST_F(ProjectAnalyzerQueue, AScanGoesOnWhileTheMainThreadIsBusyAndItsProgressArrivesBeforeItsResult) {
  TCRNProjectFile* file = AddClip(test::GlidingSquareClip(), "busy.mp4");
  auto analyzer = NewAnalyzer();
  analyzer->AddAllProjectFiles(&FProject);
  bool held = false;
  bool savedWhileHeld = false;
  FAfterEvent = [&](TCRNProjectAnalyzer&, const TEventRecord& r) {
    if (held || r.Kind != "progress") return;
    held = true;
    // The main thread stays here until the scan has written its result.
    for (int i = 0; i < 120000 && !savedWhileHeld; ++i) {
      savedWhileHeld = !ResultFiles().empty();
      if (!savedWhileHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));
  ASSERT_TRUE(held);
  EXPECT_TRUE(savedWhileHeld) << "the scan waited for the main thread";
  EXPECT_EQ(Sequence(file), (std::vector<std::string>{LogAnalyze(1, 1, file), "status queued 0",
                                                      "status md_running 0", "progress motion", "result md_done"}));
  const std::vector<TEventRecord> progress = Records("progress", file);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Progress, 100);
  ExpectTotals(progress, 0, 1, true);
}

TEST_F(ProjectAnalyzerQueue, EachFailureEndsItsFileWithItsStatusAndTheQueueGoesOn) {
  // A 20 x 10 detector grid for the whole project.
  FProject.Settings().GridCols = 20;
  FProject.Settings().GridRows = 10;
  TCRNProjectFile* vanished = AddClip(test::GlidingSquareClip(), "vanished.mp4");
  TCRNProjectFile* wrongMask = AddClip(test::GlidingSquareClip(), "wrong-mask.mp4");
  wrongMask->Overrides.HasMaskOverride = true;
  wrongMask->Overrides.MaskGridCols = 16;
  wrongMask->Overrides.MaskGridRows = 9;
  wrongMask->Overrides.MaskData = "[" + std::string(16 * 9 * 2 - 1, ',') + "]";
  TCRNProjectFile* notVideo = nullptr;
  {
    const fs::path text = FSources.Path() / "notes.mp4";
    std::ofstream(text) << "not a video";
    std::string message;
    notVideo = FProject.AddVideoFile(text.string(), message, true);
    ASSERT_NE(notVideo, nullptr);
  }
  TCRNProjectFile* badId = AddClip(test::GlidingSquareClip(), "bad-id.mp4");
  badId->FileId = "BAD/ID";  // an id from a damaged project file
  TCRNProjectFile* changed = AddClip(test::GlidingSquareClip(), "changed.mp4");
  TCRNProjectFile* blankMask = AddClip(test::GlidingSquareClip(), "blank-mask.mp4");
  blankMask->Overrides.HasMaskOverride = true;
  blankMask->Overrides.MaskGridCols = 16;
  blankMask->Overrides.MaskGridRows = 9;
  blankMask->Overrides.MaskData = " \t ";

  auto analyzer = NewAnalyzer();
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_EQ(analyzer->Count(), 6);
  fs::remove(vanished->SourceFileName);
  // The source is rewritten while its motion is searched.
  FAfterEvent = [&](TCRNProjectAnalyzer&, const TEventRecord& r) {
    if (r.Kind == "progress" && r.FileId == changed->FileId && r.Text.rfind("Video opened.", 0) == 0)
      fs::last_write_time(changed->SourceFileName, fs::last_write_time(changed->SourceFileName) + std::chrono::hours(1));
  };
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

  EXPECT_EQ(Sequence(vanished), (std::vector<std::string>{LogAnalyze(1, 6, vanished), "status queued 0",
                                                          "status failed 0 AI pass failed: source video file is missing."}));
  EXPECT_EQ(Sequence(wrongMask),
            (std::vector<std::string>{
                LogAnalyze(2, 6, wrongMask), "status queued 0",
                "status failed 0 Detector mask grid 16x9 does not match detector grid 20x10. Analysis stopped."}));
  EXPECT_EQ(Sequence(notVideo), (std::vector<std::string>{LogAnalyze(3, 6, notVideo), "status queued 0",
                                                          "status md_running 0",
                                                          "status failed 0 Could not open video file."}));
  EXPECT_EQ(Sequence(badId), (std::vector<std::string>{LogAnalyze(4, 6, badId), "status queued 0",
                                                       "status md_running 0", "progress motion",
                                                       "log Analysis failed for bad-id.mp4: Illegal characters in "
                                                       "path 'BAD/ID'.",
                                                       "status failed 0 Illegal characters in path 'BAD/ID'."}));
  EXPECT_EQ(Sequence(changed), (std::vector<std::string>{LogAnalyze(5, 6, changed), "status queued 0",
                                                         "status md_running 0", "progress motion",
                                                         "status failed 0 Video changed during motion search. Saved "
                                                         "results remain available; analyze the current video "
                                                         "again."}));
  // Blanks are no mask: the file is scanned on the 20 x 10 grid.
  EXPECT_EQ(Sequence(blankMask), (std::vector<std::string>{LogAnalyze(6, 6, blankMask), "status queued 0",
                                                           "status md_running 0", "progress motion",
                                                           "result md_done"}));
  bool gridSeen = false;
  for (const TEventRecord& r : Records("progress", blankMask)) gridSeen |= r.Text.find("grid 20x10") != std::string::npos;
  EXPECT_TRUE(gridSeen);
  EXPECT_EQ(ResultFiles().size(), 1u);
}

// The results go into the project's Results folder only: a folder that
// leads outside fails its file before the scan, and one made a link while
// the scan runs fails it at the save. Nothing is written where they lead.
TEST_F(ProjectAnalyzerQueue, AResultsFolderLeadingOutsideIsNeverWrittenInto) {
  TCRNProjectFile* before = AddClip(test::GlidingSquareClip(), "before.mp4");
  TCRNProjectFile* during = AddClip(test::GlidingSquareClip(), "during.mp4");
  const fs::path results = FProject.ResultsPath();
  const fs::path outside = FSources.Path() / "outside";
  fs::create_directories(outside);
  const std::string refusal = "Cannot write into folder '" + results.string() + "': it leads outside the project";
  // Run on the main thread while the job waits: they must not throw.
  std::error_code ec;
  auto linkOutside = [&] {
    if (fs::is_symlink(results, ec)) return;
    fs::rename(results, FSources.Path() / "results-kept", ec);
    fs::create_directory_symlink(outside, results, ec);
  };
  auto unlink = [&] {
    if (!fs::is_symlink(results, ec)) return;
    fs::remove(results, ec);
    fs::rename(FSources.Path() / "results-kept", results, ec);
  };

  auto analyzer = NewAnalyzer();
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_EQ(analyzer->Count(), 2);
  linkOutside();
  FAfterEvent = [&](TCRNProjectAnalyzer&, const TEventRecord& r) {
    // The link goes once the first file failed, and comes back while the
    // second one is scanned.
    if (r.Kind == "status" && r.FileId == before->FileId && r.Status == pfsError) unlink();
    if (r.Kind == "status" && r.FileId == during->FileId && r.Status == pfsMdRunning) linkOutside();
  };
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

  EXPECT_EQ(Sequence(before),
            (std::vector<std::string>{LogAnalyze(1, 2, before), "status queued 0", "status failed 0 " + refusal}));
  EXPECT_EQ(Sequence(during), (std::vector<std::string>{LogAnalyze(2, 2, during), "status queued 0",
                                                        "status md_running 0", "progress motion",
                                                        "status failed 0 " + refusal}));
  EXPECT_TRUE(fs::is_empty(outside));
  unlink();
  EXPECT_TRUE(ResultFiles().empty());
}

TEST_F(ProjectAnalyzerQueue, RecognitionThatCannotRunLeavesTheMotionResult) {
  FProject.Settings().AIModelPath = (FSources.Path() / "missing-model.onnx").string();
  TCRNProjectFile* disabled = AddClip(test::GlidingSquareClip(), "disabled.mp4");
  disabled->Overrides.HasAIOverride = true;
  disabled->Overrides.AIEnabled = false;
  TCRNProjectFile* noModel = AddClip(test::GlidingSquareClip(), "no-model.mp4");
  TCRNProjectFile* still = AddClip(StillClip(), "still.mp4");

  auto analyzer = NewAnalyzer();
  analyzer->SetReviewMotionBeforeAI(false);
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

  const std::vector<std::string> motion = {"status queued 0", "status md_running 0", "progress motion",
                                           "result md_done"};
  auto expected = [&](int index, const TCRNProjectFile* file, const std::string& last) {
    std::vector<std::string> lines{LogAnalyze(index, 3, file)};
    lines.insert(lines.end(), motion.begin(), motion.end());
    lines.push_back(last);
    return lines;
  };
  EXPECT_EQ(Sequence(disabled),
            expected(1, disabled, "status md_done_ai_skipped 100 AI pass skipped: AI is disabled in effective project "
                                  "settings."));
  EXPECT_EQ(Sequence(noModel), expected(2, noModel, "status md_done_ai_failed 100 Model file not found: " +
                                                        FProject.Settings().AIModelPath));
  EXPECT_EQ(Sequence(still), expected(3, still, "status md_done_ai_skipped 100 AI pass skipped: no motion events."));
  for (int i = 0; i < 3; ++i) {
    const TCRNProjectFile* file = i == 0 ? disabled : i == 1 ? noModel : still;
    ExpectTotals(Records("progress", file), i, 3, false);
  }
  EXPECT_EQ(ResultFiles().size(), 3u);
}

// The pass's reason for stopping before its first frame reaches the file's
// status text, not only the log.
TEST_F(ProjectAnalyzerQueue, AModelThatFailsToLoadNamesItsReasonInTheStatus) {
  const fs::path broken = FSources.Path() / "broken.onnx";
  std::ofstream(broken) << "not an ONNX model";
  FProject.Settings().AIModelPath = broken.string();
  TCRNProjectFile* file = AddClip(test::GlidingSquareClip(), "walk.mp4");

  auto analyzer = NewAnalyzer();
  analyzer->SetReviewMotionBeforeAI(false);
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

  const std::vector<std::string> lines = Sequence(file);
  ASSERT_FALSE(lines.empty());
  const std::string prefix = "status md_done_ai_failed 0 AI model load failed: ";
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  EXPECT_GT(lines.back().size(), prefix.size()) << "the loader's own reason follows";
  EXPECT_EQ(ResultFiles().size(), 1u) << "the motion result stays";
}

TEST_F(ProjectAnalyzerQueue, RecognitionOnARealSessionKeepsTheWalkingSquareAndSavesASecondResult) {
  FProject.Settings().AIModelPath = test::SquareDetectorModel().string();
  TCRNProjectFile* walk = AddClip(test::GlidingSquareClip(), "walk.mp4");
  TCRNProjectFile* changedBefore = AddClip(test::GlidingSquareClip(), "changed-before.mp4");
  TCRNProjectFile* changedDuring = AddClip(test::GlidingSquareClip(), "changed-during.mp4");
  auto touch = [](const TCRNProjectFile* file) {
    fs::last_write_time(file->SourceFileName, fs::last_write_time(file->SourceFileName) + std::chrono::hours(1));
  };
  FAfterEvent = [&, touchedDuring = false](TCRNProjectAnalyzer&, const TEventRecord& r) mutable {
    if (r.Kind == "result" && r.FileId == changedBefore->FileId) touch(changedBefore);
    if (r.Kind == "progress" && r.Stage == pasAiDetection && r.FileId == changedDuring->FileId && !touchedDuring) {
      touchedDuring = true;
      touch(changedDuring);
    }
  };

  auto analyzer = NewAnalyzer();
  // The program's defaults: DirectML with two workers, which this platform
  // does not have, so the pass falls back to one worker on the CPU.
  analyzer->SetUseDirectML(true);
  analyzer->SetReviewMotionBeforeAI(false);
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

  std::string aiLines;
  for (const TEventRecord& r : Records("progress", walk))
    if (r.Stage == pasAiDetection) aiLines += r.Text + "\n";
  EXPECT_EQ(Sequence(walk), (std::vector<std::string>{LogAnalyze(1, 3, walk), "status queued 0", "status md_running 0",
                                                      "progress motion", "result md_done", "status ai_running 0",
                                                      "progress ai", "result ai_done"}))
      << aiLines;
  ExpectTotals(Records("progress", walk), 0, 3, false);
  const std::vector<TEventRecord> results = Records("result", walk);
  ASSERT_EQ(results.size(), 2u);
  const TEventRecord& motion = results[0];
  const TEventRecord& recognized = results[1];
  EXPECT_TRUE(std::regex_match(recognized.JsonFileName.filename().string(),
                               std::regex(walk->FileId + "-ai-[0-9A-F]{16}\\.motion\\.json")));
  EXPECT_EQ(recognized.JsonFileName.parent_path(), FProject.ResultsPath());
  EXPECT_TRUE(recognized.RecognitionComplete);
  EXPECT_GE(recognized.KeptCount, 1) << aiLines;

  // Both files stay: the motion result as the scan left it, the recognized
  // result stamped with the recognition settings.
  auto savedMotion = TQZMotionAnalysisResult::LoadFromJson(motion.JsonFileName);
  EXPECT_FALSE(savedMotion->RecognitionComplete);
  auto saved = TQZMotionAnalysisResult::LoadFromJson(recognized.JsonFileName);
  EXPECT_TRUE(saved->RecognitionComplete);
  EXPECT_EQ(saved->RecognitionSettingsSignature, CurrentRecognitionCheck(FProject.Settings()).Current);
  EXPECT_EQ(saved->MotionSettingsSignature, savedMotion->MotionSettingsSignature);
  const TQZMotionEvent* kept = nullptr;
  for (const auto& e : saved->Events())
    if (e->Status == mesKept) kept = e.get();
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->RecognitionComplete);
  EXPECT_FALSE(kept->AIFrames().empty());
  ASSERT_FALSE(kept->Objects().empty());
  EXPECT_EQ(kept->Objects()[0].ClassName, "person");
  EXPECT_TRUE(kept->Objects()[0].IsMovingTrack);

  EXPECT_EQ(Sequence(changedBefore),
            (std::vector<std::string>{LogAnalyze(2, 3, changedBefore), "status queued 0", "status md_running 0",
                                      "progress motion", "result md_done",
                                      "status md_done_ai_failed 0 Video changed. Find motion again before "
                                      "recognition."}));
  EXPECT_EQ(Sequence(changedDuring),
            (std::vector<std::string>{LogAnalyze(3, 3, changedDuring), "status queued 0", "status md_running 0",
                                      "progress motion", "result md_done", "status ai_running 0", "progress ai",
                                      "status md_done_ai_failed 0 Video changed during recognition. Saved results "
                                      "remain available."}));
  EXPECT_EQ(ResultFiles().size(), 4u);
}

// A cancel while motion is searched stops the scan before its next frame;
// the queue ends there and nothing is written. The stopped file is told
// whether results of an earlier run are there to fall back on.
// ctest-labels: threaded
TEST_F(ProjectAnalyzerQueue, CancelDuringTheMotionSearchStopsTheScanAndTheQueue) {
  struct Case {
    const char* name;
    int64_t durationMs;  // what the project knows of the source
    const char* cancelAt;
    bool earlierResult;  // scanned before, with other motion settings
    const char* stopped;
  };
  for (const Case& c : {Case{"one range", 7000, "Video opened.", false, "Stopped. This file has no saved results yet."},
                        Case{"four segments", 1200001, "| segment ", false,
                             "Stopped. This file has no saved results yet."},
                        Case{"one range again", 7000, "Video opened.", true,
                             "Stopped. Previous saved results are available."}}) {
    SCOPED_TRACE(c.name);
    FEvents.clear();
    FAfterEvent = nullptr;
    TCRNProjectFile* first = AddClip(test::GlidingSquareClip(), std::string(c.name) + "-1.mp4");
    TCRNProjectFile* second = AddClip(test::GlidingSquareClip(), std::string(c.name) + "-2.mp4");
    first->DurationMs = c.durationMs;
    const int32_t sensitivity = FProject.Settings().MotionSensitivity;
    std::set<fs::path> before;
    if (c.earlierResult) {
      auto earlier = NewAnalyzer();
      earlier->AddProjectFile(&FProject, first);
      ASSERT_NO_FATAL_FAILURE(RunJob(*earlier));
      ASSERT_FALSE(first->MotionResultJsonFileName.empty());
      before = ResultFiles();
      FProject.Settings().MotionSensitivity = sensitivity == 50 ? 60 : 50;  // the saved result no longer fits
      FEvents.clear();
    }
    auto analyzer = NewAnalyzer();
    analyzer->AddProjectFile(&FProject, first);
    analyzer->AddProjectFile(&FProject, second);
    size_t cancelIndex = 0;
    FAfterEvent = [&](TCRNProjectAnalyzer& a, const TEventRecord& r) {
      if (cancelIndex == 0 && r.Kind == "progress" && r.Text.find(c.cancelAt) != std::string::npos) {
        cancelIndex = FEvents.size();
        a.Cancel();
      }
    };
    ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

    ASSERT_GT(cancelIndex, 0u);
    EXPECT_TRUE(analyzer->Canceled());
    FProject.Settings().MotionSensitivity = sensitivity;
    EXPECT_EQ(Sequence(first), (std::vector<std::string>{LogAnalyze(1, 2, first), "status queued 0",
                                                         "status md_running 0", "progress motion",
                                                         std::string("status canceled 0 ") + c.stopped}));
    EXPECT_TRUE(Sequence(second).empty());
    EXPECT_EQ(ResultFiles(), before);
    // No frame progress after the cancel, and no scan reached the square
    // that starts moving at 3 s.
    for (size_t i = cancelIndex; i < FEvents.size(); ++i) {
      EXPECT_EQ(FEvents[i].Text.find("decoded:"), std::string::npos) << FEvents[i].Text;
      const size_t finished = FEvents[i].Text.find("Finished. Events: ");
      if (finished != std::string::npos) {
        EXPECT_EQ(FEvents[i].Text.substr(finished, 19), "Finished. Events: 0");
      }
    }
    bool parallel = false;
    for (const TEventRecord& r : Records("progress", first))
      parallel |= r.Text.rfind("Parallel scan: 4 segments x 4 decoder threads", 0) == 0;
    EXPECT_EQ(parallel, c.durationMs > 1200000);
  }
}

// What a file's reports come to, progress folded, and the events of its
// result: what must not depend on how many files run at once.
std::vector<std::string> Outcome(const std::vector<TEventRecord>& AEvents, const std::string& AFileId) {
  std::vector<std::string> lines;
  for (const TEventRecord& r : AEvents) {
    if (r.FileId != AFileId) continue;
    if (r.Kind == "status") {
      lines.push_back("status " + ProjectFileStatusToText(r.Status) + " " + r.Text);
    } else if (r.Kind == "progress") {
      if (lines.empty() || lines.back() != "progress") lines.push_back("progress");
    } else if (r.Kind == "result") {
      lines.push_back("result " + ProjectFileStatusToText(r.Status) + " " + std::to_string(r.EventCount));
      lines.insert(lines.end(), r.Spans.begin(), r.Spans.end());
    }
  }
  return lines;
}

// ctest-labels: threaded
// Files side by side: each file gets the reports and the events it gets
// when the files run one at a time, and a cancel while several run stops
// every one of them.
TEST_F(ProjectAnalyzerQueue, FilesSideBySideGiveTheEventsOfOneAtATimeAndACancelStopsThemAll) {
  const auto addThree = [this](const std::string& APrefix) {
    std::vector<TCRNProjectFile*> files;
    for (int i = 1; i <= 3; ++i) files.push_back(AddClip(test::GlidingSquareClip(), APrefix + std::to_string(i) + ".mp4"));
    return files;
  };
  // The most files that reported running at the same time.
  std::set<std::string> running;
  size_t mostRunning = 0;
  const auto countRunning = [&](const TEventRecord& r) {
    if (r.Kind == "status" && IsRunningStatus(r.Status))
      running.insert(r.FileId);
    else if (r.Kind == "result" || r.Kind == "status")
      running.erase(r.FileId);
    mostRunning = std::max(mostRunning, running.size());
  };

  const std::vector<TCRNProjectFile*> alone = addThree("alone-");
  auto serial = NewAnalyzer();
  for (TCRNProjectFile* f : alone) serial->AddProjectFile(&FProject, f);
  serial->ShareProcessors(1, 4);
  EXPECT_EQ(serial->ParallelFiles(), 1);
  FAfterEvent = [&](TCRNProjectAnalyzer&, const TEventRecord& r) { countRunning(r); };
  ASSERT_NO_FATAL_FAILURE(RunJob(*serial));
  EXPECT_EQ(mostRunning, 1u);
  const std::vector<TEventRecord> serialEvents = FEvents;

  FEvents.clear();
  running.clear();
  mostRunning = 0;
  const std::vector<TCRNProjectFile*> together = addThree("together-");
  auto parallel = NewAnalyzer();
  for (TCRNProjectFile* f : together) parallel->AddProjectFile(&FProject, f);
  parallel->ShareProcessors(8, 4);  // no more at once than are queued
  EXPECT_EQ(parallel->ParallelFiles(), 3);
  EXPECT_EQ(parallel->DecoderThreadsPerFile(), 1);
  ASSERT_NO_FATAL_FAILURE(RunJob(*parallel));
  EXPECT_GE(mostRunning, 2u) << "the files ran side by side";
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<std::string> one = Outcome(serialEvents, alone[i]->FileId);
    ASSERT_GE(one.size(), 4u);
    EXPECT_EQ(Outcome(FEvents, together[i]->FileId), one) << i;
  }

  // A cancel once two run: every file ends, none with a result after it.
  FEvents.clear();
  running.clear();
  const std::vector<TCRNProjectFile*> stopped = addThree("stopped-");
  auto canceled = NewAnalyzer();
  for (TCRNProjectFile* f : stopped) canceled->AddProjectFile(&FProject, f);
  canceled->ShareProcessors(3, 4);
  size_t cancelIndex = 0;
  FAfterEvent = [&](TCRNProjectAnalyzer& a, const TEventRecord& r) {
    countRunning(r);
    if (cancelIndex == 0 && running.size() >= 2) {
      cancelIndex = FEvents.size();
      a.Cancel();
    }
  };
  ASSERT_NO_FATAL_FAILURE(RunJob(*canceled));
  ASSERT_GT(cancelIndex, 0u) << "two files never ran at once";
  EXPECT_TRUE(canceled->Canceled());
  for (size_t i = cancelIndex; i < FEvents.size(); ++i) EXPECT_NE(FEvents[i].Kind, "result") << FEvents[i].FileId;
  for (const TCRNProjectFile* f : stopped) {
    const std::vector<TEventRecord> statuses = Records("status", f);
    const std::vector<TEventRecord> results = Records("result", f);
    // Canceled, or finished before the cancel, or never taken: a worker
    // that had not yet taken its file when the cancel came takes none, and
    // the queue's owner ends the file as not processed.
    EXPECT_TRUE((!statuses.empty() && statuses.back().Status == pfsCanceled) || !results.empty() ||
                (statuses.empty() && results.empty()))
        << f->DisplayName;
  }
}

// A cancel while the saved motion result is unpacked from the project file
// ends the unpack at its next block: the file ends as canceled, no scan
// runs, and the result stays in the project file, whole for the next run.
// ctest-labels: threaded
TEST_F(ProjectAnalyzerQueue, CancelDuringTheUnpackOfASavedResultLeavesItInTheProjectFile) {
  TCRNProjectFile* first = AddClip(test::GlidingSquareClip(), "first.mp4");
  {
    auto analyzer = NewAnalyzer();
    analyzer->AddProjectFile(&FProject, first);
    ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));
  }
  ASSERT_FALSE(first->MotionResultJsonFileName.empty());
  const fs::path archive = FSources.Path() / "Saved.crnproj";
  FProject.SaveAs(archive);
  auto reopened = TCRNProject::LoadFromFile(archive);
  TCRNProjectFile* file = reopened->FindFileById(first->FileId);
  ASSERT_NE(file, nullptr);
  const fs::path saved = reopened->ResolveProjectFileName(file->MotionResultJsonFileName);
  ASSERT_TRUE(IsLeftInArchive(saved));

  static TCRNProjectAnalyzer* canceling = nullptr;
  auto analyzer = NewAnalyzer();
  canceling = analyzer.get();
  SetTakeBlockHook([](const std::string& AName, uint64_t, const std::atomic<bool>*) {
    if (canceling && AName.rfind("Results/", 0) == 0) canceling->Cancel();
  });
  struct Unhook {
    ~Unhook() {
      SetTakeBlockHook(nullptr);
      canceling = nullptr;
    }
  } unhook;
  analyzer->AddProjectFile(reopened.get(), file);
  FEvents.clear();
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));
  EXPECT_TRUE(analyzer->Canceled());
  const std::vector<TEventRecord> statuses = Records("status", file);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().Status, pfsCanceled);
  EXPECT_TRUE(Records("result", file).empty());
  EXPECT_TRUE(IsLeftInArchive(saved));
  EXPECT_EQ(test::CountEntries(reopened->ResultsPath()), 0u) << "a temporary or the result was left behind";

  canceling = nullptr;
  FEvents.clear();
  auto again = NewAnalyzer();
  again->AddProjectFile(reopened.get(), file);
  ASSERT_NO_FATAL_FAILURE(RunJob(*again));
  EXPECT_EQ(Sequence(file), (std::vector<std::string>{LogAnalyze(1, 1, file), "status queued 0",
                                                      "log Using saved motion candidates: " + file->DisplayName,
                                                      "result md_done"}));
}

// Recognition stopped before it starts, in the gap between the pass's
// registration and its start, and while it examines events: the motion
// result stays, no recognized result is written, the queue ends.
TEST_F(ProjectAnalyzerQueue, CancelAroundRecognitionKeepsTheMotionResultAndStopsThePassAtOnce) {
  FProject.Settings().AIModelPath = test::SquareDetectorModel().string();
  struct Case {
    const char* name;
    std::function<bool(const TEventRecord&)> cancelAfter;
    bool passStarted;
  };
  const std::vector<Case> cases = {
      {"after the motion result", [](const TEventRecord& r) { return r.Kind == "result"; }, false},
      // The pass is made and registered right after this status: the cancel
      // reaches it before its Analyze starts.
      {"before the pass starts", [](const TEventRecord& r) { return r.Kind == "status" && r.Status == pfsAiRunning; },
       true},
      {"while the pass runs",
       [](const TEventRecord& r) {
         return r.Kind == "progress" && r.Text.rfind("AI motion tracking started:", 0) == 0;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FEvents.clear();
    TCRNProjectFile* first = AddClip(test::GlidingSquareClip(), std::string(c.name) + "-1.mp4");
    TCRNProjectFile* second = AddClip(test::GlidingSquareClip(), std::string(c.name) + "-2.mp4");
    // The pass stands at the report that starts its tracking while the
    // cancel comes.
    auto analyzer = NewAnalyzer(true);
    analyzer->SetReviewMotionBeforeAI(false);
    analyzer->AddProjectFile(&FProject, first);
    analyzer->AddProjectFile(&FProject, second);
    bool canceled = false;
    FAfterEvent = [&](TCRNProjectAnalyzer& a, const TEventRecord& r) {
      if (!canceled && c.cancelAfter(r)) {
        canceled = true;
        a.Cancel();
      }
    };
    const std::set<fs::path> before = ResultFiles();
    ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));

    std::vector<std::string> expected{LogAnalyze(1, 2, first), "status queued 0", "status md_running 0",
                                      "progress motion", "result md_done"};
    if (c.passStarted) {
      expected.push_back("status ai_running 0");
      expected.push_back("progress ai");
    }
    expected.push_back("status canceled 0 Stopped. Motion review is saved.");
    EXPECT_EQ(Sequence(first), expected);
    EXPECT_TRUE(Sequence(second).empty());
    const std::set<fs::path> after = ResultFiles();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const fs::path& name : after)
      EXPECT_EQ(name.filename().string().find("-ai-"), std::string::npos) << name;

    // The pass examined no event: it stopped at its first check.
    std::vector<std::string> aiLines;
    for (const TEventRecord& r : Records("progress", first))
      if (r.Stage == pasAiDetection) aiLines.push_back(r.Text);
    if (c.passStarted) {
      ASSERT_FALSE(aiLines.empty());
      EXPECT_EQ(aiLines.back(), "AI pass canceled.");
      for (const std::string& line : aiLines) {
        EXPECT_EQ(line.rfind("AI adaptive probe:", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("AI motion tracking finished:", 0), std::string::npos) << line;
      }
    } else {
      EXPECT_TRUE(aiLines.empty());
    }
  }
}

TEST_F(ProjectAnalyzerQueue, QueueingTakesAvailableFilesWithTheirSettingsOfThatMoment) {
  TCRNProjectFile* available = AddClip(test::GlidingSquareClip(), "available.mp4");
  TCRNProjectFile* unavailable = AddClip(test::GlidingSquareClip(), "unavailable.mp4");
  unavailable->SourceAvailable = false;
  available->ResultJsonFileName.clear();
  FProject.Settings().MotionSensitivity = 70;

  auto analyzer = NewAnalyzer();
  analyzer->AddProjectFile(nullptr, available);
  analyzer->AddProjectFile(&FProject, nullptr);
  analyzer->AddAllProjectFiles(nullptr);
  EXPECT_EQ(analyzer->Count(), 0);
  analyzer->AddAllProjectFiles(&FProject);
  ASSERT_EQ(analyzer->Count(), 1);
  // Queuing names the result file of a file that had none.
  EXPECT_EQ(available->ResultJsonFileName, "Results/" + available->FileId + ".motion.json");

  TCRNProjectAnalyzerItem item(&FProject, available);
  FProject.Settings().MotionSensitivity = 20;
  ASSERT_NE(item.ScanContext, nullptr);
  EXPECT_EQ(item.ScanContext->EffectiveSettings.MotionSensitivity, 70);
  EXPECT_EQ(item.FileId, available->FileId);
  EXPECT_EQ(item.DisplayName, "available.mp4");
  EXPECT_EQ(item.ResultJsonFileName, FProject.ResultsPath() / (available->FileId + ".motion.json"));
  EXPECT_EQ(TCRNProjectAnalyzerItem(nullptr, available).ScanContext, nullptr);

  // A canceled analyzer raises no event at all, and neither does an empty one.
  analyzer->Cancel();
  ASSERT_NO_FATAL_FAILURE(RunJob(*analyzer));
  analyzer->Clear();
  EXPECT_EQ(analyzer->Count(), 0);
  auto empty = NewAnalyzer();
  ASSERT_NO_FATAL_FAILURE(RunJob(*empty));
  EXPECT_TRUE(FEvents.empty());
  EXPECT_TRUE(ResultFiles().empty());
}

// When the main thread takes no more work (the program is closing), the job
// stops instead of analysing for nobody.
// ctest-labels: threaded
TEST_F(ProjectAnalyzerQueue, AJobWhoseMainThreadIsGoneStops) {
  TCRNProjectFile* first = AddClip(test::GlidingSquareClip(), "first.mp4");
  AddClip(test::GlidingSquareClip(), "second.mp4");
  auto analyzer = NewAnalyzer();
  analyzer->AddAllProjectFiles(&FProject);
  bool shutDown = false;
  FAfterEvent = [&](TCRNProjectAnalyzer&, const TEventRecord& r) {
    if (r.Kind == "status" && r.Status == pfsMdRunning) {
      FDispatcher.Shutdown();
      shutDown = true;
    }
  };
  std::thread job([&] { analyzer->Run(); });
  const bool wentDown = FDispatcher.RunUntil([&] { return shutDown; }, std::chrono::seconds(60));
  if (!wentDown) FDispatcher.Shutdown();  // never leave the job waiting for the main thread
  job.join();
  ASSERT_TRUE(wentDown);
  EXPECT_TRUE(analyzer->Canceled());
  EXPECT_EQ(Sequence(first).back(), "status md_running 0");
  EXPECT_TRUE(ResultFiles().empty());
}

TEST(ProjectAnalyzerSettings, TheScannerGetsTheFilesEffectiveMotionSettings) {
  RunLoopDispatcher dispatcher;
  TCRNProjectAnalyzer analyzer(dispatcher);
  struct Case {
    int32_t cols, rows, learn;
    int64_t durationMs;
    bool useMask;
    std::string mask;
    int32_t wantCols, wantRows, wantLearn, wantSegments, wantDecoderThreads;
    bool wantMask;
  };
  const std::string mask = "[" + std::string(20 * 10 * 2 - 1, ',') + "]";
  for (const Case& c : {Case{20, 10, 7, 1200000, true, mask, 20, 10, 7, 1, 0, true},
                        Case{0, -2, -3, 1200001, false, mask, 1, 1, 0, 4, 4, false},
                        Case{16, 9, 10, 0, true, "", 16, 9, 10, 1, 0, false}}) {
    TCRNPerFileScanContext context;
    context.SourceFileName = "/videos/cam.mp4";
    context.DurationMs = c.durationMs;
    TCRNProjectSettings& s = context.EffectiveSettings;
    s.GridCols = c.cols;
    s.GridRows = c.rows;
    s.LearnFrames = c.learn;
    s.UseMask = c.useMask;
    s.MaskData = c.mask;
    s.MaskGridCols = 20;
    s.MaskGridRows = 10;
    s.AnalysisFPS = 7.5;
    s.MotionSensitivity = 55;
    s.UseLogScale = false;
    s.AutoSensitivity = false;
    s.MinEventDurationMs = 800;
    s.EventMergeGapMs = 1500;
    TQZFastMotionScanner scanner;
    analyzer.ConfigureScanner(scanner, context);
    EXPECT_EQ(scanner.FileName(), "/videos/cam.mp4");
    EXPECT_EQ(scanner.GridCols(), c.wantCols);
    EXPECT_EQ(scanner.GridRows(), c.wantRows);
    EXPECT_EQ(scanner.LearnFrames(), c.wantLearn);
    EXPECT_EQ(scanner.MaxParallelSegments(), c.wantSegments);
    EXPECT_EQ(scanner.DecoderThreadCount(), c.wantDecoderThreads);
    EXPECT_EQ(scanner.MaskData(), c.wantMask ? mask : "");
    EXPECT_EQ(scanner.MaskGridCols(), c.wantMask ? 20 : 0);
    EXPECT_DOUBLE_EQ(scanner.AnalysisFPS(), 7.5);
    EXPECT_EQ(scanner.Sensitivity(), 55);
    EXPECT_FALSE(scanner.UseLogScaling());
    EXPECT_FALSE(scanner.AutoSensitivity());
    EXPECT_EQ(scanner.MinEventDurationMs(), 800);
    EXPECT_EQ(scanner.EventMergeGapMs(), 1500);
    EXPECT_DOUBLE_EQ(scanner.MinObjectAreaPercent(), 0.1);
    EXPECT_TRUE(static_cast<bool>(scanner.OnProgress));
  }
}

TEST(ProjectAnalyzerSettings, TheRecognitionPassGetsClampedSettingsAndTheJobsDevice) {
  RunLoopDispatcher dispatcher;
  struct Case {
    bool useDirectML;
    int32_t workers, high, low;
    int32_t wantWorkers;
    float wantHigh, wantLow;
  };
  for (const Case& c : {Case{false, 4, 150, 80, 1, 0.99f, 0.8f}, Case{true, 7, 0, 10, 4, 0.01f, 0.0f},
                        Case{true, 0, 40, 10, 1, 0.4f, 0.1f}, Case{true, 3, 40, -5, 3, 0.4f, 0.0f}}) {
    TCRNProjectAnalyzer analyzer(dispatcher);
    analyzer.SetUseDirectML(c.useDirectML);
    analyzer.SetAIWorkerCount(c.workers);
    analyzer.SetDirectMLAdapterKey("pci:10DE:2204:00000000:00A1:0");
    TCRNPerFileScanContext context;
    TCRNProjectSettings& s = context.EffectiveSettings;
    s.AITrackerHighConfidencePercent = c.high;
    s.AITrackerLowConfidencePercent = c.low;
    TQZAiMotionAnalyzer pass;
    analyzer.ConfigureAiAnalyzer(pass, context);
    EXPECT_EQ(pass.UseDirectML(), c.useDirectML);
    EXPECT_EQ(pass.DirectMLAdapterKey(), "pci:10DE:2204:00000000:00A1:0");
    EXPECT_EQ(pass.WorkerCount(), c.wantWorkers);
    EXPECT_FLOAT_EQ(pass.TrackerHighConfidence(), c.wantHigh);
    EXPECT_FLOAT_EQ(pass.TrackerLowConfidence(), c.wantLow);
  }

  TCRNProjectAnalyzer analyzer(dispatcher);
  TCRNPerFileScanContext context;
  TCRNProjectSettings& s = context.EffectiveSettings;
  s.AIModelPath = "  /models/site.onnx\t";
  s.AIMaxFramesPerEvent = 500;
  s.AITrackFrames = 1;
  s.AITrackTravelPercent = 0;
  s.AITrackObjectTravelPercent = 400;
  s.AITrackerKind = TByteTrackerKind::btkByteTrackKalman;
  s.AITrackerIoUPercent = 150;
  s.AITrackerMaxLostMilliseconds = 0;
  s.AITrackerMinHits = 0;
  TQZAiMotionAnalyzer pass;
  analyzer.ConfigureAiAnalyzer(pass, context);
  EXPECT_EQ(pass.ModelPath(), "/models/site.onnx");
  EXPECT_EQ(pass.InputSize(), 640);
  EXPECT_FLOAT_EQ(pass.NmsThreshold(), 0.45f);
  EXPECT_EQ(pass.MaxFramesPerEvent(), 120);
  EXPECT_EQ(pass.MinTrackFrames(), 2);
  EXPECT_FLOAT_EQ(pass.MinTrackTravelPercent(), 1.0f);
  EXPECT_FLOAT_EQ(pass.MinTrackObjectTravel(), 3.0f);
  EXPECT_FLOAT_EQ(pass.TrackerIoUThreshold(), 1.0f);
  EXPECT_EQ(pass.TrackerMaxLostMilliseconds(), 1);
  EXPECT_EQ(pass.TrackerMinimumHits(), 1);
  EXPECT_TRUE(static_cast<bool>(pass.OnProgress()));

  s.AIModelPath = " ";
  analyzer.ConfigureAiAnalyzer(pass, context);
  EXPECT_EQ(pass.ModelPath(), DefaultAIModelPath());
}

TEST(ProjectAnalyzerSettings, ProgressIsAWholePercentRoundedHalfToEven) {
  for (const auto& [progress, percent] : std::vector<std::pair<double, int32_t>>{
           {0.125, 12}, {0.375, 38}, {0.5, 50}, {-0.2, 0}, {1.7, 100}, {std::nan(""), 0}})
    EXPECT_EQ(TCRNProjectAnalyzer::ProgressToPercent(progress), percent) << progress;
}

namespace {

// The square detector reporting the square as a car instead of a person:
// another model, with results of its own.
fs::path CarSquareDetectorModel() {
  return test::PythonFixture("det-yolox-160-car.onnx", "tests/ai/make_detector_models.py",
                             "yolox --width 160 --height 160 --rows 50 --class-id 2");
}

// Puts AFrom's bytes at ATo as a writer that replaces a file does: a new
// file renamed over the old name.
void ReplaceFile(const fs::path& AFrom, const fs::path& ATo) {
  const fs::path next = ATo.string() + ".next";
  fs::copy_file(AFrom, next, fs::copy_options::overwrite_existing);
  fs::rename(next, ATo);
}

// What happens to the model between (or during) two recognition runs over
// the same file, and what the second run must then do.
struct TModelChange {
  const char* name;
  // Run on the first run's thread right after the pass loaded the model.
  bool duringFirstRun;
  // Given the model the first run used; returns the model for the second.
  std::function<fs::path(const fs::path& AModel, const fs::path& AFolder)> change;
  bool secondRunReuses;
  const char* secondRunClass;
};

}  // namespace

// A recognition result names its model by the bytes the pass loaded: the
// same model at another path or with new times keeps it current, another
// model makes it stale, and a model replaced while the pass runs never signs
// the result of the model that was loaded.
TEST_F(ProjectAnalyzerQueue, ARecognitionIsSignedWithTheModelAsItWasLoaded) {
  const auto keep = [](const fs::path& AModel, const fs::path&) { return AModel; };
  const auto replace = [](const fs::path& AModel, const fs::path&) {
    ReplaceFile(CarSquareDetectorModel(), AModel);
    return AModel;
  };
  const TModelChange cases[] = {
      {"unchanged", false, keep, true, "person"},
      {"copied to another path",
       false,
       [](const fs::path& AModel, const fs::path& AFolder) {
         fs::create_directories(AFolder / "elsewhere");
         fs::copy_file(AModel, AFolder / "elsewhere" / "model.onnx");
         return AFolder / "elsewhere" / "model.onnx";
       },
       true,
       "person"},
      {"touched",
       false,
       [](const fs::path& AModel, const fs::path&) {
         fs::last_write_time(AModel, fs::last_write_time(AModel) - std::chrono::hours(24));
         return AModel;
       },
       true,
       "person"},
      {"replaced between runs", false, replace, false, "car"},
      {"replaced after it was loaded", true, replace, false, "car"},
  };
  for (const TModelChange& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = FSources.Path() / ("models-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    const fs::path model = folder / "model.onnx";
    fs::copy_file(test::SquareDetectorModel(), model);
    FProject.Settings().AIModelPath = model.string();
    TCRNProjectFile* file = AddClip(test::GlidingSquareClip(), "walk-" + std::to_string(&c - cases) + ".mp4");
    const std::string loadedIdentity = CurrentModelIdentity(model);

    // One run over the file, as the window's Analyse All: the file keeps
    // the recognised result it ends with. The saved result's signature and
    // the class it found come back.
    fs::path secondModel;
    const auto run = [&](bool AChangeAfterLoad) {
      FEvents.clear();
      fs::path recognized;
      FAfterEvent = [&, changed = false](TCRNProjectAnalyzer&, const TEventRecord& r) mutable {
        if (r.FileId != file->FileId) return;
        if (r.Kind == "result" && r.Status == pfsAiDone) {
          recognized = r.JsonFileName;
          file->ResultJsonFileName = (fs::path("Results") / r.JsonFileName.filename()).string();
        }
        // The pass has loaded the model and waits here until the model is
        // replaced; the result is made afterwards.
        if (AChangeAfterLoad && !changed && r.Kind == "progress" && r.Text.rfind("AI input size", 0) == 0) {
          changed = true;
          secondModel = c.change(model, folder);
        }
      };
      auto analyzer = NewAnalyzer();
      analyzer->SetReviewMotionBeforeAI(false);
      analyzer->SetReuseRecognition(true);
      analyzer->AddProjectFile(&FProject, file);
      RunJob(*analyzer);
      FAfterEvent = nullptr;
      return recognized;
    };

    const fs::path first = run(c.duringFirstRun);
    ASSERT_FALSE(first.empty()) << "the first run recognised the file";
    auto firstResult = TQZMotionAnalysisResult::LoadFromJson(first);
    const TQZMotionEvent* kept = nullptr;
    for (const auto& e : firstResult->Events())
      if (e->Status == mesKept) kept = e.get();
    ASSERT_NE(kept, nullptr);
    ASSERT_FALSE(kept->Objects().empty());
    EXPECT_EQ(kept->Objects()[0].ClassName, "person") << "the model loaded made it";
    // Signed with the model that made it, whatever lies at its path now.
    EXPECT_EQ(firstResult->RecognitionSettingsSignature,
              ComputeRecognitionSignature(loadedIdentity, FProject.GetEffectiveSettingsForFile(file)));

    if (!c.duringFirstRun) secondModel = c.change(model, folder);
    FProject.Settings().AIModelPath = secondModel.string();
    // Every window rule asks the one question; the review screen with what
    // its read of the file worked out.
    EXPECT_EQ(RecognitionSignatureIsCurrent(firstResult->RecognitionSettingsSignature,
                                            FProject.GetEffectiveSettingsForFile(file)),
              c.secondRunReuses);
    const TCRNFileResultRead shown = ReadFileResult(PrepareFileResultRead(FProject, *file));
    ASSERT_NE(shown.Result, nullptr);
    EXPECT_EQ(shown.Recognition.IsCurrent(shown.Result->RecognitionSettingsSignature), c.secondRunReuses);

    const fs::path second = run(false);
    bool reused = false;
    for (const TEventRecord& r : FEvents)
      reused = reused || (r.Kind == "log" && r.Text == "Using saved recognition: " + file->DisplayName);
    EXPECT_EQ(reused, c.secondRunReuses);
    EXPECT_EQ(second == first, c.secondRunReuses) << "a reused result is not written again";
    auto secondResult = TQZMotionAnalysisResult::LoadFromJson(second);
    std::string found;
    for (const auto& e : secondResult->Events())
      if (e->Status == mesKept && !e->Objects().empty()) found = e->Objects()[0].ClassName;
    EXPECT_EQ(found, c.secondRunClass);
  }
}

// A model that changes between the identity read and the session's load is
// loaded again: the identity kept is always that of the bytes in the
// session, so a result is never signed with a model that did not make it.
TEST_F(ProjectAnalyzerQueue, AModelReplacedWhileItLoadsIsLoadedAgain) {
  const fs::path model = FSources.Path() / "model.onnx";
  fs::copy_file(test::SquareDetectorModel(), model);
  const std::string car = CurrentModelIdentity(CarSquareDetectorModel());
  ASSERT_FALSE(car.empty());
  // The motion result the pass examines.
  TCRNProjectFile* file = AddClip(test::GlidingSquareClip(), "walk.mp4");
  auto scan = NewAnalyzer();
  scan->AddProjectFile(&FProject, file);
  ASSERT_NO_FATAL_FAILURE(RunJob(*scan));
  ASSERT_EQ(Records("result", file).size(), 1u);
  auto motion = TQZMotionAnalysisResult::LoadFromJson(Records("result", file)[0].JsonFileName);
  motion->FileName = file->SourceFileName;
  ASSERT_GE(CountMotionAcceptedEvents(motion.get()), 1);

  TQZAiMotionAnalyzer pass;
  ApplyRecognitionSettings(pass, TCRNProjectSettings());
  pass.SetModelPath(model);
  pass.SetUseDirectML(false);
  int reads = 0;
  // The first identity is read from the person model, which is then
  // replaced before the session loads.
  pass.SetModelIdentityReader([&](const fs::path& AModel) {
    const std::string identity = CurrentModelIdentity(AModel);
    if (++reads == 1) ReplaceFile(CarSquareDetectorModel(), model);
    return identity;
  });
  ASSERT_TRUE(pass.Analyze(motion.get())) << pass.FailureReason();
  EXPECT_EQ(pass.LoadedModelIdentity(), car);
  EXPECT_GE(reads, 4) << "loaded twice";
  std::string found;
  for (const auto& e : motion->Events())
    if (e->Status == mesKept && !e->Objects().empty()) found = e->Objects()[0].ClassName;
  EXPECT_EQ(found, "car");

  // A model that never holds still is not loaded at all.
  pass.SetModelIdentityReader([n = 0](const fs::path&) mutable { return std::to_string(++n); });
  EXPECT_FALSE(pass.Analyze(motion.get()));
  EXPECT_NE(pass.FailureReason().find("the model file changed while it was loaded"), std::string::npos)
      << pass.FailureReason();
  EXPECT_EQ(pass.LoadedModelIdentity(), "");
}

namespace {

// Settings whose model is a copy of the square detector in a folder of the
// test's own.
struct RecognitionModelIdentity : testing::Test {
  void SetUp() override {
    fs::copy_file(test::SquareDetectorModel(), model);
    s.AIModelPath = model.string();
  }
  test::ScratchDir folder;
  const fs::path model = folder / "model.onnx";
  TCRNProjectSettings s;
};

}  // namespace

// A result signed the older way (the model's path and stamp) stays current
// while the model is still the file it names, and goes stale once it is not.
TEST_F(RecognitionModelIdentity, AnOlderSignatureHoldsWhileItsModelIsUnchanged) {
  const std::string older = ComputeLegacyRecognitionSignature(s);
  const std::string newer = CurrentRecognitionCheck(s).Current;
  const fs::file_time_type written = fs::last_write_time(model);
  ASSERT_FALSE(newer.empty());
  ASSERT_NE(older, newer);

  struct Case {
    const char* change;
    std::function<void()> apply;
    bool olderCurrent;
    bool newerCurrent;
  } cases[] = {
      {"unchanged", [] {}, true, true},
      {"another tracker value", [&] { s.AITrackFrames += 1; }, false, false},
      {"the value back", [&] { s.AITrackFrames -= 1; }, true, true},
      {"copied to another path",
       [&] {
         fs::copy_file(model, folder / "copy.onnx");
         s.AIModelPath = (folder / "copy.onnx").string();
       },
       false, true},
      {"back to its own path", [&] { s.AIModelPath = model.string(); }, true, true},
      {"touched",
       [&] { fs::last_write_time(model, fs::last_write_time(model) + std::chrono::hours(1)); },
       false, true},
      // At a later time than the first was written, as any real replacement
      // is: the two models have one size, and written within one tick of
      // the file system's clock their stamps would be one too, which is all
      // the older form kept of a model.
      {"replaced by another model",
       [&] {
         ReplaceFile(CarSquareDetectorModel(), model);
         fs::last_write_time(model, written + std::chrono::minutes(1));
       },
       false, false},
      {"removed", [&] { fs::remove(model); }, false, false},
  };
  for (const Case& c : cases) {
    c.apply();
    const TCRNRecognitionCheck check = CurrentRecognitionCheck(s);
    EXPECT_EQ(check.IsCurrent(older), c.olderCurrent) << c.change;
    EXPECT_EQ(check.IsCurrent(newer), c.newerCurrent) << c.change;
    EXPECT_EQ(RecognitionSignatureIsCurrent(older, s), c.olderCurrent) << c.change;
    EXPECT_FALSE(check.IsCurrent("")) << c.change;
  }
}

// Asking again about an unchanged model costs a stat, not a read: the
// window asks for every file it shows.
TEST_F(RecognitionModelIdentity, AnUnchangedModelIsReadOnce) {
  const std::string first = CurrentRecognitionCheck(s).Current;
  const long reads = ModelIdentityDiskReads();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(CurrentRecognitionCheck(s).Current, first);
  EXPECT_EQ(ModelIdentityDiskReads(), reads);
  // Its state changed (new inode, same bytes): read again, same identity.
  ReplaceFile(test::SquareDetectorModel(), model);
  EXPECT_EQ(CurrentRecognitionCheck(s).Current, first);
  EXPECT_EQ(ModelIdentityDiskReads(), reads + 1);
}

// Choosing the same model at another path is no change of settings: results
// are not marked stale for it (the window would recognise every file again).
// Another model, or another value beside it, is a change.
TEST_F(RecognitionModelIdentity, TheSameModelAtAnotherPathChangesNoResult) {
  fs::copy_file(model, folder / "copy.onnx");
  fs::copy_file(CarSquareDetectorModel(), folder / "car.onnx");
  struct Case {
    const char* change;
    std::function<void(TCRNProjectSettings&)> apply;
    bool same;
  } cases[] = {
      {"nothing", [](TCRNProjectSettings&) {}, true},
      {"the path written with blanks around it", [&](TCRNProjectSettings& t) { t.AIModelPath = " " + model.string() + "\t"; }, true},
      {"a copy of the model", [&](TCRNProjectSettings& t) { t.AIModelPath = (folder / "copy.onnx").string(); }, true},
      {"another model", [&](TCRNProjectSettings& t) { t.AIModelPath = (folder / "car.onnx").string(); }, false},
      {"a model that is not there", [&](TCRNProjectSettings& t) { t.AIModelPath = (folder / "none.onnx").string(); }, false},
      {"a copy and another tracker value",
       [&](TCRNProjectSettings& t) {
         t.AIModelPath = (folder / "copy.onnx").string();
         t.AITrackerMinHits += 1;
       },
       false},
      {"another motion value", [](TCRNProjectSettings& t) { t.MotionSensitivity += 1; }, false},
  };
  for (const Case& c : cases) {
    TCRNProjectSettings after = s;
    c.apply(after);
    EXPECT_EQ(SameResultSettings(s, after), c.same) << c.change;
  }
  // A model that was not there is no model a copy can be the same as.
  TCRNProjectSettings gone = s;
  gone.AIModelPath = (folder / "none.onnx").string();
  EXPECT_FALSE(SameResultSettings(gone, s));
}
