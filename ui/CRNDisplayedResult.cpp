#include "ui/CRNDisplayedResult.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "motion/CRNMotionEventFilter.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNProjectModel.h"
#include "review/QZMotionTimeline.h"
#include "ui/CRNPreviewRules.h"

namespace crn {

void TCRNDisplayedResult::LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview) {
  FHost.EnsureMotionTimeline();
  F.ShowingSavedRecognition = false;
  F.SelectedMotionHasCandidates = false;
  F.SelectedMotionComplete = false;
  F.DisplayedSourceMatches = false;
  F.SelectedMotionSignature.clear();

  TCRNKeepPreviewFacts keepFacts = FServices.PreviewRoutes().KeepPreviewFacts(AFile);
  keepFacts.KeepRequested = AKeepPreview;
  keepFacts.HasFile = AFile != nullptr;
  const bool keep = KeepPreviewOnReload(keepFacts);
  if (!keep) FServices.PlaybackRoutes().StopPreview();

  TCRNProject* project = FServices.CurrentProject();
  if (!project || !AFile) {
    ShowAnalysisResult(nullptr, false);
    FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
    FServices.SetStatusText("Ready");
    FServices.SetStatusDetail(QString());
    return;
  }

  std::unique_ptr<TQZMotionAnalysisResult> result;
  try {
    result = LoadProjectFileResult(project, AFile);
  } catch (const std::exception& error) {
    result.reset();
    const QString message = QString::fromUtf8(error.what());
    FServices.AppendLog("Saved results could not be opened: " + message);
    FServices.SetStatusText(QString("Scan failed: %1").arg(message));
  }
  if (result) DeriveFacts(*project, *AFile, *result);

  const TQZMotionAnalysisResult* shown = result.get();
  ShowAnalysisResult(std::move(result), keep);

  if (shown) {
    AFile->TakeResultCounts(*shown);
    ShowResultSummary(shown);
  }
  FServices.InvalidateFileRow(AFile->FileId);
  if (!FServices.IsBusy())
    FServices.SetProgressText(QString::fromStdString(ProjectFileStatusCaption(AFile->Status)) + " | " +
                              QString::fromStdString(AFile->DisplayName),
                          0);
  if (!keep) {
    if (F.DisplayedSourceMatches && ResultHasPreviewableEvents(shown)) {
      FServices.PreviewRoutes().SetPlayerControlsEnabled(AFile->SourceAvailable, true);
    } else {
      FServices.PreviewRoutes().PreviewSourceVideo();
    }
  }
  FServices.UpdateActionStates();
  if (shown && FServices.ReviewRoutes().FiltersActive()) FServices.ReviewRoutes().ResultFilterChange();
}

void TCRNDisplayedResult::DeriveFacts(TCRNProject& AProject, TCRNProjectFile& AFile,
                                      const TQZMotionAnalysisResult& AResult) {
  if (!SameText(AFile.FileId, F.SelectionOriginalFileId)) {
    F.SelectionOriginalFileId = AFile.FileId;
    RememberOriginalThreshold(AProject, AFile, AResult);
  }
  F.SelectedMotionHasCandidates = CountMotionAcceptedEvents(&AResult) > 0;
  F.SelectedMotionComplete = AResult.MotionComplete;
  F.SelectedMotionSignature = AResult.MotionSettingsSignature;
  F.DisplayedSourceMatches =
      ResultMatchesSourceFile(&AResult, AFile.SourceFileName, AFile.FileId, AFile.SourceChanged);
  const TCRNProjectSettings settings = AProject.GetEffectiveSettingsForFile(&AFile);
  F.CurrentRecognitionSignature = ComputeRecognitionSettingsSignature(settings);
  const std::string& signature = AResult.RecognitionSettingsSignature;
  F.ShowingSavedRecognition =
      AResult.RecognitionComplete && ((!signature.empty() && !SameText(signature, F.CurrentRecognitionSignature)) ||
                                      (signature.empty() && AFile.RecognitionNeedsUpdate));
  for (const auto& event : AResult.Events())
    if (event->Status != mesLowMotionRejected && event->RecognitionComplete &&
        !event->RecognitionSettingsSignature.empty() &&
        !SameText(event->RecognitionSettingsSignature, F.CurrentRecognitionSignature))
      F.ShowingSavedRecognition = true;
}

void TCRNDisplayedResult::RememberOriginalThreshold(TCRNProject& AProject, TCRNProjectFile& AFile,
                                                    const TQZMotionAnalysisResult& AResult) {
  F.SelectionOriginalThreshold = AResult.MotionIntensityThresholdPercent;
  if (AFile.MotionResultJsonFileName.empty()) return;
  const std::filesystem::path name = AProject.ResolveProjectFileName(AFile.MotionResultJsonFileName);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name, ec)) return;
  // The threshold the motion scan stored, before any per-file override.
  try {
    auto motion = TQZMotionAnalysisResult::LoadFromJson(name);
    if (motion) F.SelectionOriginalThreshold = motion->MotionIntensityThresholdPercent;
  } catch (const std::exception&) {
    // Unreadable now although it was just read: keep the shown result's value.
  }
}

void TCRNDisplayedResult::ShowAnalysisResult(std::unique_ptr<TQZMotionAnalysisResult> AResult, bool AKeepPreview) {
  FHost.EnsureMotionTimeline();
  TQZMotionTimeline* timeline = FServices.MotionTimeline();
  if (AResult.get() == FLastAnalysisResult.get()) {
    AResult.release();  // already owned here (or both empty)
    ReshowCurrent();
    // Still nothing shown, but for another file (or none): the panel says so.
    if (!FLastAnalysisResult) FServices.ReviewRoutes().UpdateReviewPanel();
    return;
  }
  FServices.ReviewRoutes().ForgetResult();
  if (AKeepPreview) {
    if (timeline) timeline->SetAnalysisResult(nullptr);
  } else {
    ClearReview();
  }
  FLastAnalysisResult = std::move(AResult);
  F.SelectedEventIndex = -1;
  if (timeline) timeline->SetAnalysisResult(FLastAnalysisResult.get());
  FServices.ReviewRoutes().UpdateReviewPanel();
}

TQZMotionEvent* TCRNDisplayedResult::SelectedEvent() const {
  const TQZMotionAnalysisResult* result = FLastAnalysisResult.get();
  if (!result || F.SelectedEventIndex < 0 || F.SelectedEventIndex >= static_cast<int32_t>(result->Events().size()))
    return nullptr;
  return result->Events()[static_cast<size_t>(F.SelectedEventIndex)].get();
}

int32_t TCRNDisplayedResult::SelectEvent(int32_t AIndex) {
  const TQZMotionAnalysisResult* result = FLastAnalysisResult.get();
  const int32_t count = result ? static_cast<int32_t>(result->Events().size()) : 0;
  F.SelectedEventIndex = count > 0 ? std::clamp(AIndex, 0, count - 1) : -1;
  return F.SelectedEventIndex;
}

bool TCRNDisplayedResult::RecheckSource(const TCRNProjectFile& AFile) {
  F.DisplayedSourceMatches =
      ResultMatchesSourceFile(FLastAnalysisResult.get(), AFile.SourceFileName, AFile.FileId, AFile.SourceChanged);
  return F.DisplayedSourceMatches;
}

void TCRNDisplayedResult::ReshowCurrent() {
  FHost.EnsureMotionTimeline();
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) timeline->SetAnalysisResult(FLastAnalysisResult.get());
}

void TCRNDisplayedResult::ClearReview() {
  FServices.PlaybackRoutes().ClearReview();
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline()) timeline->SetAnalysisResult(nullptr);
}

void TCRNDisplayedResult::ShowResultSummary(const TQZMotionAnalysisResult* AResult) {
  if (!AResult) return;
  FServices.SetStatusText(QString::fromStdString(ResultSummaryText(AResult, FHost.LogShown())));
}

void TCRNDisplayedResult::SavedRecognitionClick() {
  TCRNProject* project = FServices.CurrentProject();
  TCRNProjectFile* file = FServices.SelectedProjectFile();
  if (!project || !file || !file->HasSavedRecognition || file->ResultJsonFileName.empty()) return;
  // A read error reaches the user through the application's error box and
  // leaves the displayed result as it was.
  std::unique_ptr<TQZMotionAnalysisResult> result =
      TQZMotionAnalysisResult::LoadFromJson(project->ResolveProjectFileName(file->ResultJsonFileName));
  if (!result) return;
  const TCRNProjectSettings settings = project->GetEffectiveSettingsForFile(file);
  result->FileName = file->SourceFileName;
  F.CurrentRecognitionSignature = ComputeRecognitionSettingsSignature(settings);
  if (!result->Samples().empty())
    ApplyLowMotionFilter(result.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
  const std::string& signature = result->RecognitionSettingsSignature;
  const bool stale = !SameText(result->MotionSettingsSignature, F.SelectedMotionSignature) ||
                     (!signature.empty() && !SameText(signature, F.CurrentRecognitionSignature));
  F.ShowingSavedRecognition = stale || (signature.empty() && file->RecognitionNeedsUpdate);
  F.DisplayedSourceMatches =
      ResultMatchesSourceFile(result.get(), file->SourceFileName, file->FileId, file->SourceChanged);
  const bool previewable = ResultHasPreviewableEvents(result.get());
  ShowAnalysisResult(std::move(result), false);
  FServices.PreviewRoutes().SetPlayerControlsEnabled(file->SourceAvailable && F.DisplayedSourceMatches && previewable,
                                                     true);
  FServices.ShowEventsPage();
  FServices.UpdateActionStates();
}

}  // namespace crn
