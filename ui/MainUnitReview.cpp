// The main window's side of the project commands, the displayed result and
// the review panel: the signal wiring and what the three collaborators ask
// of the window.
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
#include <QTreeWidget>

#include "project/CRNProjectModel.h"
#include "review/CRNLocalTimeline.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "ui/MainUnit.h"

namespace crn {

void TMainForm::ConnectReviewCommands() {
  const std::pair<const char*, void (TMainForm::*)()> kCommands[] = {
      {"actProjectNew", &TMainForm::actProjectNewExecute},
      {"actProjectOpen", &TMainForm::actProjectOpenExecute},
      {"actProjectSave", &TMainForm::actProjectSaveExecute},
      {"actProjectRename", &TMainForm::actProjectRenameExecute},
      {"actProjectClose", &TMainForm::actProjectCloseExecute},
      {"actVideoAddFiles", &TMainForm::actVideoAddFilesExecute},
      {"actVideoRemoveFile", &TMainForm::actVideoRemoveFileExecute},
  };
  for (const auto& [name, handler] : kCommands)
    connect(C.Action(name), &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  connect(C.BtnLocateSource, &QToolButton::clicked, this, [this] { LocateSourceClick(); });
  const std::pair<const char*, void (TMainForm::*)()> kPopup[] = {
      {"BtnResetSelection", &TMainForm::ResetSelectionClick},
      {"BtnApplySelectionQueue", &TMainForm::ApplySelectionQueueClick},
      {"BtnSavedRecognition", &TMainForm::SavedRecognitionClick},
  };
  for (const auto& [name, handler] : kPopup)
    if (QAction* item = C.TimelinePopup->findChild<QAction*>(name))
      connect(item, &QAction::triggered, this, [this, handler = handler] { (this->*handler)(); });
  // Only the user's choices: code that refills the boxes raises no change.
  connect(C.ComboResultFilter, &QComboBox::activated, this, [this] { ResultFilterChange(); });
  connect(C.ComboObjectFilter, &QComboBox::activated, this, [this] { ResultFilterChange(); });
  // Selection signals also come from code; the panel's guard drops those.
  connect(C.ListEvents, &QTreeWidget::itemSelectionChanged, this, [this] { EventListSelect(); });
  C.ListEvents->setSelectionMode(QAbstractItemView::SingleSelection);
  InstallEventListColours(C.ListEvents);

  FTimeline->OnThresholdChanged = [this](TQZMotionTimeline*, int32_t APercent) { TimelineThresholdChanged(APercent); };
  auto select = [this](TQZMotionTimeline*, TQZMotionEvent* AEvent) {
    const TQZMotionAnalysisResult* result = DisplayedResult();
    if (!result || !AEvent) return;
    for (size_t i = 0; i < result->Events().size(); ++i)
      if (result->Events()[i].get() == AEvent) SelectEventByIndex(static_cast<int32_t>(i));
  };
  FTimeline->OnEventClick = select;
  FTimeline->OnSegmentSelected = select;
}

void TMainForm::SelectEventByIndex(int32_t AIndex) {
  TQZMotionAnalysisResult* result = DisplayedResult();
  if (!result || AIndex < 0 || AIndex >= static_cast<int32_t>(result->Events().size())) return;
  FDisplayed.Facts().SelectedEventIndex = AIndex;
  if (FTimeline) FTimeline->SelectEvent(result->Events()[AIndex].get());
  FReviewPanel.SyncListSelection(AIndex);
  UpdateActionStates();
}

void TMainForm::SelectFirstFilteredEvent(int32_t AFirstListedEvent) {
  FDisplayed.Facts().SelectedEventIndex = -1;
  SelectEventByIndex(AFirstListedEvent);
}

// --- Hosts -----------------------------------------------------------------------------

void TMainForm::ClearLog() { C.MemoLog->clear(); }

void TMainForm::SetProgressText(const QString& AText, int APercent) {
  C.LabelProgress->setText(AText);
  C.LabelProgress->setToolTip(AText);
  C.ProgressBarScan->setToolTip(AText);
  C.ProgressBarScan->setValue(APercent);
}

void TMainForm::SetPlayerControlsEnabled(bool AEnabled, bool APreviewFirst) {
  FPlayerControlsEnabled = AEnabled;
  FPreviewSourceMode = false;
  // Preselects the first event the list shows.
  if (AEnabled && APreviewFirst && C.ListEvents->topLevelItemCount() > 0)
    SelectEventByIndex(C.ListEvents->topLevelItem(0)->data(0, Qt::UserRole).toInt());
}

void TMainForm::InvalidateFileRow(const std::string& AFileId) {
  if (FFileListView) FFileListView->InvalidateFile(AFileId, false);
}

void TMainForm::RepaintFileList() {
  if (FFileListView) FFileListView->update();
}

TCRNKeepPreviewFacts TMainForm::KeepPreviewFacts(const TCRNProjectFile*) const {
  // No preview player is held yet, so a reload never has one to keep.
  TCRNKeepPreviewFacts facts;
  facts.SourceMode = FPreviewSourceMode;
  return facts;
}

void TMainForm::ClearPreview() {
  FPreviewSourceMode = false;
  if (FLocalTimeline) {
    FLocalTimeline->setEnabled(false);
    FLocalTimeline->ClearSegment();
  }
}

void TMainForm::SetPreviewAvailable(bool AAvailable) {
  FPlayerControlsEnabled = AAvailable;
  if (FLocalTimeline) FLocalTimeline->setEnabled(AAvailable);
}

void TMainForm::PreviewSourceVideo() {
  TCRNProjectFile* file = SelectedProjectFile();
  FPreviewSourceMode = file && file->SourceAvailable;
}

void TMainForm::ShowEventsPage() { C.PageResults->setCurrentWidget(C.TabEvents); }

bool TMainForm::LogShown() const { return C.CheckDetails->isChecked(); }

bool TMainForm::ReviewFiltersActive() const {
  return C.ComboResultFilter->currentIndex() > 0 || SelectedObjectClassId() >= 0;
}

}  // namespace crn
