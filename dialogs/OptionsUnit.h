#pragma once
// The modal "Options" dialog: the per-user application settings and, with a
// project open, that project's analysis settings, on five pages. Opened
// whole ("Options...") or on its Audio page alone ("Audio settings..."),
// which then saves only the audio values.
#include <QDialog>
#include <QRect>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/CRNDialogControls.h"
#include "dialogs/CRNOptionsModel.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;
class QWidget;
class TCRNAppSettings;
class TCRNProject;

namespace crn {

// What the dialog is shown and what it hands back on OK.
struct TCRNOptionsRequest {
  TCRNOptionsValues Values;
  bool AudioOnly = false;
  std::vector<std::string> AudioDevices;     // the audio output's device names, in device order
  std::vector<TCRNGpuAdapter> GpuAdapters;   // the usable adapters
  std::string DefaultModelPath;              // what a blank model field stands for
  // Set on OK: whether any control but the audio ones changed (then every
  // value is saved), and the chosen entry of the GPU list.
  bool SaveAll = false;
  int32_t GpuChoice = 0;
};

// The layer's handle of the dialog (Dialogs().Show<TOptionsDialog>).
struct TOptionsDialog {
  using Value = TCRNOptionsRequest;
  static std::optional<Value> Run(QWidget* AParent, const Value& AValue);
};

class TOptionsForm : public QDialog {
  Q_OBJECT
 public:
  TOptionsForm(QWidget* AOwner, const TCRNOptionsRequest& ARequest);

  // The values as the controls hold them, with SaveAll from the snapshot
  // taken when the values were loaded.
  TCRNOptionsRequest Result() const;
  // One line per bound control (the five audio controls excluded), in the
  // form's order; two equal texts mean nothing was changed.
  QString BuildSnapshot() const;
  // The card shown, by tree node (0 General Settings, 1 Audio, ...).
  int CurrentPage() const;
  void SelectPage(int AIndex);

  // Where the form goes: centred on ATarget, kept inside AWorkArea with a
  // margin of 8 pixels at 96 PPI, never larger than the area allows.
  static QRect CenterInRect(const QRect& AWorkArea, const QRect& ATarget, const QSize& AOuterSize, int APpi);

 protected:
  void showEvent(QShowEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

 private:
  void FormCreate();
  void BuildGeneralCard(QVBoxLayout* ACard);
  void BuildAudioCard(QVBoxLayout* ACard);
  void BuildMotionCard(QVBoxLayout* ACard);
  void BuildAICard(QVBoxLayout* ACard);
  void BuildPreviewCard(QVBoxLayout* ACard);
  QVBoxLayout* AddCard(const QString& ANode, const QString& ATitle, const QString& ADescription);
  void LoadValues();
  void LoadAudioValues();
  void LoadGpuAdapters();
  void FormShow();
  void FitToWorkArea(const QRect& AWorkArea);
  QSize PreferredOuterSize() const;
  void SetOuterRect(const QRect& AOuter);
  void UpdateGpuControls();
  void UpdateLowConfidenceLimit();
  void ComboMotionFilterPresetChange();
  void CheckAdvancedTrackingClick();
  void AudioVolumeChange();
  void BtnBrowseProjectRootClick();
  void BtnBrowseAIModelClick();
  void BtnOKClick();

  // The spins and tick boxes that each stand for one field of the values.
  static const TBoundControl<TOptionsForm, TCRNOptionsValues, QSpinBox, int32_t> kBoundSpins[];
  static const TBoundControl<TOptionsForm, TCRNOptionsValues, QCheckBox, bool> kBoundChecks[];

  TCRNOptionsRequest FRequest;
  TCRNGpuChoices FGpuChoices;
  TCRNAudioDeviceChoices FAudioChoices;
  QString FSnapshot;
  bool FFittingWorkArea = false;
  bool FShownOnce = false;

  QTreeWidget* TreeViewSettings = nullptr;
  QStackedWidget* CardPanelOptions = nullptr;
  QPushButton* BtnOK = nullptr;
  QPushButton* BtnCancel = nullptr;
  // General Settings
  QLineEdit* EditProjectRoot = nullptr;
  QSpinBox* SpinAnalysisFilesAtOnce = nullptr;
  QToolButton* BtnBrowseProjectRoot = nullptr;
  // Motion Analysis
  QSpinBox* SpinMotionSensitivity = nullptr;
  QCheckBox* CheckAutoSensitivity = nullptr;
  QSpinBox* SpinGridCols = nullptr;
  QSpinBox* SpinGridRows = nullptr;
  QSpinBox* SpinLearnFrames = nullptr;
  QComboBox* ComboMotionFilterPreset = nullptr;
  QLabel* LabelMotionFilterPresetDescription = nullptr;
  QSpinBox* SpinMotionIntensityThreshold = nullptr;
  QCheckBox* CheckUseLogScale = nullptr;
  // AI Analysis
  QLineEdit* EditAIModelPath = nullptr;
  QToolButton* BtnBrowseAIModel = nullptr;
  QSpinBox* SpinAIMaxFrames = nullptr;
  QCheckBox* CheckUseDirectML = nullptr;
  QLabel* LabelDirectMLNote = nullptr;
  QLabel* LabelAIGpuAdapter = nullptr;
  QComboBox* ComboAIGpuAdapter = nullptr;
  QLabel* LabelAIGpuWorkers = nullptr;
  QSpinBox* SpinAIGpuWorkers = nullptr;
  QSpinBox* SpinTrackFrames = nullptr;
  QSpinBox* SpinTrackTravel = nullptr;
  QSpinBox* SpinTrackObjectTravel = nullptr;
  QCheckBox* CheckAdvancedTracking = nullptr;
  QGroupBox* GroupAdvancedTracking = nullptr;
  QSpinBox* SpinTrackerHighConfidence = nullptr;
  QSpinBox* SpinTrackerLowConfidence = nullptr;
  QSpinBox* SpinTrackerIoU = nullptr;
  QSpinBox* SpinTrackerMaxLost = nullptr;
  QSpinBox* SpinTrackerMinHits = nullptr;
  // Preview/Export
  QSpinBox* SpinPreviewPreRoll = nullptr;
  QSpinBox* SpinPreviewPostRoll = nullptr;
  QSpinBox* SpinExportPreRoll = nullptr;
  QSpinBox* SpinExportPostRoll = nullptr;
  // Audio
  QCheckBox* CheckPlaybackAudio = nullptr;
  QComboBox* ComboAudioDevice = nullptr;
  QComboBox* ComboAudioLanguage = nullptr;
  QSpinBox* SpinPlaybackVolume = nullptr;
  QCheckBox* CheckPlaybackMuted = nullptr;
};

// The request for the settings and project as they are now: the values,
// the audio output's devices and the usable GPUs. Without settings the
// defaults are shown.
TCRNOptionsRequest MakeOptionsRequest(const TCRNAppSettings* ASettings, const TCRNProject* AProject, bool AAudioOnly);

// Applies an answer of the dialog: with SaveAll every value goes into the
// settings and, when given, the project, and the project is saved after
// settings.json; otherwise only the audio values are kept. settings.json is
// written either way. Errors of the writes are thrown to the caller.
void ApplyOptionsResult(const TCRNOptionsRequest& AResult, TCRNAppSettings* ASettings, TCRNProject* AProject);

// The whole dialog; true when OK closed it. AProject is asked for the open
// project before and again after the dialog (a job that completes inside
// its event loop may have closed it); a project that is no longer the one
// shown is left alone.
bool ShowOptionsDialog(QWidget* AOwner, TCRNAppSettings* ASettings, const std::function<TCRNProject*()>& AProject);
// The Audio page alone, without a project; saves only the audio values.
bool ShowAudioOptionsDialog(QWidget* AOwner, TCRNAppSettings* ASettings);

}  // namespace crn
