#pragma once
// What the analysis wizard edits before Analyse All, as plain values: a
// working copy of the project settings (the shared mask, the sensitivity,
// and what the analysis settings dialog changes in it), the videos the mask
// can be drawn on, and whether the videos' own motion settings and masks are
// dropped. Nothing reaches the project until ApplyToProject.
#include <cstdint>
#include <string>
#include <vector>

#include "project/CRNProjectModel.h"

namespace crn {

// A video whose source is available, as the video list shows it.
struct TCRNWizardVideo {
  std::string SourceFileName;
  std::string DisplayName;
  bool operator==(const TCRNWizardVideo&) const = default;
};

struct TCRNAnalysisWizardValues {
  TCRNProjectSettings Settings;  // the working copy
  std::vector<TCRNWizardVideo> Videos;
  int32_t SelectedVideo = -1;  // into Videos; -1 when there is none
  // Files whose motion, mask or selection settings are their own; the
  // replace box is offered only when there are any.
  int32_t OverrideCount = 0;
  bool ReplaceOverrides = false;
  // This run finds motion only, recognition left for later; a choice for
  // the run, never written into the settings.
  bool MotionOnly = false;

  // The wizard's start: a copy of the project's settings with recognition
  // switched on and, when its model file is missing, the default model when
  // that exists; the available videos in project order, the one previewed
  // selected (else the first).
  static TCRNAnalysisWizardValues Configure(const TCRNProject& AProject, const std::string& APreviewFileName,
                                            const std::string& ADefaultModelPath);

  bool ReplaceBoxVisible() const { return OverrideCount > 0; }

  // After "Start analysis": the working copy becomes the project's settings;
  // with ReplaceOverrides every file's own motion, mask and selection groups
  // are switched off and the file is stale; when an analysis value changed
  // every saved result is marked stale; the project is saved (its errors
  // reach the caller).
  void ApplyToProject(TCRNProject& AProject) const;
};

// Whether a file's motion, mask or selection group is switched on.
bool HasVideoSpecificAnalysis(const TCRNProjectFileOverrides& AOverrides);

// The model file of the settings exists (its trimmed name is a file).
bool WizardModelExists(const TCRNProjectSettings& ASettings);

// The texts the wizard shows for its values.
std::string WizardMaskText(const TCRNProjectSettings& ASettings);
// Several lines; with the replace box offered but unticked it ends with the
// line saying the videos' own settings are kept.
std::string WizardSummaryText(const TCRNAnalysisWizardValues& AValues);
std::string WizardModelText(const TCRNProjectSettings& ASettings);
// The question Start asks without a model: why recognition cannot run, and
// the offer to find motion only.
std::string WizardNoModelQuestion(const TCRNProjectSettings& ASettings);
// The title and introduction of step 0 or 1.
std::string WizardStepTitle(int32_t AStep);
std::string WizardStepIntro(int32_t AStep);

}  // namespace crn
