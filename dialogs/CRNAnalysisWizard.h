#pragma once
// The two-step "Analyse All - automatic scan" dialog shown before the queue
// starts: step 1 the analysis area (the shared mask drawn on a frame of a
// chosen video, or the full frame) and the motion sensitivity, step 2 a
// summary with the recognition model. It edits a working copy; "Start
// analysis" hands it back, and only then is the project changed.
#include <QDialog>
#include <QString>
#include <functional>
#include <optional>

#include "dialogs/CRNAnalysisWizardModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QStackedWidget;
class QWidget;
class TCRNProject;

namespace crn {

// The layer's handle of the dialog (Dialogs().Show<TAnalysisWizardDialog>).
struct TAnalysisWizardDialog {
  using Value = TCRNAnalysisWizardValues;
  static std::optional<Value> Run(QWidget* AParent, const Value& AValue);
};

class TCRNAnalysisWizardForm : public QDialog {
  Q_OBJECT
 public:
  TCRNAnalysisWizardForm(QWidget* AOwner, const TCRNAnalysisWizardValues& AValues);

  // The working copy with the replace tick as shown.
  TCRNAnalysisWizardValues Values() const;
  int Step() const { return FStep; }

 private:
  void ShowStep(int AStep);
  void UpdateSummary();
  void SensitivityChange();
  void EditMaskClick();
  void FullFrameClick();
  void SettingsClick();
  void ObjectSettingsClick();
  void EditSettings(bool AObjectsPage);
  void StartClick();

  TCRNAnalysisWizardValues FValues;
  int FStep = 0;

  QLabel* LabelStep = nullptr;
  QLabel* LabelIntro = nullptr;
  QStackedWidget* Panels = nullptr;
  // Step 1
  QWidget* PanelArea = nullptr;
  QComboBox* ComboVideo = nullptr;
  QLabel* LabelMask = nullptr;
  QPushButton* BtnEditMask = nullptr;
  QPushButton* BtnFullFrame = nullptr;
  QSlider* TrackSensitivity = nullptr;
  QLabel* LabelSensitivityValue = nullptr;
  QCheckBox* CheckReplaceOverrides = nullptr;
  // Step 2
  QWidget* PanelReady = nullptr;
  QLabel* LabelSummary = nullptr;
  QLabel* LabelModel = nullptr;
  QPushButton* BtnObjectSettings = nullptr;
  QCheckBox* CheckMotionOnly = nullptr;
  // Both steps
  QPushButton* BtnSettings = nullptr;
  QPushButton* BtnBack = nullptr;
  QPushButton* BtnNext = nullptr;
  QPushButton* BtnStart = nullptr;
  QPushButton* BtnCancel = nullptr;
};

// Shows the wizard for the open project with APreviewFileName's video
// chosen for the mask; on "Start analysis" applies it to that project (and
// saves it) and returns true, with AMotionOnly (when given) telling whether
// the run finds motion only. AProject is asked again after the dialog: a
// project that is no longer the one shown is left alone, as on Cancel.
bool ShowAnalysisWizard(QWidget* AOwner, const std::function<TCRNProject*()>& AProject,
                        const QString& APreviewFileName, bool* AMotionOnly = nullptr);

}  // namespace crn
