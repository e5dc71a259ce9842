#include "ui/MainUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "media/FFmpegLog.h"
#include "platform/Numbers.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "resources/CRNIcons.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNScreenFit.h"
#include "review/CRNLocalTimeline.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "qtlayer/CRNStyleUtils.h"
#include "ui/AboutUnit.h"
#include "ui/CRNMainLayout.h"
#include "ui/CRNSaveRules.h"
#include "ui/CRNWindowPlacement.h"

namespace crn {
namespace {

// Single-colour icons in a dark style ($FFDF00 as blue-green-red) and a light one ($C47013).
const QColor kDarkIconColor(0x00, 0xDF, 0xFF);
const QColor kLightIconColor(0x13, 0x70, 0xC4);


QRect Scaled(const QRect& ARect, double AFactor) {
  auto round = [AFactor](int v) { return static_cast<int>(RoundHalfEven(v * AFactor)); };
  return QRect(round(ARect.x()), round(ARect.y()), round(ARect.width()), round(ARect.height()));
}

// The review note's wrapped height at a width, both in device pixels.
std::function<int(int)> NoteHeightForWidth(const TMainFormControls& C, double ARatio) {
  return [label = C.LabelReviewNote, ARatio](int AWidth) {
    const int logical = static_cast<int>(RoundHalfEven(AWidth / ARatio));
    return static_cast<int>(RoundHalfEven(label->heightForWidth(logical) * ARatio));
  };
}

void ApplyReviewLayout(const TMainFormControls& C, const TCRNReviewLayout& ALayout, double ARatio) {
  C.LabelReviewNote->setVisible(ALayout.LabelsVisible);
  C.LabelReviewSummary->setVisible(ALayout.LabelsVisible);
  C.PanelReview->setFixedHeight(static_cast<int>(RoundHalfEven(ALayout.PanelHeight / ARatio)));
  C.LabelReviewSummary->setGeometry(Scaled(ALayout.Summary, 1.0 / ARatio));
  C.ComboResultFilter->setGeometry(Scaled(ALayout.ResultFilter, 1.0 / ARatio));
  C.ComboObjectFilter->setGeometry(Scaled(ALayout.ObjectFilter, 1.0 / ARatio));
  C.LabelReviewNote->setGeometry(Scaled(ALayout.Note, 1.0 / ARatio));
}

// The least widths of the first three event columns in device pixels: the
// caption, and a typical cell drawn bold, as highlighted rows are, with the
// cell's margins: a time below an hour (or the longest time listed), and the
// status of an event before recognition.
void EventColumnMinWidths(const QTreeView& AList, double ARatio, int AWidths[3]) {
  const QString typical[3] = {"00:00.000", "00:00.000", "Preliminary motion"};
  for (int i = 0; i < 3; ++i) {
    // The times listed may be longer than the typical ones (an hour or more).
    const int needed = std::max(AList.header()->sectionSizeHint(i), EventColumnTextWidth(AList, i, typical[i], i < 2));
    AWidths[i] = static_cast<int>(std::ceil(needed * ARatio));
  }
}

// The review panel laid out for its own width: after its note changed, or
// when its width changed without a resize of the window (the splitter).
void LayoutReviewPanel(const TMainFormControls& C, const QWidget& AClient, int APpi) {
  const double ratio = AClient.devicePixelRatioF();
  TCRNWorkflowLayoutInput in;
  in.Ppi = APpi;
  in.ClientWidth = static_cast<int>(RoundHalfEven(AClient.width() * ratio));
  in.ClientHeight = static_cast<int>(RoundHalfEven(AClient.height() * ratio));
  in.ReviewPageHeight = static_cast<int>(RoundHalfEven(C.TabEvents->height() * ratio));
  in.ReviewNoteHeightForWidth = NoteHeightForWidth(C, ratio);
  const int width = static_cast<int>(RoundHalfEven(C.PanelReview->width() * ratio));
  ApplyReviewLayout(C, ComputeReviewLayout(in, width), ratio);
}

// Gives AWindow the bounds ABounds works out in device pixels, where the
// designed sizes scale with APpi.
void PlaceInWorkArea(QWidget& AWindow, int APpi, const QRect& AWorkArea,
                     QRect (*ABounds)(const QRect&, const QRect&, int)) {
  // The frame has to fit too: the client gets the work area less the frame.
  const QRect clientArea = AWorkArea.marginsRemoved(FrameMarginsOf(AWindow));
  const double ratio = AWindow.devicePixelRatioF();
  const QRect bounds = ABounds(Scaled(AWindow.geometry(), ratio), Scaled(clientArea, ratio), APpi);
  AWindow.setGeometry(Scaled(bounds, 1.0 / ratio));
}

TMainFormControls BuildControls(QMainWindow& AWindow) {
  TMainFormControls controls;
  BuildMainFormControls(AWindow, controls);
  return controls;
}

TCRNProjectCommandsControls ProjectCommandsControls(const TMainFormControls& C) {
  return {C.SpinAITrackTravel, C.SpinAITrackObjectTravel, C.miRecentProjects};
}

TCRNReviewPanelControls ReviewPanelControls(const TMainFormControls& C) {
  return {C.PanelReview,
          C.LabelReviewSummary,
          C.LabelReviewNote,
          C.ComboResultFilter,
          C.ComboObjectFilter,
          C.ListEvents,
          C.ListEventsModel,
          C.BtnLocateSource,
          C.BtnLocateSourceItem,
          C.BtnFindMovedFootageItem,
          C.BtnResetSelection,
          C.BtnApplySelectionQueue,
          C.BtnSavedRecognition,
          C.Action(TCRNAction::AiRescan)};
}

TCRNAnalysisJobsControls AnalysisJobsControls(const TMainFormControls& C) {
  return {C.LabelProgress, C.ProgressBarScan, C.Action(TCRNAction::AiRescan)};
}

TCRNExportCommandsControls ExportCommandsControls(const TMainFormControls& C) {
  return {C.LabelProgress, C.ProgressBarScan, C.ComboResultFilter, C.ComboObjectFilter};
}

TCRNPreviewPlaybackControls PreviewPlaybackControls(const TMainFormControls& C) {
  return {C.PanelSDL, C.PanelLocalTimeline, C.LabelLocalTimelineRange, C.LabelLocalTimelinePosition,
          C.PreviewPopup};
}

TCRNAudioControlsControls AudioControlsControls(const TMainFormControls& C) {
  TCRNAudioControlsControls a;
  a.AudioMute = C.Action(TCRNAction::AudioMute);
  a.AudioTrack = C.Action(TCRNAction::AudioTrack);
  a.AudioAutomatic = C.Action(TCRNAction::AudioAutomatic);
  a.AudioSettings = C.Action(TCRNAction::AudioSettings);
  a.Options = C.Action(TCRNAction::Options);
  a.TrackPlaybackVolume = C.TrackPlaybackVolume;
  a.AudioToolBar = C.AudioToolBar;
  a.BtnAudioMute = C.Buttons.at("BtnAudioMute");
  a.miAudio = C.miAudio;
  a.miAudioTrack = C.miAudioTrack;
  a.PreviewPopup = C.PreviewPopup;
  a.miPreviewAudioMute = C.miPreviewAudioMute;
  a.miPreviewAudioTrack = C.miPreviewAudioTrack;
  a.miPreviewAudioAutomatic = C.miPreviewAudioAutomatic;
  a.miPreviewAudioSettings = C.miPreviewAudioSettings;
  return a;
}

}  // namespace

TMainForm::TMainForm(Dispatcher& ADispatcher, TCRNAppSettings* ASettings, QWidget* AParent)
    : QMainWindow(AParent),
      FDispatcher(ADispatcher),
      FSettings(ASettings),
      C(BuildControls(*this)),
      FJobs(ADispatcher, *this),
      FProjectCommands(*this, *this, *this, ProjectCommandsControls(C), ASettings, ADispatcher),
      FDisplayed(ADispatcher, *this, *this),
      FReviewPanel(*this, ReviewPanelControls(C)),
      FPlayback(*this, *this, PreviewPlaybackControls(C), ADispatcher, ASettings),
      FTimelinePreview(*this, *this, FDisplayed),
      FAnalysisJobs(*this, *this, *this, AnalysisJobsControls(C), ADispatcher, ASettings),
      FExportCommands(*this, *this, ExportCommandsControls(C)),
      FAudio(*this, *this, AudioControlsControls(C), *this, ASettings),
      FMaskCommand(*this, *this) {
  setObjectName("MainForm");
  // The designed client area is 1097 x 751; the menu bar lies outside it.
  resize(1097, 751 + menuBar()->sizeHint().height());
  FormCreate();
}

TMainForm::~TMainForm() {
  if (FDestroyHandlerDetached)
    StopBeforeDestroy();
  else
    FormDestroy();
}

void TMainForm::FormCreate() {
  // Designed heights of the two preview bars (their logical heights are 96-PPI sizes).
  FPlayerControlHeight96 = C.PanelPlayerControl->height();
  FLocalTimelineHeight96 = C.PanelLocalTimeline->height();
  ApplyCaptions();
  ApplyIconColors();
  FAudio.Connect();
  FClosePollTimer = new QTimer(this);
  FClosePollTimer->setObjectName("ClosePollTimer");
  FClosePollTimer->setInterval(1000);
  connect(FClosePollTimer, &QTimer::timeout, this, [this] { CloseAfterAnalysisTick(); });
  // A tick does nothing until a close waits for a job, so the poll starts
  // then: an idle window does not wake every second.
  TimerPlaybackClock = new QTimer(this);
  TimerPlaybackClock->setObjectName("TimerPlaybackClock");
  TimerPlaybackClock->setInterval(50);
  EnsureFileListView();
  EnsureMotionTimeline();
  FPlayback.EnsureLocalTimeline();
  LoadWindowSettings();
  GetProjectsFolder();
  GetResultsFolder();
  GetMasksFolder();
  FPlayback.EnsurePreviewSurface();

  connect(C.Action(TCRNAction::Exit), &QAction::triggered, this, [this] { close(); });
  connect(C.Action(TCRNAction::About), &QAction::triggered, this, [this] { ShowAboutDialog(this); });
  connect(C.Action(TCRNAction::Help), &QAction::triggered, this, [this] { OpenExternalLink(this, ProductHelpUrl()); });
  connect(C.miWebsite, &QAction::triggered, this, [this] { OpenExternalLink(this, ProductWebsiteUrl()); });
  connect(C.miSupport, &QAction::triggered, this, [this] { OpenExternalLink(this, SupportMailLink()); });
  connect(C.Action(TCRNAction::StopAnalysis), &QAction::triggered, this, [this] { actStopAnalysisExecute(); });
  connect(C.Action(TCRNAction::EditMask), &QAction::triggered, this, [this] {
    FMaskCommand.EditMaskForVideo(CurrentVideoFileName());
    UpdateActionStates();
  });
  connect(C.CheckDetails, &QCheckBox::toggled, this, [this] { DetailsClick(); });
  C.Splitter1->installEventFilter(this);
  C.PanelReview->installEventFilter(this);
  connect(C.Action(TCRNAction::TimelineZoomIn), &QAction::triggered, this, [this] { FTimeline->ZoomIn(); });
  connect(C.Action(TCRNAction::TimelineZoomOut), &QAction::triggered, this, [this] { FTimeline->ZoomOut(); });
  ConnectReviewCommands();
  ConnectJobCommands();
  // FFmpeg's errors about a file go to the log, on the main thread.
  // The dispatcher outlives the window; the window may be gone by the time
  // a line arrives.
  crn::av::SetFFmpegErrorSink([&dispatcher = FDispatcher, form = QPointer<TMainForm>(this)](const std::string& ALine) {
    dispatcher.Queue([form, line = QString::fromStdString(ALine)] {
      if (form) form->AppendLog(line);
    });
  });

  // Settings are written on a worker (the last video as files are chosen,
  // the recent list as projects open); its first failure of a run is logged.
  if (FSettings)
    FSettings->SetBackgroundSaveFailureHandler(
        [this, &dispatcher = FDispatcher, owner = FSettingsLog.Handle()](const std::string& AMessage) {
          QueueFor(dispatcher, owner, [this, message = QString::fromStdString(AMessage)] {
            AppendLog("Settings could not be saved: " + message);
          });
        });

  FTimelinePreview.SetPlayerControlsEnabled(false, false);
  FProjectCommands.RebuildRecentProjectsMenu();
  UpdateActionStates();
  AppendLog(QString::fromStdString(
      Format("Settings loaded: %s", FSettings ? FSettings->FileName().string().c_str() : "")));
}

void TMainForm::DetachSettingsLog() {
  if (FSettings) FSettings->SetBackgroundSaveFailureHandler({});
  FSettingsLog.Revoke();
}

void TMainForm::FormDestroy() {
  FShuttingDown = true;
  DetachSettingsLog();
  crn::av::SetFFmpegErrorSink({});
  FClosePollTimer->stop();
  TimerPlaybackClock->stop();
  EndAiLogUpdate();
  SaveWindowSettings();
  FDisplayed.Shutdown();
  FPlayback.Shutdown();
  // A held job: its reports and completion are dropped with the window (a
  // worker blocked in a report is released), it is cancelled, and it gets a
  // bounded time to end before the project is saved and closed below; one
  // given up on keeps what it holds.
  FJobs.Shutdown();
  CloseProject(true);
}

// Without the shutdown work, threads still may not outlive the window, nor
// FFmpeg's error sink the dispatcher it posts to.
void TMainForm::StopBeforeDestroy() {
  FShuttingDown = true;
  DetachSettingsLog();
  crn::av::SetFFmpegErrorSink({});
  FClosePollTimer->stop();
  TimerPlaybackClock->stop();
  EndAiLogUpdate();
  FDisplayed.Shutdown();
  FPlayback.Shutdown();
  FJobs.Shutdown();
}

// --- Status bar and texts ---------------------------------------------------

void TMainForm::EnsureStatusPanels() {
  if (FStatusBar) return;
  FStatusPanelCount = 4;
  SetStatusPanelText(0, "Ready");
  SetStatusPanelText(1, QString());
  FStatusBar = true;
}

void TMainForm::SetStatusPanelText(int AIndex, const QString& AText) {
  if (AIndex < 0) return;
  // The bar has room for four panels; a higher index only grows the count.
  FStatusPanelCount = std::max(FStatusPanelCount, AIndex + 1);
  if (AIndex < 4) C.StatusPanels[AIndex]->setText(AText);
}

QString TMainForm::StatusPanelText(int AIndex) const {
  return AIndex >= 0 && AIndex < 4 ? C.StatusPanels[AIndex]->text() : QString();
}

void TMainForm::SetPlayerStatusText(const QString& AText) {
  FPlayerStatusText = AText;
  if (FTimeline) FTimeline->SetPlayerStatusText(AText.toStdString());
}

void TMainForm::ApplyCaptions() {
  EnsureStatusPanels();
  setWindowTitle("Corvanel");
  struct Text {
    TCRNAction action;
    const char* caption;
    const char* hint;
    const char* shortcut;
  };
  static const Text kTexts[] = {
      {TCRNAction::ProjectNew, "New Analysis", "", ""},
      {TCRNAction::ProjectOpen, "Open Project...", "", ""},
      {TCRNAction::ProjectSave, "Save Project", "", ""},
      {TCRNAction::ProjectRename, "Rename Project...", "", ""},
      {TCRNAction::ProjectClose, "Close Project", "", ""},
      {TCRNAction::Exit, "Exit", "", ""},
      {TCRNAction::VideoAddFiles, "Add Video Files", "", "Ctrl+I"},
      {TCRNAction::VideoRemoveFile, "Remove File", "", ""},
      {TCRNAction::FindMovedFootage, "Find Moved Footage...",
       "Look for the missing videos in a folder and its subfolders; found ones keep their results", ""},
      {TCRNAction::AnalyzeSelected, "Motion Scan",
       "Motion Scan: find motion in the current video and save all candidates", "Ctrl+M"},
      {TCRNAction::AnalyzeProject, "Analyse All",
       "Prepare the queue, then find motion and recognize objects automatically", "F5"},
      {TCRNAction::AiRescan, "Ai Scan", "Run Motion Scan first to prepare saved motion", "Ctrl+Shift+A"},
      {TCRNAction::ViewSource, "View Source", "View the original video without event boundaries or analysis overlays",
       "Ctrl+Shift+V"},
      {TCRNAction::ExportReport, "Export Events\u2026", "", "Ctrl+E"},
      {TCRNAction::EditMask, "Edit Mask", "Edit the analysis mask for the current video", ""},
      {TCRNAction::StopAnalysis, "Stop", "Stop the active scan; saved stages remain available", ""},
      {TCRNAction::Options, "Options...", "", ""},
      {TCRNAction::TimelineZoomIn, "Zoom In", "", ""},
      {TCRNAction::TimelineZoomOut, "Zoom Out", "", ""},
      {TCRNAction::TimelinePreviousSegment, "Previous event",
       "Previous AI event, or motion event when no AI events match", ""},
      {TCRNAction::TimelineNextSegment, "Next event", "Next AI event, or motion event when no AI events match", ""},
      {TCRNAction::PreviousAi, "AI Prev", "Previous orange AI event", "Ctrl+Alt+Left"},
      {TCRNAction::NextAi, "AI Next", "Next orange AI event", "Ctrl+Alt+Right"},
      {TCRNAction::Help, "Help", "", "F1"},
      {TCRNAction::TimelineExportSegment, "Export Segment As...", "", ""},
      {TCRNAction::PlayerPlayPause, "Play", "", ""},
      {TCRNAction::About, "About...", "", ""},
      {TCRNAction::AudioMute, "Mute", "", ""},
      {TCRNAction::AudioTrack, "Audio track", "", ""},
      {TCRNAction::AudioAutomatic, "Automatic", "", ""},
      {TCRNAction::AudioSettings, "Audio settings...", "", ""},
  };
  for (const Text& t : kTexts) {
    QAction* action = C.Action(t.action);
    action->setText(QString::fromUtf8(t.caption));
    action->setToolTip(*t.hint ? QString::fromUtf8(t.hint) : QString::fromUtf8(t.caption));
    action->setStatusTip(QString::fromUtf8(t.hint));
    action->setShortcut(QKeySequence(QString::fromLatin1(t.shortcut)));
  }
  const std::pair<QMenu*, const char*> kMenus[] = {
      {C.MainMenuProject, "Project"}, {C.miFiles, "Files"}, {C.miAnalyze, "Analyze"},
      {C.miTools, "Tools"},           {C.miHelp, "Help"},   {C.miRecentProjects, "Recent Projects"}};
  for (const auto& [menu, caption] : kMenus) menu->setTitle(caption);
  C.miWebsite->setText("Website");
  C.miSupport->setText("Support");
  C.LabelAITrackTravel->setText("Minimum movement, %:");
  C.LabelAITrackObjectTravel->setText("Movement consistency, %:");
  C.LabelProgress->setText("0%");
  SetPlayerStatusText("Click Analyse All to add videos and start, or add videos in Video queue.");
  SetStatusText("Ready");
  SetStatusDetail(QString());
  FPlayback.UpdateLocalTimelineLabels();
  UpdateWindowCaption();
}

void TMainForm::UpdateWindowCaption() {
  QString caption = "Corvanel " + GetApplicationVersion(false);
  if (const TCRNProject* project = CurrentProject()) {
    const QString name = QString::fromStdString(project->ProjectName()).trimmed();
    if (!name.isEmpty()) caption += " - " + QString::fromStdString(project->ProjectName());
    if (project->ReadOnly()) caption += kReadOnlyTitleMark;
  }
  if (windowTitle() != caption) setWindowTitle(caption);
}

void TMainForm::ApplyIconColors() {
  const bool dark = IsDarkTheme();
  const QColor colour = dark ? kDarkIconColor : kLightIconColor;
  auto iconFor = [&](int AIndex, int ASize) {
    const QString& name = MainIconName(AIndex);
    if (AIndex <= 6) return MakeIcon(name, ASize);  // icons with colours of their own
    if (AIndex == 15 || AIndex == 16) return MakeIcon(name, ASize, AIMovingObjectColor());
    return MakeIcon(name, ASize, colour);
  };
  for (const TCRNAction id : AllActions()) {
    QAction* action = C.Action(id);
    const int index = action->property("iconIndex").toInt();
    if (index < 0) continue;
    action->setIcon(iconFor(index, id == TCRNAction::AudioMute ? 16 : 20));
  }
  FPlayback.SetOverlayIconColor(colour);
  C.PageResults->setTabIcon(0, iconFor(17, 20));
  C.PageResults->setTabIcon(1, iconFor(18, 20));
}

// --- Settings ------------------------------------------------------------------

void TMainForm::LoadWindowSettings() {
  FAudio.ApplyAudioSettings();
  if (!FSettings) return;
  {
    // The open project's values follow (LoadTrackingSpinsFromProject): this
    // load is not a change of the project.
    const QSignalBlocker travel(C.SpinAITrackTravel);
    const QSignalBlocker objectTravel(C.SpinAITrackObjectTravel);
    C.SpinAITrackTravel->setValue(FSettings->AITrackTravelPercent);
    C.SpinAITrackObjectTravel->setValue(FSettings->AITrackObjectTravelPercent);
  }
  FSettings->AIModelPath = ModelPathOrDefault(FSettings->AIModelPath);
  if (!FSettings->LastVideoFileName.empty()) {
    FAddFilesFileName = QString::fromStdString(FSettings->LastVideoFileName);
    const QString folder = QFileInfo(FAddFilesFileName).absolutePath();
    if (QDir(folder).exists()) FAddFilesFolder = folder;
  }
  if (FWindowPlacementLoaded) return;
  FWindowPlacementLoaded = true;
  const TCRNPlacementToRestore placement = PlacementFromSettings(*FSettings);
  // A restored title bar has to lie on a screen where it can be dragged.
  if (placement.NormalRect)
    setGeometry(RestoredClientRect(*placement.NormalRect, FrameMarginsOf(*this), AvailableScreenAreas(this)));
  if (placement.Maximized) {
    setWindowState(windowState() | Qt::WindowMaximized);
  } else {
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized));
  }
}

void TMainForm::SaveWindowSettings() {
  if (!FSettings) return;
  FSettings->LastVideoFileName = FAddFilesFileName.toStdString();
  // The spins hold their values in the settings' ranges.
  FSettings->AITrackTravelPercent = C.SpinAITrackTravel->value();
  FSettings->AITrackObjectTravelPercent = C.SpinAITrackObjectTravel->value();
  FSettings->AIModelPath = ModelPathOrDefault(FSettings->AIModelPath);
  const Qt::WindowStates state = windowState();
  TCRNWindowShowState show = TCRNWindowShowState::Normal;
  if (state & Qt::WindowMinimized) {
    show = TCRNWindowShowState::Minimized;
  } else if (state & Qt::WindowMaximized) {
    show = TCRNWindowShowState::Maximized;
  }
  // normalGeometry is the rectangle the window has when neither maximised nor minimised.
  const QRect normal = (state & (Qt::WindowMaximized | Qt::WindowMinimized)) ? normalGeometry() : geometry();
  StorePlacement(*FSettings, normal, show, state.testFlag(Qt::WindowMaximized));
  try {
    FSettings->SaveSettings();
  } catch (const std::exception& error) {
    AppendLog(QString("Settings could not be saved: %1").arg(QString::fromUtf8(error.what())));
  }
}

void TMainForm::RememberLastVideo(const QString& AFileName) {
  if (AFileName.isEmpty()) return;
  FAddFilesFileName = AFileName;
  const QString folder = QFileInfo(AFileName).absolutePath();
  if (QDir(folder).exists()) FAddFilesFolder = folder;
  if (!FSettings) return;
  FSettings->LastVideoFileName = AFileName.toStdString();
  // Off the main thread: the write ends in two flushes to disk.
  FSettings->SaveSettingsInBackground();
}

QString TMainForm::CurrentVideoFileName() const {
  // Without a selected file: the add-files dialog's name, when that file exists.
  if (TCRNProjectFile* file = SelectedProjectFile()) return QString::fromStdString(file->SourceFileName);
  return QFileInfo::exists(FAddFilesFileName) ? FAddFilesFileName : QString();
}

TCRNProjectFile* TMainForm::SelectedProjectFile() const {
  return FFileListView ? FFileListView->SelectedFile() : nullptr;
}

void TMainForm::EnsureFileListView() {
  if (FFileListView) return;
  FFileListView = new TCRNVideoFileListView(C.FileListHost, FDispatcher);
  FFileListView->setObjectName("VideoFileListView");
  C.FileListHost->layout()->addWidget(FFileListView);
  FFileListView->OnFileSelected = [this](QWidget*, TCRNProjectFile* AFile) { FileListFileSelected(AFile); };
  FFileListView->OnFileDoubleClick = [this](QWidget*, TCRNProjectFile* AFile) { FileListFileDoubleClick(AFile); };
  FFileListView->OnMetadataReady = [this](QWidget*, TCRNProjectFile* AFile) { FileListMetadataReady(AFile); };
  FFileListView->Workers().OnLog = [this](const std::string& ALine) { AppendLog(QString::fromStdString(ALine)); };
  FFileListView->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(FFileListView, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { C.FileListPopup->popup(FFileListView->mapToGlobal(p)); });
}

void TMainForm::FileListFileSelected(TCRNProjectFile* AFile) {
  if (FShuttingDown) return;
  if (AFile) RememberLastVideo(QString::fromStdString(AFile->SourceFileName));
  FDisplayed.LoadFileResult(AFile, false);
  UpdateActionStates();
}

void TMainForm::FileListFileDoubleClick(TCRNProjectFile* AFile) {
  if (AFile && !FShuttingDown) FDisplayed.LoadFileResult(AFile, false);
}

void TMainForm::FileListMetadataReady(TCRNProjectFile* /*AFile*/) {
  if (FShuttingDown) return;
  FProjectCommands.ProjectChangedInBackground();
  UpdateActionStates();  // refreshes the review panel too
}

void TMainForm::EnsureMotionTimeline() {
  if (FTimeline) return;
  FTimeline = new TQZMotionTimeline(C.TimelineHost);
  FTimeline->setObjectName("MotionTimeline");
  C.TimelineHost->layout()->addWidget(FTimeline);
  // "Export Segment As..." leads the timeline's menu.
  const QList<QAction*> items = C.TimelinePopup->actions();
  C.TimelinePopup->insertAction(items.isEmpty() ? nullptr : items.first(), C.Action(TCRNAction::TimelineExportSegment));
  FTimeline->SetContextPopupMenu(C.TimelinePopup);
  FTimeline->SetPlayerStatusText(FPlayerStatusText.toStdString());
}

// --- Fit and layout ------------------------------------------------------------

int TMainForm::PixelsPerInch() const { return PixelsPerInchForRatio(devicePixelRatioF()); }

QRect TMainForm::CurrentWorkArea() const {
  const QScreen* screen = this->screen();
  return screen ? screen->availableGeometry() : QRect();
}

void TMainForm::FitToWorkArea(const QRect& AWorkArea) {
  if (AWorkArea.isEmpty()) return;
  PlaceInWorkArea(*this, PixelsPerInch(), AWorkArea, FitToWorkAreaBounds);
  WorkflowResize();
}

void TMainForm::WorkflowShow() {
  // A window that nothing placed yet (no stored placement) opens centred.
  if (!testAttribute(Qt::WA_Moved) && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) &&
      !CurrentWorkArea().isEmpty())
    PlaceInWorkArea(*this, PixelsPerInch(), CurrentWorkArea(), FirstShowBounds);
  if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) FitToWorkArea(CurrentWorkArea());
  if (!FScreenHooked && windowHandle()) {
    FScreenHooked = true;
    connect(windowHandle(), &QWindow::screenChanged, this, [this] { WorkflowDpiChanged(); });
  }
}

void TMainForm::WorkflowDpiChanged() {
  if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) FitToWorkArea(CurrentWorkArea());
  ApplyIconColors();
}

void TMainForm::WorkflowResize() {
  if (!C.Panel1 || !C.ComboObjectFilter || FInLayout) return;
  FInLayout = true;
  const double ratio = devicePixelRatioF();
  auto device = [ratio](int ALogical) { return static_cast<int>(RoundHalfEven(ALogical * ratio)); };
  auto logical = [ratio](int ADevice) { return static_cast<int>(RoundHalfEven(ADevice / ratio)); };
  auto logicalRect = [&](const QRect& r) {
    return QRect(logical(r.x()), logical(r.y()), logical(r.width()), logical(r.height()));
  };

  TCRNWorkflowLayoutInput in;
  in.Ppi = PixelsPerInch();
  QWidget* client = centralWidget();
  in.ClientWidth = device(client->width());
  in.ClientHeight = device(client->height());
  // Only the shown page of the files panel has a current size; both pages
  // fill the same area, and the queue page and the review panel span it.
  const int filesWidth = device(C.PanelFiles->width());
  const QWidget* page = C.PageResults->currentWidget();
  const int pageChrome = std::max(0, filesWidth - device(page->width()));
  in.FilesChromeWidth = pageChrome;
  in.ReviewChromeWidth = pageChrome;
  in.EventListChromeWidth = pageChrome + std::max(0, device(C.ListEvents->width() - C.ListEvents->viewport()->width()));
  in.ReviewPageHeight = device(page->height());
  in.ReviewNoteHeightForWidth = NoteHeightForWidth(C, ratio);
  in.PlayerControlHeight96 = FPlayerControlHeight96;
  in.LocalTimelineHeight96 = FLocalTimelineHeight96;
  in.EventColumnCount = C.ListEvents->header()->count();
  EventColumnMinWidths(*C.ListEvents, ratio, in.EventColumnMinWidths);
  const TCRNWorkflowLayout out = ComputeWorkflowLayout(in);

  C.PanelTimeLine->setFixedHeight(logical(out.TimelinePanelHeight));
  if (out.PlayerControlHeight > 0) C.PanelPlayerControl->setFixedHeight(logical(out.PlayerControlHeight));
  if (out.LocalTimelineHeight > 0) C.PanelLocalTimeline->setFixedHeight(logical(out.LocalTimelineHeight));
  const int files = logical(out.FilesWidth);
  // Sizes only: a minimum width here would outlast the resize and keep a
  // window that was wide (or maximised) from becoming narrow again.
  const int total = C.Splitter3->width();
  C.Splitter3->setSizes({std::max(0, total - files - C.Splitter3->handleWidth()), files});

  C.ButtonFileListAdd->setText(out.LongQueueCaptions ? C.Action(TCRNAction::VideoAddFiles)->text() : "Add Videos");
  C.ButtonFileListRemove->setText(out.LongQueueCaptions ? C.Action(TCRNAction::VideoRemoveFile)->text() : "Remove");
  C.ButtonFileListAdd->setToolTip("Add Video Files");
  C.ButtonFileListRemove->setToolTip("Remove File");

  ApplyReviewLayout(C, out.Review, ratio);
  C.LabelReviewNote->setToolTip(C.LabelReviewNote->text());
  C.LabelProgress->setToolTip(C.LabelProgress->text());

  C.StatusBarMain->setFixedHeight(logical(out.StatusBarHeight));
  int x = 0;
  for (int i = 0; i < 4; ++i) {
    C.StatusPanels[i]->setGeometry(logical(x), 0, logical(out.StatusPanelWidths[i]), logical(out.StatusBarHeight));
    x += out.StatusPanelWidths[i];
  }
  C.ProgressBarScan->setGeometry(logicalRect(out.ProgressBar));
  C.ProgressBarScan->setToolTip(C.LabelProgress->text());
  C.CheckDetails->setGeometry(logicalRect(out.CheckDetails));
  C.StatusBarMain->setToolTip(C.LabelReviewNote->text());
  C.ProgressBarScan->raise();
  C.CheckDetails->raise();

  if (out.SetEventColumns)
    for (int i = 0; i < 4; ++i) C.ListEvents->setColumnWidth(i, logical(out.EventColumnWidths[i]));
  // The bottom controls keep their order (timeline, splitter, log, status
  // bar) in the column layout whatever their visibility did.
  FInLayout = false;
}

// --- Log ---------------------------------------------------------------------

void TMainForm::AppendLog(const QString& ALine) {
  QPlainTextEdit* memo = C.MemoLog;
  memo->appendPlainText(ALine);
  // A closed log brings its text cursor into view when it opens. Left at
  // the end of a long last line, that cursor would scroll every line's start
  // out of view; at the start of the last line it shows the newest line as
  // it is read. An open log scrolls only as the user does.
  if (!memo->isVisible()) {
    QTextCursor cursor = memo->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::StartOfBlock);
    memo->setTextCursor(cursor);
  }
}

void TMainForm::BeginAiLogUpdate() {
  if (FAiLogUpdateActive) return;
  C.MemoLog->setUpdatesEnabled(false);
  FAiLogUpdateActive = true;
}

void TMainForm::EndAiLogUpdate() {
  if (!FAiLogUpdateActive) return;
  FAiLogUpdateActive = false;
  C.MemoLog->setUpdatesEnabled(true);
}

void TMainForm::DetailsClick() {
  const bool show = C.CheckDetails->isChecked();
  C.Splitter1->setVisible(show);
  C.MemoLog->setVisible(show);
  // Each tick opens the log at its designed height, whatever a drag left.
  if (show)
    C.MemoLog->setFixedHeight(static_cast<int>(RoundHalfEven(LogMemoHeight(PixelsPerInch()) / devicePixelRatioF())));
  WorkflowResize();
  // It opens at its newest line, also where a long line gives it a
  // horizontal scroll bar.
  if (show) C.MemoLog->verticalScrollBar()->setValue(C.MemoLog->verticalScrollBar()->maximum());
}

// --- Commands --------------------------------------------------------------------

TCRNMainActionFacts TMainForm::CollectActionFacts() const {
  TCRNMainActionFacts f;
  f.Busy = IsBusy();
  const TCRNProject* project = CurrentProject();
  f.Project = project != nullptr;
  if (project) {
    f.HasFiles = !project->Files().empty();
    f.AnyAvailable = project->HasAvailableSourceFiles();
    f.AnyMissing = project->HasMissingSourceFiles();
  }
  if (TCRNProjectFile* file = SelectedProjectFile()) {
    f.File = true;
    f.Available = file->SourceAvailable;
  }
  if (const TQZMotionAnalysisResult* shown = FTimeline ? FTimeline->AnalysisResult() : nullptr) {
    f.TimelineResult = true;
    f.TimelineEvents = !shown->Events().empty();
    f.TimelineEventSelected = FTimeline->SelectedEvent() != nullptr;
  }
  f.Recognizable = f.Available && FReviewPanel.CanRecognizeSelectedFile();
  f.Candidates = FDisplayed.Facts().SelectedMotionHasCandidates;
  f.AiIntervals = FTimelinePreview.AnyAiInterval();  // StepAiInterval(+1, false)
  f.PreviewOn = FTimelinePreview.PlayerControlsEnabled();
  f.PreviewSourceMode = FTimelinePreview.PreviewSourceMode();
  f.PreviewEventSelected = FDisplayed.Facts().SelectedEventIndex >= 0;
  f.Playing = FPlayback.Playing();
  f.SettingsExist = FSettings != nullptr;
  f.RecentProjects = FSettings && !FSettings->RecentProjectFiles().empty();
  return f;
}

void TMainForm::UpdateActionStates() {
  const TCRNMainActionFacts facts = CollectActionFacts();
  const TCRNMainActionStates s = ComputeActionStates(facts);
  const std::pair<TCRNAction, bool> kEnabled[] = {
      {TCRNAction::ProjectNew, s.ProjectNew},
      {TCRNAction::ProjectOpen, s.ProjectOpen},
      {TCRNAction::ProjectSave, s.ProjectSave},
      {TCRNAction::ProjectRename, s.ProjectRename},
      {TCRNAction::ProjectClose, s.ProjectClose},
      {TCRNAction::Exit, s.Exit},
      {TCRNAction::VideoAddFiles, s.VideoAddFiles},
      {TCRNAction::VideoRemoveFile, s.VideoRemoveFile},
      {TCRNAction::FindMovedFootage, s.FindMovedFootage},
      {TCRNAction::AnalyzeSelected, s.AnalyzeSelected},
      {TCRNAction::AnalyzeProject, s.AnalyzeProject},
      {TCRNAction::AiRescan, s.AiRescan},
      {TCRNAction::ExportReport, s.ExportReport},
      {TCRNAction::EditMask, s.EditMask},
      {TCRNAction::StopAnalysis, s.StopAnalysis},
      {TCRNAction::Options, s.Options},
      {TCRNAction::TimelineZoomIn, s.TimelineZoomIn},
      {TCRNAction::TimelineZoomOut, s.TimelineZoomOut},
      {TCRNAction::TimelinePreviousSegment, s.TimelinePreviousSegment},
      {TCRNAction::TimelineNextSegment, s.TimelineNextSegment},
      {TCRNAction::TimelineExportSegment, s.TimelineExportSegment},
      {TCRNAction::PreviousAi, s.PreviousAi},
      {TCRNAction::NextAi, s.NextAi},
      {TCRNAction::ViewSource, s.ViewSource},
      {TCRNAction::PlayerPlayPause, s.PlayerPlayPause},
      {TCRNAction::About, s.About},
  };
  for (const auto& [name, enabled] : kEnabled) C.Action(name)->setEnabled(enabled);
  QAction* playPause = C.Action(TCRNAction::PlayerPlayPause);
  if (playPause->text() != s.PlayPauseCaption) playPause->setText(s.PlayPauseCaption);
  C.miPreviewPlayPause->setText(s.PlayPauseCaption);
  C.miPreviewPlayPause->setEnabled(s.PlayerPlayPause);
  FPlayback.SetOverlayState(s.PlayerPlayPause, s.TimelinePreviousSegment, s.TimelineNextSegment);
  FPlayback.FollowPlayerState();
  C.miRecentProjects->setEnabled(s.RecentProjectsMenu);
  FAudio.UpdateAudioControls();
  FReviewPanel.UpdateReviewPanel(facts.Recognizable);
  UpdateWindowCaption();  // a save that landed ends a read-only state
}

void TMainForm::actStopAnalysisExecute() {
  FJobs.CancelAll();
  C.LabelProgress->setText("Stopping analysis - saved results will remain available");
  UpdateActionStates();
}

// --- Project ---------------------------------------------------------------------

void TMainForm::SetCurrentProject(std::unique_ptr<TCRNProject> AProject) {
  FProjectCommands.ReplaceProject(std::move(AProject));
  UpdateWindowCaption();
  UpdateActionStates();
}

void TMainForm::CloseProject(bool ASave) {
  if (!FShuttingDown) {
    FProjectCommands.CloseProject(ASave);
    return;
  }
  // At shutdown a failed save is logged and the project is still released,
  // with the views detached from it first. The window is going: a project
  // that changed since the close query saved it is saved here, without the
  // box.
  try {
    FProjectCommands.CloseProject(ASave, false);
  } catch (const std::exception& error) {
    AppendLog(QString("Project could not be saved: %1").arg(QString::fromUtf8(error.what())));
    FProjectCommands.CloseProject(false);
  }
}

// --- Window events -------------------------------------------------------------------

bool TMainForm::FormCloseQuery() {
  if (IsBusy()) {
    FCloseAfterAnalysis = true;
    if (!FShuttingDown) FClosePollTimer->start();
    actStopAnalysisExecute();
    SetStatusDetail("Stopping analysis before closing...");
    return false;
  }
  if (FProjectCommands.OperationRunning()) {
    // An open is stopped, a save runs to its end; the poll closes then.
    FCloseAfterAnalysis = true;
    if (!FShuttingDown) FClosePollTimer->start();
    FProjectCommands.CancelOpening();
    return false;
  }
  // The project is saved while the window still answers, behind the box.
  if (FShuttingDown || FProjectCommands.SaveBeforeClose()) return true;
  // The user cancelled that save: the window stays, and a close that waited
  // for a job is not tried again.
  FCloseAfterAnalysis = false;
  FClosePollTimer->stop();
  return false;
}

void TMainForm::CloseAfterAnalysisTick() {
  if (FShuttingDown) return;
  if (FCloseAfterAnalysis && !IsBusy() && !FProjectCommands.OperationRunning()) close();
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
  if (FormCloseQuery()) {
    AEvent->accept();
  } else {
    AEvent->ignore();
  }
}

void TMainForm::resizeEvent(QResizeEvent* AEvent) {
  QMainWindow::resizeEvent(AEvent);
  WorkflowResize();
}

void TMainForm::showEvent(QShowEvent* AEvent) {
  QMainWindow::showEvent(AEvent);
  WorkflowShow();
  FAudio.UpdateAudioControls();
  if (!FFileDialogsPrepared) {
    FFileDialogsPrepared = true;
    // Once the window stands: the first Open then shows at once.
    QTimer::singleShot(1500, this, [this] { Prompts().PrepareFileDialogs(this); });
  }
}

void TMainForm::changeEvent(QEvent* AEvent) {
  QMainWindow::changeEvent(AEvent);
  if (AEvent->type() == QEvent::PaletteChange || AEvent->type() == QEvent::StyleChange) CMStyleChanged();
}

bool TMainForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // The review note wraps to its panel: a new note text (its label asks the
  // panel for a new layout), a new panel width or the page coming into view
  // lays the panel out again.
  if (AWatched == C.PanelReview) {
    const QEvent::Type type = AEvent->type();
    if (type == QEvent::LayoutRequest || type == QEvent::Show ||
        (type == QEvent::Resize &&
         static_cast<QResizeEvent*>(AEvent)->size().width() != static_cast<QResizeEvent*>(AEvent)->oldSize().width()))
      if (!FInLayout) LayoutReviewPanel(C, *centralWidget(), PixelsPerInch());
    return QMainWindow::eventFilter(AWatched, AEvent);
  }
  // Dragging the splitter above the log sizes the log.
  // Only the mouse events are QMouseEvents: look at the type before the cast.
  const QEvent::Type type = AEvent->type();
  if (AWatched == C.Splitter1 &&
      (type == QEvent::MouseButtonPress || type == QEvent::MouseMove || type == QEvent::MouseButtonRelease)) {
    auto* mouse = static_cast<QMouseEvent*>(AEvent);
    switch (type) {
      case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton) {
          FLogDragStartY = static_cast<int>(mouse->globalPosition().y());
          FLogDragStartHeight = C.MemoLog->height();
        }
        return true;
      case QEvent::MouseMove:
        if (FLogDragStartY >= 0) {
          const int wanted = FLogDragStartHeight + FLogDragStartY - static_cast<int>(mouse->globalPosition().y());
          C.MemoLog->setFixedHeight(std::clamp(wanted, 20, std::max(20, centralWidget()->height() / 2)));
        }
        return true;
      case QEvent::MouseButtonRelease:
        FLogDragStartY = -1;
        return true;
      default:
        break;
    }
  }
  return QMainWindow::eventFilter(AWatched, AEvent);
}

void TMainForm::CMStyleChanged() {
  if (FShuttingDown || !C.Action(TCRNAction::About)) return;
  ApplyIconColors();
  FAudio.UpdateAudioControls();
}

// Started only while the preview plays: an idle window wakes for nothing.
void TMainForm::SetPlaybackClockRunning(bool ARunning) {
  if (FShuttingDown || !TimerPlaybackClock || ARunning == TimerPlaybackClock->isActive()) return;
  if (ARunning)
    TimerPlaybackClock->start();
  else
    TimerPlaybackClock->stop();
}

void TMainForm::PreviewPlayerCreated(TCRNEventPreviewPlayer* APlayer) {
  FAudio.AttachPlayer(APlayer);
  FAudio.ApplyAudioSettings();
}

}  // namespace crn
