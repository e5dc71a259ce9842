#pragma once
// The texts and states of the review screen as plain functions of plain
// facts: durations, the event list's status words, the status-bar summary
// of a result, the review panel's summary, note, Ai Scan hint and enabled
// states, and the small naming rules of the project commands. No toolkit
// state is read here, so each rule is a case table in a test.
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <string>

#include "motion/QZMotionEvents.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"
#include "ui/CRNPreviewRules.h"

namespace crn {

// "m:ss.zzz" below an hour, "h:mm:ss.zzz" from an hour on; negative as 0.
std::string FormatDurationMs(int64_t AMs);

// The event list's "Status" cell.
std::string EventStatusText(const TQZMotionEvent& AEvent, const TCRNRecognitionCheck& ACurrentRecognition,
                            bool AShowingSavedRecognition);
// The "AI objects" cell of an event with this object label: the label,
// empty for plain motion.
std::string EventObjectsText(const std::string& objectLabel);

// The status-bar text of a result; empty for none.
std::string ResultSummaryText(const TQZMotionAnalysisResult* AResult, bool ALogShown);

// Ai Scan runs on the selected file when its source exists, its saved
// motion still fits the settings (Ready) and has candidates, and no job runs.
struct TCRNAiScanFacts {
  bool Busy = false;
  bool HasFile = false;
  bool SourceAvailable = false;
  bool Ready = false;
  bool HasCandidates = false;
};
bool AiScanEnabled(const TCRNAiScanFacts& AFacts);

// What the review panel is computed from.
struct TCRNReviewFacts {
  bool Busy = false;
  bool HasFile = false;
  bool SourceAvailable = false;
  bool Ready = false;  // the selected file's saved motion still matches its settings
  bool HasCandidates = false;
  bool ShowingSavedRecognition = false;
  bool DisplayedSourceMatches = false;
  bool SavedRecognitionExists = false;  // the file's saved recognition result is on disk
  int ProjectFileCount = 0;
  std::string DisplayName;
  TCRNProjectFileStatus Status = pfsAdded;
  std::string LastError;
  int32_t AIGreenCount = 0;
  // The displayed result (HasResult false: the rest is unused).
  bool HasResult = false;
  int32_t EventCount = 0;
  int32_t ActiveCount = 0;
  int64_t ActiveTotalMs = 0;
  int32_t PendingCount = 0;
  bool RecognitionComplete = false;
  bool HasSamples = false;
  // The result has events and the chosen filters let none of them through
  // (the event list is empty).
  bool FiltersMatchNothing = false;
};

struct TCRNReviewPanelState {
  bool LocateVisible = false;
  bool LocateEnabled = false;
  bool ApplySelectionQueueEnabled = false;
  bool AllowThresholdEditing = false;
  bool SavedRecognitionEnabled = false;
  bool ResetSelectionEnabled = false;
  bool ResultFilterEnabled = false;
  bool AiRescanEnabled = false;
  std::string AiRescanHint;
  std::string Summary;
  std::string Note;
};

TCRNReviewPanelState ComputeReviewPanel(const TCRNReviewFacts& AFacts);
// The facts a result contributes, counted from its events and samples,
// with the filters the event list applies; resultFacts are the result's.
void AddResultFacts(const TQZMotionAnalysisResult* AResult, const TCRNResultFacts& resultFacts,
                    const TCRNPreviewFilter& AFilter, TCRNReviewFacts& AFacts);

// "yyyymmdd-hhnnss" of a local time.
QString ProjectTimeStamp(const QDateTime& ATime);
// A new project's name: AName trimmed, else "NewProject-" and the stamp.
QString NewProjectName(const QString& AName, const QDateTime& ATime);
// The project named after the first added video: its base name, "-" and the stamp.
QString ProjectNameForVideo(const QString& AFileName, const QDateTime& ATime);
// The caption of a recent-project entry: the file name without folder and
// extension (one more extension off a ".json" entry), else the whole entry.
QString RecentProjectCaption(const QString& AEntry);
// The row to select after removing row AIndex of ACount: the next one, the
// previous one for the last row, -1 when none remains.
int NextSelectionAfterRemove(int ACount, int AIndex);

// Whether a reload keeps the preview running: only a whole-source preview of
// the same, unchanged source that is loading, playing or paused.
struct TCRNKeepPreviewFacts {
  bool KeepRequested = false;
  bool SourceMode = false;
  bool HasFile = false;
  bool PlayerExists = false;
  bool SameSource = false;     // the player's source is the file's source
  bool SameIdentity = false;   // the source on disk has not changed since it was opened
  bool PlayerActive = false;   // loading, playing or paused
};
bool KeepPreviewOnReload(const TCRNKeepPreviewFacts& AFacts);

}  // namespace crn
