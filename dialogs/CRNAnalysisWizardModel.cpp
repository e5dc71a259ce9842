/*
 * Holds the wizard's rules without any widget: what it starts from, what it writes back, and the
 * texts it shows. Configure copies the project's settings and lists its available videos; the form
 * edits that value, and ApplyToProject writes it to the project, marks results stale and asks for
 * a save. The text functions compute their answer from the values on each call, and the model
 * texts look at the disk again, so a model file that appears or vanishes shows at the next
 * refresh.
 */
#include "dialogs/CRNAnalysisWizardModel.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"

namespace crn {
namespace {

namespace fs = std::filesystem;

// Spaces around the name are ignored and an empty name counts as missing. The error_code overload
// makes an unreadable path answer false instead of throwing; a folder is false too.
bool IsExistingFile(const std::string& AName) {
  const std::string name = TrimText(AName);
  std::error_code ec;
  return !name.empty() && fs::is_regular_file(fs::path(name), ec);
}

}  // namespace

// Leaves out the recognition group on purpose: ApplyToProject clears just these three flags, so a
// video with only its own recognition settings is neither counted nor reset.
bool HasVideoSpecificAnalysis(const TCRNProjectFileOverrides& AOverrides) {
  return AOverrides.HasMotionOverride || AOverrides.HasMaskOverride || AOverrides.HasSelectionOverride;
}

bool WizardModelExists(const TCRNProjectSettings& ASettings) { return IsExistingFile(ASettings.AIModelPath); }

TCRNAnalysisWizardValues TCRNAnalysisWizardValues::Configure(const TCRNProject& AProject,
                                                             const std::string& APreviewFileName,
                                                             const std::string& ADefaultModelPath) {
  TCRNAnalysisWizardValues v;
  v.Settings.Assign(&AProject.Settings());
  v.Settings.AIEnabled = true;
  // The default steps in only when the project's model is missing and the default file exists.
  // Otherwise the project's path stays, so the messages can name the file that was not found.
  if (!WizardModelExists(v.Settings) && IsExistingFile(ADefaultModelPath)) v.Settings.AIModelPath = ADefaultModelPath;
  int32_t exact = -1;
  int32_t similar = -1;
  for (const auto& f : AProject.Files()) {
    // Counted before the availability test, because ApplyToProject resets unavailable videos as
    // well.
    if (HasVideoSpecificAnalysis(f->Overrides)) ++v.OverrideCount;
    if (!f->SourceAvailable) continue;
    // The index counts available videos, not project files: with files A (unavailable), B and C, a
    // preview of C gives 1.
    const auto index = static_cast<int32_t>(v.Videos.size());
    v.Videos.push_back({f->SourceFileName, f->DisplayName});
    // File names differ by letter case here, so the same name wins over a
    // name that differs only in case.
    if (APreviewFileName.empty()) continue;
    if (f->SourceFileName == APreviewFileName) exact = index;
    if (SameText(f->SourceFileName, APreviewFileName)) similar = index;
  }
  // For example, exact = -1 and similar = 2 selects 2; with no match at all the first video is
  // selected.
  if (!v.Videos.empty()) v.SelectedVideo = exact >= 0 ? exact : (similar >= 0 ? similar : 0);
  v.Settings.MotionSensitivity = kSettingRanges.MotionSensitivity.Clamp(v.Settings.MotionSensitivity);
  return v;
}

void TCRNAnalysisWizardValues::ApplyToProject(TCRNProject& AProject) const {
  // Compared before Assign overwrites the project's settings; afterwards both sides would be equal
  // and no change would be seen.
  const bool changed = !SameResultSettings(AProject.Settings(), Settings);
  AProject.Settings().Assign(&Settings);
  if (ReplaceOverrides) {
    for (const auto& f : AProject.Files()) {
      TCRNProjectFileOverrides& o = f->Overrides;
      if (!HasVideoSpecificAnalysis(o)) continue;
      // The recognition group stays the video's own.
      o.HasMotionOverride = false;
      o.HasMaskOverride = false;
      o.HasSelectionOverride = false;
      // Marked here for each reset video, because the call below runs only when the shared
      // settings changed, and dropping a video's own settings can outdate its results without
      // that.
      f->RecognitionNeedsUpdate = true;
      f->Status = TCRNProjectFileStatus::pfsStale;
    }
  }
  if (changed) AProject.MarkResultsStaleForSettingsChange(nullptr);
  // Requested even when no result setting changed, since other settings or the override flags may
  // have.
  AProject.RequestSave();
}

std::string WizardMaskText(const TCRNProjectSettings& ASettings) {
  return ASettings.MaskData.empty() ? "Analysis area: full frame" : "Analysis area: shared project mask";
}

// The first line counts the available videos only, so 3 project files with 1 unavailable read "2
// available video(s)". The closing line appears while the replace box is offered but not ticked.
std::string WizardSummaryText(const TCRNAnalysisWizardValues& AValues) {
  std::string text = Format("%d available video(s)\n%s\nMotion sensitivity: %d\nMotion intensity threshold: %d%%",
                            static_cast<int32_t>(AValues.Videos.size()), WizardMaskText(AValues.Settings),
                            AValues.Settings.MotionSensitivity, AValues.Settings.MotionIntensityThresholdPercent);
  if (AValues.ReplaceBoxVisible() && !AValues.ReplaceOverrides)
    text += "\nVideo-specific settings and masks will be kept.";
  return text;
}

std::string WizardModelText(const TCRNProjectSettings& ASettings) {
  if (!WizardModelExists(ASettings)) return "Object recognition model is missing. Choose a model in AI settings.";
  // Shows the file name alone, so "models/a.onnx" becomes "a.onnx". The path is trimmed as in the
  // existence test, so both speak of the same file.
  return "Object recognition model: " + fs::path(TrimText(ASettings.AIModelPath)).filename().string();
}

// Does not test the file itself: call it after WizardModelExists returned false, as StartClick
// does. An empty path and a path that was not found get different reasons.
std::string WizardNoModelQuestion(const TCRNProjectSettings& ASettings) {
  const std::string model = TrimText(ASettings.AIModelPath);
  const std::string why = model.empty() ? "no recognition model is chosen"
                                        : "the recognition model \"" + fs::path(model).filename().string() +
                                              "\" was not found (" + model + ")";
  return "Objects cannot be recognized: " + why +
         ".\n\nFind motion only? The videos are searched for motion now; objects can be recognized later with "
         "Ai Scan once a model is chosen in AI settings.";
}

// Steps count from 0 while the titles count from 1, so step 0 reads "1. ...". Like
// WizardStepIntro, it treats a number below 0 as the first step and one above 1 as the second.
std::string WizardStepTitle(int32_t AStep) {
  return AStep <= 0 ? "1. Analysis area and motion" : "2. Ready to analyse all videos";
}

std::string WizardStepIntro(int32_t AStep) {
  return AStep <= 0 ? "These defaults apply to the queue. A mask is optional; the full frame works without setup."
                    : "Start the automatic scan, or adjust object recognition settings if needed.";
}

}  // namespace crn
