#pragma once
// The main window: the mediator between its collaborators (project commands,
// displayed result, review panel, selection, playback, the job slot). Each
// concern's state lives in its collaborator or in a pure function.
//
// A new collaborator takes the window services (ui/CRNWindowServices.h), a
// struct of the controls it owns built from the control tree here, and, only
// for routes to other collaborators, a host interface of its own that this
// class implements privately. Background work goes through Jobs()
// (ui/CRNMainJobs.h); commands are named by TCRNAction; dialogs are reached
// through dialogs/CRNDialogLayer.h.
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <memory>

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
                  private TCRNReviewPanelHost,
                  private TCRNTimelinePreviewHost,
                  private TCRNPreviewPlaybackHost,
                  private TCRNAnalysisJobsHost,
                  private TCRNExportCommandsHost,
                  private TCRNAudioControlsHost,
                  private TCRNMaskCommandHost {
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
  void ApplyIconColors();

  // Settings.
  void LoadWindowSettings();
  void SaveWindowSettings();
  void RememberLastVideo(const QString& AFileName);
  QString CurrentVideoFileName() const override;
  TCRNProjectFile* SelectedProjectFile() const override;
  void EnsureFileListView();
  void EnsureMotionTimeline() override;

  // Fit and layout.
  void FitToWorkArea(const QRect& AWorkArea);
  void WorkflowResize();
  int PixelsPerInch() const;

  // Log.
  void AppendLog(const QString& ALine) override;
  void BeginAiLogUpdate();
  void EndAiLogUpdate();
  bool AiLogUpdateActive() const { return FAiLogUpdateActive; }

  // Commands and their states.
  TCRNMainActionFacts CollectActionFacts() const;
  void UpdateActionStates() override;
  void actStopAnalysisExecute();
  bool IsBusy() const override { return FJobs.IsBusy(); }
  TCRNMainJobs& Jobs() override { return FJobs; }

  // The analysis jobs (CRNAnalysisJobs), forwarded.
  void actAnalyzeProjectExecute() { FAnalysisJobs.actAnalyzeProjectExecute(); }
  void actAnalyzeSelectedExecute() { FAnalysisJobs.actAnalyzeSelectedExecute(); }
  void actAiRescanExecute() { FAnalysisJobs.actAiRescanExecute(); }
  void StartUnifiedProjectAnalysis(bool ASelectedOnly, bool AReviewMotionBeforeAI) {
    FAnalysisJobs.StartUnifiedProjectAnalysis(ASelectedOnly, AReviewMotionBeforeAI);
  }
  void StartAiRescanSelected() { FAnalysisJobs.StartAiRescanSelected(); }
  // The recognition's progress (0 to 1); any thread, blocks until shown.
  void AiRescanProgress(double AProgress, const std::string& AMessage) {
    FAnalysisJobs.AiRescanProgress(AProgress, AMessage);
  }
  void ResetAiProgressPercent() { FAnalysisJobs.ResetProgressPercent(); }

  // The export commands (CRNExportCommands), forwarded.
  void ExportEventsCommand() { FExportCommands.ExportEventsCommand(); }
  void ExportSelectedSegment() { FExportCommands.ExportSelectedSegment(); }
  std::unique_ptr<TCRNExportJob> BuildSegmentExportJob(const QString& AOutputFileName) {
    return FExportCommands.BuildSegmentExportJob(AOutputFileName);
  }
  void RunEventReportExportJob(std::unique_ptr<TCRNExportJob> AJob) {
    FExportCommands.RunEventReportExportJob(std::move(AJob));
  }

  // The open project.
  TCRNProject* CurrentProject() const override { return FProjectCommands.Project(); }
  const TCRNProjectAutoSave& ProjectAutoSave() const { return FProjectCommands.AutoSave(); }
  void SetCurrentProject(std::unique_ptr<TCRNProject> AProject);
  void CloseProject(bool ASave);

  // The collaborators, for the commands' wiring, the program's modes and
  // tests that drive one concern.
  TCRNProjectCommands& ProjectCommands() { return FProjectCommands; }
  TCRNDisplayedResult& Displayed() { return FDisplayed; }
  TCRNReviewPanel& ReviewPanel() { return FReviewPanel; }
  const TCRNReviewPanel& ReviewPanel() const { return FReviewPanel; }
  TCRNTimelinePreview& TimelinePreview() { return FTimelinePreview; }
  const TCRNTimelinePreview& TimelinePreview() const { return FTimelinePreview; }
  TCRNPreviewPlayback& Playback() { return FPlayback; }
  const TCRNPreviewPlayback& Playback() const { return FPlayback; }

  TCRNMaskCommand& MaskCommand() { return FMaskCommand; }
  const TCRNMaskCommand& MaskCommand() const { return FMaskCommand; }
  // The Edit Mask command for a video (CRNMaskCommand).
  bool EditMaskForVideo(const QString& AVideoFileName) { return FMaskCommand.EditMaskForVideo(AVideoFileName); }
  // The preview's audio controls (CRNAudioControls), forwarded.
  void ApplyAudioSettings() { FAudio.ApplyAudioSettings(); }
  void UpdateAudioControls() { FAudio.UpdateAudioControls(); }

  // Routes between the collaborators (their hosts), open to the same callers.
  TCRNProjectFile* AddVideoFileToProject(const QString& AFileName) override {
    return FProjectCommands.AddVideoFileToProject(AFileName);
  }
  TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const override {
    return FProjectCommands.FindProjectFileBySource(AFileName);
  }
  void SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols, int ARows) override {
    FProjectCommands.SaveFileMaskOverride(AFile, AMaskData, ACols, ARows);
  }
  void SaveCurrentProject() override { FProjectCommands.SaveCurrentProject(); }
  void LoadTrackingSpinsFromProject() override { FProjectCommands.LoadTrackingSpinsFromProject(); }
  void LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview) override {
    FDisplayed.LoadFileResult(AFile, AKeepPreview);
  }
  TQZMotionAnalysisResult* DisplayedResult() const override { return FDisplayed.Result(); }
  const TCRNDisplayedFacts& DisplayedFacts() const override { return FDisplayed.Facts(); }
  void UpdateReviewPanel() override { FReviewPanel.UpdateReviewPanel(); }
  void ResultFilterChange() override { FReviewPanel.ResultFilterChange(); }
  TCRNVideoFileListView* FileListView() override { return FFileListView; }
  TQZMotionTimeline* MotionTimeline() const override { return FTimeline; }
  bool PreviewSourceMode() const override { return FTimelinePreview.PreviewSourceMode(); }
  void SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame) override {
    FTimelinePreview.SetPlayerControlsEnabled(AEnabled, AShowFirstFrame);
  }
  TQZMotionEvent* SelectedEvent() const override { return FDisplayed.SelectedEvent(); }
  // The event list's choice: the event with its first frame.
  void SelectEventByIndex(int32_t AIndex) override {
    FTimelinePreview.SelectEventByIndex(AIndex, true, tskEvent, -1, -1);
  }
  void PreviewSourceVideo() override { FTimelinePreview.PreviewSourceVideo(); }
  void PreviewOverlayCommand(TCRNPreviewSurface* ASender, TCRNPreviewOverlayCommand ACommand) override;
  TCRNEventPreviewPlayer* PreviewPlayer() const override { return FPlayback.Player(); }
  TCRNLocalTimeline* EnsureLocalTimeline() override { return FPlayback.EnsureLocalTimeline(); }
  TCRNPreviewPlayerPort* EnsurePlayerPort() override { return FPlayback.EnsurePlayerPort(); }
  TCRNPreviewPlayerPort* PlayerPort() const override { return FPlayback.PlayerPort(); }
  void SetPlaybackClockRunning(bool ARunning) override;
  void ClearPreviewSurface(const QString& AText) override { FPlayback.ClearPreviewSurface(AText); }
  void SyncLocalTimelinePosition() override { FPlayback.SyncLocalTimelinePosition(); }
  void EndLocalTimelineDrag() override { FPlayback.EndLocalTimelineDrag(); }
  void actPlayerPlayPauseExecute() override { FPlayback.actPlayerPlayPauseExecute(); }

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

  // Hosts of the project commands, the displayed result and the review panel.
  void ClearLog() override;
  void SetProgressText(const QString& AText, int APercent) override;
  QString AddFilesFileName() const override { return FAddFilesFileName; }
  QString AddFilesFolder() const override { return FAddFilesFolder; }
  void SetAddFilesFileName(const QString& AFileName) override { FAddFilesFileName = AFileName; }
  void DropDisplayedResult() override { FDisplayed.ShowAnalysisResult(nullptr, false); }
  void StopPlayer() override;
  void InvalidateFileRow(const std::string& AFileId) override;
  void RepaintFileList() override;
  TCRNKeepPreviewFacts KeepPreviewFacts(const TCRNProjectFile* AFile) const override;
  void StopPreview() override { FPlayback.StopPreview(); }
  void ClearPreview() override { FPlayback.ClearReview(); }
  void ShowEventsPage() override;
  bool LogShown() const override;
  bool ReviewFiltersActive() const override;
  void DisplayedResultReplacing() override { FReviewPanel.ForgetResult(); }
  void SetPreviewAvailable(bool AAvailable) override;
  void SelectFirstFilteredEvent(int32_t AFirstListedEvent) override {
    FTimelinePreview.SelectFirstFilteredEvent(AFirstListedEvent);
  }
  // Hosts of the preview.
  TCRNPreviewFilter CurrentPreviewFilter() const override;
  void SyncEventListSelection(int32_t AEventIndex) override { FReviewPanel.SyncListSelection(AEventIndex); }
  bool ActionEnabled(TCRNAction AAction) const override;
  void TriggerAction(TCRNAction AAction) override;
  bool ReopenPreviewClip() override { return FTimelinePreview.ReopenClip(); }
  void PreviewPlayerCreated(TCRNEventPreviewPlayer* APlayer) override;
  // Hosts of the jobs.
  void InvalidateFileResult(const std::string& AFileId) override;
  void AddVideoFiles() override { FProjectCommands.actVideoAddFilesExecute(); }
  bool CanRecognizeSelectedFile() const override { return FReviewPanel.CanRecognizeSelectedFile(); }
  void RefreshSourceStatus() override { FProjectCommands.RefreshSourceStatus(); }
  void RebindFileList(const QString& ASelectSourceFileName) override {
    FProjectCommands.RebindFileList(ASelectSourceFileName);
  }
  int32_t SelectedObjectClassId() const override { return FReviewPanel.SelectedObjectClassId(); }
  TQZMotionTimelineSelectionKind SelectedTimelineKind() const override {
    return FTimelinePreview.SelectedTimelineKind();
  }
  int64_t SelectedMovingStartMs() const override { return FTimelinePreview.SelectedMovingStartMs(); }
  int64_t SelectedMovingEndMs() const override { return FTimelinePreview.SelectedMovingEndMs(); }
  TCRNResultFilter SelectedResultFilter() const override { return FReviewPanel.SelectedResultFilter(); }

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
  int FLogDragStartY = -1;  // global y where a drag of the log's splitter began
  int FLogDragStartHeight = 0;
};

}  // namespace crn
