/*
 * Builds the wizard's widgets in code and keeps the user's choices in FValues, a working copy that
 * no handler here writes to the project. The handlers change FValues first, then UpdateSummary
 * derives the texts from it; the slider and the tick boxes skip that refresh and show up in the
 * summary at the next one. ShowAnalysisWizard ties the parts together: it fills the values from
 * the project, shows the form through the dialog layer, and applies the answer if the same project
 * is still open. Handlers that open another dialog hold a QPointer to the form and test it before
 * touching members again.
 */
#include "dialogs/CRNAnalysisWizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/CRNDialogControls.h"
#include "dialogs/CRNDialogLayer.h"
#include "dialogs/CRNScanSettingsDialog.h"
#include "dialogs/VideoMaskEditing.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNScreenFit.h"

namespace crn {
namespace {

// The designed client size at 96 pixels per inch (Qt's logical pixels).
constexpr int kClientWidth = 580;
// A minimum rather than a fixed size: the constructor widens it to the layout's size hint, so a
// hint of 600 x 380 opens the form at 600 x 398.
constexpr int kClientHeight = 398;

QString Q(const std::string& AText) { return QString::fromStdString(AText); }

// QDialog lets a focused auto-default button take over the Enter key. Turning that off here leaves
// Enter with BtnStart, which is created without this helper and is the dialog's default button.
QPushButton* Button(const char* AName, const QString& ACaption) {
  auto* button = Named(new QPushButton(ACaption), AName);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

// Works in a fixed order: build both pages, load the values into the controls, show step 1, and
// connect the signals last, so loading does not run the handlers. The widgets go into layouts or
// the stacked widget, which gives them a Qt parent that deletes them with the form.
TCRNAnalysisWizardForm::TCRNAnalysisWizardForm(QWidget* AOwner, const TCRNAnalysisWizardValues& AValues)
    : QDialog(AOwner), FValues(AValues) {
  setObjectName("AnalysisWizardForm");
  setWindowTitle("Analyse All - automatic scan");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 12, 16, 12);
  LabelStep = Named(new QLabel, "LabelStep");
  QFont bold = LabelStep->font();
  bold.setBold(true);
  bold.setPixelSize(18);
  LabelStep->setFont(bold);
  root->addWidget(LabelStep);
  LabelIntro = Named(Note(QString()), "LabelIntro");
  root->addWidget(LabelIntro);
  root->addSpacing(6);
  Panels = Named(new QStackedWidget, "Panels");
  root->addWidget(Panels, 1);

  // Step 1: the analysis area and the sensitivity.
  PanelArea = Named(new QWidget, "PanelArea");
  auto* area = new QVBoxLayout(PanelArea);
  area->setContentsMargins(0, 0, 0, 0);
  auto* videoLabel = new QLabel("Use this video to edit the shared mask:");
  area->addWidget(videoLabel);
  ComboVideo = Named(new QComboBox, "ComboVideo");
  videoLabel->setBuddy(ComboVideo);
  for (const TCRNWizardVideo& video : FValues.Videos) ComboVideo->addItem(Q(video.DisplayName));
  // The combo's entries are added in the order of FValues.Videos, so a combo index is also an
  // index into that vector. EditMaskClick relies on this.
  ComboVideo->setCurrentIndex(FValues.SelectedVideo);
  area->addWidget(ComboVideo);
  auto* maskRow = new QHBoxLayout;
  LabelMask = Named(new QLabel, "LabelMask");
  BtnEditMask = Button("BtnEditMask", "Edit Mask...");
  BtnFullFrame = Button("BtnFullFrame", "Use full frame");
  maskRow->addWidget(LabelMask, 1);
  maskRow->addWidget(BtnEditMask);
  maskRow->addWidget(BtnFullFrame);
  area->addLayout(maskRow);
  area->addSpacing(6);
  auto* sensitivityLabel = new QLabel("Motion sensitivity");
  area->addWidget(sensitivityLabel);
  auto* sensitivityRow = new QHBoxLayout;
  TrackSensitivity = Named(new QSlider(Qt::Horizontal), "TrackSensitivity");
  TrackSensitivity->setRange(kSettingRanges.MotionSensitivity.Minimum, kSettingRanges.MotionSensitivity.Maximum);
  TrackSensitivity->setTickInterval(10);
  TrackSensitivity->setTickPosition(QSlider::TicksBelow);
  TrackSensitivity->setPageStep(10);
  TrackSensitivity->setAccessibleName("Motion sensitivity");
  sensitivityLabel->setBuddy(TrackSensitivity);
  LabelSensitivityValue = Named(new QLabel, "LabelSensitivityValue");
  // Reserves room for four digits, so the slider beside it does not change its length while the
  // number gains or loses a digit.
  LabelSensitivityValue->setMinimumWidth(LabelSensitivityValue->fontMetrics().horizontalAdvance("0000"));
  sensitivityRow->addWidget(TrackSensitivity, 1);
  sensitivityRow->addWidget(LabelSensitivityValue);
  area->addLayout(sensitivityRow);
  area->addWidget(Note("Higher sensitivity detects smaller changes. Start with the current settings; motion peaks and "
                       "the selection threshold remain available after scanning."));
  CheckReplaceOverrides = Named(new QCheckBox("Replace video-specific motion settings and masks with these defaults"),
                                "CheckReplaceOverrides");
  area->addWidget(CheckReplaceOverrides);
  area->addStretch(1);
  Panels->addWidget(PanelArea);

  // Step 2: what will run.
  PanelReady = Named(new QWidget, "PanelReady");
  auto* ready = new QVBoxLayout(PanelReady);
  ready->setContentsMargins(0, 0, 0, 0);
  LabelSummary = Named(new QLabel, "LabelSummary");
  ready->addWidget(LabelSummary);
  ready->addSpacing(6);
  auto* modelRow = new QHBoxLayout;
  LabelModel = Named(new QLabel, "LabelModel");
  LabelModel->setWordWrap(true);
  BtnObjectSettings = Button("BtnObjectSettings", "AI settings...");
  modelRow->addWidget(LabelModel, 1);
  modelRow->addWidget(BtnObjectSettings);
  ready->addLayout(modelRow);
  CheckMotionOnly = Named(new QCheckBox("Find motion only (recognize objects later)"), "CheckMotionOnly");
  CheckMotionOnly->setToolTip("Searches the videos for motion without the recognition model; Ai Scan recognizes "
                              "objects in a video later.");
  ready->addWidget(CheckMotionOnly);
  ready->addSpacing(6);
  ready->addWidget(Note("Motion search > object recognition > events. All available videos are processed "
                        "automatically. You can browse ready results and stop scanning from the toolbar."));
  ready->addStretch(1);
  Panels->addWidget(PanelReady);

  auto* buttons = new QHBoxLayout;
  BtnSettings = Button("BtnSettings", "More settings...");
  BtnBack = Button("BtnBack", "< Back");
  BtnNext = Button("BtnNext", "Next >");
  // Stands outside the stacked pages, so the analysis can be started from step 1 as well, without
  // visiting step 2.
  BtnStart = Named(new QPushButton("Start analysis"), "BtnStart");
  BtnStart->setDefault(true);
  BtnCancel = Button("BtnCancel", "Cancel");
  buttons->addWidget(BtnSettings);
  buttons->addStretch(1);
  for (QPushButton* b : {BtnBack, BtnNext, BtnStart, BtnCancel}) buttons->addWidget(b);
  root->addLayout(buttons);

  // Loaded without signals: the handlers below run for the user's changes.
  CheckReplaceOverrides->setVisible(FValues.ReplaceBoxVisible());
  SetCheck(CheckReplaceOverrides, false);
  // Cleared together with the box: replacing the videos' own settings has to be chosen anew each
  // time the wizard opens, whatever the passed values said.
  FValues.ReplaceOverrides = false;
  {
    const QSignalBlocker block(TrackSensitivity);
    // Clamped to the same range the slider was given, so the slider takes the value as it is
    // instead of cutting it itself.
    TrackSensitivity->setValue(kSettingRanges.MotionSensitivity.Clamp(FValues.Settings.MotionSensitivity));
  }
  // Called by hand because the slider's signal was blocked and is not connected yet. It fills the
  // number label and writes the clamped value back to the working copy.
  SensitivityChange();
  ShowStep(0);

  connect(TrackSensitivity, &QSlider::valueChanged, this, [this] { SensitivityChange(); });
  // The summary takes the tick at its next refresh, not at once.
  connect(CheckReplaceOverrides, &QCheckBox::toggled, this,
          [this](bool AOn) { FValues.ReplaceOverrides = AOn; });
  connect(CheckMotionOnly, &QCheckBox::toggled, this, [this](bool AOn) { FValues.MotionOnly = AOn; });
  // QComboBox::activated is sent for the user's choice only, not for setCurrentIndex in code.
  connect(ComboVideo, &QComboBox::activated, this, [this](int AIndex) { FValues.SelectedVideo = AIndex; });
  connect(BtnEditMask, &QPushButton::clicked, this, [this] { EditMaskClick(); });
  connect(BtnFullFrame, &QPushButton::clicked, this, [this] { FullFrameClick(); });
  connect(BtnObjectSettings, &QPushButton::clicked, this, [this] { ObjectSettingsClick(); });
  connect(BtnSettings, &QPushButton::clicked, this, [this] { SettingsClick(); });
  connect(BtnBack, &QPushButton::clicked, this, [this] { ShowStep(0); });
  connect(BtnNext, &QPushButton::clicked, this, [this] { ShowStep(1); });
  connect(BtnStart, &QPushButton::clicked, this, [this] { StartClick(); });
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  resize(QSize(kClientWidth, kClientHeight).expandedTo(sizeHint()));
  FitWindowToScreen(*this);
}

TCRNAnalysisWizardValues TCRNAnalysisWizardForm::Values() const { return FValues; }

// Switches between step 0 (area and motion) and step 1 (summary); other numbers are clamped, so 5
// shows step 1. Back is merely disabled on the first step and keeps its place in the row, while
// Next is hidden on the last. The closing UpdateSummary is what brings slider and tick changes
// made on step 1 into the summary.
void TCRNAnalysisWizardForm::ShowStep(int AStep) {
  FStep = std::clamp(AStep, 0, 1);
  Panels->setCurrentWidget(FStep == 0 ? PanelArea : PanelReady);
  BtnBack->setEnabled(FStep == 1);
  BtnNext->setVisible(FStep == 0);
  LabelStep->setText(Q(WizardStepTitle(FStep)));
  LabelIntro->setText(Q(WizardStepIntro(FStep)));
  UpdateSummary();
}

// Rewrites the texts of both pages from FValues, whichever page is visible. Call it after changing
// the mask or replacing the settings. The model label shows a short text, so the full path goes
// into its tooltip.
void TCRNAnalysisWizardForm::UpdateSummary() {
  LabelMask->setText(Q(WizardMaskText(FValues.Settings)));
  LabelSummary->setText(Q(WizardSummaryText(FValues)));
  LabelModel->setText(Q(WizardModelText(FValues.Settings)));
  LabelModel->setToolTip(Q(FValues.Settings.AIModelPath));
}

void TCRNAnalysisWizardForm::SensitivityChange() {
  // The summary follows at its next refresh.
  FValues.Settings.MotionSensitivity = TrackSensitivity->value();
  LabelSensitivityValue->setText(QString::number(TrackSensitivity->value()));
}

// Edits a local copy of the mask text, and the working copy changes only when the editor reports
// success.
void TCRNAnalysisWizardForm::EditMaskClick() {
  const int index = ComboVideo->currentIndex();
  // With no available video the combo is empty and its index is -1, so there is no frame to draw
  // on and the click does nothing.
  if (index < 0 || index >= static_cast<int>(FValues.Videos.size())) return;
  TCRNProjectSettings& s = FValues.Settings;
  std::string mask = s.MaskData;
  QImage picture;  // the wizard keeps the text only
  // The editor runs its own event loop; this form outlives it (it is
  // modal on top of it), so the working copy is written after it returns.
  QPointer<TCRNAnalysisWizardForm> self(this);
  const bool ok = EditVideoMotionMask(this, Q(FValues.Videos[index].SourceFileName), &picture, s.GridCols,
                                      s.GridRows, mask, 0);
  // The form is tested before s is used again, because s refers into FValues and would dangle if
  // the form had been deleted meanwhile.
  if (!self || !ok) return;
  s.MaskData = mask;
  // The mask text is stored with the grid it was drawn on, so the three mask fields have to change
  // together.
  s.MaskGridCols = s.GridCols;
  s.MaskGridRows = s.GridRows;
  s.UseMask = true;
  UpdateSummary();
}

// Full frame is expressed as an empty mask text, not by switching UseMask off; WizardMaskText goes
// by the empty text alone. The grid fields are set as in EditMaskClick, so no size of an earlier
// mask stays behind.
void TCRNAnalysisWizardForm::FullFrameClick() {
  TCRNProjectSettings& s = FValues.Settings;
  s.MaskData.clear();
  s.UseMask = true;
  s.MaskGridCols = s.GridCols;
  s.MaskGridRows = s.GridRows;
  UpdateSummary();
}

void TCRNAnalysisWizardForm::SettingsClick() { EditSettings(false); }

void TCRNAnalysisWizardForm::ObjectSettingsClick() { EditSettings(true); }

// Shared by both settings buttons; AObjectsPage is true for the "AI settings..." button on step 2.
// An accepted dialog replaces the whole settings block of the working copy, including the mask and
// the sensitivity it was handed.
void TCRNAnalysisWizardForm::EditSettings(bool AObjectsPage) {
  // The dialog edits a copy, so an answer that comes after this form went
  // away writes nothing.
  TCRNProjectSettings edited = FValues.Settings;
  QPointer<TCRNAnalysisWizardForm> self(this);
  if (!ShowScanSettingsDialog(this, edited, AObjectsPage) || !self) return;
  FValues.Settings = edited;
  UpdateSummary();
}

// Accepts when there is at least one video and either motion only is chosen or the model file
// exists. Otherwise it asks, and the wizard stays open unless the user agrees to find motion only.
void TCRNAnalysisWizardForm::StartClick() {
  if (FValues.Videos.empty()) return;
  if (FValues.MotionOnly || WizardModelExists(FValues.Settings)) {
    accept();
    return;
  }
  // Said, not silently refused: the run can still find motion.
  QPointer<TCRNAnalysisWizardForm> self(this);
  // The answer is the index into the button list: 0 is "Find Motion Only". Any other answer keeps
  // the wizard open and leads to step 2.
  const int answer = Prompts().Ask(this, TCRNMessageKind::Warning, "Analyse All",
                                   Q(WizardNoModelQuestion(FValues.Settings)),
                                   {"Find Motion Only", "Cancel"}, 1);
  if (!self) return;
  if (answer == 0) {
    // The flag is set directly, so the returned values do not depend on the box sending its
    // signal.
    FValues.MotionOnly = true;
    SetCheck(CheckMotionOnly, true);
    accept();
    return;
  }
  // The step where a model is chosen.
  ShowStep(1);
}

// --- Entry points -----------------------------------------------------------------------------

std::optional<TCRNAnalysisWizardValues> TAnalysisWizardDialog::Run(QWidget* AParent,
                                                                   const TCRNAnalysisWizardValues& AValue) {
  // The lambda reads the values from the form itself, since the choices live in its FValues and
  // not in the caller's AValue.
  return RunModal(new TCRNAnalysisWizardForm(AParent, AValue),
                  [](TCRNAnalysisWizardForm& AForm) { return AForm.Values(); });
}

// The project is looked up twice: once to fill the wizard, and again after it closes, because the
// modal dialog runs an event loop in which the project may be closed or replaced. AMotionOnly is
// written only when the function returns true.
bool ShowAnalysisWizard(QWidget* AOwner, const std::function<TCRNProject*()>& AProject,
                        const QString& APreviewFileName, bool* AMotionOnly) {
  const TCRNProjectWatch project(AProject);
  if (!project.Shown()) return false;
  const auto answer = Dialogs().Show<TAnalysisWizardDialog>(
      AOwner, TCRNAnalysisWizardValues::Configure(*project.Shown(), APreviewFileName.toStdString(),
                                                  DefaultAIModelPath().string()));
  if (!answer) return false;
  TCRNProject* now = project.StillOpen();
  if (!now) return false;
  answer->ApplyToProject(*now);
  if (AMotionOnly) *AMotionOnly = answer->MotionOnly;
  return true;
}

}  // namespace crn
