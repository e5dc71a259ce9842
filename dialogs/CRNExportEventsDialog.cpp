/*
 * Lets the user pick a scope and a kind of clip and shows at once what that export would contain.
 * Prepare stores the caller's choice and runs the first preview; after that each pick in either
 * list goes through SelectionChanged to UpdatePreview. That method is the one place where the
 * lists are read into FChoice, the results are fetched, and the count, the explanation and the
 * Export button are refreshed. Since FChoice is kept up to date there, Choice simply returns it
 * once OK has closed the form.
 */
#include "dialogs/CRNExportEventsDialog.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "dialogs/CRNDialogControls.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNScreenFit.h"

namespace crn {

// The position carries the meaning: UpdatePreview takes index 1 as the whole queue, so the order
// here cannot change alone.
const char* const kExportScopeItems[2] = {"Current video", "Entire queue"};
const char* const kExportModeItems[3] = {"Current motion selection and active filters",
                                         "Recognized moving objects in this selection", "AI events in this selection"};

namespace {

// Runs parallel to kExportModeItems: entry i is the mode of list item i. A new mode needs a place
// in both arrays and a new bound in the two functions below.
constexpr TCRNExportMode kModes[3] = {emAllMotion, emMovingObjects, emAIKept};

const char kPaddingNote[] =
    "Includes export padding; overlapping ranges are merged. The MP4 contains video without analysis overlays.";

}  // namespace

// An index outside the list, such as the -1 of a combo without a selection, gives emAllMotion.
TCRNExportMode ExportModeForIndex(int AIndex) {
  return AIndex >= 0 && AIndex < 3 ? kModes[AIndex] : emAllMotion;
}

int IndexForExportMode(TCRNExportMode AMode) {
  for (int i = 0; i < 3; ++i)
    if (kModes[i] == AMode) return i;
  return 0;
}

// Works in whole seconds: 3,725,900 ms gives s = 3725, hours = 1, minutes = 62 - 60 = 2 and
// seconds = 5, shown as 1:02:05. Hours are neither padded nor wrapped into days, so 90,000 seconds
// read 25:00:00.
QString ExportCountText(int32_t AIntervalCount, int64_t ATotalDurationMs) {
  const int64_t s = ATotalDurationMs / 1000;
  const int64_t hours = s / 3600;
  const int64_t minutes = s / 60 - hours * 60;
  const int64_t seconds = s % 60;
  const QString count = AIntervalCount == 1 ? QStringLiteral("1 clip") : QString("%1 clips").arg(AIntervalCount);
  return count + QString(" | %1:%2:%3 total")
                     .arg(hours)
                     .arg(minutes, 2, 10, QChar('0'))
                     .arg(seconds, 2, 10, QChar('0'));
}

// The error comes first, then the warnings, and the padding note only when the preview succeeded.
// Whether export is possible follows the exporter's Success alone; the clip count is not looked at
// again here.
TCRNExportPreviewText DescribeExportPreview(const TCRNExportResult& AResult) {
  TCRNExportPreviewText text;
  text.Count = ExportCountText(AResult.IntervalCount, AResult.TotalDurationMs);
  text.CanExport = AResult.Success;
  if (!AResult.ErrorMessage.empty()) text.Explanation << QString::fromStdString(AResult.ErrorMessage);
  for (const std::string& line : AResult.Warnings) text.Explanation << QString::fromStdString(line);
  if (AResult.Success) text.Explanation << QString(kPaddingNote);
  return text;
}

// Scope and mode are set on the copy because AJob belongs to the caller. A standard exception
// becomes the ErrorMessage of a new result, so a preview that throws ends as a line in the
// explanation instead of leaving a Qt event handler.
std::unique_ptr<TCRNExportResult> PreviewExportJob(const TCRNExportJob& AJob, bool ACurrentVideoOnly,
                                                   TCRNExportMode AMode) {
  TCRNExportJob copy = AJob;  // shares the snapshots
  copy.CurrentVideoOnly = ACurrentVideoOnly;
  copy.Mode = AMode;
  try {
    TCRNEventReportExporter exporter;
    return exporter.Preview(&copy);
  } catch (const std::exception& error) {
    auto result = std::make_unique<TCRNExportResult>();
    result->ErrorMessage = error.what();
    return result;
  }
}

TCRNExportEventsForm::TCRNExportEventsForm(QWidget* AParent) : QDialog(AParent) {
  setObjectName("CRNExportEventsForm");
  setWindowTitle(QString::fromUtf8("Export Events\u2026"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

  auto* layout = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  auto* labelScope = new QLabel("Export from:", this);
  ComboScope = new QComboBox(this);
  ComboScope->setObjectName("ComboScope");
  for (const char* item : kExportScopeItems) ComboScope->addItem(item);
  auto* labelMode = new QLabel("Clips to export:", this);
  ComboMode = new QComboBox(this);
  ComboMode->setObjectName("ComboMode");
  for (const char* item : kExportModeItems) ComboMode->addItem(item);
  labelScope->setBuddy(ComboScope);
  labelMode->setBuddy(ComboMode);
  grid->addWidget(labelScope, 0, 0);
  grid->addWidget(ComboScope, 0, 1);
  grid->addWidget(labelMode, 1, 0);
  grid->addWidget(ComboMode, 1, 1);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);

  LabelFilters = new QLabel(this);
  LabelFilters->setObjectName("LabelFilters");
  LabelFilters->setWordWrap(true);
  layout->addWidget(LabelFilters);

  LabelCount = new QLabel(this);
  LabelCount->setObjectName("LabelCount");
  QFont bold = LabelCount->font();
  bold.setBold(true);
  bold.setPixelSize(ScaleForPpi(14, DevicePixelsPerInch(this)));
  LabelCount->setFont(bold);
  layout->addWidget(LabelCount);

  MemoExplanation = new QPlainTextEdit(this);
  MemoExplanation->setObjectName("MemoExplanation");
  MemoExplanation->setReadOnly(true);
  MemoExplanation->setFrameShape(QFrame::NoFrame);
  MemoExplanation->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The stretch of 1 gives all spare height to the explanation; the rows around it keep their own.
  layout->addWidget(MemoExplanation, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ButtonExport = new QPushButton(QString::fromUtf8("Export Events\u2026"), this);
  ButtonExport->setObjectName("ButtonExport");
  ButtonExport->setDefault(true);
  ButtonCancel = new QPushButton("Cancel", this);
  ButtonCancel->setObjectName("ButtonCancel");
  buttons->addWidget(ButtonExport);
  buttons->addWidget(ButtonCancel);
  layout->addLayout(buttons);

  connect(ButtonExport, &QPushButton::clicked, this, &QDialog::accept);
  connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Only the user's choices: the lists are filled under signal blockers.
  connect(ComboScope, &QComboBox::activated, this, [this] { SelectionChanged(); });
  connect(ComboMode, &QComboBox::activated, this, [this] { SelectionChanged(); });

  const int ppi = DevicePixelsPerInch(this);
  resize(ScaleForPpi(508, ppi), ScaleForPpi(330, ppi));
  FitWindowToScreen(*this);
}

// Opens on the first item of both lists, whatever scope and mode AChoice carries; with a job
// present, UpdatePreview then writes those first items into FChoice. The filter text is repeated
// as a tooltip.
void TCRNExportEventsForm::Prepare(const TCRNExportEventsChoice& AChoice) {
  FChoice = AChoice;
  {
    const QSignalBlocker scope(ComboScope);
    const QSignalBlocker mode(ComboMode);
    ComboScope->setCurrentIndex(0);
    ComboMode->setCurrentIndex(0);
  }
  LabelFilters->setText(AChoice.FilterDescription);
  LabelFilters->setToolTip(AChoice.FilterDescription);
  UpdatePreview();
}

TCRNExportEventsChoice TCRNExportEventsForm::Choice() const { return FChoice; }

void TCRNExportEventsForm::SelectionChanged() { UpdatePreview(); }

void TCRNExportEventsForm::UpdatePreview() {
  // Without a job there is nothing to preview, and the choice stays as it was passed in.
  if (!FChoice.Job) return;
  // Compared with 1 and not with 0, so a combo without a selection also counts as the current
  // video.
  FChoice.CurrentVideoOnly = ComboScope->currentIndex() != 1;
  FChoice.Mode = ExportModeForIndex(ComboMode->currentIndex());
  // The whole queue's results are read only once it is chosen; stopped
  // meanwhile, the dialog goes back to the current video.
  if (FChoice.ReadResults && !FChoice.ReadResults(this, FChoice.CurrentVideoOnly) && !FChoice.CurrentVideoOnly) {
    // List and flag go back together, so the preview below matches what the list shows. The
    // results of the current video are not asked for again here, because Prepare already did so
    // when the form opened on that scope.
    const QSignalBlocker scope(ComboScope);
    ComboScope->setCurrentIndex(0);
    FChoice.CurrentVideoOnly = true;
  }
  const std::unique_ptr<TCRNExportResult> result =
      PreviewExportJob(*FChoice.Job, FChoice.CurrentVideoOnly, FChoice.Mode);
  const TCRNExportPreviewText text = DescribeExportPreview(*result);
  LabelCount->setText(text.Count);
  ButtonExport->setEnabled(text.CanExport);
  MemoExplanation->clear();
  for (const QString& line : text.Explanation) MemoExplanation->appendPlainText(line);
}

// The form is moved by the difference between the wanted and the actual frame position, so the
// title bar and borders count as part of its size. In an area 1920 wide starting at 0, a frame of
// 520 may start at 1400 at most. The inner std::max keeps the upper bound from falling below the
// lower one, which std::clamp requires; a frame larger than the area therefore lines up with its
// left or top edge.
void TCRNExportEventsForm::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Centred on the owner, then kept inside the work area of its monitor.
  if (QWidget* owner = parentWidget()) move(owner->geometry().center() - rect().center());
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    const int left = std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int top = std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    move(pos() + QPoint(left - frame.left(), top - frame.top()));
  }
}

std::optional<TCRNExportEventsChoice> TCRNExportEventsDialog::Run(QWidget* AParent, const Value& AValue) {
  auto* form = new TCRNExportEventsForm(AParent);
  form->Prepare(AValue);
  // The choice is copied out while the form still exists, as RunModal frees it before returning.
  return RunModal(form, [](TCRNExportEventsForm& AForm) { return AForm.Choice(); });
}

}  // namespace crn
