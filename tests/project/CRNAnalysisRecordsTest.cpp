// What the analysis queue's reports do to a project's records, shared by the
// window's job code and the analysis command.
#include "project/CRNAnalysisRecords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "motion/QZMotionEvents.h"
#include "tests/project/ProjectTestSupport.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// QueueEndStatus rewrites the status and error it is given and returns whether the status changed.
// Queued files become canceled whatever the run error, a running file turns to an error when there
// is a run error to report, and finished states keep their own text.
TEST(QueueEnd, QueuedFilesAreCanceledAndRunningOnesFailWithTheRunError) {
  struct Case {
    TCRNProjectFileStatus status;
    const char* error;
    const char* runError;
    bool hasSavedResult;
    TCRNProjectFileStatus endStatus;
    const char* endError;
  };
  const Case cases[] = {
      {pfsQueued, "", "", true, pfsCanceled, kNotProcessedText},
      {pfsQueued, "", "disk full", true, pfsCanceled, kNotProcessedText},
      // Never analysed: no saved result to speak of.
      {pfsQueued, "", "", false, pfsCanceled, kNotProcessedNoResultText},
      {pfsMdRunning, "", "disk full", false, pfsError, "disk full"},
      {pfsAiRunning, "", "disk full", true, pfsError, "disk full"},
      {pfsMdRunning, "", "", false, pfsMdRunning, ""},  // a cancel: the analyzer reports it
      {pfsMdDone, "", "disk full", true, pfsMdDone, ""},
      {pfsError, "Source video file is missing.", "disk full", false, pfsError, "Source video file is missing."},
      {pfsCanceled, "Canceled.", "", false, pfsCanceled, "Canceled."},
  };
  for (const Case& c : cases) {
    TCRNProjectFileStatus status = c.status;
    std::string error = c.error;
    const bool changed = QueueEndStatus(status, error, c.runError, c.hasSavedResult);
    EXPECT_EQ(status, c.endStatus) << ProjectFileStatusToText(c.status) << " / " << c.runError;
    EXPECT_EQ(error, c.endError) << ProjectFileStatusToText(c.status) << " / " << c.runError;
    // A running file without a run error stays as it is and so must report no change.
    EXPECT_EQ(changed, c.status != c.endStatus);
  }
}

// A project with two files in scratch folders, plus a counter of saves. FFiles holds plain
// pointers obtained from FProject, so they are for use while it lives. FFolders is declared first
// and so outlives the project.
class AnalysisRecords : public testing::Test {
 protected:
  AnalysisRecords() {
    FProject = TCRNProject::CreateNew("Records");
    for (const char* name : {"a.mp4", "b.mp4"}) {
      const fs::path source = FSources.Path() / name;
      std::ofstream(source) << "not a video, only a name";
      std::string message;
      FFiles.push_back(FProject->AddVideoFile(source.string(), message, false));
      EXPECT_NE(FFiles.back(), nullptr) << message;
    }
  }
  TCRNAnalysisRecords Records() {
    // The records reach the project and the save through callbacks, so a save here just raises
    // FSaves, which a test can compare with the changes it made.
    return TCRNAnalysisRecords([this] { return FProject.get(); }, [this] { ++FSaves; });
  }
  // A result file named like the queue names them, present in the workspace.
  fs::path ResultFile(const std::string& AName) {
    const fs::path file = FProject->ResultsPath() / AName;
    fs::create_directories(file.parent_path());
    // The file has to exist: the records tell a name with a file behind it from a bare name.
    std::ofstream(file) << "{}";
    return file;
  }

  test::UserFoldersInScratch FFolders;
  test::ScratchDir FSources;
  std::unique_ptr<TCRNProject> FProject;
  std::vector<TCRNProjectFile*> FFiles;
  int FSaves = 0;
};

TEST_F(AnalysisRecords, AMotionResultIsShownUntilARecognitionResultTakesItsPlace) {
  TCRNAnalysisRecords records = Records();
  TCRNProjectFile& file = *FFiles[0];
  TQZMotionAnalysisResult result;
  result.DurationMs = 4000;
  result.Width = 320;
  result.Height = 240;
  result.FrameRate = 25;

  records.MarkQueued({file.FileId});
  EXPECT_EQ(file.Status, pfsQueued);
  EXPECT_EQ(FFiles[1]->Status, pfsAdded) << "only the queue's files";

  EXPECT_EQ(records.RecordStatus(file.FileId, file.SourceFileName, pfsMdRunning, 140, ""), &file);
  EXPECT_EQ(file.ScanProgress, 100) << "clamped";
  EXPECT_EQ(records.RecordProgress("", file.SourceFileName, 40), &file) << "found by its source";
  EXPECT_EQ(file.ScanProgress, 40);

  const fs::path motion = ResultFile(file.FileId + "-md-0000000000000001.motion.json");
  // With no recognition saved yet, one file serves both as the motion result and as the result to
  // show, and the project notes that recognition is still owed.
  records.RecordResult(file, motion, result, pfsMdDone, "");
  EXPECT_EQ(file.MotionResultJsonFileName, "Results/" + motion.filename().string());
  EXPECT_EQ(file.ResultJsonFileName, file.MotionResultJsonFileName) << "nothing else to show yet";
  EXPECT_TRUE(file.RecognitionNeedsUpdate);
  EXPECT_FALSE(file.HasSavedRecognition);
  EXPECT_EQ(file.DurationMs, 4000);
  EXPECT_EQ(file.Width, 320);
  EXPECT_EQ(file.ScanProgress, 100);

  const fs::path recognised = ResultFile(file.FileId + "-ai-0000000000000002.motion.json");
  // The status passed in decides the slot: pfsAiDone replaces the shown name and leaves the motion
  // name alone, while pfsMdDone further down replaces the motion name and leaves the recognised
  // one shown.
  records.RecordResult(file, recognised, result, pfsAiDone, "");
  EXPECT_EQ(file.ResultJsonFileName, "Results/" + recognised.filename().string());
  EXPECT_EQ(file.MotionResultJsonFileName, "Results/" + motion.filename().string());
  EXPECT_TRUE(file.HasSavedRecognition);
  EXPECT_FALSE(file.RecognitionNeedsUpdate);
  EXPECT_EQ(file.Status, pfsAiDone);

  // A later motion result leaves the recognised one shown while it exists.
  const fs::path again = ResultFile(file.FileId + "-md-0000000000000003.motion.json");
  records.RecordResult(file, again, result, pfsMdDone, "");
  EXPECT_EQ(file.ResultJsonFileName, "Results/" + recognised.filename().string());
  EXPECT_EQ(file.MotionResultJsonFileName, "Results/" + again.filename().string());
  // MarkQueued, RecordStatus and three RecordResult calls make 5; the RecordProgress call adds
  // none.
  EXPECT_EQ(FSaves, 5) << "every change but a progress is saved";
}

TEST_F(AnalysisRecords, TheQueueEndTouchesOnlyItsFilesAndACancelLeavesNoneRunning) {
  TCRNAnalysisRecords records = Records();
  FFiles[0]->Status = pfsQueued;
  FFiles[1]->Status = pfsQueued;
  // A name alone is no result; a file under it is.
  FFiles[0]->MotionResultJsonFileName = "Results/planned.motion.json";
  FFiles[1]->MotionResultJsonFileName = ResultFile(FFiles[1]->FileId + "-md-earlier.motion.json").filename().string();
  // ResultFile returns a full path, while the project stores names relative to its folder, so the
  // bare file name gets its Results/ prefix here.
  FFiles[1]->MotionResultJsonFileName = "Results/" + FFiles[1]->MotionResultJsonFileName;
  // Both files are queued, but just the first is named as part of this queue; the returned ids are
  // those of the files changed.
  EXPECT_EQ(records.FinishQueue({FFiles[0]->FileId}, ""), std::vector<std::string>{FFiles[0]->FileId});
  EXPECT_EQ(FFiles[0]->Status, pfsCanceled);
  EXPECT_EQ(FFiles[0]->LastError, kNotProcessedNoResultText) << "it never had a result";
  EXPECT_EQ(FFiles[1]->Status, pfsQueued);

  FFiles[0]->Status = pfsAiRunning;
  // Takes no list of files: the one running and the one still queued make 2.
  EXPECT_EQ(records.CancelUnfinished(), 2);
  EXPECT_EQ(FFiles[0]->Status, pfsCanceled);
  EXPECT_EQ(FFiles[1]->Status, pfsCanceled);
  // The file was running this time, not queued, yet the text is again chosen by whether a result
  // file exists.
  EXPECT_EQ(FFiles[0]->LastError, kNotProcessedNoResultText);
  EXPECT_EQ(FFiles[1]->LastError, kNotProcessedText) << "its earlier result stays";
  EXPECT_EQ(records.FindFile("FFFFFFFF", "/none.mp4"), nullptr);
}

}  // namespace
}  // namespace crn
