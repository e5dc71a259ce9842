/*
 * Builds the options dialog, runs it, and writes the accepted answer back to the application
 * settings and the open project. A request struct carries the values, device list and GPU list in;
 * the form loads them into its controls, and on acceptance Result returns a changed copy of the
 * same struct. The form itself stores nothing: ApplyOptionsResult does the saving afterwards. A
 * text snapshot taken right after loading decides whether the full set of options is saved or just
 * the audio ones. An audio-only mode uses the same form but opens on the Audio page and skips the
 * folder check.
 */
#include "dialogs/OptionsUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "dialogs/CRNDialogControls.h"
#include "dialogs/CRNDialogLayer.h"
#include "playback/CRNSDLAudioOutput.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNScreenFit.h"

namespace crn {
namespace {

// The designed client size and the fixed parts, at 96 pixels per inch
// (Qt's logical pixels).
constexpr int kClientWidth = 900;
constexpr int kClientHeight = 620;
constexpr int kButtonPanelHeight = 52;
constexpr int kTreeWidth = 180;

// QString's std::string conversions are UTF-8 both ways, so paths and device names with non-Latin
// characters survive the round trip as long as the stored strings are UTF-8 too.
QString Q(const std::string& AText) { return QString::fromStdString(AText); }
std::string S(const QString& AText) { return AText.toStdString(); }

}  // namespace

// The order matters. The controls must exist before values go in, and the snapshot is taken after
// loading so that it holds what the controls really show. A stored value that loading had to limit
// is therefore part of the starting state and does not count as a change by the user.
TOptionsForm::TOptionsForm(QWidget* AOwner, const TCRNOptionsRequest& ARequest)
    : QDialog(AOwner), FRequest(ARequest) {
  FormCreate();
  LoadValues();
  FSnapshot = BuildSnapshot();
  if (FRequest.AudioOnly) SelectPage(1);
}

// Widgets are created without a parent; adding them to layouts that end up under this form gives
// them one, and with it their ownership. The pages must be built before the connect calls, which
// use the controls those pages hold.
void TOptionsForm::FormCreate() {
  setObjectName("OptionsForm");
  setWindowTitle("Options");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* middle = new QHBoxLayout;
  middle->setSpacing(0);
  TreeViewSettings = new QTreeWidget;
  TreeViewSettings->setObjectName("TreeViewSettings");
  TreeViewSettings->setHeaderHidden(true);
  TreeViewSettings->setRootIsDecorated(false);
  TreeViewSettings->setItemsExpandable(false);
  TreeViewSettings->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeViewSettings->setFixedWidth(kTreeWidth);
  middle->addWidget(TreeViewSettings);
  CardPanelOptions = new QStackedWidget;
  CardPanelOptions->setObjectName("CardPanelOptions");
  middle->addWidget(CardPanelOptions, 1);
  root->addLayout(middle, 1);

  auto* bottom = new QWidget;
  bottom->setObjectName("PanelButtons");
  bottom->setFixedHeight(kButtonPanelHeight);
  auto* buttons = new QHBoxLayout(bottom);
  buttons->setContentsMargins(12, 0, 12, 0);
  buttons->addStretch(1);
  BtnOK = new QPushButton("OK");
  BtnOK->setObjectName("BtnOK");
  BtnOK->setDefault(true);
  BtnCancel = new QPushButton("Cancel");
  BtnCancel->setObjectName("BtnCancel");
  buttons->addWidget(BtnOK);
  buttons->addWidget(BtnCancel);
  root->addWidget(bottom);

  // The tree's order: General Settings, Audio, Motion Analysis, AI
  // Analysis, Preview/Export, each bound to its card.
  BuildGeneralCard(AddCard("General Settings", "General Settings", "Choose where new analysis projects are saved and how many videos are analysed at once."));
  // The order of these five calls is relied on elsewhere: SelectPage(0) has to reach General
  // Settings, where the projects folder is edited, and SelectPage(1) has to reach Audio.
  BuildAudioCard(AddCard("Audio", "Audio", "Playback sound, output device and track preference."));
  BuildMotionCard(AddCard("Motion Analysis", "Motion Analysis",
                          "Find movement in your videos and filter out background noise before AI analysis."));
  BuildAICard(AddCard("AI Analysis", "AI Analysis",
                      "Choose an AI model and decide when a detected object counts as moving."));
  BuildPreviewCard(
      AddCard("Preview/Export", "Preview/Export", "Set how much video to include before and after an event."));

  // Handlers on user signals only; values are loaded under signal blockers.
  connect(TreeViewSettings, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* AItem) {
    // The card number is read from the item's own data and not from its row. The item is null when
    // the tree has no current entry, and the visible card then stays as it is.
    if (AItem) CardPanelOptions->setCurrentIndex(AItem->data(0, Qt::UserRole).toInt());
  });
  // activated and clicked do not fire when code calls setCurrentIndex or setChecked, so the
  // loading code has to call the matching update methods itself.
  connect(ComboMotionFilterPreset, &QComboBox::activated, this, [this] { ComboMotionFilterPresetChange(); });
  connect(CheckAdvancedTracking, &QCheckBox::clicked, this, [this] { CheckAdvancedTrackingClick(); });
  connect(CheckUseDirectML, &QCheckBox::clicked, this, [this] { UpdateGpuControls(); });
  // valueChanged, unlike clicked, also fires when code sets the value. Anything that sets these
  // two spins without blocking signals will run the handlers below as if the user had typed.
  connect(SpinTrackerHighConfidence, &QSpinBox::valueChanged, this, [this] { UpdateLowConfidenceLimit(); });
  connect(SpinPlaybackVolume, &QSpinBox::valueChanged, this, [this] { AudioVolumeChange(); });
  connect(BtnBrowseProjectRoot, &QToolButton::clicked, this, [this] { BtnBrowseProjectRootClick(); });
  connect(BtnBrowseAIModel, &QToolButton::clicked, this, [this] { BtnBrowseAIModelClick(); });
  connect(BtnOK, &QPushButton::clicked, this, [this] { BtnOKClick(); });
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Comes after the connections, because the card is switched by the tree's currentItemChanged
  // handler and not by SelectPage directly.
  SelectPage(0);
  resize(kClientWidth, kClientHeight);
}

int TOptionsForm::CurrentPage() const { return CardPanelOptions->currentIndex(); }

// Moves the tree's current item and lets the signal handler change the card, so tree and card stay
// in step. An index outside the tree yields a null item and changes nothing.
void TOptionsForm::SelectPage(int AIndex) {
  if (QTreeWidgetItem* item = TreeViewSettings->topLevelItem(AIndex)) TreeViewSettings->setCurrentItem(item);
}

// --- Loading -------------------------------------------------------------------------

const TBoundControl<TOptionsForm, TCRNOptionsValues, QSpinBox, int32_t> TOptionsForm::kBoundSpins[] = {
    {&TOptionsForm::SpinGridCols, &TCRNOptionsValues::GridCols},
    {&TOptionsForm::SpinGridRows, &TCRNOptionsValues::GridRows},
    {&TOptionsForm::SpinLearnFrames, &TCRNOptionsValues::LearnFrames},
    {&TOptionsForm::SpinMotionSensitivity, &TCRNOptionsValues::MotionSensitivity},
    {&TOptionsForm::SpinMotionIntensityThreshold, &TCRNOptionsValues::MotionIntensityThresholdPercent},
    {&TOptionsForm::SpinAIMaxFrames, &TCRNOptionsValues::AIMaxFrames},
    {&TOptionsForm::SpinAIGpuWorkers, &TCRNOptionsValues::AIGpuWorkers},
    {&TOptionsForm::SpinAnalysisFilesAtOnce, &TCRNOptionsValues::AnalysisFilesAtOnce},
    {&TOptionsForm::SpinTrackFrames, &TCRNOptionsValues::AITrackFrames},
    {&TOptionsForm::SpinTrackTravel, &TCRNOptionsValues::AITrackTravelPercent},
    {&TOptionsForm::SpinTrackObjectTravel, &TCRNOptionsValues::AITrackObjectTravelPercent},
    {&TOptionsForm::SpinTrackerHighConfidence, &TCRNOptionsValues::AITrackerHighConfidencePercent},
    {&TOptionsForm::SpinTrackerLowConfidence, &TCRNOptionsValues::AITrackerLowConfidencePercent},
    {&TOptionsForm::SpinTrackerIoU, &TCRNOptionsValues::AITrackerIoUPercent},
    {&TOptionsForm::SpinTrackerMaxLost, &TCRNOptionsValues::AITrackerMaxLostMilliseconds},
    {&TOptionsForm::SpinTrackerMinHits, &TCRNOptionsValues::AITrackerMinHits},
    {&TOptionsForm::SpinPreviewPreRoll, &TCRNOptionsValues::PreviewPreRollMs},
    {&TOptionsForm::SpinPreviewPostRoll, &TCRNOptionsValues::PreviewPostRollMs},
    {&TOptionsForm::SpinExportPreRoll, &TCRNOptionsValues::ExportPreRollMs},
    {&TOptionsForm::SpinExportPostRoll, &TCRNOptionsValues::ExportPostRollMs},
    {&TOptionsForm::SpinPlaybackVolume, &TCRNOptionsValues::PlaybackVolumePercent},
};

// Each row ties a tick box to its field, and the same table serves both LoadBound and ReadBound,
// so one row covers loading and reading back. BuildSnapshot keeps its own list, which needs a
// separate entry if the new control should trigger a full save. CheckAdvancedTracking has no row
// because it has no field; it just shows or hides a group.
const TBoundControl<TOptionsForm, TCRNOptionsValues, QCheckBox, bool> TOptionsForm::kBoundChecks[] = {
    {&TOptionsForm::CheckUseLogScale, &TCRNOptionsValues::UseLogScale},
    {&TOptionsForm::CheckAutoSensitivity, &TCRNOptionsValues::AutoSensitivity},
    {&TOptionsForm::CheckUseDirectML, &TCRNOptionsValues::UseDirectML},
    {&TOptionsForm::CheckPlaybackAudio, &TCRNOptionsValues::PlaybackAudioEnabled},
    {&TOptionsForm::CheckPlaybackMuted, &TCRNOptionsValues::PlaybackMuted},
};

// Fills every page from the request, then runs the dependent rules by hand, since loading does not
// go through the user signals. The rules come last because they read the values just loaded.
void TOptionsForm::LoadValues() {
  LoadAudioValues();
  LoadGpuAdapters();
  const TCRNOptionsValues& v = FRequest.Values;
  SetText(EditProjectRoot, Q(v.ProjectRoot));
  SetText(EditAIModelPath, Q(v.AIModelPath));
  {
    const QSignalBlocker block(ComboMotionFilterPreset);
    ComboMotionFilterPreset->setCurrentIndex(ClampPresetIndex(v.MotionFilterPreset));
  }
  // The continue spin's range first opens to the full scale, so a value
  // under the new-track one is taken as it is before the limit applies.
  {
    const QSignalBlocker block(SpinTrackerLowConfidence);
    SpinTrackerLowConfidence->setMaximum(kSettingRanges.AITrackerLowConfidencePercent.Maximum);
  }
  LoadBound(*this, kBoundSpins, v);
  LoadBound(*this, kBoundChecks, v);
  // The tick is not a stored option, so the form starts with the advanced group hidden. The spins
  // inside it are still loaded and read back while hidden.
  SetCheck(CheckAdvancedTracking, false);
  GroupAdvancedTracking->setVisible(false);
  // Has to follow the loading of both confidence spins. If, within their ranges, the new-track
  // value is 50 and the stored continue value is 70, the continue spin takes 70 first and ends at
  // 50 here.
  UpdateLowConfidenceLimit();
  ComboMotionFilterPresetChange();
  UpdateGpuControls();
}

void TOptionsForm::LoadAudioValues() {
  const TCRNOptionsValues& v = FRequest.Values;
  // The choices are kept in a field because Result needs the same list to turn the combo's index
  // back into a device name. Refilling the combo without replacing FAudioChoices would make the
  // index point at the wrong device.
  FAudioChoices = BuildAudioDeviceChoices(FRequest.AudioDevices, v.PlaybackAudioDeviceName);
  FillCombo(ComboAudioDevice, FAudioChoices.Items, FAudioChoices.Selected);
  ComboAudioDevice->setToolTip(FAudioChoices.DuplicatesMerged
                                   ? "Devices with identical names share one entry; the first match is used. System "
                                     "default follows the system's selection."
                                   : QString());
  FillCombo(ComboAudioLanguage, AudioLanguageItems(), 0);
  // The stored language goes in as edit text and is not looked up among the items, so a language
  // missing from the list is still shown, and Result reads it back through currentText. An empty
  // one leaves the combo as it was just filled.
  if (!v.PlaybackPreferredAudioLanguage.empty()) {
    const QSignalBlocker block(ComboAudioLanguage);
    ComboAudioLanguage->setEditText(Q(v.PlaybackPreferredAudioLanguage));
  }
  // (the tick boxes and the volume load with the other bound controls)
}

// The stored adapter is matched by both key and name. Result hands back just the combo's index, so
// the adapter list in the request must stay unchanged until ApplyOptionsResult passes the two on
// together.
void TOptionsForm::LoadGpuAdapters() {
  FGpuChoices = BuildGpuChoices(FRequest.GpuAdapters, FRequest.Values.AIGpuAdapterKey,
                                FRequest.Values.AIGpuAdapterName);
  FillCombo(ComboAIGpuAdapter, FGpuChoices.Items, FGpuChoices.Selected);
}

// --- Control rules --------------------------------------------------------------------

void TOptionsForm::UpdateGpuControls() {
  // The controls are greyed out but keep their values, so the adapter and worker count are still
  // read by Result when DirectML is off.
  const bool on = CheckUseDirectML->isChecked();
  LabelAIGpuAdapter->setEnabled(on);
  ComboAIGpuAdapter->setEnabled(on);
  LabelAIGpuWorkers->setEnabled(on);
  SpinAIGpuWorkers->setEnabled(on);
}

// Keeps the continue threshold at or below the new-track one. With 60 and 40, lowering the
// new-track value to 30 also pulls the continue value to 30; raising it back to 60 widens the
// range again but leaves the continue value at 30.
void TOptionsForm::UpdateLowConfidenceLimit() {
  // Lowering the maximum lowers a larger continue value with it.
  SpinTrackerLowConfidence->setMaximum(SpinTrackerHighConfidence->value());
}

void TOptionsForm::ComboMotionFilterPresetChange() {
  LabelMotionFilterPresetDescription->setText(
      Q(MotionFilterPresetDescription(ComboMotionFilterPreset->currentIndex())));
}

void TOptionsForm::CheckAdvancedTrackingClick() {
  GroupAdvancedTracking->setVisible(CheckAdvancedTracking->isChecked());
}

// Any change to a volume above zero lifts the mute, even a lower one such as 80 to 40. Reaching
// zero leaves the mute tick untouched.
void TOptionsForm::AudioVolumeChange() {
  if (SpinPlaybackVolume->value() > 0) CheckPlaybackMuted->setChecked(false);
}

// Gives the two path fields the keys of a drop-down: F4 or Alt+Down opens the browse dialog. It
// works for a field only when this form is installed as that field's event filter.
bool TOptionsForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if ((AWatched == EditProjectRoot || AWatched == EditAIModelPath) && AEvent->type() == QEvent::KeyPress) {
    // The cast is valid because the condition above has already established that this is a
    // KeyPress event.
    auto* key = static_cast<QKeyEvent*>(AEvent);
    const bool browse =
        key->key() == Qt::Key_F4 || (key->key() == Qt::Key_Down && (key->modifiers() & Qt::AltModifier));
    if (browse) {
      if (AWatched == EditProjectRoot) {
        BtnBrowseProjectRootClick();
      } else {
        BtnBrowseAIModelClick();
      }
      // Returning true consumes the key, so the line edit does not handle it as well.
      return true;
    }
  }
  return QDialog::eventFilter(AWatched, AEvent);
}

void TOptionsForm::BtnBrowseProjectRootClick() {
  QString folder;
  // The field changes only when the prompt reports a choice; a cancelled one leaves the typed text
  // alone.
  if (Prompts().SelectFolder(this, "Choose a folder for new projects", EditProjectRoot->text(), folder))
    EditProjectRoot->setText(folder);
}

void TOptionsForm::BtnBrowseAIModelClick() {
  QString start = EditAIModelPath->text().trimmed();
  // With an empty field, browsing starts from the default model path. That path is just a starting
  // point and is not written into the field unless the user picks it.
  if (start.isEmpty()) start = Q(FRequest.DefaultModelPath);
  QString chosen;
  if (ChooseModelFile(this, "ONNX model (*.onnx)|*.onnx|All files (*.*)|*.*", start, chosen))
    EditAIModelPath->setText(chosen);
}

void TOptionsForm::BtnOKClick() {
  // The folder is not checked here because an audio-only answer never reaches the code that saves
  // the projects folder; a missing folder must not keep the user from changing the sound.
  if (FRequest.AudioOnly) {
    accept();
    return;
  }
  const QString folder = EditProjectRoot->text().trimmed();
  if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
    accept();
    return;
  }
  // The page is switched before the message appears, since OK can be pressed from any page and the
  // user should see the field the message is about. The dialog stays open.
  SelectPage(0);
  Prompts().ShowMessage(this, TCRNMessageKind::Warning,
                        "The selected projects folder is unavailable. Choose an existing folder.");
  EditProjectRoot->setFocus();
}

// --- Snapshot and result ------------------------------------------------------------------

QString TOptionsForm::BuildSnapshot() const {
  // Every bound control but the five audio ones, in the form's order; the
  // advanced tick counts like any other.
  const QWidget* const kControls[] = {
      EditProjectRoot,         SpinAnalysisFilesAtOnce,   SpinMotionSensitivity,     CheckAutoSensitivity,  SpinGridCols,
      SpinGridRows,            SpinLearnFrames,           ComboMotionFilterPreset, SpinMotionIntensityThreshold,
      CheckUseLogScale,        EditAIModelPath,           SpinAIMaxFrames,       CheckUseDirectML,
      ComboAIGpuAdapter,       SpinAIGpuWorkers,          SpinTrackFrames,       SpinTrackTravel,
      SpinTrackObjectTravel,   CheckAdvancedTracking,     SpinTrackerHighConfidence, SpinTrackerLowConfidence,
      SpinTrackerIoU,          SpinTrackerMaxLost,        SpinTrackerMinHits,    SpinPreviewPreRoll,
      SpinPreviewPostRoll,     SpinExportPreRoll,         SpinExportPostRoll};
  // Each control becomes one name=value line, and two snapshots are compared as whole strings. A
  // value that is changed and then set back compares equal and causes no full save. A control of a
  // type not handled below would be skipped without notice.
  QStringList lines;
  for (const QWidget* control : kControls) {
    const QString name = control->objectName();
    if (auto* spin = qobject_cast<const QSpinBox*>(control)) {
      lines << name + "=" + QString::number(spin->value());
    } else if (auto* edit = qobject_cast<const QLineEdit*>(control)) {
      lines << name + "=" + edit->text();
    } else if (auto* box = qobject_cast<const QCheckBox*>(control)) {
      lines << name + "=" + (box->isChecked() ? "True" : "False");
    } else if (auto* combo = qobject_cast<const QComboBox*>(control)) {
      // The index is recorded next to the text so that switching between two entries with the same
      // caption still counts as a change.
      lines << name + "=" + combo->currentText() + ";index=" + QString::number(combo->currentIndex());
    }
  }
  return lines.join('\n');
}

TCRNOptionsRequest TOptionsForm::Result() const {
  // Starts from the incoming request so that whatever no control edits, such as the adapter list
  // and default model path, passes through unchanged.
  TCRNOptionsRequest r = FRequest;
  TCRNOptionsValues& v = r.Values;
  v.ProjectRoot = S(EditProjectRoot->text());
  v.AIModelPath = S(EditAIModelPath->text());
  // A combo with nothing selected reports -1, so the index is clamped before it is stored.
  v.MotionFilterPreset = ClampPresetIndex(ComboMotionFilterPreset->currentIndex());
  ReadBound(*this, kBoundSpins, v);
  ReadBound(*this, kBoundChecks, v);
  v.PlaybackAudioDeviceName = AudioDeviceOfChoice(FAudioChoices, ComboAudioDevice->currentIndex());
  v.PlaybackPreferredAudioLanguage = S(ComboAudioLanguage->currentText());
  r.GpuChoice = ComboAIGpuAdapter->currentIndex();
  // True only if a non-audio control differs from the snapshot. Changing nothing but the volume
  // leaves the snapshot equal, so SaveAll stays false and ApplyOptionsResult takes its audio
  // branch.
  r.SaveAll = !FRequest.AudioOnly && BuildSnapshot() != FSnapshot;
  return r;
}

// --- Placement ------------------------------------------------------------------------------

QRect TOptionsForm::CenterInRect(const QRect& AWorkArea, const QRect& ATarget, const QSize& AOuterSize, int APpi) {
  return CenterInWorkArea(AWorkArea, ATarget, AOuterSize, APpi);
}

QSize TOptionsForm::PreferredOuterSize() const {
  // Qt's logical pixels are 96-PPI pixels: the designed client size plus
  // the frame the window manager draws (estimated before the first show).
  return QSize(kClientWidth, kClientHeight).grownBy(FrameMarginsOf(*this));
}

void TOptionsForm::FitToWorkArea(const QRect& AWorkArea) {
  // Moving the window can itself cause a screen change, which leads back here through the handler
  // set in showEvent; the flag stops that recursion.
  if (FFittingWorkArea || AWorkArea.isEmpty()) return;
  FFittingWorkArea = true;
  // The window's current frame is the target, so it stays near where the user moved it. The size
  // starts from the designed one and not the current one, so a reduction made for one screen is
  // not carried over to the next.
  const QRect outer = CenterInRect(AWorkArea, frameGeometry(), PreferredOuterSize(), 96);
  SetOuterRect(outer);
  FFittingWorkArea = false;
}

// Places the dialog over its owner's window, or over the active window if it has no owner. On
// showing, the active window may be this dialog itself, which is no use as a reference; the work
// area of its own screen then serves as the target.
void TOptionsForm::FormShow() {
  QWidget* reference = parentWidget() ? parentWidget()->window() : nullptr;
  if (!reference) reference = QApplication::activeWindow();
  if (reference == this) reference = nullptr;
  const QScreen* screen = reference ? reference->screen() : this->screen();
  const QRect work = screen ? screen->availableGeometry() : QRect();
  const QRect target = reference ? reference->frameGeometry() : work;
  if (work.isEmpty()) return;
  SetOuterRect(CenterInRect(work, target, PreferredOuterSize(), 96));
}

void TOptionsForm::SetOuterRect(const QRect& AOuter) {
  // Placed by its client area: before the first show the window system
  // knows no frame to place.
  const QMargins frame = FrameMarginsOf(*this);
  // setGeometry takes the client area, so the frame is taken off first. With margins of 8 left, 31
  // top, 8 right and 8 bottom, an outer rectangle at (100, 50) of 916 by 659 gives a client area
  // at (108, 81) of 900 by 620.
  setGeometry(QRect(AOuter.topLeft() + QPoint(frame.left(), frame.top()), AOuter.size().shrunkBy(frame)));
}

void TOptionsForm::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  // Placement and the connection below happen on the first show only, so showing the form again
  // keeps its position and does not connect the handler twice.
  if (FShownOnce) return;
  FShownOnce = true;
  FormShow();
  // The native window handle is not available in the constructor, so the connection waits until
  // now. It follows FormShow so that a screen change signalled during the first placement does not
  // trigger a second one.
  if (QWindow* window = windowHandle())
    connect(window, &QWindow::screenChanged, this, [this](QScreen* AScreen) {
      if (AScreen) FitToWorkArea(AScreen->availableGeometry());
    });
}

// --- Entry points -----------------------------------------------------------------------------

std::optional<TCRNOptionsRequest> TOptionsDialog::Run(QWidget* AParent, const TCRNOptionsRequest& AValue) {
  // The result is read from the live form by the function passed here. Callers take an empty
  // optional to mean that nothing was accepted.
  return RunModal(new TOptionsForm(AParent, AValue), [](TOptionsForm& AForm) { return AForm.Result(); });
}

TCRNOptionsRequest MakeOptionsRequest(const TCRNAppSettings* ASettings, const TCRNProject* AProject, bool AAudioOnly) {
  TCRNOptionsRequest request;
  // Stands in when there are no settings. It is const so that both arms of the conditional below
  // have the same type and no settings object is copied.
  const TCRNAppSettings defaults;
  request.DefaultModelPath = DefaultAIModelPath().string();
  // The projects folder of these settings, made when missing.
  request.Values = LoadOptionsValues(ASettings ? *ASettings : defaults, AProject ? &AProject->Settings() : nullptr,
                                     GetProjectsFolder(ASettings).string(), request.DefaultModelPath);
  request.AudioOnly = AAudioOnly;
  // Devices and adapters are listed anew for each request, so hardware plugged in since the last
  // opening can appear.
  request.AudioDevices = TCRNSDLAudioOutput::Devices();
  request.GpuAdapters = EnumerateGpuAdapters();
  return request;
}

void ApplyOptionsResult(const TCRNOptionsRequest& AResult, TCRNAppSettings* ASettings, TCRNProject* AProject) {
  if (!ASettings) return;
  if (AResult.SaveAll && !AResult.AudioOnly) {
    // Both take the values before either file is written, so a write that
    // fails loses nothing the user chose.
    SaveAllOptionsValues(AResult.Values, AResult.GpuChoice, AResult.GpuAdapters, AResult.DefaultModelPath,
                         *ASettings);
    // Runs after the settings have taken their values, because it receives those settings as an
    // input.
    if (AProject) SaveProjectOptionsValues(AResult.Values, *ASettings, AResult.DefaultModelPath, AProject->Settings());
    ASettings->SaveSettings();
    if (AProject) AProject->RequestSave();
    return;
  }
  // Reached for an audio-only dialog and also for the full dialog when nothing but audio could
  // have changed. The project is then neither changed nor saved.
  SaveAudioOptionsValues(AResult.Values, *ASettings);
  ASettings->SaveSettings();
}

bool ShowOptionsDialog(QWidget* AOwner, TCRNAppSettings* ASettings, const std::function<TCRNProject*()>& AProject) {
  // The project is looked up again after the dialog closes, because it may have been closed or
  // replaced in the meantime. If it is gone, the null pointer makes ApplyOptionsResult save the
  // application settings alone.
  const TCRNProjectWatch project(AProject);
  const auto answer = Dialogs().Show<TOptionsDialog>(AOwner, MakeOptionsRequest(ASettings, project.Shown(), false));
  if (!answer) return false;
  // Only the project the dialog showed receives its values.
  ApplyOptionsResult(*answer, ASettings, project.StillOpen());
  return true;
}

// Passes no project on either side, so the values come from the application settings and only
// those are written. Returns false, with nothing saved, if the dialog gave no answer.
bool ShowAudioOptionsDialog(QWidget* AOwner, TCRNAppSettings* ASettings) {
  const auto answer = Dialogs().Show<TOptionsDialog>(AOwner, MakeOptionsRequest(ASettings, nullptr, true));
  if (!answer) return false;
  ApplyOptionsResult(*answer, ASettings, nullptr);
  return true;
}

}  // namespace crn
