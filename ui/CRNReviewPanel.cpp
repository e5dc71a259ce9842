/*
 * Keeps the review panel, the event list, the two filter boxes and the timeline in step with the
 * displayed result. UpdateReviewPanel gathers facts about the project, file and result, has the
 * panel's state computed from them, copies it to the controls and then refreshes the list.
 * Handlers for filters, thresholds and list clicks change the stored settings or the selection and
 * come back through the same refresh. FUpdatingWorkflow is up while code changes the controls, so
 * that the handlers testing it do not take those changes for the user's. The list and the object
 * filter are cached by result pointer, so ForgetResult has to be called when a result goes.
 */
#include "ui/CRNReviewPanel.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QItemSelectionModel>
#include <QTreeView>
#include <algorithm>
#include <filesystem>
#include <optional>

#include "motion/CRNMotionEventFilter.h"
#include "platform/Numbers.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSettingRanges.h"
#include "project/storage/ProjectStorage.h"
#include "qtlayer/CRNStyleUtils.h"
#include "review/CRNEventColors.h"
#include "review/QZMotionTimeline.h"
#include "ui/CRNEventListModel.h"

namespace crn {
namespace {

constexpr int kRowColourRole = TCRNEventListModel::kRowColourRole;

// Paints a coloured row with the row's blend and bold contrasting text; plain
// rows keep the style's drawing.
class TEventRowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  // Changes only the drawing options, after the base class has filled them in. A row whose colour
  // role is not valid returns early and looks as the style draws it.
  void initStyleOption(QStyleOptionViewItem* AOption, const QModelIndex& AIndex) const override {
    QStyledItemDelegate::initStyleOption(AOption, AIndex);
    const QVariant colour = AIndex.data(kRowColourRole);
    if (!colour.isValid()) return;
    const QColor c = colour.value<QColor>();
    const bool selected = AOption->state & QStyle::State_Selected;
    // A selected row is blended towards the selection colour and any other towards the window
    // colour, so the event's own colour stays visible in both.
    const QColor fill = selected ? BlendColors(c, SelectionFillColor(), 55) : BlendColors(c, ThemeWindowColor(), 78);
    AOption->backgroundBrush = fill;
    AOption->font.setBold(true);
    const QColor text = ContrastTextColor(fill);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      AOption->palette.setColor(group, QPalette::Text, text);
      AOption->palette.setColor(group, QPalette::HighlightedText, text);
      // The highlight takes the same fill; otherwise a style that paints selected rows from the
      // palette would cover the blend with the theme's selection colour.
      AOption->palette.setColor(group, QPalette::Highlight, fill);
    }
  }
};

}  // namespace

void InstallEventListColours(QTreeView* AList) {
  // A view does not own its delegate, so the list is made its parent and frees it.
  AList->setItemDelegate(new TEventRowDelegate(AList));
  // The selection stays visible while the list has no focus.
  QPalette palette = AList->palette();
  palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Highlight));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   palette.color(QPalette::Active, QPalette::HighlightedText));
  AList->setPalette(palette);
}

// Gives the width in pixels that a column needs. It measures in bold because coloured rows are
// drawn bold; with AListed false only the typical text counts. A frame margin of 2, for instance,
// adds 2 * (2 + 1) = 6.
int EventColumnTextWidth(const QTreeView& AList, int AColumn, const QString& ATypical, bool AListed) {
  QFont bold = AList.font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  const int margins = 2 * (AList.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &AList) + 1);
  // The times of one column share their digits' widths: the longest text is
  // the widest.
  QString longest = ATypical;
  if (const auto* model = qobject_cast<const TCRNEventListModel*>(AList.model()); model && AListed) {
    const QString listed = model->LongestText(AColumn);
    // Compared by number of characters: "1:00:03.250" has 11 and replaces a typical "59:59.999"
    // with 9. On a tie the typical text stays.
    if (listed.size() > longest.size()) longest = listed;
  }
  return metrics.horizontalAdvance(longest) + margins;
}

TCRNReviewPanel::TCRNReviewPanel(TCRNWindowServices& AServices, const TCRNReviewPanelControls& AControls)
    : FServices(AServices), C(AControls) {
  if (!C.ListEventsModel) return;
  // The cells read the shown result when they are drawn.
  C.ListEventsModel->SetSource([this] {
    TCRNEventListSource source;
    TCRNDisplayedResult& shown = FServices.Displayed();
    source.Result = shown.Result();
    // Without a result the other fields keep their defaults, so the facts are not touched.
    if (!source.Result) return source;
    // These pointers lead into the displayed result's data and are fetched anew on each call; the
    // model should not keep them beyond the result.
    source.ResultFacts = &shown.ResultFacts();
    source.CurrentRecognition = &shown.Facts().CurrentRecognition;
    source.ShowingSavedRecognition = shown.Facts().ShowingSavedRecognition;
    return source;
  });
}

TCRNReviewPanel::~TCRNReviewPanel() {
  // The source lambda captures this panel, so it is taken off in case the model lives longer.
  if (C.ListEventsModel) C.ListEventsModel->SetSource(nullptr);
}

// Entry 0 of the result box means no filter, and a class id of 0 or more means that one object
// class is chosen.
bool TCRNReviewPanel::FiltersActive() const {
  return (C.ComboResultFilter && C.ComboResultFilter->currentIndex() > 0) || SelectedObjectClassId() >= 0;
}

int32_t TCRNReviewPanel::SelectedObjectClassId() const {
  if (!C.ComboObjectFilter || C.ComboObjectFilter->currentIndex() < 0) return -1;
  // The box stores the class id plus one, with 0 for all objects: data 0 gives -1, and data 1
  // gives class 0.
  return C.ComboObjectFilter->currentData().toInt() - 1;
}

TCRNResultFilter TCRNReviewPanel::SelectedResultFilter() const {
  const int index = C.ComboResultFilter ? C.ComboResultFilter->currentIndex() : -1;
  // The index is cast directly, so the entries of the box must stand in the order of the
  // TCRNResultFilter values.
  return index < 0 ? rfAll : static_cast<TCRNResultFilter>(index);
}

void TCRNReviewPanel::ForgetResult() {
  // The rows name events of the result that goes: none are drawn from it.
  if (C.ListEventsModel && C.ListEventsModel->RowsResult()) {
    // Clearing the rows can change the selection; the flag makes EventListSelect ignore that.
    FUpdatingWorkflow = true;
    C.ListEventsModel->Clear();
    FUpdatingWorkflow = false;
  }
  // The flag is dropped along with the pointer, because a later result could be allocated at the
  // same address and pass for the one already listed.
  FEventListValid = false;
  FEventListResult = nullptr;
  FObjectFilterValid = false;
  FObjectFilterResult = nullptr;
}

// Fills the object box from the classes of the displayed result and does nothing while the same
// result is shown. A class chosen before is chosen again if the new result has it; otherwise the
// box falls back to all objects.
void TCRNReviewPanel::RebuildObjectFilter() {
  QComboBox* box = C.ComboObjectFilter;
  const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
  if (!box || (FObjectFilterValid && FObjectFilterResult == result && box->count() > 0)) return;
  // Read before the box is cleared, since the id is taken from the current entry.
  const int32_t remembered = SelectedObjectClassId();
  FObjectFilterValid = true;
  FObjectFilterResult = result;
  // The classes were gathered, by id, where the result was read.
  static const std::vector<TCRNObjectClass> kNone;
  const std::vector<TCRNObjectClass>& classes = result ? FServices.Displayed().ResultFacts().ObjectClasses : kNone;
  // Sorted by name without regard to case; one entry per name.
  std::vector<std::pair<QString, int32_t>> names;
  for (const auto& [id, name] : classes) {
    QString text = QString::fromStdString(name).trimmed();
    if (text.isEmpty()) text = QString::fromStdString(Format("Object %d", id));
    // The first id with a name keeps it: "Car" as 2 and "car " as 7 give one entry with id 2. A
    // class with an empty name 7 would be listed as "Object 7".
    const bool present = std::any_of(names.begin(), names.end(), [&](const auto& n) {
      return n.first.compare(text, Qt::CaseInsensitive) == 0;
    });
    if (!present) names.emplace_back(text, id);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first, Qt::CaseInsensitive) < 0; });
  // Clearing and refilling would otherwise signal an index change for steps the user did not make.
  const QSignalBlocker block(box);
  box->clear();
  box->addItem("All objects", 0);
  for (const auto& [text, id] : names) box->addItem(text, id + 1);
  box->setCurrentIndex(0);
  if (remembered >= 0) {
    const int index = box->findData(remembered + 1);
    if (index >= 0) box->setCurrentIndex(index);
  }
  // The box's signals are blocked here, so the timeline has to be told of the class directly.
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) timeline->SetObjectClassId(SelectedObjectClassId());
}

// Rebuilds the rows only when the result pointer, the result filter or the object class differs
// from the last time. A result changed in place under the same pointer is not noticed unless
// ForgetResult is called first.
void TCRNReviewPanel::RefreshEventList() {
  QTreeView* list = C.ListEvents;
  TCRNEventListModel* model = C.ListEventsModel;
  if (FUpdatingWorkflow || !list || !model) return;
  const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
  const int filterIndex = C.ComboResultFilter ? C.ComboResultFilter->currentIndex() : -1;
  const int32_t classId = SelectedObjectClassId();
  if (FEventListValid && FEventListResult == result && FEventListFilter == filterIndex &&
      FEventListObjectClass == classId)
    return;
  FEventListValid = true;
  FEventListResult = result;
  FEventListFilter = filterIndex;
  FEventListObjectClass = classId;
  FUpdatingWorkflow = true;
  // Lowers the flag on every way out, including the early return for an empty list.
  struct Guard {
    bool& Flag;
    ~Guard() { Flag = false; }
  } guard{FUpdatingWorkflow};
  // Only which events pass is worked out here; the view formats the rows
  // it shows.
  std::vector<int32_t> rows;
  if (result) {
    const TCRNResultFacts& resultFacts = FServices.Displayed().ResultFacts();
    const TCRNPreviewFilter filter = PreviewFilter();
    rows.reserve(result->Events().size());
    // Rows hold event indexes in event order, so the list keeps the order of the result whatever
    // the filter leaves out.
    for (size_t i = 0; i < result->Events().size(); ++i)
      if (EventPassesPreviewFilter(*result, resultFacts, i, filter)) rows.push_back(static_cast<int32_t>(i));
  }
  // Also called without a result; the empty rows then clear the list.
  model->SetRows(result, std::move(rows));
  if (model->rowCount() == 0) return;
  // Times of an hour or more ("1:00:03.250") need more than the column was
  // laid out for; the objects column gives the room until the next layout.
  for (int column = 0; column < 2; ++column) {
    const int needed = EventColumnTextWidth(*list, column, QString(), true);
    const int width = list->columnWidth(column);
    if (needed <= width) continue;
    list->setColumnWidth(column, needed);
    // The objects column gives up what the time column gains, but not below its header's size
    // hint: if 90 is needed and the width is 70, a third column of 200 shrinks to 180.
    list->setColumnWidth(3, std::max(list->columnWidth(3) - (needed - width), list->header()->sectionSizeHint(3)));
  }
  const int selected = model->RowOf(FServices.Displayed().Facts().SelectedEventIndex);
  // A selected event that the filters hide has no row, so nothing is selected in the list then.
  if (selected >= 0)
    list->selectionModel()->setCurrentIndex(model->index(selected, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Makes the list follow a selection made elsewhere. An event without a row leaves the list with no
// selection, and the flag keeps EventListSelect from sending the change back as a click.
void TCRNReviewPanel::SyncListSelection(int32_t AEventIndex) {
  QTreeView* list = C.ListEvents;
  TCRNEventListModel* model = C.ListEventsModel;
  if (!list || !model || FUpdatingWorkflow) return;
  FUpdatingWorkflow = true;
  list->selectionModel()->clearSelection();
  const int row = model->RowOf(AEventIndex);
  if (row >= 0) {
    const QModelIndex index = model->index(row, 0);
    list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->scrollTo(index);
  }
  FUpdatingWorkflow = false;
}

bool TCRNReviewPanel::CanRecognizeSelectedFile() const {
  TCRNProject* project = FServices.CurrentProject();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  const TCRNDisplayedFacts& facts = FServices.Displayed().Facts();
  if (!project || !file || !facts.SelectedMotionComplete || !file->SourceAvailable) return false;
  // Built only after the cheap tests pass. The signature stored with the motion must match the
  // file's settings as they are now, so a changed setting can make saved motion unfit for
  // recognition.
  const TCRNPerFileScanContext context = project->BuildScanContextForFile(file);
  return MotionSignatureMatches(facts.SelectedMotionSignature, &context);
}

// Gathers plain facts first, so that ComputeReviewPanel decides each state and the code after it
// only copies the answers to the controls. It returns at once when entered again from a change it
// makes itself.
void TCRNReviewPanel::UpdateReviewPanel(bool ARecognizable) {
  if (FUpdatingWorkflow || !C.PanelReview) return;
  TCRNReviewPanelState state;
  {
    // The flag covers this block alone. It must be down again before RefreshEventList, which
    // returns without work while it is up.
    FUpdatingWorkflow = true;
    struct Guard {
      bool& Flag;
      ~Guard() { Flag = false; }
    } guard{FUpdatingWorkflow};
    TCRNProject* project = FServices.CurrentProject();
    TCRNProjectFile* file = FServices.SelectedProjectFile();
    const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
    const TCRNDisplayedFacts& facts = FServices.Displayed().Facts();
    TCRNReviewFacts f;
    f.Busy = FServices.IsBusy();
    f.Ready = ARecognizable;
    f.HasCandidates = facts.SelectedMotionHasCandidates;
    f.ShowingSavedRecognition = facts.ShowingSavedRecognition;
    f.DisplayedSourceMatches = facts.DisplayedSourceMatches;
    f.ProjectFileCount = project ? static_cast<int>(project->Files().size()) : 0;
    if (file) {
      f.HasFile = true;
      f.SourceAvailable = file->SourceAvailable;
      f.DisplayName = file->DisplayName;
      f.Status = file->Status;
      f.LastError = file->LastError;
      f.AIGreenCount = file->AIGreenCount;
      // The recorded name alone is not enough: the file must also exist before a saved recognition
      // is offered.
      if (project && file->HasSavedRecognition && !file->ResultJsonFileName.empty()) {
        f.SavedRecognitionExists = crn::WorkspaceFileExists(project->ResolveProjectFileName(file->ResultJsonFileName));
      }
    }
    // The object filter first: a new result may drop the class chosen before.
    RebuildObjectFilter();
    AddResultFacts(result, FServices.Displayed().ResultFacts(), PreviewFilter(), f);
    state = ComputeReviewPanel(f);

    if (C.BtnLocateSource) {
      // The tool bar shows and hides its widgets by their items each time it
      // lays them out; the button itself follows at once.
      if (C.BtnLocateSourceItem) C.BtnLocateSourceItem->setVisible(state.LocateVisible);
      if (C.BtnFindMovedFootageItem) C.BtnFindMovedFootageItem->setVisible(state.LocateVisible);
      C.BtnLocateSource->setVisible(state.LocateVisible);
      C.BtnLocateSource->setEnabled(state.LocateEnabled);
    }
    if (QAction* item = C.BtnApplySelectionQueue) item->setEnabled(state.ApplySelectionQueueEnabled);
    if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) {
      timeline->AllowThresholdEditing = state.AllowThresholdEditing;
      timeline->setEnabled(true);
    }
    if (QAction* item = C.BtnSavedRecognition) item->setEnabled(state.SavedRecognitionEnabled);
    if (QAction* scan = C.AiRescan) {
      scan->setEnabled(state.AiRescanEnabled);
      scan->setToolTip(QString::fromStdString(state.AiRescanHint));
      scan->setStatusTip(QString::fromStdString(state.AiRescanHint));
    }
    if (QAction* item = C.BtnResetSelection) item->setEnabled(state.ResetSelectionEnabled);
    if (C.ComboResultFilter) C.ComboResultFilter->setEnabled(state.ResultFilterEnabled);
    // The first entry is always "All objects", so the box is of use only from the second entry on.
    if (C.ComboObjectFilter) C.ComboObjectFilter->setEnabled(result && C.ComboObjectFilter->count() > 1);
    const QString summary = QString::fromStdString(state.Summary);
    const QString note = QString::fromStdString(state.Note);
    C.LabelReviewSummary->setText(summary);
    C.LabelReviewNote->setText(note);
    C.LabelReviewSummary->setToolTip(summary + "\r\n" + note);
    C.LabelReviewNote->setToolTip(note);
  }
  RefreshEventList();
  // While a job runs the status line is the job's, such as "AI pass running...", and the note must
  // not replace it.
  if (!FServices.IsBusy()) FServices.SetStatusDetail(QString::fromStdString(state.Note));
}

// Stores the threshold as the file's own override and reloads the displayed result if that file is
// selected; no new motion scan is started here. Values outside the allowed range are clamped
// before they are stored.
void TCRNReviewPanel::SetFileSelectionThreshold(TCRNProjectFile* AFile, int32_t APercent) {
  TCRNProject* project = FServices.CurrentProject();
  if (!project || !AFile) return;
  APercent = kSettingRanges.SelectionThresholdPercent.Clamp(APercent);
  AFile->Overrides.HasSelectionOverride = true;
  AFile->Overrides.SelectionThresholdPercent = APercent;
  project->RequestSave();
  FServices.AppendLog(QString::fromStdString(Format(
      "Selection for %s: threshold %d%%. Saved motion candidates are reused.", AFile->DisplayName, APercent)));
  if (AFile == FServices.SelectedProjectFile()) FServices.Displayed().LoadFileResult(AFile, false);
  FServices.ShowEventsPage();
  FServices.InvalidateFileRow(AFile->FileId);
  UpdateReviewPanel();
}

void TCRNReviewPanel::TimelineThresholdChanged(int32_t AThresholdPercent) {
  // Changes that code makes to the controls must not be stored as the user's threshold, and the
  // threshold stays as it is while a job runs.
  if (FUpdatingWorkflow || FServices.IsBusy()) return;
  SetFileSelectionThreshold(FServices.SelectedProjectFile(), kSettingRanges.SelectionThresholdPercent.Clamp(AThresholdPercent));
}

void TCRNReviewPanel::ResetSelectionClick() {
  // The original threshold is written as an override too, so the file keeps HasSelectionOverride
  // set after a reset.
  SetFileSelectionThreshold(FServices.SelectedProjectFile(), FServices.Displayed().Facts().SelectionOriginalThreshold);
}

// Copies the displayed result's threshold to all files of the project, whether or not they have a
// result of their own. Other files' results are not loaded here; only the selected one is.
void TCRNReviewPanel::ApplySelectionQueueClick() {
  TCRNProject* project = FServices.CurrentProject();
  const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
  if (FServices.IsBusy() || !result || !project) return;
  // Copied out first, because LoadFileResult below may replace the result it comes from.
  const int32_t percent = result->MotionIntensityThresholdPercent;
  for (const auto& file : project->Files()) {
    file->Overrides.HasSelectionOverride = true;
    file->Overrides.SelectionThresholdPercent = percent;
  }
  project->RequestSave();
  FServices.Displayed().LoadFileResult(FServices.SelectedProjectFile(), false);
  FServices.RepaintFileList();
}

// Passes the new filters to the timeline, then rebuilds the list, and only then looks at the row
// count to choose the preview: the first listed event, or the source video when nothing passes.
void TCRNReviewPanel::ResultFilterChange() {
  const TQZMotionAnalysisResult* result = FServices.Displayed().Result();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!result || !file) return;
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) {
    timeline->SetResultFilter(SelectedResultFilter());
    timeline->SetObjectClassId(SelectedObjectClassId());
    timeline->update();
  }
  RefreshEventList();
  FServices.ShowEventsPage();
  // The note follows the filters (it explains an empty list).
  UpdateReviewPanel();
  if (!C.ListEventsModel || C.ListEventsModel->rowCount() == 0) {
    FServices.PreviewRoutes().PreviewSourceVideo();
    return;
  }
  FServices.PreviewRoutes().SetPreviewAvailable(file->SourceAvailable);
  // Row 0 exists here, since the empty list has returned above.
  FServices.PreviewRoutes().SelectFirstFilteredEvent(C.ListEventsModel->EventAt(0));
}

// Handles a pick in the list. EventAt turns the row into an event index, because the two differ
// once a filter is on: with events 4 and 9 listed, the second row stands for event 9.
void TCRNReviewPanel::EventListSelect() {
  if (FUpdatingWorkflow || !C.ListEvents || !C.ListEventsModel) return;
  const QModelIndexList selected = C.ListEvents->selectionModel()->selectedRows();
  if (selected.isEmpty()) return;
  FServices.PreviewRoutes().SelectListedEvent(C.ListEventsModel->EventAt(selected.first().row()));
}

}  // namespace crn
