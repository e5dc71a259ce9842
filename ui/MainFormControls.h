#pragma once
// The main window's control tree: every named control, action, menu and
// popup, built once and held by the window. The custom review controls are
// created by the window itself into their hosts.
#include <QString>
#include <array>
#include <map>

#include "ui/CRNMainActions.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMainWindow;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QSlider;
class QSpinBox;
class QSplitter;
class QTabWidget;
class QToolBar;
class QToolButton;
class QTreeView;
class QWidget;

namespace crn {

class TCRNEventListModel;

// The log keeps this many of its newest lines, as a terminal keeps its
// scrollback: Analyse All over ten thousand files writes several lines for
// each, and a log that kept them all would grow with the number of files.
inline constexpr int kLogLinesKept = 10000;

struct TMainFormControls {
  // Every action, each added to the window.
  std::array<QAction*, kActionCount> Actions{};
  QAction* Action(TCRNAction AAction) const { return Actions[static_cast<std::size_t>(AAction)]; }

  QWidget* Panel1 = nullptr;
  QToolBar* MainToolBar = nullptr;
  QSpinBox* SpinAITrackTravel = nullptr;
  QSpinBox* SpinAITrackObjectTravel = nullptr;
  QLabel* LabelAITrackTravel = nullptr;
  QLabel* LabelAITrackObjectTravel = nullptr;
  QWidget* PanelMain = nullptr;
  QSplitter* Splitter3 = nullptr;
  QWidget* PanelGrids = nullptr;
  QWidget* PanelSDL = nullptr;
  QWidget* PanelLocalTimeline = nullptr;
  QWidget* PanelPlayerControl = nullptr;
  QLabel* LabelLocalTimelineRange = nullptr;
  QLabel* LabelLocalTimelinePosition = nullptr;
  QWidget* PanelAudioControl = nullptr;
  QSlider* TrackPlaybackVolume = nullptr;
  QWidget* PanelFiles = nullptr;
  QTabWidget* PageResults = nullptr;
  QWidget* TabQueue = nullptr;
  QWidget* TabEvents = nullptr;
  QWidget* PanelFTitle = nullptr;
  QToolButton* ButtonFileListAdd = nullptr;
  QToolButton* ButtonFileListRemove = nullptr;
  QWidget* FileListHost = nullptr;  // where the video list view goes
  QWidget* PanelReview = nullptr;
  QLabel* LabelReviewSummary = nullptr;
  QComboBox* ComboResultFilter = nullptr;
  QComboBox* ComboObjectFilter = nullptr;
  QLabel* LabelReviewNote = nullptr;
  QTreeView* ListEvents = nullptr;
  TCRNEventListModel* ListEventsModel = nullptr;
  QFrame* Splitter1 = nullptr;
  QPlainTextEdit* MemoLog = nullptr;
  QWidget* PanelTimeLine = nullptr;
  QToolBar* TimelineToolBar = nullptr;
  QToolButton* BtnLocateSource = nullptr;
  QAction* BtnLocateSourceItem = nullptr;  // its place in the tool bar, which shows or hides it
  QToolButton* BtnFindMovedFootage = nullptr;  // the action's button beside it
  QAction* BtnFindMovedFootageItem = nullptr;
  QWidget* TimelineHost = nullptr;  // where the motion timeline goes
  QWidget* StatusBarMain = nullptr;
  QLabel* StatusPanels[4] = {nullptr, nullptr, nullptr, nullptr};
  QLabel* LabelProgress = nullptr;
  QProgressBar* ProgressBarScan = nullptr;
  QCheckBox* CheckDetails = nullptr;
  QToolBar* AudioToolBar = nullptr;
  // The main menu.
  QMenu* MainMenuProject = nullptr;
  QMenu* miRecentProjects = nullptr;
  QMenu* miFiles = nullptr;
  QMenu* miAnalyze = nullptr;
  QMenu* miTools = nullptr;
  QMenu* miAudio = nullptr;
  QMenu* miAudioTrack = nullptr;  // its first item is the AudioAutomatic action
  QMenu* miHelp = nullptr;
  QAction* miWebsite = nullptr;
  QAction* miSupport = nullptr;
  // The popups and their own items.
  QMenu* TimelinePopup = nullptr;
  QAction* BtnResetSelection = nullptr;
  QAction* BtnApplySelectionQueue = nullptr;
  QAction* BtnSavedRecognition = nullptr;
  QMenu* PreviewPopup = nullptr;
  QAction* miPreviewPlayPause = nullptr;
  QAction* miPreviewAudioMute = nullptr;
  QMenu* miPreviewAudioTrack = nullptr;  // its first item is miPreviewAudioAutomatic
  QAction* miPreviewAudioAutomatic = nullptr;
  QAction* miPreviewAudioSettings = nullptr;
  QMenu* FileListPopup = nullptr;
  // Tool buttons bound to actions, by name ("BtnRun" ...).
  std::map<QString, QToolButton*> Buttons;
};

// Builds every control of AWindow into AControls.
void BuildMainFormControls(QMainWindow& AWindow, TMainFormControls& AControls);

// The icons of the window, by the index the icon list gives them.
const QString& MainIconName(int AIndex);
int MainIconCount();

}  // namespace crn
