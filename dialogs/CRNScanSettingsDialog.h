#pragma once
// The small "Analysis settings" dialog: the analysis values the wizard does
// not show (frame rate, event length and joining gap, intensity threshold)
// on its "Motion" page, and the detector model with the recognition frames
// per event on its "AI objects" page. It edits a copy of a project's
// settings, handed back only when Apply accepted every input.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dialogs/CRNDialogControls.h"
#include "project/CRNProjectModel.h"

class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QWidget;

namespace crn {

// What the dialog edits, and whether it shows the "AI objects" page alone.
struct TCRNScanSettingsRequest {
  TCRNProjectSettings Settings;
  bool ObjectsPage = false;
};

// The layer's handle of the dialog (Dialogs().Show<TScanSettingsDialog>).
struct TScanSettingsDialog {
  using Value = TCRNScanSettingsRequest;
  static std::optional<Value> Run(QWidget* AParent, const Value& AValue);
};

// The controls' contents as the user left them.
struct TCRNScanSettingsEntry {
  QString FrameRate;  // as typed, in the user's locale
  int32_t MinEventDurationMs = kSettingRanges.MinEventDurationMs.Default;
  int32_t EventMergeGapMs = kSettingRanges.EventMergeGapMs.Default;
  int32_t IntensityThresholdPercent = kSettingRanges.MotionIntensityThresholdPercent.Default;
  QString ModelPath;  // as typed
  int32_t FramesPerEvent = 16;
};

// What the controls show for a settings object (the rate in the user's
// locale, shortest form).
TCRNScanSettingsEntry ScanSettingsEntryOf(const TCRNProjectSettings& ASettings);

// The analysis rate typed in the user's locale (a "." is read too); empty
// when it is no number or lies outside 0.1..60 frames per second.
std::optional<double> ReadAnalysisRate(const QString& AText);

// The first input Apply refuses, in the order it checks them.
enum class TCRNScanSettingsProblem { None, FrameRate, Model };
TCRNScanSettingsProblem CheckScanSettingsEntry(const TCRNScanSettingsEntry& AEntry);
// The message for a refused input (empty for None).
QString ScanSettingsProblemText(TCRNScanSettingsProblem AProblem);

// Writes an accepted entry into ASettings: every value, those of a hidden
// page too, clamped into its range; the model trimmed; the frames per event
// into both frame fields. False (nothing written) when a check fails.
bool ApplyScanSettingsEntry(const TCRNScanSettingsEntry& AEntry, TCRNProjectSettings& ASettings);

class TCRNScanSettingsForm : public QDialog {
  Q_OBJECT
 public:
  TCRNScanSettingsForm(QWidget* AOwner, const TCRNScanSettingsRequest& ARequest);

  TCRNScanSettingsEntry Entry() const;
  // The settings as Apply wrote them (valid once the form was accepted).
  const TCRNProjectSettings& Settings() const { return FSettings; }

 private:
  void Configure(const TCRNScanSettingsRequest& ARequest);
  void BrowseClick();
  void OKClick();

  // The spins that each stand for one number of the entry.
  static const TBoundControl<TCRNScanSettingsForm, TCRNScanSettingsEntry, QSpinBox, int32_t> kBoundSpins[];

  TCRNProjectSettings FSettings;

  QTabWidget* Pages = nullptr;
  QWidget* MotionPage = nullptr;
  QWidget* ObjectsPage = nullptr;
  QLineEdit* EditFPS = nullptr;
  QSpinBox* SpinDuration = nullptr;
  QSpinBox* SpinMerge = nullptr;
  QSpinBox* SpinThreshold = nullptr;
  QLineEdit* EditModel = nullptr;
  QPushButton* BtnBrowse = nullptr;
  QSpinBox* SpinFrames = nullptr;
  QPushButton* BtnApply = nullptr;
  QPushButton* BtnCancel = nullptr;
};

// Shows the dialog on ASettings; true when Apply closed it, and only then is
// ASettings changed. With AObjectsPage only the "AI objects" page shows.
bool ShowScanSettingsDialog(QWidget* AOwner, TCRNProjectSettings& ASettings, bool AObjectsPage);

// Makes a video recognize with ASettings' recognition values: its
// recognition override group switched on and filled from them (frames per
// event and the tracking values; the model is no override), and its
// recognition marked as needing an update.
void ApplyAiSettingsToFileOverride(TCRNProjectFile& AFile, const TCRNProjectSettings& ASettings);

// Before a video's recognition: when the model its settings name (blank:
// the default model) is no file, the "AI objects" page asks for one. On
// Apply the project takes that model, its saved results are marked stale,
// the video keeps the recognition values as its own and the project is
// saved. False when the user cancelled, or when the project or the video
// went away while the dialog was open (AProject is asked again after it).
bool EnsureRecognitionModel(QWidget* AOwner, const std::function<TCRNProject*()>& AProject,
                            const std::string& AFileId);

}  // namespace crn
