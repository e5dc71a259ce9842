#pragma once
// The "Events" page: summary and note, the two filter boxes, the event list
// and the per-file selection threshold. The list and the object filter are
// caches of the displayed result, compared by identity and dropped whenever
// the result is replaced. Qt raises selection and index signals for changes
// made by code as well, so every rebuild runs under FUpdatingWorkflow and the
// handlers ignore what arrives while it is set.
#include <QString>
#include <cstdint>
#include <string>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionEvents.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNWindowServices.h"

class TCRNProject;
struct TCRNProjectFile;
class TQZMotionTimeline;
class QAction;
class QComboBox;
class QLabel;
class QToolButton;
class QTreeView;
class QWidget;

namespace crn {

class TCRNEventListModel;

// The controls the review panel owns, and the Ai Scan action whose hint it keeps.
struct TCRNReviewPanelControls {
  QWidget* PanelReview = nullptr;
  QLabel* LabelReviewSummary = nullptr;
  QLabel* LabelReviewNote = nullptr;
  QComboBox* ComboResultFilter = nullptr;
  QComboBox* ComboObjectFilter = nullptr;
  QTreeView* ListEvents = nullptr;
  TCRNEventListModel* ListEventsModel = nullptr;
  QToolButton* BtnLocateSource = nullptr;
  QAction* BtnLocateSourceItem = nullptr;
  QAction* BtnFindMovedFootageItem = nullptr;  // shown with the Locate button
  // The timeline popup's threshold and saved-analysis items.
  QAction* BtnResetSelection = nullptr;
  QAction* BtnApplySelectionQueue = nullptr;
  QAction* BtnSavedRecognition = nullptr;
  QAction* AiRescan = nullptr;
};

class TCRNReviewPanel final : public TCRNReviewRoutes {
 public:
  TCRNReviewPanel(TCRNWindowServices& AServices, const TCRNReviewPanelControls& AControls);
  // The list's model outlives the panel (the window's controls go after its
  // collaborators): it stops reading through the panel here.
  ~TCRNReviewPanel();
  TCRNReviewPanel(const TCRNReviewPanel&) = delete;
  TCRNReviewPanel& operator=(const TCRNReviewPanel&) = delete;

  bool UpdatingWorkflow() const { return FUpdatingWorkflow; }
  int32_t SelectedObjectClassId() const override;
  TCRNResultFilter SelectedResultFilter() const override;
  TCRNPreviewFilter PreviewFilter() const override { return {SelectedResultFilter(), SelectedObjectClassId()}; }
  bool FiltersActive() const override;
  void RebuildObjectFilter();
  void RefreshEventList();
  void UpdateReviewPanel() override { UpdateReviewPanel(CanRecognizeSelectedFile()); }
  // With CanRecognizeSelectedFile's answer already known (a refresh of the
  // command states asks once).
  void UpdateReviewPanel(bool ARecognizable);
  bool CanRecognizeSelectedFile() const override;
  void SetFileSelectionThreshold(TCRNProjectFile* AFile, int32_t APercent);
  void ForgetResult() override;
  void SyncListSelection(int32_t AEventIndex) override;

  void TimelineThresholdChanged(int32_t AThresholdPercent);
  void ResetSelectionClick();
  void ApplySelectionQueueClick();
  void ResultFilterChange() override;
  void EventListSelect();

 private:
  TCRNWindowServices& FServices;
  const TCRNReviewPanelControls C;
  // What the event list and the object filter were filled from. A result is
  // compared by address only while these are valid: a freed result's address
  // may come back, and no result at all must still empty the list.
  bool FEventListValid = false;
  const TQZMotionAnalysisResult* FEventListResult = nullptr;
  int FEventListFilter = -1;
  int32_t FEventListObjectClass = -1;
  bool FObjectFilterValid = false;
  const TQZMotionAnalysisResult* FObjectFilterResult = nullptr;
  bool FUpdatingWorkflow = false;
};

// Row colours of the event list: the delegate paints the colour the model
// gives each row.
void InstallEventListColours(QTreeView* AList);
// The width, in the list's logical pixels, that column AColumn needs for
// ATypical, or with AListed for the longest text it lists when that is
// longer, drawn bold as highlighted rows are, with the cell's margins. Times
// of an hour or more are longer than those below an hour.
int EventColumnTextWidth(const QTreeView& AList, int AColumn, const QString& ATypical, bool AListed);

}  // namespace crn
