#pragma once
// The window's two analysis jobs: the queue analysis (Analyse All for every
// available video, Motion Scan for the selected one) and the recognition pass
// of Ai Scan over the selected video's saved motion. Each job is built from
// copies (names, frozen settings, its own result) when it starts, runs as the
// window's one background job and reports through handlers on the main
// thread, which write what it found into the project.
#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/DispatchOwner.h"
#include "platform/Threading.h"
#include "project/CRNAnalysisRecords.h"
#include "project/CRNProjectAnalyzer.h"
#include "project/CRNProjectModel.h"

class QAction;
class QLabel;
class QProgressBar;
class QWidget;
class TCRNAppSettings;
class TQZAiMotionAnalyzer;
class TQZMotionAnalysisResult;
struct TCRNFingerprintRead;

namespace crn {

class Dispatcher;
class TCRNWindowServices;

// Whether a progress message of the queue reaches the log: never when empty;
// a message of the same file percent as the last logged one is a repeat,
// unless the file is complete or the message starts (letter case included)
// with one of the diagnostic prefixes.
bool ShouldLogProgressMessage(const std::string& AMessage, int32_t AFileProgress, int32_t ALastPercent);
// The queue's progress label: "Finding motion - video 1 of 2 - 40% | a.mp4".
QString QueueProgressLabel(TCRNProjectAnalyzerStage AStage, int32_t AIndex, int32_t ACount, int32_t AFileProgress,
                           const std::string& ASourceFileName);
// The label while several videos run at once, each showing its own progress
// in the list: "Analysing 3 of 8 videos at once - 42% overall".
QString QueueRunningLabel(int32_t ARunning, int32_t ACount, int32_t ATotalProgress);
// Whether a recognition percent moves the label: the first one, and each that
// crosses into another step of five.
bool AiProgressStepChanged(int32_t APercent, int32_t ALastPercent);

// The controls the analysis jobs own.
struct TCRNAnalysisJobsControls {
  QLabel* LabelProgress = nullptr;
  QProgressBar* ProgressBarScan = nullptr;
  QAction* AiRescan = nullptr;  // its hint explains why Ai Scan cannot run
};

// What the analysis jobs need of the window itself.
class TCRNAnalysisJobsHost {
 public:
  virtual ~TCRNAnalysisJobsHost() = default;
  // The video list's row with its cached result read again.
  virtual void InvalidateFileResult(const std::string& AFileId) = 0;
  // The log holds its repaints while a recognition pass writes many lines.
  virtual void BeginAiLogUpdate() = 0;
  virtual void EndAiLogUpdate() = 0;
};

class TCRNAnalysisJobs {
 public:
  TCRNAnalysisJobs(TCRNWindowServices& AServices, TCRNAnalysisJobsHost& AHost, QWidget& AWindow,
                   const TCRNAnalysisJobsControls& AControls, Dispatcher& ADispatcher, TCRNAppSettings* ASettings);
  ~TCRNAnalysisJobs();
  TCRNAnalysisJobs(const TCRNAnalysisJobs&) = delete;
  TCRNAnalysisJobs& operator=(const TCRNAnalysisJobs&) = delete;

  void actAnalyzeProjectExecute();
  void actAnalyzeSelectedExecute();
  void actAiRescanExecute();
  void StartUnifiedProjectAnalysis(bool ASelectedOnly, bool AReviewMotionBeforeAI);
  void StartAiRescanSelected();

  // The analyzer's handlers, also used by the recognition job (main thread).
  void ProjectAnalyzerLog(const std::string& AMessage);
  void ProjectAnalyzerStatus(const std::string& AFileId, const std::string& ASourceFileName,
                             TCRNProjectFileStatus AStatus, int32_t AProgress, const std::string& AError);
  // AIndex of ACount: the file's place in the queue; ACount 0 outside a queue.
  void ProjectAnalyzerProgress(int32_t AIndex, int32_t ACount, const std::string& AFileId,
                               const std::string& ASourceFileName, TCRNProjectAnalyzerStage AStage,
                               int32_t AFileProgress, int32_t ATotalProgress, const std::string& AMessage);
  void ProjectAnalyzerResult(const std::string& AFileId, const std::string& ASourceFileName,
                             const std::filesystem::path& AJsonFileName, const TQZMotionAnalysisResult& AResult,
                             TCRNProjectFileStatus AStatus, const std::string& AError);
  void ApplyAnalysisResult(const std::string& AFileId, const std::string& ASourceFileName,
                           const std::filesystem::path& AJsonFileName, const TQZMotionAnalysisResult* AResult,
                           TCRNProjectFileStatus AStatus, const std::string& AError);
  // The recognition pass's progress; any thread (blocks until the window
  // showed it; returns at once when the window is gone).
  void AiRescanProgress(double AProgress, const std::string& AMessage);

  // A batch of the fingerprints read for files without a camera check
  // (AReads[i] of AFileIds[AFirst + i]), applied in the order given (the
  // list's), then saved.
  void ApplyCameraChecks(const std::vector<std::string>& AFileIds, const std::vector<std::string>& ASources,
                         size_t AFirst, const std::vector<TCRNFingerprintRead>& AReads);

  // Files still queued or running become canceled (a job left behind at
  // shutdown); returns how many.
  int32_t CancelUnfinishedFiles();

  const QString& ActiveAnalysisFileName() const { return FActiveAnalysisFileName; }
  int32_t LastProgressPercent() const { return FLastProgressPercent; }
  // The next progress report redraws the bar whatever its percent.
  void ResetProgressPercent() { FLastProgressPercent = -1; }

 private:
  TCRNProjectFile* FindFile(const std::string& AFileId, const std::string& ASourceFileName) const;
  // Saves the open project; a failure is logged, never thrown into a job.
  void SaveProject();
  // Where the analysis wizard confirms the settings before Analyse All;
  // false when the user cancelled. AMotionOnly: the run finds motion only.
  bool ConfirmAnalysisSettings(bool& AMotionOnly);
  void QueueFinished(const std::string& ARunError, bool AWasCanceled, bool AReviewedMotion,
                     const std::vector<std::string>& AQueuedIds);
  void RecognitionFinished(bool AAnalyzeOk, const std::string& AErrorText, const TQZMotionAnalysisResult* AResult,
                           const std::string& AFileId, const std::string& ASourceFileName,
                           const std::filesystem::path& AJsonFileName);
  // The recognition's percent and message on the main thread.
  void ShowAiProgress(int32_t APercent, const std::string& AMessage);
  std::shared_ptr<TQZAiMotionAnalyzer> NewRecognitionPass(const TCRNPerFileScanContext& AContext,
                                                          const std::filesystem::path& AModel);

  TCRNWindowServices& FServices;
  TCRNAnalysisJobsHost& FHost;
  QWidget& FWindow;
  const TCRNAnalysisJobsControls C;
  Dispatcher& FDispatcher;
  TCRNAppSettings* FSettings;
  // What the reports do to the project, shared with the analysis command.
  TCRNAnalysisRecords FRecords;
  QString FActiveAnalysisFileName;
  // The files of the queue running now (by id): with more than one the
  // label tells the whole queue, not the last file that reported.
  std::set<std::string> FRunningFiles;
  int32_t FLastProgressPercent = -1;
  DispatchOwner FOwner;  // AiRescanProgress stops reaching the window with it
  // Frees the results Ai Scan read: a day's takes a while to free.
  BackgroundReleaser FReleaser;
};

}  // namespace crn
