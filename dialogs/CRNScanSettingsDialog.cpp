/*
 * Turns a project's analysis settings into the contents of a modal two-page form and back, and
 * asks for a detector model when a video's recognition has none to read. Data goes from the
 * settings to an entry, from the entry to the controls, and on Apply back through the same entry
 * type, the check and the clamps into the form's own copy. The caller's settings are replaced only
 * once that copy comes back from an accepted form. CheckScanSettingsEntry decides what is
 * acceptable both for the form's message and for ApplyScanSettingsEntry, so a new check belongs
 * there.
 */
#include "dialogs/CRNScanSettingsDialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/CRNDialogControls.h"
#include "dialogs/CRNDialogLayer.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectAnalyzer.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNScreenFit.h"

namespace crn {
namespace {

// The designed client size at 96 pixels per inch (Qt's logical pixels).
constexpr int kClientWidth = 540;
constexpr int kClientHeight = 338;

// Wider than the stored budget's range: the readers and the pass bring it
// into that range.
constexpr int kMinFramesPerEvent = 1;
// The spin and the clamp in ApplyScanSettingsEntry share these two bounds, so a number the user
// can enter is not altered on Apply.
constexpr int kMaxFramesPerEvent = 1000;

// A page whose rows are a caption and a control, without a frame.
TRows PageRows(QWidget* APage, QVBoxLayout*& ALayout) {
  // The page's outer layout is handed back through ALayout because the caller still appends a note
  // and a stretch below the grid.
  ALayout = new QVBoxLayout(APage);
  QGridLayout* grid = RowsGrid(nullptr);
  ALayout->addLayout(grid);
  return {nullptr, grid};
}

}  // namespace

// The shortest form reads back as the same number, so opening the dialog and pressing Apply leaves
// the rate unchanged. A rate of 12.5 shows as 12.5 in an English locale and as 12,5 in a German
// one.
TCRNScanSettingsEntry ScanSettingsEntryOf(const TCRNProjectSettings& ASettings) {
  TCRNScanSettingsEntry e;
  e.FrameRate = QLocale().toString(ASettings.AnalysisFPS, 'f', QLocale::FloatingPointShortest);
  e.MinEventDurationMs = ASettings.MinEventDurationMs;
  e.EventMergeGapMs = ASettings.EventMergeGapMs;
  e.IntensityThresholdPercent = ASettings.MotionIntensityThresholdPercent;
  e.ModelPath = QString::fromStdString(ASettings.AIModelPath);
  e.FramesPerEvent = ASettings.AIMaxFramesPerEvent;
  return e;
}

// Both ends of the range belong to it: 0.1 and 60 are accepted, 60.5 and text that is no number
// give an empty result.
std::optional<double> ReadAnalysisRate(const QString& AText) {
  double rate = 0;
  const TCRNValueRange<double>& range = kSettingRanges.AnalysisFPS;
  if (!TryParseLocaleNumber(AText, rate) || rate < range.Minimum || rate > range.Maximum) return std::nullopt;
  return rate;
}

// The rate is checked before the model, so when both are wrong only the rate is reported. A blank
// model is refused here, although EnsureRecognitionModel lets a blank one stand for the default.
TCRNScanSettingsProblem CheckScanSettingsEntry(const TCRNScanSettingsEntry& AEntry) {
  if (!ReadAnalysisRate(AEntry.FrameRate)) return TCRNScanSettingsProblem::FrameRate;
  const QString model = AEntry.ModelPath.trimmed();
  // The path must name an existing file at this moment; a folder is refused too.
  if (model.isEmpty() || !QFileInfo(model).isFile()) return TCRNScanSettingsProblem::Model;
  return TCRNScanSettingsProblem::None;
}

// The limits are written out in the message, so a change to the AnalysisFPS range needs a change
// to this text.
QString ScanSettingsProblemText(TCRNScanSettingsProblem AProblem) {
  switch (AProblem) {
    case TCRNScanSettingsProblem::FrameRate:
      return "Enter an analysis rate between 0.1 and 60 frames per second.";
    case TCRNScanSettingsProblem::Model:
      return "Choose an available ONNX model to recognize objects.";
    case TCRNScanSettingsProblem::None:
      break;
  }
  return {};
}

bool ApplyScanSettingsEntry(const TCRNScanSettingsEntry& AEntry, TCRNProjectSettings& ASettings) {
  // The check comes before the first assignment, so a refused entry leaves ASettings untouched. It
  // also guarantees that the optional rate dereferenced below holds a value.
  if (CheckScanSettingsEntry(AEntry) != TCRNScanSettingsProblem::None) return false;
  ASettings.AnalysisFPS = *ReadAnalysisRate(AEntry.FrameRate);
  const TCRNSettingRanges& r = kSettingRanges;
  ASettings.MinEventDurationMs = r.MinEventDurationMs.Clamp(AEntry.MinEventDurationMs);
  ASettings.EventMergeGapMs = r.EventMergeGapMs.Clamp(AEntry.EventMergeGapMs);
  ASettings.MotionIntensityThresholdPercent = r.MotionIntensityThresholdPercent.Clamp(AEntry.IntensityThresholdPercent);
  ASettings.AIModelPath = AEntry.ModelPath.trimmed().toStdString();
  // Clamped to the spin's bounds and not to the stored range: 0 becomes 1 and 2000 becomes 1000.
  ASettings.AIMaxFramesPerEvent = std::clamp(AEntry.FramesPerEvent, kMinFramesPerEvent, kMaxFramesPerEvent);
  ASettings.AIMaxFrames = ASettings.AIMaxFramesPerEvent;
  return true;
}

// --- The form -------------------------------------------------------------------------

TCRNScanSettingsForm::TCRNScanSettingsForm(QWidget* AOwner, const TCRNScanSettingsRequest& ARequest)
    : QDialog(AOwner) {
  setObjectName("ScanSettingsForm");
  setWindowTitle("Analysis settings");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* root = new QVBoxLayout(this);
  Pages = Named(new QTabWidget, "Pages");
  root->addWidget(Pages, 1);

  // The page has no parent yet; addTab below gives it to the tab widget, which then owns it with
  // its controls.
  MotionPage = Named(new QWidget, "MotionPage");
  QVBoxLayout* motionLayout = nullptr;
  TRows motion = PageRows(MotionPage, motionLayout);
  QLabel* fpsLabel = Caption(motion, "Analysis frames per second", QString());
  EditFPS = Named(new QLineEdit, "EditFPS");
  EditFPS->setMaximumWidth(120);
  fpsLabel->setBuddy(EditFPS);
  motion.Grid->addWidget(EditFPS, motion.Row++, 1);
  SpinDuration =
      Spin(motion, "SpinDuration", "Minimum event duration (ms)", QString(), kSettingRanges.MinEventDurationMs);
  SpinMerge = Spin(motion, "SpinMerge", "Join events less than (ms) apart", QString(), kSettingRanges.EventMergeGapMs);
  SpinThreshold = Spin(motion, "SpinThreshold", "Motion intensity threshold (%)", QString(),
                       kSettingRanges.MotionIntensityThresholdPercent);
  motionLayout->addWidget(Note("A lower threshold includes weaker movement. You can adjust it later by dragging the "
                               "threshold line on the timeline."));
  motionLayout->addStretch(1);
  Pages->addTab(MotionPage, "Motion");

  ObjectsPage = Named(new QWidget, "ObjectsPage");
  QVBoxLayout* objectsLayout = nullptr;
  TRows objects = PageRows(ObjectsPage, objectsLayout);
  QLabel* modelLabel = Caption(objects, "Object recognition model (all videos)", QString());
  // Adding the caption again moves it out of the caption column and across all three columns. The
  // row then advances, so the path and its button get the full width of the next one.
  objects.Grid->addWidget(modelLabel, objects.Row++, 0, 1, 3);
  auto* modelLine = new QHBoxLayout;
  EditModel = Named(new QLineEdit, "EditModel");
  modelLabel->setBuddy(EditModel);
  BtnBrowse = Named(new QPushButton("Browse..."), "BtnBrowse");
  // Push buttons in a dialog become the default while they have the focus. Turning that off here
  // and on Cancel keeps Enter on Apply.
  BtnBrowse->setAutoDefault(false);
  modelLine->addWidget(EditModel, 1);
  modelLine->addWidget(BtnBrowse);
  objects.Grid->addLayout(modelLine, objects.Row++, 0, 1, 3);
  SpinFrames =
      Spin(objects, "SpinFrames", "Maximum AI frames per event", QString(), kMinFramesPerEvent, kMaxFramesPerEvent);
  objectsLayout->addWidget(Note("The installed model is used automatically. More frames can improve coverage and take "
                                "longer to process. Tracking and other expert settings are available in Options."));
  objectsLayout->addStretch(1);
  Pages->addTab(ObjectsPage, "AI objects");

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  BtnApply = Named(new QPushButton("Apply"), "BtnApply");
  BtnApply->setDefault(true);
  BtnCancel = Named(new QPushButton("Cancel"), "BtnCancel");
  BtnCancel->setAutoDefault(false);
  buttons->addWidget(BtnApply);
  buttons->addWidget(BtnCancel);
  root->addLayout(buttons);

  // Runs after every control and tab exists, because it writes to all of the inputs and looks the
  // pages up in the tab widget.
  Configure(ARequest);
  connect(BtnBrowse, &QPushButton::clicked, this, [this] { BrowseClick(); });
  connect(BtnApply, &QPushButton::clicked, this, [this] { OKClick(); });
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The designed size is a lower limit for each side: a size hint of 600 by 300 gives 600 by 338.
  // The fit to the screen comes last, as it needs the final size.
  resize(QSize(kClientWidth, kClientHeight).expandedTo(sizeHint()));
  FitWindowToScreen(*this);
}

// LoadBound and ReadBound both walk this table, so a new number needs one line here to be shown
// and read back. The rate and the model are text and are handled by hand in Configure and Entry.
const TBoundControl<TCRNScanSettingsForm, TCRNScanSettingsEntry, QSpinBox, int32_t>
    TCRNScanSettingsForm::kBoundSpins[] = {
        {&TCRNScanSettingsForm::SpinDuration, &TCRNScanSettingsEntry::MinEventDurationMs},
        {&TCRNScanSettingsForm::SpinMerge, &TCRNScanSettingsEntry::EventMergeGapMs},
        {&TCRNScanSettingsForm::SpinThreshold, &TCRNScanSettingsEntry::IntensityThresholdPercent},
        {&TCRNScanSettingsForm::SpinFrames, &TCRNScanSettingsEntry::FramesPerEvent},
};

void TCRNScanSettingsForm::Configure(const TCRNScanSettingsRequest& ARequest) {
  // The whole settings object is kept, so fields without a control pass through the dialog
  // unchanged.
  FSettings = ARequest.Settings;
  const TCRNScanSettingsEntry e = ScanSettingsEntryOf(FSettings);
  SetText(EditFPS, e.FrameRate);
  SetText(EditModel, e.ModelPath);
  LoadBound(*this, kBoundSpins, e);
  Pages->setTabVisible(Pages->indexOf(MotionPage), !ARequest.ObjectsPage);
  Pages->setCurrentWidget(ARequest.ObjectsPage ? ObjectsPage : MotionPage);
}

TCRNScanSettingsEntry TCRNScanSettingsForm::Entry() const {
  TCRNScanSettingsEntry e;
  e.FrameRate = EditFPS->text();
  e.ModelPath = EditModel->text();
  ReadBound(*this, kBoundSpins, e);
  return e;
}

void TCRNScanSettingsForm::BrowseClick() {
  QString chosen;
  if (ChooseModelFile(this, "ONNX models (*.onnx)|*.onnx", EditModel->text(), chosen)) EditModel->setText(chosen);
}

// FSettings is written only on the way to accept. A refused entry leaves it as it was and the form
// open with the user's input.
void TCRNScanSettingsForm::OKClick() {
  const TCRNScanSettingsEntry entry = Entry();
  const TCRNScanSettingsProblem problem = CheckScanSettingsEntry(entry);
  if (problem == TCRNScanSettingsProblem::None) {
    ApplyScanSettingsEntry(entry, FSettings);
    accept();
    return;
  }
  // The offending page comes first, even when its tab is hidden.
  const bool rate = problem == TCRNScanSettingsProblem::FrameRate;
  Pages->setCurrentWidget(rate ? MotionPage : ObjectsPage);
  Prompts().ShowMessage(this, TCRNMessageKind::Information, ScanSettingsProblemText(problem));
  (rate ? EditFPS : EditModel)->setFocus();
}

// --- Entry points -------------------------------------------------------------------------

std::optional<TCRNScanSettingsRequest> TScanSettingsDialog::Run(QWidget* AParent,
                                                               const TCRNScanSettingsRequest& AValue) {
  return RunModal(new TCRNScanSettingsForm(AParent, AValue), [&](TCRNScanSettingsForm& AForm) {
    return TCRNScanSettingsRequest{AForm.Settings(), AValue.ObjectsPage};
  });
}

bool ShowScanSettingsDialog(QWidget* AOwner, TCRNProjectSettings& ASettings, bool AObjectsPage) {
  const auto answer = Dialogs().Show<TScanSettingsDialog>(AOwner, TCRNScanSettingsRequest{ASettings, AObjectsPage});
  if (!answer) return false;
  // The whole object is replaced; fields the dialog does not show return with the values they had
  // when it opened.
  ASettings = answer->Settings;
  return true;
}

// Assigning through the base class copies the tracker block as a unit and leaves the other
// override fields alone. A field added to TAiTrackerSettings is carried over without a change
// here.
void ApplyAiSettingsToFileOverride(TCRNProjectFile& AFile, const TCRNProjectSettings& ASettings) {
  TCRNProjectFileOverrides& o = AFile.Overrides;
  o.HasAIOverride = true;
  o.AIEnabled = true;
  o.AIMaxFramesPerEvent = ASettings.AIMaxFramesPerEvent;
  // The tracking values: observations, movement, consistency, tracker kind,
  // the two confidences, overlap, remember time and confirmations.
  static_cast<TAiTrackerSettings&>(o) = static_cast<const TAiTrackerSettings&>(ASettings);
  AFile.RecognitionNeedsUpdate = true;
}

bool EnsureRecognitionModel(QWidget* AOwner, const std::function<TCRNProject*()>& AProject,
                            const std::string& AFileId) {
  const TCRNProjectWatch watch(AProject);
  TCRNProject* project = watch.Shown();
  TCRNProjectFile* file = project ? project->FindFileById(AFileId) : nullptr;
  if (!file) return false;
  // The dialog edits this local object, so neither the project nor the video changes before the
  // checks after the dialog have passed.
  TCRNProjectSettings settings = project->GetEffectiveSettingsForFile(file);
  // The model the recognition reads: a blank one stands for the default.
  const QString model = QString::fromStdString(EffectiveModelPath(settings).string());
  if (!model.isEmpty() && QFileInfo(model).isFile()) return true;
  if (!ShowScanSettingsDialog(AOwner, settings, true)) return false;
  // The project and file pointers from before the dialog may no longer be valid, so both are
  // looked up again and the old ones are not used.
  TCRNProject* now = watch.StillOpen();
  if (!now) return false;
  file = now->FindFileById(AFileId);
  if (!file) return false;
  const TCRNProjectSettings before = now->Settings();
  // Only the model goes into the project's settings. The frames per event and the tracking values
  // go to this video's overrides below, so other videos keep theirs.
  now->Settings().AIModelPath = settings.AIModelPath;
  // The comparison needs the copy taken before the assignment; when the result settings count as
  // the same, the saved results are not marked stale.
  if (!SameResultSettings(before, now->Settings())) now->MarkResultsStaleForSettingsChange(nullptr);
  ApplyAiSettingsToFileOverride(*file, settings);
  now->RequestSave();
  return true;
}

}  // namespace crn
