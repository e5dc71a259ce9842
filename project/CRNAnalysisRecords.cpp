/*
 * Keeps the analysis state of project files in step with a run: files are queued, report status
 * and progress, receive their results, and are settled when the queue ends or is cancelled. The
 * project is fetched through a callback on each call, and without one the methods change nothing.
 * Changes are stored through FSave, except that RecordProgress and CancelUnfinished alter just the
 * project in memory. QueueEndStatus holds the rule for files a finished queue left behind.
 */
#include "project/CRNAnalysisRecords.h"

#include <algorithm>

#include "motion/QZMotionEvents.h"
#include "project/CRNProjectIds.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace crn {

const char kNotProcessedText[] = "Not processed. Saved results are available.";
const char kNotProcessedNoResultText[] = "Not processed: the analysis stopped before this file.";

// A name in the index is not enough; the file must also exist in the workspace. Either the
// recognition or the motion result will do.
bool HasSavedResult(const TCRNProject& AProject, const TCRNProjectFile& AFile) {
  for (const std::string* name : {&AFile.ResultJsonFileName, &AFile.MotionResultJsonFileName})
    if (!name->empty() && WorkspaceFileExists(AProject.ResolveProjectFileName(*name))) return true;
  return false;
}

bool IsRunningStatus(TCRNProjectFileStatus AStatus) { return AStatus == pfsMdRunning || AStatus == pfsAiRunning; }

// A queued file becomes cancelled even when the run failed, since its own analysis never began. A
// running file takes ARunError, and with an empty ARunError it is left alone. Returns true only if
// the status changed.
bool QueueEndStatus(TCRNProjectFileStatus& AStatus, std::string& AError, const std::string& ARunError,
                    bool AHasSavedResult) {
  if (AStatus == pfsQueued) {
    AStatus = pfsCanceled;
    AError = AHasSavedResult ? kNotProcessedText : kNotProcessedNoResultText;
    return true;
  }
  if (!ARunError.empty() && IsRunningStatus(AStatus)) {
    AStatus = pfsError;
    AError = ARunError;
    return true;
  }
  return false;
}

TCRNAnalysisRecords::TCRNAnalysisRecords(std::function<TCRNProject*()> AProject, std::function<void()> ASave)
    : FProject(std::move(AProject)), FSave(std::move(ASave)) {}

// The id goes first; the source name serves when the id is empty or unknown to the project.
TCRNProjectFile* TCRNAnalysisRecords::FindFile(const std::string& AFileId, const std::string& ASourceFileName) const {
  TCRNProject* project = FProject();
  if (!project) return nullptr;
  TCRNProjectFile* file = AFileId.empty() ? nullptr : project->FindFileById(AFileId);
  if (!file) file = project->FindFileBySourceFileName(ASourceFileName);
  return file;
}

// Unknown ids are skipped, and the project is saved once after the loop instead of once per file.
void TCRNAnalysisRecords::MarkQueued(const std::vector<std::string>& AFileIds) {
  TCRNProject* project = FProject();
  if (!project) return;
  for (const std::string& id : AFileIds) {
    if (TCRNProjectFile* file = project->FindFileById(id)) {
      file->Status = pfsQueued;
      file->ScanProgress = 0;
    }
  }
  FSave();
}

// An empty AError clears the previous message. Progress is clamped, so 130 is stored as 100.
TCRNProjectFile* TCRNAnalysisRecords::RecordStatus(const std::string& AFileId, const std::string& ASourceFileName,
                                                   TCRNProjectFileStatus AStatus, int32_t AProgress,
                                                   const std::string& AError) {
  TCRNProjectFile* file = FindFile(AFileId, ASourceFileName);
  if (!file) return nullptr;
  file->Status = AStatus;
  file->ScanProgress = std::clamp(AProgress, 0, 100);
  file->LastError = AError;
  FSave();
  return file;
}

// Leaves saving to a later call, so frequent progress reports do not each write the project.
TCRNProjectFile* TCRNAnalysisRecords::RecordProgress(const std::string& AFileId, const std::string& ASourceFileName,
                                                     int32_t AFileProgress) {
  TCRNProjectFile* file = FindFile(AFileId, ASourceFileName);
  if (file) file->ScanProgress = std::clamp(AFileProgress, 0, 100);
  return file;
}

void TCRNAnalysisRecords::RecordResult(TCRNProjectFile& AFile, const fs::path& AJsonFileName,
                                       const TQZMotionAnalysisResult& AResult, TCRNProjectFileStatus AStatus,
                                       const std::string& AError) {
  TCRNProject* project = FProject();
  if (!project) return;
  AFile.DurationMs = AResult.DurationMs;
  AFile.Width = AResult.Width;
  AFile.Height = AResult.Height;
  AFile.FrameRate = AResult.FrameRate;
  if (!AJsonFileName.empty()) {
    // Only the file name survives: "/tmp/run/clip.json" becomes "Results/clip.json", relative to
    // the project.
    const std::string relative = (fs::path("Results") / AJsonFileName.filename()).string();
    if (AStatus == pfsMdDone) {
      AFile.MotionResultJsonFileName = relative;
      AFile.RecognitionNeedsUpdate = true;
      AFile.SourceChanged = false;
      // A motion result stands in as the main result only when there is none on disk, so an
      // earlier recognition result is kept and merely flagged as needing an update.
      if (AFile.ResultJsonFileName.empty() ||
          !WorkspaceFileExists(project->ResolveProjectFileName(AFile.ResultJsonFileName)))
        AFile.ResultJsonFileName = relative;
    } else if (AStatus == pfsAiDone) {
      AFile.ResultJsonFileName = relative;
      AFile.RecognitionNeedsUpdate = false;
      AFile.HasSavedRecognition = true;
    }
  }
  AFile.TakeResultCounts(AResult);
  AFile.Status = AStatus;
  // The caller's error wins over the one inside the result.
  AFile.LastError = AError.empty() ? AResult.ErrorMessage : AError;
  switch (AStatus) {
    case pfsMdDone:
    case pfsAiDone:
    case pfsMdDoneAiSkipped:
    case pfsMdDoneAiFailed:
      AFile.ScanProgress = 100;
      break;
    // Unfinished or failed states keep the progress they had reached.
    default:
      AFile.ScanProgress = std::clamp(AFile.ScanProgress, 0, 100);
      break;
  }
  FSave();
}

bool TCRNAnalysisRecords::RecordSourceMovedOn(TCRNProjectFile& AFile) {
  // An entry that keeps no stamp (an index written by hand) has nothing to
  // compare with.
  if (AFile.FileTimeUtc.empty()) return false;
  const FileStamp now = ReadFileStamp(AFile.SourceFileName);
  // A missing source does not count as moved on. Otherwise a difference in either size or time is
  // enough, so a rewrite to the same length is noticed by its new time.
  if (!now.exists || (now.size == AFile.FileSize && now.modifiedUtc == AFile.FileTimeUtc)) return false;
  AFile.MarkBeingWritten();
  FSave();
  return true;
}

// Returns the ids whose status changed. An id listed twice is returned once, because its first
// pass leaves a status that QueueEndStatus no longer acts on.
std::vector<std::string> TCRNAnalysisRecords::FinishQueue(const std::vector<std::string>& AFileIds,
                                                          const std::string& ARunError) {
  std::vector<std::string> changed;
  TCRNProject* project = FProject();
  if (!project) return changed;
  for (const std::string& id : AFileIds) {
    TCRNProjectFile* file = project->FindFileById(id);
    if (file && QueueEndStatus(file->Status, file->LastError, ARunError, HasSavedResult(*project, *file))) changed.push_back(id);
  }
  FSave();
  return changed;
}

// Covers the whole project, not a list of ids, and cancels running files as well as queued ones.
// It does not save; the returned count tells the caller whether anything changed.
int32_t TCRNAnalysisRecords::CancelUnfinished() {
  TCRNProject* project = FProject();
  if (!project) return 0;
  int32_t count = 0;
  for (const auto& file : project->Files()) {
    if (file->Status != pfsQueued && !IsRunningStatus(file->Status)) continue;
    file->Status = pfsCanceled;
    file->LastError = HasSavedResult(*project, *file) ? kNotProcessedText : kNotProcessedNoResultText;
    ++count;
  }
  return count;
}

}  // namespace crn
