#pragma once
// The window's export commands: "Export Events…" (the selected video's
// events that pass the review filters, after the Export Events dialog) and
// "Export Segment As..." (the one event or moving interval selected on the
// timeline), the save dialog that picks the MP4, and the export job that runs
// as the window's one background job.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "motion/CRNMotionEventFilter.h"
#include "platform/Threading.h"
#include "project/CRNEventReportExporter.h"
#include "review/QZMotionTimelineModel.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QWidget;
class TCRNProject;
struct TCRNProjectFile;
class TQZMotionAnalysisResult;
class TQZMotionEvent;

namespace crn {

class TCRNWindowServices;

// A - B, never below 0.
int64_t ClampedSubtractMs(int64_t A, int64_t B);
// A + B, cut to the duration C when 0 < C < A + B (C <= 0: no duration).
int64_t CappedAddMs(int64_t A, int64_t B, int64_t C);
// The chosen name with ".mp4" in place of any other extension (".MP4" stays).
QString ForceMp4Extension(const QString& AFileName);

// The save dialog's line about the project's Reports folder it starts in:
// in the temporary workspace of a project kept in one file (AOwnsWorkspace)
// an MP4 saved there lives on only inside that file. Empty for a project
// whose folder is the user's own.
QString ReportsFolderNote(bool AOwnsWorkspace, const QString& AProjectFileName);

// What the error box of a failed export says: the exporter's words after
// "Export failed: ", and on a line of its own the MP4 file it was writing
// unless those words name it already.
std::string ExportFailureMessage(const std::string& AError, const std::string& AOutputFileName);

// The timeline selection a segment export starts from.
struct TCRNSegmentSelection {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool MovingInterval = false;
  int32_t DetectionCount = 0;
  int32_t MovingObjectCount = 0;
};

// The single manual interval of a segment export: padded by the rolls
// (none for a moving interval) and cut to the video's end; a moving interval
// of no length gets one millisecond.
TCRNExportInterval BuildSegmentInterval(const TCRNSegmentSelection& ASelection, int32_t APreRollMs,
                                        int32_t APostRollMs, int64_t AVideoEndMs);

// The controls the export commands own.
struct TCRNExportCommandsControls {
  QLabel* LabelProgress = nullptr;
  QProgressBar* ProgressBarScan = nullptr;
  QComboBox* ComboResultFilter = nullptr;  // read for the filter description
  QComboBox* ComboObjectFilter = nullptr;
};

class TCRNExportCommands {
 public:
  TCRNExportCommands(TCRNWindowServices& AServices, QWidget& AWindow, const TCRNExportCommandsControls& AControls);

  void ExportEventsCommand();
  // Takes what Export Events reads for the current video (the snapshot of
  // the shown result, else of the video's saved result) into AJob, on a
  // worker behind a progress box that shows when it takes long; false when
  // its Cancel stopped it or it failed (logged).
  bool PrepareExportEvents(TCRNExportJob& AJob, const QString& AVideoName);
  // Sets AJob's scope and reads the saved results it still needs (the other
  // videos', for the entire queue) the same way, the box over AParent.
  bool ReadExportResults(QWidget* AParent, TCRNExportJob& AJob, bool ACurrentVideoOnly);
  // Replaces what that worker does (tests hold it there); empty: the snapshots.
  using TPreparation = std::function<void(TCRNExportJob& AJob, TaskProgress& AProgress)>;
  void SetPreparation(TPreparation APreparation) { FPreparation = std::move(APreparation); }
  void ExportSelectedSegment();
  // The save dialog; empty when cancelled.
  QString ChooseExportTarget(const QString& ADefaultName, const QString& ATitle);
  std::unique_ptr<TCRNExportJob> BuildSegmentExportJob(const QString& AOutputFileName);
  // Takes AJob in every case.
  void RunEventReportExportJob(std::unique_ptr<TCRNExportJob> AJob);

  // The running exporter's handlers (main thread).
  void ExportLog(const std::string& AMessage);
  void ExportProgress(int32_t AProgress, const std::string& AMessage);

 private:
  // The selection with its range; false when there is none.
  bool CurrentSelection(TQZMotionEvent*& AEvent, TCRNSegmentSelection& ASelection) const;
  // AProject: the project open when the export started.
  void ExportFinished(const TCRNExportResult* AResult, const std::string& ARunError,
                      const std::string& AOutputFileName, const TCRNProject* AProject);

  TCRNWindowServices& FServices;
  QWidget& FWindow;
  const TCRNExportCommandsControls C;
  TPreparation FPreparation;
};

}  // namespace crn
