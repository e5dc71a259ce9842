/*
 * Creates the main window's actions, panels, tool bars, menus and popups, and leaves pointers to
 * them in the struct it is handed. One constant table drives the actions: each row becomes a
 * QAction, and buttons and menu entries made from it follow its text and enabled state. For that
 * reason the actions come first, then the rows of the central column from top to bottom, then
 * menus and popups. Widgets are freed by their Qt parents, so the pointers last no longer than the
 * window.
 */
#include "ui/MainFormControls.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "project/CRNSettingRanges.h"
#include "ui/CRNElidedLabel.h"
#include "ui/CRNEventListModel.h"

namespace crn {
namespace {

// The position of a name is its icon index in the table below: 7 is AddVideoFiles and 19 is
// AudioVolume. A name put in the middle would shift the icons of later ones, so new names belong
// at the end.
const QString kIconNames[] = {"ZoomIn",     "ZoomOut",      "PrevSegment", "NextSegment", "ExportSegment",
                              "Play",       "Pause",        "AddVideoFiles", "AnalyseAll", "MotionScan",
                              "AiScan",     "Stop",         "ExportEvents", "RemoveFile", "EditMask",
                              "PreviousAi", "NextAi",       "VideoQueue",  "Events",      "AudioVolume",
                              "AudioMuted", "AudioSettings"};

// The icon each action shows (-1: none), in the window's order.
struct ActionSpec {
  TCRNAction Id;
  const char* Name;
  int Icon;
};
constexpr ActionSpec kActions[] = {
    {TCRNAction::AudioMute, "actAudioMute", 19},
    {TCRNAction::AudioTrack, "actAudioTrack", -1},
    {TCRNAction::AudioAutomatic, "actAudioAutomatic", -1},
    {TCRNAction::AudioSettings, "actAudioSettings", 21},
    {TCRNAction::PreviousAi, "actPreviousAi", 15},
    {TCRNAction::NextAi, "actNextAi", 16},
    {TCRNAction::Help, "actHelp", -1},
    {TCRNAction::ProjectNew, "actProjectNew", -1},
    {TCRNAction::ProjectOpen, "actProjectOpen", -1},
    {TCRNAction::ProjectSave, "actProjectSave", -1},
    {TCRNAction::ProjectRename, "actProjectRename", -1},
    {TCRNAction::ProjectClose, "actProjectClose", -1},
    {TCRNAction::Exit, "actExit", -1},
    {TCRNAction::VideoAddFiles, "actVideoAddFiles", 7},
    {TCRNAction::VideoRemoveFile, "actVideoRemoveFile", 13},
    {TCRNAction::FindMovedFootage, "actFindMovedFootage", -1},
    {TCRNAction::AnalyzeSelected, "actAnalyzeSelected", 9},
    {TCRNAction::AnalyzeProject, "actAnalyzeProject", 8},
    {TCRNAction::AiRescan, "actAiRescan", 10},
    {TCRNAction::ExportReport, "actExportReport", 12},
    {TCRNAction::EditMask, "actEditMask", 14},
    {TCRNAction::StopAnalysis, "actStopAnalysis", 11},
    {TCRNAction::Options, "actOptions", -1},
    {TCRNAction::TimelineZoomIn, "actTimelineZoomIn", 0},
    {TCRNAction::TimelineZoomOut, "actTimelineZoomOut", 1},
    {TCRNAction::TimelinePreviousSegment, "actTimelinePreviousSegment", 2},
    {TCRNAction::TimelineNextSegment, "actTimelineNextSegment", 3},
    {TCRNAction::TimelineExportSegment, "actTimelineExportSegment", 4},
    {TCRNAction::ViewSource, "actViewSource", -1},
    {TCRNAction::PlayerPlayPause, "actPlayerPlayPause", 5},
    {TCRNAction::About, "actAbout", -1},
};
// A row count other than kActionCount stops the build: AllActions copies exactly that many rows,
// and ActionObjectName indexes them by enumeration value.
static_assert(std::size(kActions) == kActionCount);

// Row i must hold the action whose value is i. Two rows swapped keep the count right but would
// hand each action the other's object name; this check, run by the compiler, catches that.
constexpr bool ActionsInEnumOrder() {
  for (std::size_t i = 0; i < std::size(kActions); ++i)
    if (static_cast<std::size_t>(kActions[i].Id) != i) return false;
  return true;
}
static_assert(ActionsInEnumOrder(), "the table lists the actions in their enumeration's order");

// Returns the same pointer with its own type, so an object can be created, named and assigned in
// one expression. The object name is what findChild and style sheets go by.
template <typename T>
T* Named(T* AWidget, const char* AName) {
  AWidget->setObjectName(AName);
  return AWidget;
}

// Gives the panel an owner but no place: unless it is also put into a layout, splitter or tab, its
// bounds have to be set by hand.
QWidget* Panel(QWidget* AParent, const char* AName) {
  auto* panel = Named(new QWidget(AParent), AName);
  return panel;
}

// The action must already be in C. As the button's default action it supplies text, icon, tool tip
// and enabled state, and a click triggers it. ASize is only a minimum, so a long caption may widen
// the button. C.Buttons is keyed by AName, so a name used twice would replace the earlier entry.
QToolButton* ActionButton(TMainFormControls& C, QToolBar* ABar, const char* AName, TCRNAction AAction,
                          const QSize& ASize, Qt::ToolButtonStyle AStyle) {
  auto* button = Named(new QToolButton(ABar), AName);
  button->setDefaultAction(C.Action(AAction));
  button->setToolButtonStyle(AStyle);
  button->setMinimumSize(ASize);
  button->setAutoRaise(true);
  ABar->addWidget(button);
  C.Buttons[AName] = button;
  return button;
}

QToolBar* ToolBar(QWidget* AParent, const char* AName, int AIconSize) {
  auto* bar = Named(new QToolBar(AParent), AName);
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setFocusPolicy(Qt::TabFocus);
  bar->setIconSize(QSize(AIconSize, AIconSize));
  return bar;
}

}  // namespace

// AIndex must lie in 0 to MainIconCount() - 1; the -1 of an action without an icon has to be
// sorted out before the call.
const QString& MainIconName(int AIndex) { return kIconNames[AIndex]; }
int MainIconCount() { return static_cast<int>(std::size(kIconNames)); }

const char* ActionObjectName(TCRNAction AAction) { return kActions[static_cast<std::size_t>(AAction)].Name; }

const std::array<TCRNAction, kActionCount>& AllActions() {
  static const std::array<TCRNAction, kActionCount> kAll = [] {
    std::array<TCRNAction, kActionCount> all{};
    for (std::size_t i = 0; i < kActionCount; ++i) all[i] = kActions[i].Id;
    return all;
  }();
  return kAll;
}

// To be called once for a window: a second call would make another set of actions and menus and
// overwrite the pointers in C. The table's actions get only a name and an icon index here, no
// text, icon or shortcut.
void BuildMainFormControls(QMainWindow& W, TMainFormControls& C) {
  for (const ActionSpec& spec : kActions) {
    auto* action = Named(new QAction(&W), spec.Name);
    // Kept as a dynamic property, so the number can be read back from the action alone, without
    // the table; -1 is stored too.
    action->setProperty("iconIndex", spec.Icon);
    W.addAction(action);  // so its shortcut fires wherever the focus is
    C.Actions[static_cast<std::size_t>(spec.Id)] = action;
  }
  C.Action(TCRNAction::AudioMute)->setCheckable(true);
  C.Action(TCRNAction::AudioAutomatic)->setCheckable(true);

  // Panel1, PanelMain, PanelTimeLine, Splitter1, MemoLog and StatusBarMain are stacked in this
  // column in the order they are added. PanelMain alone has a stretch factor, so it gives or takes
  // the height when the window is resized or the log appears: showing Splitter1 and MemoLog costs
  // it 3 + 80 = 83 pixels.
  auto* central = Named(new QWidget(&W), "MainFormClient");
  W.setCentralWidget(central);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Tool bar row.
  C.Panel1 = Panel(central, "Panel1");
  auto* row1 = new QHBoxLayout(C.Panel1);
  row1->setContentsMargins(4, 0, 4, 0);
  C.MainToolBar = ToolBar(C.Panel1, "MainToolBar", 20);
  const QSize mainButton(109, 25);
  ActionButton(C, C.MainToolBar, "BtnRun", TCRNAction::AnalyzeProject, mainButton, Qt::ToolButtonTextBesideIcon);
  ActionButton(C, C.MainToolBar, "BtnMotionAnalysis", TCRNAction::AnalyzeSelected, mainButton, Qt::ToolButtonTextBesideIcon);
  ActionButton(C, C.MainToolBar, "BtnAiScan", TCRNAction::AiRescan, mainButton, Qt::ToolButtonTextBesideIcon);
  ActionButton(C, C.MainToolBar, "BtnStop", TCRNAction::StopAnalysis, mainButton, Qt::ToolButtonTextBesideIcon);
  C.MainToolBar->addSeparator()->setObjectName("MainSeparatorExport");
  ActionButton(C, C.MainToolBar, "BtnExportEvents", TCRNAction::ExportReport, mainButton, Qt::ToolButtonTextBesideIcon);
  row1->addWidget(C.MainToolBar, 1);
  // Never shown: they carry the tracking values between settings, project and recognition.
  C.LabelAITrackTravel = Named(new QLabel(C.Panel1), "LabelAITrackTravel");
  C.SpinAITrackTravel = Named(new QSpinBox(C.Panel1), "SpinAITrackTravel");
  const TCRNSettingRange& travel = kSettingRanges.AITrackTravelPercent;
  // The range goes in first because setValue clamps to the range in force, and a new spin box has
  // 0 to 99: a default of 150 set earlier would end up as 99.
  C.SpinAITrackTravel->setRange(travel.Minimum, travel.Maximum);
  C.SpinAITrackTravel->setValue(travel.Default);
  C.LabelAITrackObjectTravel = Named(new QLabel(C.Panel1), "LabelAITrackObjectTravel");
  C.SpinAITrackObjectTravel = Named(new QSpinBox(C.Panel1), "SpinAITrackObjectTravel");
  const TCRNSettingRange& objectTravel = kSettingRanges.AITrackObjectTravelPercent;
  C.SpinAITrackObjectTravel->setRange(objectTravel.Minimum, objectTravel.Maximum);
  C.SpinAITrackObjectTravel->setValue(objectTravel.Default);
  // They have a parent but no place in the layout, so without hide() they would appear in the
  // panel's top left corner when it is shown. The casts give the braced list the single element
  // type it needs.
  for (QWidget* hidden : {static_cast<QWidget*>(C.LabelAITrackTravel), static_cast<QWidget*>(C.SpinAITrackTravel),
                          static_cast<QWidget*>(C.LabelAITrackObjectTravel),
                          static_cast<QWidget*>(C.SpinAITrackObjectTravel)})
    hidden->hide();
  column->addWidget(C.Panel1);

  // Preview and files.
  C.PanelMain = Panel(central, "PanelMain");
  auto* mainRow = new QHBoxLayout(C.PanelMain);
  mainRow->setContentsMargins(0, 0, 0, 0);
  C.Splitter3 = Named(new QSplitter(Qt::Horizontal, C.PanelMain), "Splitter3");
  C.Splitter3->setChildrenCollapsible(false);
  mainRow->addWidget(C.Splitter3);

  C.PanelGrids = Panel(C.Splitter3, "PanelGrids");
  auto* grids = new QVBoxLayout(C.PanelGrids);
  grids->setContentsMargins(0, 0, 0, 0);
  grids->setSpacing(0);
  C.PanelSDL = Panel(C.PanelGrids, "PanelSDL");
  // A plain child widget does not paint its own background; this makes it fill with the palette's
  // Window colour, which is set to black on a copy so the other roles stay as they were.
  C.PanelSDL->setAutoFillBackground(true);
  {
    QPalette black = C.PanelSDL->palette();
    black.setColor(QPalette::Window, Qt::black);
    C.PanelSDL->setPalette(black);
  }
  grids->addWidget(C.PanelSDL, 1);
  C.PanelLocalTimeline = Panel(C.PanelGrids, "PanelLocalTimeline");
  C.PanelLocalTimeline->setFixedHeight(16);
  grids->addWidget(C.PanelLocalTimeline);
  C.PanelPlayerControl = Panel(C.PanelGrids, "PanelPlayerControl");
  C.PanelPlayerControl->setFixedHeight(20);
  auto* player = new QHBoxLayout(C.PanelPlayerControl);
  player->setContentsMargins(0, 0, 0, 0);
  player->setSpacing(0);
  auto* sourceBar = ToolBar(C.PanelPlayerControl, "PlayerSourceToolBar", 16);
  // The fixed widths in this row come to 104 + 110 + 136 = 350 pixels, and the range label takes
  // the rest: 450 in a row 800 wide.
  sourceBar->setFixedWidth(104);
  ActionButton(C, sourceBar, "BtnViewSource", TCRNAction::ViewSource, QSize(74, 20), Qt::ToolButtonTextOnly);
  player->addWidget(sourceBar);
  auto* range = Named(new TCRNElidedLabel("No active preview segment", C.PanelPlayerControl), "LabelLocalTimelineRange");
  range->SetFullTextToolTip(true);
  C.LabelLocalTimelineRange = range;
  C.LabelLocalTimelineRange->setContentsMargins(6, 0, 6, 0);
  player->addWidget(C.LabelLocalTimelineRange, 1);
  C.PanelAudioControl = Panel(C.PanelPlayerControl, "PanelAudioControl");
  C.PanelAudioControl->setFixedWidth(110);
  auto* audio = new QHBoxLayout(C.PanelAudioControl);
  audio->setContentsMargins(0, 0, 0, 0);
  audio->setSpacing(0);
  C.AudioToolBar = ToolBar(C.PanelAudioControl, "AudioToolBar", 16);
  C.AudioToolBar->setFixedWidth(26);
  ActionButton(C, C.AudioToolBar, "BtnAudioMute", TCRNAction::AudioMute, QSize(24, 20), Qt::ToolButtonIconOnly);
  audio->addWidget(C.AudioToolBar);
  C.TrackPlaybackVolume = Named(new QSlider(Qt::Horizontal, C.PanelAudioControl), "TrackPlaybackVolume");
  const TCRNSettingRange& volume = kSettingRanges.PlaybackVolumePercent;
  // As with the spin boxes, the range precedes the value, since a new slider stops at 99. The page
  // step is what Page Up and Page Down move by.
  C.TrackPlaybackVolume->setRange(volume.Minimum, volume.Maximum);
  C.TrackPlaybackVolume->setPageStep(10);
  C.TrackPlaybackVolume->setValue(volume.Default);
  C.TrackPlaybackVolume->setTickPosition(QSlider::NoTicks);
  audio->addWidget(C.TrackPlaybackVolume, 1);
  player->addWidget(C.PanelAudioControl);
  C.LabelLocalTimelinePosition = Named(new QLabel(C.PanelPlayerControl), "LabelLocalTimelinePosition");
  C.LabelLocalTimelinePosition->setFixedWidth(136);
  C.LabelLocalTimelinePosition->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  player->addWidget(C.LabelLocalTimelinePosition);
  grids->addWidget(C.PanelPlayerControl);

  C.PanelFiles = Panel(C.Splitter3, "PanelFiles");
  auto* files = new QVBoxLayout(C.PanelFiles);
  files->setContentsMargins(0, 0, 0, 0);
  C.PageResults = Named(new QTabWidget(C.PanelFiles), "PageResults");
  files->addWidget(C.PageResults);
  C.TabQueue = Panel(C.PageResults, "TabQueue");
  auto* queue = new QVBoxLayout(C.TabQueue);
  queue->setContentsMargins(0, 0, 0, 0);
  queue->setSpacing(0);
  C.PanelFTitle = Panel(C.TabQueue, "PanelFTitle");
  C.PanelFTitle->setFixedHeight(36);
  auto* title = new QHBoxLayout(C.PanelFTitle);
  title->setContentsMargins(4, 4, 4, 4);
  auto* queueBar = ToolBar(C.PanelFTitle, "QueueToolBar", 20);
  const QSize queueButton(112, 25);
  C.ButtonFileListAdd =
      ActionButton(C, queueBar, "ButtonFileListAdd", TCRNAction::VideoAddFiles, queueButton, Qt::ToolButtonTextBesideIcon);
  C.ButtonFileListRemove = ActionButton(C, queueBar, "ButtonFileListRemove", TCRNAction::VideoRemoveFile, queueButton,
                                        Qt::ToolButtonTextBesideIcon);
  ActionButton(C, queueBar, "BtnEditMask", TCRNAction::EditMask, queueButton, Qt::ToolButtonTextBesideIcon);
  title->addWidget(queueBar);
  queue->addWidget(C.PanelFTitle);
  C.FileListHost = Panel(C.TabQueue, "FileListHost");
  auto* host = new QVBoxLayout(C.FileListHost);
  host->setContentsMargins(6, 3, 3, 3);
  queue->addWidget(C.FileListHost, 1);
  C.PageResults->addTab(C.TabQueue, "Video queue");

  C.TabEvents = Panel(C.PageResults, "TabEvents");
  auto* events = new QVBoxLayout(C.TabEvents);
  events->setContentsMargins(0, 0, 0, 0);
  events->setSpacing(0);
  C.PanelReview = Panel(C.TabEvents, "PanelReview");
  // The review panel has a fixed height but no layout, so its two labels and two combo boxes need
  // their bounds set explicitly, and again whenever the panel's width changes.
  C.PanelReview->setFixedHeight(94);
  C.LabelReviewSummary = Named(new TCRNElidedLabel(C.PanelReview), "LabelReviewSummary");
  C.ComboResultFilter = Named(new QComboBox(C.PanelReview), "ComboResultFilter");
  C.ComboResultFilter->addItems({"All events", "People", "Vehicles", "Motion", "Near threshold"});
  C.ComboObjectFilter = Named(new QComboBox(C.PanelReview), "ComboObjectFilter");
  C.ComboObjectFilter->addItem("All objects");
  auto* note = Named(new TCRNElidedLabel(C.PanelReview), "LabelReviewNote");
  note->SetFullTextToolTip(true);  // a short window shows the lines that fit
  C.LabelReviewNote = note;
  C.LabelReviewNote->setWordWrap(true);
  C.LabelReviewNote->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  events->addWidget(C.PanelReview);
  C.ListEvents = Named(new QTreeView(C.TabEvents), "ListEvents");
  C.ListEvents->setRootIsDecorated(false);
  C.ListEvents->setItemsExpandable(false);
  // Rows of one height let the view place thousands of them without asking
  // each for its size.
  C.ListEvents->setUniformRowHeights(true);
  C.ListEvents->setSelectionBehavior(QAbstractItemView::SelectRows);
  C.ListEvents->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // setModel does not take ownership, so the view is made the model's parent. The model has to be
  // in place before the minimum height is worked out, because the header's size hint is measured
  // from the model's captions.
  C.ListEventsModel = new TCRNEventListModel(C.ListEvents);
  C.ListEvents->setModel(C.ListEventsModel);
  C.ListEvents->header()->setStretchLastSection(false);
  // Room for the captions and one row is enough: a taller least height would
  // keep the window from ever getting short enough to hide the review labels.
  C.ListEvents->setMinimumHeight(C.ListEvents->header()->sizeHint().height() +
                                 C.ListEvents->fontMetrics().lineSpacing() + 2 * C.ListEvents->frameWidth() + 4);
  // With a 24-pixel header, 16-pixel line spacing and a 1-pixel frame, that minimum is 24 + 16 + 2
  // + 4 = 46 pixels.
  events->addWidget(C.ListEvents, 1);
  C.PageResults->addTab(C.TabEvents, "Events");
  C.PageResults->setCurrentIndex(0);

  // Adding the panels in this order fixes their indexes, 0 for the preview and 1 for the files,
  // which the stretch factors refer to. If the window grows by 100 pixels in width, the preview
  // gets all 100 and the files panel keeps its width.
  C.Splitter3->addWidget(C.PanelGrids);
  C.Splitter3->addWidget(C.PanelFiles);
  C.Splitter3->setStretchFactor(0, 1);
  C.Splitter3->setStretchFactor(1, 0);
  column->addWidget(C.PanelMain, 1);

  // Timeline panel.
  C.PanelTimeLine = Panel(central, "PanelTimeLine");
  // The tool bar takes 28 of these 232 pixels, so the motion timeline's host has 204.
  C.PanelTimeLine->setFixedHeight(232);
  auto* timeline = new QVBoxLayout(C.PanelTimeLine);
  timeline->setContentsMargins(0, 0, 0, 0);
  timeline->setSpacing(0);
  C.TimelineToolBar = ToolBar(C.PanelTimeLine, "TimelineToolBar", 20);
  C.TimelineToolBar->setFixedHeight(28);
  const QSize tlButton(100, 21);
  C.TimelineToolBar->addSeparator();
  ActionButton(C, C.TimelineToolBar, "ToolButtonZoomIn", TCRNAction::TimelineZoomIn, tlButton, Qt::ToolButtonIconOnly);
  ActionButton(C, C.TimelineToolBar, "ToolButtonZoomOut", TCRNAction::TimelineZoomOut, tlButton, Qt::ToolButtonIconOnly);
  C.TimelineToolBar->addSeparator()->setObjectName("ToolButtonTimelineSeparator");
  ActionButton(C, C.TimelineToolBar, "ToolButtonPreviousSegment", TCRNAction::TimelinePreviousSegment, tlButton,
               Qt::ToolButtonIconOnly)
      ->setToolTip("Previous AI Event");
  ActionButton(C, C.TimelineToolBar, "ToolButtonNextSegment", TCRNAction::TimelineNextSegment, tlButton,
               Qt::ToolButtonIconOnly)
      ->setToolTip("Next AI Event");
  C.TimelineToolBar->addSeparator();
  ActionButton(C, C.TimelineToolBar, "ToolButtonExportSegment", TCRNAction::TimelineExportSegment, tlButton,
               Qt::ToolButtonIconOnly)
      ->setToolTip("Export Selected Segment");
  C.TimelineToolBar->addSeparator()->setObjectName("ToolButtonAiSeparator");
  ActionButton(C, C.TimelineToolBar, "BtnPreviousAi", TCRNAction::PreviousAi, tlButton, Qt::ToolButtonTextOnly);
  ActionButton(C, C.TimelineToolBar, "BtnNextAi", TCRNAction::NextAi, tlButton, Qt::ToolButtonTextOnly);
  // No action stands behind this button, so it sets its own caption, is not entered in C.Buttons
  // and needs its click connected separately.
  C.BtnLocateSource = Named(new QToolButton(C.TimelineToolBar), "BtnLocateSource");
  C.BtnLocateSource->setText("Locate video...");
  C.BtnLocateSource->setAutoRaise(true);
  // The tool bar wraps the widget in a QAction. Showing or hiding has to go through that action,
  // since setVisible on the button itself does not work inside a tool bar, so the item is kept in
  // C.
  C.BtnLocateSourceItem = C.TimelineToolBar->addWidget(C.BtnLocateSource);
  C.BtnLocateSourceItem->setObjectName("BtnLocateSourceItem");
  // Beside it, for a project that lost many videos at once.
  C.BtnFindMovedFootage = Named(new QToolButton(C.TimelineToolBar), "BtnFindMovedFootage");
  // Built without ActionButton, which does not hand back the tool bar's item; caption and enabled
  // state still come from the action.
  C.BtnFindMovedFootage->setDefaultAction(C.Action(TCRNAction::FindMovedFootage));
  C.BtnFindMovedFootage->setToolButtonStyle(Qt::ToolButtonTextOnly);
  C.BtnFindMovedFootage->setAutoRaise(true);
  C.BtnFindMovedFootageItem = C.TimelineToolBar->addWidget(C.BtnFindMovedFootage);
  C.BtnFindMovedFootageItem->setObjectName("BtnFindMovedFootageItem");
  timeline->addWidget(C.TimelineToolBar);
  C.TimelineHost = Panel(C.PanelTimeLine, "TimelineHost");
  auto* timelineHost = new QVBoxLayout(C.TimelineHost);
  timelineHost->setContentsMargins(0, 0, 0, 0);
  timeline->addWidget(C.TimelineHost, 1);
  column->addWidget(C.PanelTimeLine);

  // The log between the timeline panel and the status bar, hidden until "Log" is ticked.
  C.Splitter1 = Named(new QFrame(central), "Splitter1");
  // A plain QFrame, not a QSplitter: it shows the sizing cursor but resizes nothing by itself.
  // Dragging it takes mouse handling that changes the log's fixed height. It has to be shown and
  // hidden together with MemoLog.
  C.Splitter1->setFixedHeight(3);
  C.Splitter1->setCursor(Qt::SizeVerCursor);
  C.Splitter1->hide();
  column->addWidget(C.Splitter1);
  C.MemoLog = Named(new QPlainTextEdit(central), "MemoLog");
  C.MemoLog->setReadOnly(true);
  C.MemoLog->setFixedHeight(80);
  C.MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Past this many lines the oldest is dropped for each one appended, which bounds the memory of a
  // long run.
  C.MemoLog->setMaximumBlockCount(kLogLinesKept);
  C.MemoLog->hide();
  column->addWidget(C.MemoLog);

  // Status bar: four panels, with the progress and "Log" laid over its right end.
  C.StatusBarMain = Panel(central, "StatusBarMain");
  // An ordinary panel in the column, not the QMainWindow status bar. It has no layout, so the
  // children below need their bounds set explicitly.
  C.StatusBarMain->setFixedHeight(21);
  for (int i = 0; i < 4; ++i) {
    // A text longer than its panel ends in an ellipsis and shows whole as the tool tip.
    auto* panel = new TCRNElidedLabel(C.StatusBarMain);
    panel->SetFullTextToolTip(true);
    C.StatusPanels[i] = panel;
    C.StatusPanels[i]->setObjectName(QString("StatusPanel%1").arg(i));
    C.StatusPanels[i]->setFrameShape(QFrame::StyledPanel);
    C.StatusPanels[i]->setContentsMargins(4, 0, 4, 0);
  }
  // This and the next two controls must be created after the four panels: later siblings are
  // stacked above earlier ones, and these overlap the panels.
  C.LabelProgress = Named(new TCRNElidedLabel(C.StatusBarMain), "LabelProgress");
  C.LabelProgress->hide();
  C.ProgressBarScan = Named(new QProgressBar(C.StatusBarMain), "ProgressBarScan");
  C.ProgressBarScan->setRange(0, 100);
  C.ProgressBarScan->setValue(0);
  C.ProgressBarScan->setTextVisible(false);
  C.CheckDetails = Named(new QCheckBox("Log", C.StatusBarMain), "CheckDetails");
  column->addWidget(C.StatusBarMain);

  // Menus.
  QMenuBar* bar = W.menuBar();
  bar->setObjectName("MainMenu");
  C.MainMenuProject = Named(bar->addMenu(QString()), "miProject");
  C.MainMenuProject->addAction(C.Action(TCRNAction::ProjectNew));
  C.MainMenuProject->addAction(C.Action(TCRNAction::ProjectOpen));
  C.miRecentProjects = Named(C.MainMenuProject->addMenu(QString()), "miRecentProjects");
  C.MainMenuProject->addAction(C.Action(TCRNAction::ProjectSave));
  C.MainMenuProject->addAction(C.Action(TCRNAction::ProjectRename));
  C.MainMenuProject->addAction(C.Action(TCRNAction::ProjectClose));
  C.MainMenuProject->addSeparator();
  C.MainMenuProject->addAction(C.Action(TCRNAction::Exit));
  C.miFiles = Named(bar->addMenu(QString()), "miFiles");
  for (TCRNAction a :
       {TCRNAction::VideoAddFiles, TCRNAction::VideoRemoveFile, TCRNAction::FindMovedFootage, TCRNAction::ViewSource})
    C.miFiles->addAction(C.Action(a));
  C.miAnalyze = Named(bar->addMenu(QString()), "miAnalyze");
  for (TCRNAction a : {TCRNAction::AnalyzeSelected, TCRNAction::AnalyzeProject, TCRNAction::AiRescan,
                       TCRNAction::ExportReport, TCRNAction::StopAnalysis})
    C.miAnalyze->addAction(C.Action(a));
  C.miTools = Named(bar->addMenu(QString()), "miTools");
  C.miTools->addAction(C.Action(TCRNAction::EditMask));
  C.miTools->addAction(C.Action(TCRNAction::Options));
  C.miAudio = Named(bar->addMenu("Audio"), "miAudio");
  C.miAudio->addAction(C.Action(TCRNAction::AudioMute));
  C.miAudioTrack = Named(C.miAudio->addMenu("Audio track"), "miAudioTrack");
  C.miAudioTrack->menuAction()->setObjectName("miAudioTrackAction");
  C.miAudioTrack->addAction(C.Action(TCRNAction::AudioAutomatic));
  C.miAudio->addAction(C.Action(TCRNAction::AudioSettings));
  C.miHelp = Named(bar->addMenu(QString()), "miHelp");
  C.miHelp->addAction(C.Action(TCRNAction::Help));
  C.miHelp->addSeparator();
  C.miWebsite = Named(C.miHelp->addAction(QString()), "miWebsite");
  C.miHelp->addSeparator();
  C.miSupport = Named(C.miHelp->addAction(QString()), "miSupport");
  C.miHelp->addSeparator();
  C.miHelp->addAction(C.Action(TCRNAction::About));

  // Popups.
  C.TimelinePopup = Named(new QMenu(&W), "TimelinePopup");
  // A QMenu hides a separator at its top, so this one shows only once entries are inserted above
  // it.
  C.TimelinePopup->addSeparator();
  C.BtnResetSelection = Named(C.TimelinePopup->addAction("Restore original motion threshold"), "BtnResetSelection");
  C.BtnApplySelectionQueue =
      Named(C.TimelinePopup->addAction("Use this threshold for every video"), "BtnApplySelectionQueue");
  C.BtnSavedRecognition = Named(C.TimelinePopup->addAction("Open previous saved AI analysis"), "BtnSavedRecognition");
  // This popup has entries of its own instead of the shared actions: a change of text, tick or
  // enabled state on the main action does not reach them and has to be applied here as well.
  C.PreviewPopup = Named(new QMenu(&W), "PreviewPopup");
  C.miPreviewPlayPause =
      Named(C.PreviewPopup->addAction(C.Action(TCRNAction::PlayerPlayPause)->text()), "miPreviewPlayPause");
  C.PreviewPopup->addSeparator();
  C.miPreviewAudioMute = Named(C.PreviewPopup->addAction("Mute"), "miPreviewAudioMute");
  C.miPreviewAudioTrack = Named(C.PreviewPopup->addMenu("Audio track"), "miPreviewAudioTrack");
  C.miPreviewAudioAutomatic = Named(C.miPreviewAudioTrack->addAction("Automatic"), "miPreviewAudioAutomatic");
  C.miPreviewAudioAutomatic->setCheckable(true);
  C.miPreviewAudioSettings = Named(C.PreviewPopup->addAction("Audio settings..."), "miPreviewAudioSettings");
  // The signal gives the position in the panel's own coordinates while popup wants screen
  // coordinates: a click at (10, 5) in a panel whose corner is at (300, 200) opens the menu at
  // (310, 205). The lambda copies both pointers because the loop variable is gone by then, and the
  // menu as context object ends the connection when it is destroyed.
  for (QWidget* w : {C.PanelSDL, C.PanelLocalTimeline, C.PanelPlayerControl}) {
    w->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(w, &QWidget::customContextMenuRequested, C.PreviewPopup,
                     [w, menu = C.PreviewPopup](const QPoint& p) { menu->popup(w->mapToGlobal(p)); });
  }
  C.FileListPopup = Named(new QMenu(&W), "FileListPopup");
  for (TCRNAction a : {TCRNAction::VideoAddFiles, TCRNAction::AnalyzeProject, TCRNAction::AnalyzeSelected,
                       TCRNAction::AiRescan, TCRNAction::StopAnalysis, TCRNAction::ExportReport, TCRNAction::EditMask})
    C.FileListPopup->addAction(C.Action(a));

  // The custom controls (video list, motion timeline, local timeline) are
  // created by the window into these hosts.
  (void)host;
  (void)timelineHost;
  // The zero margins let the local timeline fill the whole 16-pixel strip; a widget added to this
  // layout also becomes a child of the panel.
  auto* localHost = new QVBoxLayout(C.PanelLocalTimeline);
  localHost->setContentsMargins(0, 0, 0, 0);
}

}  // namespace crn
