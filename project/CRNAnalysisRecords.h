#pragma once
// What the analysis queue's reports do to the project's records: a file's
// status, progress and error, the names of its saved results, its
// recognition flags and counters, the start and end of a queue, and the
// save after each change. The window's job code and the analysis command
// both write through this one unit, so a file analysed by either ends the
// same; each shows what happened in its own way.
//
// Main thread only, like the project itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "project/CRNProjectModel.h"

class TQZMotionAnalysisResult;

namespace crn {

extern const char kNotProcessedText[];  // "Not processed. Saved results are available."
// The same for a file that has no saved result to show.
extern const char kNotProcessedNoResultText[];  // "Not processed: the analysis stopped before this file."

// Whether an analysis is running on the file (motion or recognition).
bool IsRunningStatus(TCRNProjectFileStatus AStatus);

// Where a file of a finished queue ends: still queued, it was not processed
// (canceled); still running when the run itself failed, it failed with the
// run's error; otherwise it keeps what the analyzer reported. AHasSavedResult:
// whether the file has a result of an earlier run to show. Returns whether
// the file changes.
bool QueueEndStatus(TCRNProjectFileStatus& AStatus, std::string& AError, const std::string& ARunError,
                    bool AHasSavedResult);
// Whether the file has a saved result of its own (motion or recognition)
// in the project's workspace: its name alone may be set before any result.
bool HasSavedResult(const TCRNProject& AProject, const TCRNProjectFile& AFile);

class TCRNAnalysisRecords {
 public:
  // AProject gives the open project (null when none); ASave saves it after
  // a change and reports its own failure (it must not throw).
  TCRNAnalysisRecords(std::function<TCRNProject*()> AProject, std::function<void()> ASave);

  // The file by id, else by source name; null when the project has neither.
  TCRNProjectFile* FindFile(const std::string& AFileId, const std::string& ASourceFileName) const;

  // The queue's files (by id) become queued, with no progress; saved.
  void MarkQueued(const std::vector<std::string>& AFileIds);
  // A status report of the analyzer; the file, or null when the project
  // does not hold it. Saved.
  TCRNProjectFile* RecordStatus(const std::string& AFileId, const std::string& ASourceFileName,
                                TCRNProjectFileStatus AStatus, int32_t AProgress, const std::string& AError);
  // A progress report: the file's percent only, not saved.
  TCRNProjectFile* RecordProgress(const std::string& AFileId, const std::string& ASourceFileName,
                                  int32_t AFileProgress);
  // A saved result of the file: its facts and counters, the result names
  // (a motion result becomes the shown one while no shown result exists; a
  // recognition result is the shown one and marks the saved recognition),
  // status and error. Saved.
  void RecordResult(TCRNProjectFile& AFile, const std::filesystem::path& AJsonFileName,
                    const TQZMotionAnalysisResult& AResult, TCRNProjectFileStatus AStatus, const std::string& AError);
  // A file's analysis ended (any status): when its source moved on from the
  // stamp its entry holds, the one the analysis started from, it was read in
  // part while a recorder still wrote it. The entry is then marked still
  // being written, not done and not failed, and saved; a later analysis
  // takes it once it stops changing. Returns whether it was.
  bool RecordSourceMovedOn(TCRNProjectFile& AFile);
  // The queue over AFileIds ended (ARunError: what ended the run itself):
  // each file ends as QueueEndStatus says. Saved; returns the files changed.
  std::vector<std::string> FinishQueue(const std::vector<std::string>& AFileIds, const std::string& ARunError);
  // Every file still queued or running becomes canceled, not processed (a
  // queue left behind when its owner goes); not saved. Returns how many.
  int32_t CancelUnfinished();

 private:
  std::function<TCRNProject*()> FProject;
  std::function<void()> FSave;
};

}  // namespace crn
