#include "ui/CRNDisplayedResult.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "review/QZMotionTimeline.h"
#include "ui/CRNPreviewRules.h"

namespace crn {

TCRNDisplayedResult::TCRNDisplayedResult(Dispatcher& ADispatcher, TCRNWindowServices& AServices,
                                         TCRNDisplayedResultHost& AHost)
    : FServices(AServices), FHost(AHost), FReader(ADispatcher, [this](TCRNResultReadDone& ADone) { ReadDone(ADone); }) {}

void TCRNDisplayedResult::ResetFacts() {
  F.ShowingSavedRecognition = false;
  F.SelectedMotionHasCandidates = false;
  F.SelectedMotionComplete = false;
  F.DisplayedSourceMatches = false;
  F.SelectedMotionSignature.clear();
}

void TCRNDisplayedResult::LoadFileResult(TCRNProjectFile* AFile, bool AKeepPreview) {
  FHost.EnsureMotionTimeline();
  TCRNKeepPreviewFacts keepFacts = FServices.PreviewRoutes().KeepPreviewFacts(AFile);
  keepFacts.KeepRequested = AKeepPreview;
  keepFacts.HasFile = AFile != nullptr;
  const bool keep = KeepPreviewOnReload(keepFacts);
  if (!keep) FServices.PlaybackRoutes().StopPreview();

  TCRNProject* project = FServices.CurrentProject();
  if (!project || !AFile) {
    ResetFacts();
    ShowAnalysisResult(nullptr, false);
    FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
    FServices.SetStatusText("Ready");
    FServices.SetStatusDetail(QString());
    return;
  }

  TCRNFileResultRequest request = PrepareFileResultRead(*project, *AFile);
  // The read this one supersedes leaves the strip to the list.
  EndStripWait(nullptr);
  if (!request.HasResultFile()) {
    FReader.Cancel();
    FinishFileResult(*project, *AFile, keep, {}, nullptr, std::string());
    return;
  }
  // The card shows now; the timeline and the events once the worker has read
  // the file. A preview that is kept goes on over the result shown so far.
  FReadProject = project;
  FReadFile = AFile;
  FReadKeep = keep;
  const bool stripFile = !request.ResultPath.empty();
  FReader.Start(std::move(request));
  if (stripFile) {
    FStripKey = FileKey(*AFile);
    FHost.AwaitStripResult(FStripKey);
  }
  // Another file's result goes at once; the file's own (a reload) stays,
  // with the filters chosen over it, until the new one replaces it.
  if (!keep && AFile != FShownFile) {
    ResetFacts();
    ShowResult(nullptr, nullptr, false);
    FServices.PreviewRoutes().SetPlayerControlsEnabled(false, false);
  }
  FServices.SetStatusText("Reading the saved result of " + QString::fromStdString(AFile->DisplayName) + "...");
  FServices.InvalidateFileRow(AFile->FileId);
  FServices.UpdateActionStates();
}

void TCRNDisplayedResult::EndStripWait(std::unique_ptr<TCRNVideoFileResultCache> AEntry) {
  if (FStripKey.empty()) return;
  FHost.StripResultRead(std::exchange(FStripKey, std::string()), std::move(AEntry));
}

void TCRNDisplayedResult::ReadDone(TCRNResultReadDone& ADone) {
  TCRNProject* project = FServices.CurrentProject();
  TCRNProjectFile* file = FReadFile;
  FReadFile = nullptr;
  // Every change of project or file starts another read or cancels this one;
  // the check only guards against a file that left the project meanwhile.
  bool present = false;
  if (project && project == FReadProject && file)
    for (const auto& candidate : project->Files()) present = present || candidate.get() == file;
  // Handed over first: the card is drawn with its strip as the result shows.
  EndStripWait(present ? std::move(ADone.StripEntry) : nullptr);
  if (!present) return;
  FinishFileResult(*project, *file, FReadKeep, std::move(ADone.Read), std::move(ADone.Facts), ADone.Error);
}

void TCRNDisplayedResult::FinishFileResult(TCRNProject& AProject, TCRNProjectFile& AFile, bool AKeep,
                                           TCRNFileResultRead ARead, std::shared_ptr<const TCRNResultFacts> facts,
                                           const std::string& AError) {
  ResetFacts();
  // No scan ran: the saved result is what could not be read, and the card
  // stops showing the counts of a result that is not there.
  FServices.MarkResultUnreadable(AFile.FileId, !AError.empty());
  if (!AError.empty()) {
    const QString message = QString::fromUtf8(AError.c_str());
    FServices.AppendLog("Saved results could not be opened: " + message);
    FServices.SetStatusText("The saved result of " + QString::fromStdString(AFile.DisplayName) +
                            " could not be read: " + message);
  } else if (!ARead.Result) {
    FServices.SetStatusText("Ready");
  }
  if (ARead.Result) DeriveFacts(AFile, ARead);

  const TQZMotionAnalysisResult* shown = ARead.Result.get();
  ShowResult(std::move(ARead.Result), std::move(facts), AKeep);
  FShownFile = shown ? &AFile : nullptr;

  if (shown) {
    AFile.TakeResultCounts(*shown);
    ShowResultSummary(shown);
  }
  FServices.InvalidateFileRow(AFile.FileId);
  if (!FServices.IsBusy())
    FServices.SetProgressText(QString::fromStdString(ProjectFileStatusCaption(AFile.Status, shown != nullptr)) + " | " +
                                  QString::fromStdString(AFile.DisplayName),
                              0);
  if (!AKeep) {
    if (F.DisplayedSourceMatches && ResultHasPreviewableEvents(shown)) {
      FServices.PreviewRoutes().SetPlayerControlsEnabled(AFile.SourceAvailable, true);
    } else {
      FServices.PreviewRoutes().PreviewSourceVideo();
    }
  }
  FServices.UpdateActionStates();
  if (shown && FServices.ReviewRoutes().FiltersActive()) FServices.ReviewRoutes().ResultFilterChange();
}

void TCRNDisplayedResult::DeriveFacts(TCRNProjectFile& AFile, const TCRNFileResultRead& ARead) {
  const TQZMotionAnalysisResult& result = *ARead.Result;
  if (!SameText(AFile.FileId, F.SelectionOriginalFileId)) {
    F.SelectionOriginalFileId = AFile.FileId;
    // The threshold the motion scan stored, before any per-file override.
    F.SelectionOriginalThreshold = ARead.MotionThreshold.value_or(result.MotionIntensityThresholdPercent);
  }
  F.SelectedMotionHasCandidates = CountMotionAcceptedEvents(&result) > 0;
  F.SelectedMotionComplete = result.MotionComplete;
  F.SelectedMotionSignature = result.MotionSettingsSignature;
  F.DisplayedSourceMatches = ARead.SourceMatches;
  F.CurrentRecognition = ARead.Recognition;
  const std::string& signature = result.RecognitionSettingsSignature;
  F.ShowingSavedRecognition =
      result.RecognitionComplete && ((!signature.empty() && !F.CurrentRecognition.IsCurrent(signature)) ||
                                     (signature.empty() && AFile.RecognitionNeedsUpdate));
  for (const auto& event : result.Events())
    if (event->Status != mesLowMotionRejected && event->RecognitionComplete &&
        !event->RecognitionSettingsSignature.empty() &&
        !F.CurrentRecognition.IsCurrent(event->RecognitionSettingsSignature))
      F.ShowingSavedRecognition = true;
}

void TCRNDisplayedResult::ShowAnalysisResult(std::unique_ptr<TQZMotionAnalysisResult> AResult, bool AKeepPreview,
                                             std::shared_ptr<const TCRNResultFacts> facts) {
  FReader.Cancel();
  FReadFile = nullptr;
  EndStripWait(nullptr);
  if (!AResult) FShownFile = nullptr;
  ShowResult(std::move(AResult), std::move(facts), AKeepPreview);
}

void TCRNDisplayedResult::ShowResult(std::unique_ptr<TQZMotionAnalysisResult> AResult,
                                     std::shared_ptr<const TCRNResultFacts> facts, bool AKeepPreview) {
  FHost.EnsureMotionTimeline();
  TQZMotionTimeline* timeline = FServices.MotionTimeline();
  if (AResult.get() == FLastAnalysisResult.get()) {
    AResult.release();  // already owned here (or both empty)
    if (facts && facts->Describes(FLastAnalysisResult.get())) FResultFacts = std::move(facts);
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
  // Nothing refers to the old result any more: a large one takes seconds to
  // free, which the reader's thread does.
  FReader.Release(std::exchange(FLastAnalysisResult, std::shared_ptr<TQZMotionAnalysisResult>(std::move(AResult))));
  FReader.Release(std::exchange(FResultFacts, std::move(facts)));
  F.SelectedEventIndex = -1;
  if (timeline) timeline->SetAnalysisResult(FLastAnalysisResult.get(), CurrentFacts());
  FServices.ReviewRoutes().UpdateReviewPanel();
}

std::shared_ptr<const TCRNResultFacts> TCRNDisplayedResult::CurrentFacts() const {
  if (!FLastAnalysisResult) return nullptr;
  // Facts of another result (or of this one before its events changed) are
  // never shown with it.
  if (!FResultFacts || !FResultFacts->Describes(FLastAnalysisResult.get()))
    FResultFacts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*FLastAnalysisResult));
  return FResultFacts;
}

const TCRNResultFacts& TCRNDisplayedResult::ResultFacts() const {
  static const TCRNResultFacts kNone;
  return FLastAnalysisResult ? *CurrentFacts() : kNone;
}

std::string TCRNDisplayedResult::EventLabel(int32_t AIndex) const { return EventLabelText(ResultFacts(), AIndex); }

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
  if (TQZMotionTimeline* timeline = FServices.MotionTimeline())
    timeline->SetAnalysisResult(FLastAnalysisResult.get(), CurrentFacts());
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
  const std::filesystem::path path = project->ResolveProjectFileName(file->ResultJsonFileName);
  const TCRNProjectSettings settings = project->GetEffectiveSettingsForFile(file);
  const std::string source = file->SourceFileName;
  // The filter and the facts are worked out on the reading thread, like a
  // file's result: a large result would hold the window for each of them.
  std::shared_ptr<const TCRNResultFacts> facts;
  TCRNRecognitionCheck recognition;
  bool stopped = false;
  std::unique_ptr<TQZMotionAnalysisResult> result = ReadResultBehindBox(
      FHost.BoxParent(), "Saved Recognition", QString::fromStdString(file->DisplayName),
      [&](const std::atomic<bool>& stop) {
        std::unique_ptr<TQZMotionAnalysisResult> read = LoadWorkspaceResult(path, &stop);
        if (!read) return read;
        read->FileName = source;
        if (!read->Samples().empty())
          ApplyLowMotionFilter(read.get(), settings.MotionFilterPreset, settings.MotionIntensityThresholdPercent);
        facts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*read, &stop));
        recognition = CurrentRecognitionCheck(settings);
        return read;
      },
      stopped);
  if (!result) return;
  // The box let events through: the selection may have gone meanwhile.
  if (project != FServices.CurrentProject() || file != FServices.SelectedProjectFile()) {
    FReader.Release(std::move(result));
    return;
  }
  F.CurrentRecognition = std::move(recognition);
  const std::string& signature = result->RecognitionSettingsSignature;
  const bool stale = !SameText(result->MotionSettingsSignature, F.SelectedMotionSignature) ||
                     (!signature.empty() && !F.CurrentRecognition.IsCurrent(signature));
  F.ShowingSavedRecognition = stale || (signature.empty() && file->RecognitionNeedsUpdate);
  F.DisplayedSourceMatches =
      ResultMatchesSourceFile(result.get(), file->SourceFileName, file->FileId, file->SourceChanged);
  const bool previewable = ResultHasPreviewableEvents(result.get());
  ShowAnalysisResult(std::move(result), false, std::move(facts));
  FServices.PreviewRoutes().SetPlayerControlsEnabled(file->SourceAvailable && F.DisplayedSourceMatches && previewable,
                                                     true);
  FServices.ShowEventsPage();
  FServices.UpdateActionStates();
}

}  // namespace crn
