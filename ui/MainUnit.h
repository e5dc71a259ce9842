#pragma once
// The main window. Each method here is a short forwarder: the state of each
// concern lives in a collaborator or a pure function (action states, layout,
// placement, the job host, the control tree), so later parts slot in beside
// them without growing this class.
#include <QMainWindow>
#include <QRect>
#include <QString>
#include <memory>

#include "ui/CRNMainActionStates.h"
#include "ui/CRNMainJobs.h"
#include "ui/MainFormControls.h"

class QTimer;
class TCRNAppSettings;
class TCRNLocalTimeline;
class TCRNVideoFileListView;
class TQZMotionTimeline;
class TCRNProject;
class TCRNProjectFile;

namespace crn {

class Dispatcher;

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  // Construction in the window's order; ASettings may be null (nothing is
  // then restored or stored).
  TMainForm(Dispatcher& ADispatcher, TCRNAppSettings* ASettings, QWidget* AParent = nullptr);
  ~TMainForm() override;

  // Status bar and texts.
  void EnsureStatusPanels();
  void SetStatusPanelText(int AIndex, const QString& AText);
  void SetStatusText(const QString& AText) { SetStatusPanelText(0, AText); }
  void SetStatusDetail(const QString& AText) { SetStatusPanelText(1, AText); }
  QString StatusPanelText(int AIndex) const;
  int StatusPanelCount() const { return FStatusPanelCount; }
  void SetPlayerStatusText(const QString& AText);
  void ApplyCaptions();
  void UpdateWindowCaption();
  void ApplyIconColors();

  // Settings.
  void LoadWindowSettings();
  void SaveWindowSettings();
  void RememberLastVideo(const QString& AFileName);
  QString CurrentVideoFileName() const;
  TCRNProjectFile* SelectedProjectFile() const;
  void EnsureFileListView();
  void EnsureMotionTimeline();
  void EnsureLocalTimeline();

  // Fit and layout.
  void FitToWorkArea(const QRect& AWorkArea);
  void WorkflowResize();
  int PixelsPerInch() const;

  // Log.
  void AppendLog(const QString& ALine);
  void BeginAiLogUpdate();
  void EndAiLogUpdate();
  bool AiLogUpdateActive() const { return FAiLogUpdateActive; }

  // Commands and their states.
  TCRNMainActionFacts CollectActionFacts() const;
  void UpdateActionStates();
  void actStopAnalysisExecute();
  bool IsBusy() const { return FJobs.IsBusy(); }
  TCRNMainJobs& Jobs() { return FJobs; }

  // The open project (owned).
  TCRNProject* CurrentProject() const { return FCurrentProject.get(); }
  void SetCurrentProject(std::unique_ptr<TCRNProject> AProject);
  void CloseProject(bool ASave);

  const TMainFormControls& Controls() const { return C; }
  bool ShuttingDown() const { return FShuttingDown; }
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

  Dispatcher& FDispatcher;
  TCRNAppSettings* FSettings;
  TMainFormControls C;
  TCRNMainJobs FJobs;
  std::unique_ptr<TCRNProject> FCurrentProject;
  TCRNVideoFileListView* FFileListView = nullptr;  // child controls
  TQZMotionTimeline* FTimeline = nullptr;
  TCRNLocalTimeline* FLocalTimeline = nullptr;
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
