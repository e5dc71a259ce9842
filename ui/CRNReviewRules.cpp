/*
 * Turns event, result and project facts into the words and enabled states of the review screen,
 * without touching a widget. For a displayed result, AddResultFacts counts events, samples and
 * filter matches into the review facts, and ComputeReviewPanel derives the panel's state from
 * them, so the facts have to be gathered first. The order of tests decides which message wins,
 * because later notes replace or extend earlier ones. The other functions format durations and
 * names or settle small selection and reload choices, and nothing is kept between calls.
 */
#include "ui/CRNReviewRules.h"

#include <QFileInfo>
#include <algorithm>

#include "motion/CRNMotionEventFilter.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNAnalysisWorkflow.h"

namespace crn {

// The seconds left after whole hours are split again into minutes and seconds: 3725042 ms gives h
// 1, s 125 and ms 42, so "1:02:05.042". The precision in %2.2d and %3.3d pads with zeros, while
// the leading number stays unpadded: 65250 ms reads "1:05.250".
std::string FormatDurationMs(int64_t AMs) {
  if (AMs < 0) AMs = 0;
  const int64_t h = AMs / 3600000;
  const int64_t s = AMs / 1000 - h * 3600;
  const int64_t ms = AMs % 1000;
  if (h <= 0) return Format("%d:%2.2d.%3.3d", s / 60, s % 60, ms);
  return Format("%d:%2.2d:%2.2d.%3.3d", h, s / 60, s % 60, ms);
}

// The first test that fits decides, so excluded motion is reported as excluded even when
// recognition has completed on it.
std::string EventStatusText(const TQZMotionEvent& AEvent, const TCRNRecognitionCheck& ACurrentRecognition,
                            bool AShowingSavedRecognition) {
  if (AEvent.Status == mesLowMotionRejected) return "Excluded motion";
  if (!AEvent.RecognitionComplete) return "Preliminary motion";
  if (AEvent.AIDetectionCount < 1) return "AI checked - no objects";
  const std::string& signature = AEvent.RecognitionSettingsSignature;
  // An event with its own signature is judged by that alone; AShowingSavedRecognition counts only
  // for an event whose signature is empty.
  if ((!signature.empty() && !ACurrentRecognition.IsCurrent(signature)) ||
      (signature.empty() && AShowingSavedRecognition))
    return "Recognized (previous settings)";
  return "Recognized";
}

std::string EventObjectsText(const std::string& objectLabel) {
  return objectLabel == "Motion only" ? std::string() : objectLabel;
}

std::string ResultSummaryText(const TQZMotionAnalysisResult* AResult, bool ALogShown) {
  if (!AResult) return {};
  const TQZMotionAnalysisResult& r = *AResult;
  // An error counts as a failed scan only when no time was spent and no frame was decoded or
  // analyzed. A result that got further keeps the normal summary despite its message.
  if (!r.ErrorMessage.empty() && r.ProcessingTimeMs < 1 && r.DecodedFrameCount < 1 && r.AnalyzedFrameCount < 1)
    return Format("Scan failed: %s", r.ErrorMessage);
  if (ALogShown) {
    const int64_t total = r.ProcessingTimeMs + r.AIProcessingTimeMs;
    // Speed covers both passes: 60000 ms of video with 4000 ms of motion search and 2000 ms of AI
    // gives x10.0. A duration or total below 1 uses the stored speed, which also avoids dividing
    // by zero.
    const double speed = (r.DurationMs < 1 || total < 1) ? r.RealtimeSpeed
                                                           : static_cast<double>(r.DurationMs) / static_cast<double>(total);
    return Format("Scan: MD %s | AI %s | Total %s | events %d | realtime x%.1f", FormatDurationMs(r.ProcessingTimeMs),
                  FormatDurationMs(r.AIProcessingTimeMs), FormatDurationMs(total),
                  static_cast<int>(r.Events().size()), speed);
  }
  return r.RecognitionComplete ? "Recognition complete - events ready to preview"
                               : "Motion search complete - review preliminary clips";
}

// Without a result only HasResult is written; the other facts keep what the caller put there.
void AddResultFacts(const TQZMotionAnalysisResult* AResult, const TCRNResultFacts& resultFacts,
                    const TCRNPreviewFilter& AFilter, TCRNReviewFacts& AFacts) {
  AFacts.HasResult = AResult != nullptr;
  if (!AResult) return;
  const auto& events = AResult->Events();
  AFacts.EventCount = static_cast<int32_t>(events.size());
  bool anyPasses = false;
  for (size_t i = 0; i < events.size() && !anyPasses; ++i)
    anyPasses = EventPassesPreviewFilter(*AResult, resultFacts, i, AFilter);
  // A result without events does not count as filtered empty, so ResultNote can still say that no
  // motion was found.
  AFacts.FiltersMatchNothing = !events.empty() && !anyPasses;
  SumActiveEventDurations(AResult, AFacts.ActiveCount, AFacts.ActiveTotalMs);
  AFacts.PendingCount = CountUnrecognizedEvents(AResult);
  AFacts.RecognitionComplete = AResult->RecognitionComplete;
  AFacts.HasSamples = !AResult->Samples().empty();
}

namespace {

// Names the first missing condition, in the order the user has to meet them. Busy is not looked
// at, so the hint can describe a ready scan while AiScanEnabled is false because a job runs.
std::string AiRescanHint(const TCRNReviewFacts& f) {
  if (!f.HasFile || !f.HasResult) return "Run Motion Scan first to prepare saved motion for Ai Scan";
  if (!f.SourceAvailable) return "Locate the original video before Ai Scan";
  if (!f.Ready) return "Source, mask or detector settings changed. Run Motion Scan before Ai Scan";
  if (f.HasCandidates)
    return "Ai Scan: recognize selected clips using compatible saved motion; configure a missing model here";
  return "No selected motion clips. Lower the Motion threshold or run Motion Scan with adjusted detector settings";
}

std::string ResultNote(const TCRNReviewFacts& f) {
  // Has to come before the ActiveCount test: with no events the active count is 0 as well, and
  // lowering the threshold would not help.
  if (f.EventCount == 0) return "No motion found in the available result. Check the analysis area or motion sensitivity.";
  if (f.ActiveCount == 0)
    return "The selection excludes every clip. Lower the timeline threshold; excluded motion can still be previewed.";
  // Tested before Ready, so a failed recognition is reported even when the settings have changed
  // since.
  if (f.Status == pfsMdDoneAiFailed) return "Recognition failed. Motion is saved. Check Options > AI Analysis, then retry.";
  if (f.Ready) {
    // Wins over the pending clips below; ComputeReviewPanel appends a sentence about those when
    // both hold.
    if (f.ShowingSavedRecognition)
      return "AI complete with previous settings. Saved events remain available for preview and export. Run Ai Scan "
             "to update recognition.";
    if (f.RecognitionComplete && f.PendingCount > 0)
      return "Selection changed. Additional clips need Ai Scan; they are preliminary. Saved recognition remains "
             "available.";
    if (!f.RecognitionComplete)
      return "Preliminary motion. Drag the timeline threshold to refine the selection, then click Ai Scan.";
    if (f.AIGreenCount != 0)
      return "AI complete. Filter, preview or export events. The current selection retains saved recognition.";
    return "Motion was found, but no objects were recognized. Preview motion or review the model and analysis area.";
  }
  if (f.DisplayedSourceMatches)
    return "Mask or detector settings changed. Saved clips remain available for preview and export. Run Motion Scan "
           "to update motion.";
  return "Source changed. Saved results are available; old intervals cannot be verified against this video. Run "
         "Motion Scan.";
}

}  // namespace

bool AiScanEnabled(const TCRNAiScanFacts& f) {
  return !f.Busy && f.HasFile && f.SourceAvailable && f.Ready && f.HasCandidates;
}

// Fills in what holds without a file first, then overwrites Summary and Note as more is known. A
// new message has to be placed by its priority, since the last assignment wins.
TCRNReviewPanelState ComputeReviewPanel(const TCRNReviewFacts& f) {
  TCRNReviewPanelState s;
  s.LocateVisible = f.HasFile && !f.SourceAvailable;
  s.LocateEnabled = !f.Busy;
  s.ApplySelectionQueueEnabled = !f.Busy && f.HasResult && f.ProjectFileCount > 1;
  s.AllowThresholdEditing = !f.Busy && f.HasResult && f.HasSamples;
  s.SavedRecognitionEnabled = f.HasFile && f.SavedRecognitionExists;
  s.AiRescanEnabled = AiScanEnabled({f.Busy, f.HasFile, f.SourceAvailable, f.Ready, f.HasCandidates});
  s.AiRescanHint = AiRescanHint(f);
  s.Summary = "Click Analyse All to add and scan videos";
  s.Note = "Analyse All scans the queue automatically. Motion Scan and Ai Scan work on the current video.";
  s.ResultFilterEnabled = f.HasResult;
  if (!f.HasFile) return s;
  s.Summary = f.DisplayName + " - " + ProjectFileStatusCaption(f.Status, f.HasResult);
  if (!f.SourceAvailable) {
    s.Note = "Source unavailable. Locate the original video to preview or continue analysis.";
  } else if (f.HasResult) {
    // Recognition that is complete with 2 clips still pending reads "Selection changed"; only a
    // pending count of 0 reads "AI complete".
    const char* stage = !f.RecognitionComplete ? "Motion ready" : (f.PendingCount == 0 ? "AI complete" : "Selection changed");
    s.Summary = Format("%d of %d motion clips selected | %s | %s", f.ActiveCount, f.EventCount,
                       FormatDurationMs(f.ActiveTotalMs), stage);
    s.ResetSelectionEnabled = !f.Busy && f.HasSamples;
    s.Note = ResultNote(f);
    if (f.RecognitionComplete && f.PendingCount > 0 && f.ShowingSavedRecognition)
      s.Note += " Additional clips need Ai Scan; these clips are preliminary.";
    if (!f.HasSamples) s.Note += " This older result has no selection samples. Find motion again to adjust selection.";
  } else {
    s.Note = !f.LastError.empty()
                 ? f.LastError
                 : "Source preview is ready. Run Motion Scan to enable Ai Scan, or Analyse All to scan the queue "
                   "automatically.";
  }
  // Neither failed nor done: what it shows, if anything, is of the bytes it
  // held before.
  if (f.SourceAvailable && f.Status == pfsBeingWritten) s.Note = StillBeingWrittenNote(f.DisplayName);
  // Whatever else holds: the empty list is explained for as long as it is empty.
  if (f.HasResult && f.FiltersMatchNothing)
    s.Note = "No events match these filters. Choose All events and All objects to view saved clips.";
  return s;
}

// In Qt's format MM is the month and mm the minutes, and HH counts 24 hours. The fixed widths make
// stamps sort by time as plain text.
QString ProjectTimeStamp(const QDateTime& ATime) { return ATime.toString("yyyyMMdd-HHmmss"); }

QString NewProjectName(const QString& AName, const QDateTime& ATime) {
  const QString name = AName.trimmed();
  return name.isEmpty() ? "NewProject-" + ProjectTimeStamp(ATime) : name;
}

// completeBaseName cuts only at the last dot, so "cam.front.mp4" gives "cam.front" before the
// stamp.
QString ProjectNameForVideo(const QString& AFileName, const QDateTime& ATime) {
  return QFileInfo(AFileName).completeBaseName() + "-" + ProjectTimeStamp(ATime);
}

QString RecentProjectCaption(const QString& AEntry) {
  const QFileInfo info(AEntry);
  QString caption = info.fileName();
  auto dropExtension = [](QString& AName) {
    // The test for a dot matters: truncate treats a negative position as 0 and would empty a name
    // that has none.
    const qsizetype dot = AName.lastIndexOf('.');
    if (dot >= 0) AName.truncate(dot);
  };
  // Read from the whole entry before the caption is shortened. "Yard.v2.json" loses two extensions
  // and becomes "Yard", while "Yard.v2.dat" becomes "Yard.v2".
  const bool json = info.suffix().compare("json", Qt::CaseInsensitive) == 0;
  dropExtension(caption);
  if (json) dropExtension(caption);
  return caption.isEmpty() ? AEntry : caption;
}

// The returned row is counted with the removed row still in place: of 4 rows, removing row 1 gives
// 2 and removing row 3 gives 2. An AIndex outside the list gives -1 too.
int NextSelectionAfterRemove(int ACount, int AIndex) {
  if (ACount <= 1 || AIndex < 0 || AIndex >= ACount) return -1;
  return AIndex + 1 < ACount ? AIndex + 1 : AIndex - 1;
}

bool KeepPreviewOnReload(const TCRNKeepPreviewFacts& f) {
  return f.KeepRequested && f.SourceMode && f.HasFile && f.PlayerExists && f.SameSource && f.SameIdentity &&
         f.PlayerActive;
}

}  // namespace crn
