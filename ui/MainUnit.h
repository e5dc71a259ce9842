#pragma once
// The main window: the mediator between its collaborators (project commands,
// displayed result, review panel, selection, playback, the job slot). Each
// concern's state lives in its collaborator or in a pure function.
//
// A new collaborator takes the window services (ui/CRNWindowServices.h), a
// struct of the controls it owns built from the control tree here, and, only
// for what the window itself must do for it, a host interface that this
// class implements privately. Collaborators reach one another through the
// services' routes (ui/CRNWindowRoutes.h), each answered by the collaborator
// that owns the matter, never through this class. Background work goes through Jobs()
// (ui/CRNMainJobs.h); commands are named by TCRNAction; dialogs are reached
// through dialogs/CRNDialogLayer.h.
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <memory>

#include "platform/DispatchOwner.h"
#include "ui/CRNAnalysisJobs.h"
#include "ui/CRNAudioControls.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNExportCommands.h"
#include "ui/CRNMainActionStates.h"
#include "ui/CRNMainJobs.h"
#include "ui/CRNMaskCommand.h"
#include "ui/CRNPreviewPlayback.h"
#include "ui/CRNProjectCommands.h"
#include "ui/CRNReviewPanel.h"
#include "ui/CRNTimelinePreview.h"
#include "ui/CRNWindowServices.h"
#include "ui/MainFormControls.h"

class QTimer;
class TCRNAppSettings;
class TCRNEventPreviewPlayer;
class TCRNLocalTimeline;
class TCRNPreviewSurface;
class TCRNVideoFileListView;
class TQZMotionTimeline;
class TCRNProject;
struct TCRNProjectFile;

namespace crn {

class Dispatcher;

class TMainForm : public QMainWindow,
                  private TCRNWindowServices,
                  private TCRNProjectCommandsHost,
                  private TCRNDisplayedResultHost,
                  private TCRNTimelinePreviewHost,
                  private TCRNPreviewPlaybackHost,
                  private TCRNAnalysisJobsHost,
                  private TCRNAudioControlsHost {
  Q_OBJECT
 public:
  // Construction in the window's order; ASettings may be null (nothing is
  // then restored or stored).
  TMainForm(Dispatcher& ADispatcher, TCRNAppSettings* ASettings, QWidget* AParent = nullptr);
  ~TMainForm() override;
  // The window then goes without its shutdown work: no settings written,
  // no project saved or closed. Its players and jobs still stop first.
  void DetachDestroyHandler() { FDestroyHandlerDetached = true; }

  // Status bar and texts.
  void EnsureStatusPanels();
  void SetStatusPanelText(int AIndex, const QString& AText);
  void SetStatusText(const QString& AText) override { SetStatusPanelText(0, AText); }
  void SetStatusDetail(const QString& AText) override { SetStatusPanelText(1, AText); }
  QString StatusPanelText(int AIndex) const;
  int StatusPanelCount() const { return FStatusPanelCount; }
  void SetPlayerStatusText(const QString& AText) override;
  const QString& PlayerStatusText() const { return FPlayerStatusText; }
  void ApplyCaptions();
  void UpdateWindowCaption() override;
  void ApplyIconColors() override;

  // Settings.
  void LoadWindowSettings() override;
  void SaveWindowSettings();
  void RememberLastVideo(const QString& AFileName) override;
  QString CurrentVideoFileName() const override;
  TCRNProjectFile* SelectedProjectFile() const override;

  // Child controls made on first use.
  void EnsureFileListView();
  TCRNVideoFileListView* FileListView() override { return FFileListView; }
  void EnsureMotionTimeline() override;
  TQZMotionTimeline* MotionTimeline() const override { return FTimeline; }

  // Fit and layout.
  void FitToWorkArea(const QRect& AWorkArea);
  void WorkflowResize();
  int PixelsPerInch() const;

  // Log.
  void AppendLog(const QString& ALine) override;
  void BeginAiLogUpdate() override;
  void EndAiLogUpdate() override;
  bool AiLogUpdateActive() const { return FAiLogUpdateActive; }

  // Commands and their states.
  TCRNMainActionFacts CollectActionFacts() const;
  void UpdateActionStates() override;
  void actStopAnalysisExecute();
  bool IsBusy() const override { return FJobs.IsBusy(); }
  TCRNMainJobs& Jobs() override { return FJobs; }

  // The open project, owned by the project commands.
  TCRNProject* CurrentProject() const override { return FProjectCommands.Project(); }
  void SetCurrentProject(std::unique_ptr<TCRNProject> AProject);
  void CloseProject(bool ASave);

  // The collaborators, for the commands' wiring, the program's modes and
  // tests that drive one concern.
  TCRNProjectCommands& ProjectCommands() { return FProjectCommands; }
  TCRNDisplayedResult& Displayed() override { return FDisplayed; }
  const TCRNDisplayedResult& Displayed() const { return FDisplayed; }
  TCRNReviewPanel& ReviewPanel() { return FReviewPanel; }
  const TCRNReviewPanel& ReviewPanel() const { return FReviewPanel; }
  TCRNTimelinePreview& TimelinePreview() { return FTimelinePreview; }
  const TCRNTimelinePreview& TimelinePreview() const { return FTimelinePreview; }
  TCRNPreviewPlayback& Playback() { return FPlayback; }
  const TCRNPreviewPlayback& Playback() const { return FPlayback; }
  TCRNAnalysisJobs& AnalysisJobs() { return FAnalysisJobs; }
  TCRNExportCommands& ExportCommands() { return FExportCommands; }
  TCRNAudioControls& Audio() { return FAudio; }
  TCRNMaskCommand& MaskCommand() { return FMaskCommand; }
  const TCRNMaskCommand& MaskCommand() const { return FMaskCommand; }

  const TMainFormControls& Controls() const { return C; }
  bool ShuttingDown() const override { return FShuttingDown; }
  bool CloseAfterAnalysis() const { return FCloseAfterAnalysis; }

 protected:
  void closeEvent(QCloseEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void FormCreate();
  void FormDestroy();
  void StopBeforeDestroy();
  // No log line of the settings' writer reaches the window after this.
  void DetachSettingsLog();
  bool FormCloseQuery();
  void CloseAfterAnalysisTick();
  void WorkflowShow();
  void WorkflowDpiChanged();
  void CMStyleChanged();
  void DetailsClick();
  void FileListFileSelected(TCRNProjectFile* AFile);
  void FileListFileDoubleClick(TCRNProjectFile* AFile);
  void FileListMetadataReady(TCRNProjectFile* AFile);
  QRect CurrentWorkArea() const;
  void ConnectReviewCommands();
  void ConnectJobCommands();

  // The window services' routes to the collaborators.
  TCRNProjectRoutes& ProjectRoutes() override { return FProjectCommands; }
  TCRNReviewRoutes& ReviewRoutes() override { return FReviewPanel; }
  TCRNPreviewRoutes& PreviewRoutes() override { return FTimelinePreview; }
  TCRNPlaybackRoutes& PlaybackRoutes() override { return FPlayback; }
  // What only the window itself does for them.
  void ClearLog() override;
  void SetProgressText(const QString& AText, int APercent) override;
  QString AddFilesFileName() const override { return FAddFilesFileName; }
  QString AddFilesFolder() const override { return FAddFilesFolder; }
  void SetAddFilesFileName(const QString& AFileName) override { FAddFilesFileName = AFileName; }
  void InvalidateFileRow(const std::string& AFileId) override;
  void MarkResultUnreadable(const std::string& AFileId, bool AUnreadable) override;
  void InvalidateFileResult(const std::string& AFileId) override;
  void RepaintFileList() override;
  void ShowEventsPage() override;
  bool LogShown() const override;
  QWidget* BoxParent() override { return this; }
  void AwaitStripResult(const std::string& AFileKey) override;
  void StripResultRead(const std::string& AFileKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry) override;
  bool ActionEnabled(TCRNAction AAction) const override;
  void TriggerAction(TCRNAction AAction) override;
  void PreviewPlayerCreated(TCRNEventPreviewPlayer* APlayer) override;
  void SetPlaybackClockRunning(bool ARunning) override;

  Dispatcher& FDispatcher;
  TCRNAppSettings* FSettings;
  TMainFormControls C;
  TCRNMainJobs FJobs;
  TCRNVideoFileListView* FFileListView = nullptr;  // child controls
  TQZMotionTimeline* FTimeline = nullptr;
  TCRNProjectCommands FProjectCommands;
  TCRNDisplayedResult FDisplayed;
  TCRNReviewPanel FReviewPanel;
  TCRNPreviewPlayback FPlayback;
  TCRNTimelinePreview FTimelinePreview;
  TCRNAnalysisJobs FAnalysisJobs;
  TCRNExportCommands FExportCommands;
  TCRNAudioControls FAudio;
  TCRNMaskCommand FMaskCommand;
  // Failures of the settings' background writes reach the log through it.
  DispatchOwner FSettingsLog;
  QTimer* FClosePollTimer = nullptr;
  QTimer* TimerPlaybackClock = nullptr;
  QString FPlayerStatusText;
  QString FAddFilesFileName;  // the add-files dialog's file name
  QString FAddFilesFolder;    // and its initial folder
  int FStatusPanelCount = 0;
  int FPlayerControlHeight96 = 0;
  int FLocalTimelineHeight96 = 0;
  bool FStatusBar = false;
  bool FWindowPlacementLoaded = false;
  bool FAiLogUpdateActive = false;
  bool FShuttingDown = false;
  bool FDestroyHandlerDetached = false;
  bool FCloseAfterAnalysis = false;
  bool FScreenHooked = false;
  bool FInLayout = false;
  bool FFileDialogsPrepared = false;
  int FLogDragStartY = -1;  // global y where a drag of the log's splitter began
  int FLogDragStartHeight = 0;
};

}  // namespace crn
