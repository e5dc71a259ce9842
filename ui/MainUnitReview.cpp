// The main window's side of its collaborators: the wiring of commands and
// control signals to them, and the routes they ask of the window.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTimer>
#include <QItemSelectionModel>
#include <QTreeView>
#include <functional>

#include "project/CRNProjectModel.h"
#include "review/CRNLocalTimeline.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "playback/CRNEventPreviewPlayer.h"
#include "ui/CRNPreviewSurface.h"
#include "ui/MainUnit.h"

namespace crn {

// Wires actions, buttons, filter boxes, the event list, the timeline and the playback clock to the
// collaborators, and answers requests those collaborators make of the window. Signals go out
// through lambdas; requests come back through small overrides that touch a control, an action or
// the file list. The wiring uses FTimeline and TimerPlaybackClock without a check, so both must
// exist before it runs. The file list may still be absent, and the overrides that need it then do
// nothing.
void TMainForm::ConnectReviewCommands() {
  TCRNProjectCommands& project = FProjectCommands;
  const std::pair<TCRNAction, void (TCRNProjectCommands::*)()> kCommands[] = {
      {TCRNAction::ProjectNew, &TCRNProjectCommands::actProjectNewExecute},
      {TCRNAction::ProjectOpen, &TCRNProjectCommands::actProjectOpenExecute},
      {TCRNAction::ProjectSave, &TCRNProjectCommands::actProjectSaveExecute},
      {TCRNAction::ProjectRename, &TCRNProjectCommands::actProjectRenameExecute},
      {TCRNAction::ProjectClose, &TCRNProjectCommands::actProjectCloseExecute},
      {TCRNAction::VideoAddFiles, &TCRNProjectCommands::actVideoAddFilesExecute},
      {TCRNAction::VideoRemoveFile, &TCRNProjectCommands::actVideoRemoveFileExecute},
      {TCRNAction::FindMovedFootage, &TCRNProjectCommands::actFindMovedFootageExecute},
  };
  // The member pointer is copied into each lambda because the table dies with this call; project
  // refers to a member of the window, so holding it by reference stays valid.
  for (const auto& [name, handler] : kCommands)
    connect(C.Action(name), &QAction::triggered, this, [&project, handler = handler] { (project.*handler)(); });
  connect(C.BtnLocateSource, &QToolButton::clicked, this, [this] { FProjectCommands.LocateSourceClick(); });
  const std::pair<QAction*, std::function<void()>> kPopup[] = {
      {C.BtnResetSelection, [this] { FReviewPanel.ResetSelectionClick(); }},
      {C.BtnApplySelectionQueue, [this] { FReviewPanel.ApplySelectionQueueClick(); }},
      {C.BtnSavedRecognition, [this] { FDisplayed.SavedRecognitionClick(); }},
  };
  // connect keeps its own copy of the std::function, so the local table may go; the signal's
  // checked argument is dropped.
  for (const auto& [item, handler] : kPopup) connect(item, &QAction::triggered, this, handler);
  // Only the user's choices: code that refills the boxes raises no change.
  connect(C.ComboResultFilter, &QComboBox::activated, this, [this] { FReviewPanel.ResultFilterChange(); });
  connect(C.ComboObjectFilter, &QComboBox::activated, this, [this] { FReviewPanel.ResultFilterChange(); });
  // Selection signals also come from code; the panel's guard drops those.
  connect(C.ListEvents->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { FReviewPanel.EventListSelect(); });
  // The connection above belongs to the selection model the list has now. A later setModel would
  // replace it and leave the connection behind, so the list needs its model before this wiring.
  C.ListEvents->setSelectionMode(QAbstractItemView::SingleSelection);
  InstallEventListColours(C.ListEvents);

  // These are assigned callbacks, not signals: a later assignment replaces the handler, and no
  // receiver object ends the link, so they must not fire once the window's collaborators are gone.
  FTimeline->OnThresholdChanged = [this](TQZMotionTimeline*, int32_t APercent) {
    FReviewPanel.TimelineThresholdChanged(APercent);
  };
  FTimeline->OnSegmentSelected = [this](TQZMotionTimeline*, TQZMotionEvent* AEvent) {
    FTimelinePreview.TimelineSegmentSelected(AEvent);
  };
  FTimeline->OnSegmentPlayRequested = [this](TQZMotionTimeline*, TQZMotionEvent* AEvent) {
    FTimelinePreview.TimelineSegmentPlayRequested(AEvent);
  };
  FTimeline->OnSegmentStopRequested = [this](TQZMotionTimeline*, TQZMotionEvent* AEvent) {
    FTimelinePreview.TimelineSegmentStopRequested(AEvent);
  };

  // The preview's commands.
  const std::pair<TCRNAction, std::function<void()>> kPreview[] = {
      {TCRNAction::TimelinePreviousSegment, [this] { FTimelinePreview.StepSegment(-1); }},
      {TCRNAction::TimelineNextSegment, [this] { FTimelinePreview.StepSegment(+1); }},
      {TCRNAction::PreviousAi, [this] { FTimelinePreview.StepAiInterval(-1, true); }},
      {TCRNAction::NextAi, [this] { FTimelinePreview.StepAiInterval(+1, true); }},
      {TCRNAction::ViewSource, [this] { FTimelinePreview.ViewSourceExecute(); }},
      {TCRNAction::PlayerPlayPause, [this] { FPlayback.actPlayerPlayPauseExecute(); }},
  };
  for (const auto& [name, handler] : kPreview) connect(C.Action(name), &QAction::triggered, this, handler);
  // Goes through the action instead of calling playback, so the menu item and the action share one
  // path.
  connect(C.miPreviewPlayPause, &QAction::triggered, this, [this] { TriggerAction(TCRNAction::PlayerPlayPause); });
  connect(TimerPlaybackClock, &QTimer::timeout, this, [this] { FPlayback.PlaybackClockTick(); });
}

// --- Hosts -----------------------------------------------------------------------------

void TMainForm::ClearLog() { C.MemoLog->clear(); }

// Both tooltips carry the full text, readable even where the label cuts it off. QProgressBar
// ignores a value outside its range, so the texts can change while the bar stays put.
void TMainForm::SetProgressText(const QString& AText, int APercent) {
  C.LabelProgress->setText(AText);
  C.LabelProgress->setToolTip(AText);
  C.ProgressBarScan->setToolTip(AText);
  C.ProgressBarScan->setValue(APercent);
}

void TMainForm::InvalidateFileRow(const std::string& AFileId) {
  if (FFileListView) FFileListView->InvalidateFile(AFileId, false);
}

// Passes the flag on either way, so the same route sets and clears the mark; without a list it is
// dropped, not kept for later.
void TMainForm::MarkResultUnreadable(const std::string& AFileId, bool AUnreadable) {
  if (FFileListView) FFileListView->SetResultUnreadable(AFileId, AUnreadable);
}

void TMainForm::AwaitStripResult(const std::string& AFileKey) {
  if (FFileListView) FFileListView->Workers().AwaitShownResult(AFileKey);
}

// Takes ownership of the entry and moves it on to the list's workers; with no list it is destroyed
// on return.
void TMainForm::StripResultRead(const std::string& AFileKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry) {
  if (FFileListView) FFileListView->Workers().ShownResultRead(AFileKey, std::move(AEntry));
}

void TMainForm::RepaintFileList() {
  if (FFileListView) FFileListView->update();
}

bool TMainForm::ActionEnabled(TCRNAction AAction) const { return C.Action(AAction)->isEnabled(); }

// The connected handlers run before this returns, so a caller must expect state to have changed.
void TMainForm::TriggerAction(TCRNAction AAction) { C.Action(AAction)->trigger(); }

void TMainForm::ShowEventsPage() { C.PageResults->setCurrentWidget(C.TabEvents); }

// Answered from the details box, not from the log's own visibility.
bool TMainForm::LogShown() const { return C.CheckDetails->isChecked(); }

}  // namespace crn
