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

#include "ui/CRNAudioControls.h"
#include "ui/CRNDisplayedResult.h"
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
                  private TCRNAudioControlsHost,
                  private TCRNMaskCommandHost {
  Q_OBJECT
 public:
  // Construction in the window's order; ASettings may be null (nothing is
  // then restored or stored).
  TMainForm(Dispatcher& ADispatcher, TCRNAppSettings* ASettings, QWidget* AParent = nullptr);
  ~TMainForm() override;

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

  // The open project.
  TCRNProject* CurrentProject() const override { return FCurrentProject.get(); }
  const TCRNProjectAutoSave& ProjectAutoSave() const { return FProjectCommands.AutoSave(); }
  std::shared_ptr<TCRNProject> SharedProject() const override { return FCurrentProject; }
  void SetCurrentProject(std::unique_ptr<TCRNProject> AProject);
  void CloseProject(bool ASave);

  // Project commands (CRNProjectCommands), forwarded.
  void actProjectNewExecute() { FProjectCommands.actProjectNewExecute(); }
  void actProjectOpenExecute() { FProjectCommands.actProjectOpenExecute(); }
  void actProjectSaveExecute() { FProjectCommands.actProjectSaveExecute(); }
  void actProjectRenameExecute() { FProjectCommands.actProjectRenameExecute(); }
  void actProjectCloseExecute() { FProjectCommands.actProjectCloseExecute(); }
  void actVideoAddFilesExecute() { FProjectCommands.actVideoAddFilesExecute(); }
  void actVideoRemoveFileExecute() { FProjectCommands.actVideoRemoveFileExecute(); }
  void LocateSourceClick() { FProjectCommands.LocateSourceClick(); }
  bool CreateNewProject(const QString& AName, bool AResetView) {
    return FProjectCommands.CreateNewProject(AName, AResetView);
  }
  bool OpenProjectFile(const QString& AFileName) { return FProjectCommands.OpenProjectFile(AFileName); }
  void SaveCurrentProject() { FProjectCommands.SaveCurrentProject(); }
  void ApplyProjectDefaults() { FProjectCommands.ApplyProjectDefaults(); }
  TCRNProjectFile* AddVideoFileToProject(const QString& AFileName) override {
    return FProjectCommands.AddVideoFileToProject(AFileName);
  }
  TCRNProjectFile* FindProjectFileBySource(const QString& AFileName) const override {
    return FProjectCommands.FindProjectFileBySource(AFileName);
  }
  void SaveFileMaskOverride(TCRNProjectFile* AFile, const QString& AMaskData, int ACols, int ARows) override {
    FProjectCommands.SaveFileMaskOverride(AFile, AMaskData, ACols, ARows);
  }
  void RebindFileList(const QString& ASelectSourceFileName) { FProjectCommands.RebindFileList(ASelectSourceFileName); }
  void RefreshSourceStatus() { FProjectCommands.RefreshSourceStatus(); }
  void LoadTrackingSpinsFromProject() { FProjectCommands.LoadTrackingSpinsFromProject(); }
  void AddRecentProject(const QString& AFileName) { FProjectCommands.AddRecentProject(AFileName); }
  void RebuildRecentProjectsMenu() { FProjectCommands.RebuildRecentProjectsMenu(); }
  void RecentProjectClick(const QString& AFileName) { FProjectCommands.RecentProjectClick(AFileName); }

  // The Edit Mask command (CRNMaskCommand), forwarded.
  bool EditMaskForVideo(const QString& AVideoFileName) { return FMaskCommand.EditMaskForVideo(AVideoFileName); }
  const TCRNMaskCommand& MaskCommand() const { return FMaskCommand; }

  // The displayed result (CRNDisplayedResult), forwarded.
  void LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview) override {
    FDisplayed.LoadFileResult(AFile, AKeepPreview);
  }
  void ShowAnalysisResult(std::unique_ptr<TQZMotionAnalysisResult> AResult, bool AKeepPreview) {
    FDisplayed.ShowAnalysisResult(std::move(AResult), AKeepPreview);
  }
  void ClearReview() { FDisplayed.ClearReview(); }
  void ShowResultSummary(const TQZMotionAnalysisResult* AResult) { FDisplayed.ShowResultSummary(AResult); }
  void SavedRecognitionClick() { FDisplayed.SavedRecognitionClick(); }
  TQZMotionAnalysisResult* DisplayedResult() const override { return FDisplayed.Result(); }
  const TCRNDisplayedFacts& DisplayedFacts() const override { return FDisplayed.Facts(); }

  // The review panel (CRNReviewPanel), forwarded.
  int32_t SelectedObjectClassId() const { return FReviewPanel.SelectedObjectClassId(); }
  void RebuildObjectFilter() { FReviewPanel.RebuildObjectFilter(); }
  void RefreshEventList() { FReviewPanel.RefreshEventList(); }
  void UpdateReviewPanel() override { FReviewPanel.UpdateReviewPanel(); }
  bool CanRecognizeSelectedFile() const { return FReviewPanel.CanRecognizeSelectedFile(); }
  void SetFileSelectionThreshold(TCRNProjectFile* AFile, int32_t APercent) {
    FReviewPanel.SetFileSelectionThreshold(AFile, APercent);
  }
  void TimelineThresholdChanged(int32_t AThresholdPercent) { FReviewPanel.TimelineThresholdChanged(AThresholdPercent); }
  void ResetSelectionClick() { FReviewPanel.ResetSelectionClick(); }
  void ApplySelectionQueueClick() { FReviewPanel.ApplySelectionQueueClick(); }
  void ResultFilterChange() override { FReviewPanel.ResultFilterChange(); }
  void EventListSelect() { FReviewPanel.EventListSelect(); }

  // The video list and the motion timeline of the review screen.
  TCRNVideoFileListView* FileListView() override { return FFileListView; }
  TQZMotionTimeline* MotionTimeline() const override { return FTimeline; }

  // The selection and the clip it previews (CRNTimelinePreview), forwarded.
  bool PlayerControlsEnabled() const { return FTimelinePreview.PlayerControlsEnabled(); }
  bool PreviewSourceMode() const override { return FTimelinePreview.PreviewSourceMode(); }
  const TCRNTimelinePreview& TimelinePreview() const { return FTimelinePreview; }
  void SetPlayerControlsEnabled(bool AEnabled, bool AShowFirstFrame) override {
    FTimelinePreview.SetPlayerControlsEnabled(AEnabled, AShowFirstFrame);
  }
  TQZMotionEvent* SelectedEvent() const override { return FDisplayed.SelectedEvent(); }
  int32_t IndexOfEvent(const TQZMotionEvent* AEvent) const { return FTimelinePreview.IndexOfEvent(AEvent); }
  void SelectTimelineEvent(TQZMotionEvent* AEvent, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                           int64_t AStartMs, int64_t AEndMs) {
    FTimelinePreview.SelectTimelineEvent(AEvent, AShowFirstFrame, AKind, AStartMs, AEndMs);
  }
  void SelectEventByIndex(int32_t AIndex, bool AShowFirstFrame, TQZMotionTimelineSelectionKind AKind,
                          int64_t AStartMs, int64_t AEndMs) {
    FTimelinePreview.SelectEventByIndex(AIndex, AShowFirstFrame, AKind, AStartMs, AEndMs);
  }
  // The event list's choice: the event with its first frame.
  void SelectEventByIndex(int32_t AIndex) override { SelectEventByIndex(AIndex, true, tskEvent, -1, -1); }
  void PreviewSelectedEvent(bool AShowFirstFrame) { FTimelinePreview.PreviewSelectedEvent(AShowFirstFrame); }
  void PreviewSourceVideo() override { FTimelinePreview.PreviewSourceVideo(); }
  bool StepAiInterval(int32_t ADirection, bool AApply) { return FTimelinePreview.StepAiInterval(ADirection, AApply); }
  void StepSegment(int32_t ADirection) { FTimelinePreview.StepSegment(ADirection); }
  void TimelineSegmentSelected(TQZMotionEvent* AEvent) { FTimelinePreview.TimelineSegmentSelected(AEvent); }
  void TimelineSegmentPlayRequested(TQZMotionEvent* AEvent) { FTimelinePreview.TimelineSegmentPlayRequested(AEvent); }
  void TimelineSegmentStopRequested(TQZMotionEvent* AEvent) { FTimelinePreview.TimelineSegmentStopRequested(AEvent); }
  void PreviewOverlayCommand(TCRNPreviewSurface* ASender, TCRNPreviewOverlayCommand ACommand) override;
  void ViewSourceExecute() { FTimelinePreview.ViewSourceExecute(); }

  // The player, the surface and the local seek bar (CRNPreviewPlayback), forwarded.
  TCRNLocalTimeline* LocalTimeline() const { return FPlayback.LocalTimeline(); }
  TCRNPreviewSurface* PreviewSurface() const { return FPlayback.PreviewSurface(); }
  TCRNEventPreviewPlayer* PreviewPlayer() const override { return FPlayback.Player(); }
  TCRNLocalTimeline* EnsureLocalTimeline() override { return FPlayback.EnsureLocalTimeline(); }
  TCRNPreviewSurface* EnsurePreviewSurface() { return FPlayback.EnsurePreviewSurface(); }
  TCRNEventPreviewPlayer* EnsurePreviewPlayer() override { return FPlayback.EnsurePreviewPlayer(); }
  // The preview's audio controls (CRNAudioControls), forwarded.
  void ApplyAudioSettings() { FAudio.ApplyAudioSettings(); }
  void UpdateAudioControls() { FAudio.UpdateAudioControls(); }
  void actOptionsExecute() { FAudio.actOptionsExecute(); }
  void actAudioSettingsExecute() { FAudio.actAudioSettingsExecute(); }
  const TCRNAudioControls& AudioControls() const { return FAudio; }
  void ClearPreviewSurface(const QString& AText) override { FPlayback.ClearPreviewSurface(AText); }
  void SyncLocalTimelinePosition() override { FPlayback.SyncLocalTimelinePosition(); }
  void EndLocalTimelineDrag() override { FPlayback.EndLocalTimelineDrag(); }
  void UpdateLocalTimelineLabels() { FPlayback.UpdateLocalTimelineLabels(); }
  void actPlayerPlayPauseExecute() override { FPlayback.actPlayerPlayPauseExecute(); }
  void PlaybackClockTick() { FPlayback.PlaybackClockTick(); }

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

  Dispatcher& FDispatcher;
  TCRNAppSettings* FSettings;
  TMainFormControls C;
  TCRNMainJobs FJobs;
  std::shared_ptr<TCRNProject> FCurrentProject;
  TCRNVideoFileListView* FFileListView = nullptr;  // child controls
  TQZMotionTimeline* FTimeline = nullptr;
  TCRNProjectCommands FProjectCommands;
  TCRNDisplayedResult FDisplayed;
  TCRNReviewPanel FReviewPanel;
  TCRNPreviewPlayback FPlayback;
  TCRNTimelinePreview FTimelinePreview;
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
  bool FUpdatingWorkflow = false;
  bool FWindowPlacementLoaded = false;
  bool FAiLogUpdateActive = false;
  bool FShuttingDown = false;
  bool FCloseAfterAnalysis = false;
  bool FScreenHooked = false;
  bool FInLayout = false;
  int FLogDragStartY = -1;  // global y where a drag of the log's splitter began
  int FLogDragStartHeight = 0;
};

}  // namespace crn
