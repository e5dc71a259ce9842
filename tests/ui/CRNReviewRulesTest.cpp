/*
 * Pins the rules that turn plain facts about a file, an event or a result into the texts and
 * enabled states the review window shows. No window is created: each test fills a struct or passes
 * simple values, calls a rule and compares what comes back, so the tests share no state and can
 * run in any order. The panel tests mostly start from one healthy baseline file and change a few
 * facts, which shows which fact wins when several apply. Texts are compared in full, so rewording
 * a message means changing it here too. The last test ties the panel to the main command states,
 * which must agree on when Ai Scan is enabled.
 */
#include "ui/CRNReviewRules.h"

#include <gtest/gtest.h>

#include "ui/CRNMainActionStates.h"

namespace crn {
namespace {

// Negative input is clamped to zero. The hours field appears only from 3600000 ms on, and from
// then the minutes are padded: 3725004 is 1 h, 2 min and 5004 ms, so "1:02:05.004". Hours do not
// wrap into days, as the 30-hour row shows.
TEST(CRNReviewRules, FormatDurationMs) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {-5, "0:00.000"},          {0, "0:00.000"},          {999, "0:00.999"},
      {75250, "1:15.250"},       {3599999, "59:59.999"},   {3600000, "1:00:00.000"},
      {3725004, "1:02:05.004"},  {36000000 * 3LL, "30:00:00.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDurationMs(c.ms), c.text) << c.ms;
}

// Rows are built so that a later rule would also match, which fixes the order of the checks. The
// first row is complete, has detections and carries the current signature, yet the rejection
// decides; the third has a foreign signature, but zero detections are reported before signatures
// are compared.
TEST(CRNReviewRules, EventStatusTextFirstMatchWins) {
  struct Case {
    TQZMotionEventStatus status;
    bool complete;
    int detections;
    const char* signature;
    // Decides only the rows with an empty signature here: with nothing to compare, a result shown
    // as saved counts as made with previous settings, otherwise as current.
    bool showingSaved;
    const char* text;
  } cases[] = {
      {mesLowMotionRejected, true, 3, "abc", false, "Excluded motion"},
      {mesKept, false, 3, "abc", false, "Preliminary motion"},
      {mesKept, true, 0, "zzz", false, "AI checked - no objects"},
      {mesKept, true, 2, "ABC", false, "Recognized"},  // letter case ignored
      {mesKept, true, 2, "other", false, "Recognized (previous settings)"},
      {mesKept, true, 2, "OLD", false, "Recognized"},  // signed the older way, by the same model
      {mesKept, true, 2, "", true, "Recognized (previous settings)"},
      {mesKept, true, 2, "", false, "Recognized"},
  };
  for (const Case& c : cases) {
    TQZMotionEvent e;
    e.Status = c.status;
    e.RecognitionComplete = c.complete;
    e.AIDetectionCount = c.detections;
    e.RecognitionSettingsSignature = c.signature;
    // "abc" stands for the current signature and "old" for the one made the older way; a match
    // with either, in any letter case, gives plain "Recognized".
    EXPECT_EQ(EventStatusText(e, TCRNRecognitionCheck{"abc", "old"}, c.showingSaved), c.text) << c.text;
  }
}

// An event without detections gives an empty cell, not a placeholder. One that has a detection but
// no object name still gets a generic text, so the two can be told apart in the list.
TEST(CRNReviewRules, ObjectsCellIsEmptyForPlainMotion) {
  TQZMotionEvent motion;
  EXPECT_EQ(EventObjectsText(EventObjectLabel(&motion)), "");
  TQZMotionEvent detected;
  detected.HasAIDetections = true;
  detected.AIDetectionCount = 1;
  EXPECT_EQ(EventObjectsText(EventObjectLabel(&detected)), "Recognized object");
}

// The second argument selects the timing line instead of the plain state text. A null result gives
// an empty string, so callers need no check of their own.
TEST(CRNReviewRules, ResultSummaryText) {
  EXPECT_EQ(ResultSummaryText(nullptr, true), "");
  TQZMotionAnalysisResult r;
  // The error is shown only while no frame has been decoded. The message stays set through the
  // next two checks, where the frame count alone moves the summary on to the ordinary texts.
  r.ErrorMessage = "Cannot open video";
  EXPECT_EQ(ResultSummaryText(&r, false), "Scan failed: Cannot open video");
  r.DecodedFrameCount = 5;  // failed after some frames: the ordinary summary
  EXPECT_EQ(ResultSummaryText(&r, false), "Motion search complete - review preliminary clips");
  r.RecognitionComplete = true;
  EXPECT_EQ(ResultSummaryText(&r, false), "Recognition complete - events ready to preview");

  // The speed is the video's duration over the sum of both processing times: 60000 / (20000 +
  // 10000) gives x2.0. With both times zero there is nothing to divide by, hence the stored factor
  // below.
  TQZMotionAnalysisResult timed;
  timed.DurationMs = 60000;
  timed.ProcessingTimeMs = 20000;
  timed.AIProcessingTimeMs = 10000;
  timed.Events().push_back(std::make_unique<TQZMotionEvent>());
  EXPECT_EQ(ResultSummaryText(&timed, true),
            "Scan: MD 0:20.000 | AI 0:10.000 | Total 0:30.000 | events 1 | realtime x2.0");
  timed.ProcessingTimeMs = 0;
  timed.AIProcessingTimeMs = 0;
  timed.RealtimeSpeed = 4.0;  // nothing timed: the stored factor
  EXPECT_EQ(ResultSummaryText(&timed, true),
            "Scan: MD 0:00.000 | AI 0:00.000 | Total 0:00.000 | events 1 | realtime x4.0");
}

// The baseline for the panel tests: a ready file with motion found and recognition not yet
// complete. Two project files are needed for applying the selection to the queue to be enabled,
// and HasSamples keeps the note about older results away. Changing a value here shifts the
// expected texts of several tests.
TCRNReviewFacts FileWithResult() {
  TCRNReviewFacts f;
  f.HasFile = true;
  f.SourceAvailable = true;
  f.Ready = true;
  f.HasCandidates = true;
  f.DisplayName = "a.mp4";
  f.Status = pfsMdDone;
  f.HasResult = true;
  f.EventCount = 4;
  f.ActiveCount = 3;
  f.ActiveTotalMs = 75250;
  f.HasSamples = true;
  f.ProjectFileCount = 2;
  return f;
}

TEST(CRNReviewRules, ReviewPanelWithoutFileShowsTheDefaults) {
  TCRNReviewFacts f;
  const TCRNReviewPanelState s = ComputeReviewPanel(f);
  EXPECT_EQ(s.Summary, "Click Analyse All to add and scan videos");
  EXPECT_EQ(s.Note, "Analyse All scans the queue automatically. Motion Scan and Ai Scan work on the current video.");
  EXPECT_EQ(s.AiRescanHint, "Run Motion Scan first to prepare saved motion for Ai Scan");
  EXPECT_FALSE(s.LocateVisible);
  EXPECT_FALSE(s.ResultFilterEnabled);
  EXPECT_FALSE(s.AiRescanEnabled);
}

// Each row changes the baseline just enough to reach one note. Some combine facts to fix
// precedence: unmatched filters win over an unavailable source and over missing samples, and a
// last error replaces the hint for a file without a result. Others show notes being joined, as
// when saved recognition also has pending clips.
TEST(CRNReviewRules, ReviewPanelNotes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they may only
    // change the facts passed in.
    void (*change)(TCRNReviewFacts&);
    const char* note;
  } cases[] = {
      {"no events", [](TCRNReviewFacts& f) { f.EventCount = 0, f.ActiveCount = 0; },
       "No motion found in the available result. Check the analysis area or motion sensitivity."},
      {"recognition failed", [](TCRNReviewFacts& f) { f.Status = pfsMdDoneAiFailed; },
       "Recognition failed. Motion is saved. Check Options > AI Analysis, then retry."},
      {"saved recognition", [](TCRNReviewFacts& f) { f.ShowingSavedRecognition = true, f.RecognitionComplete = true; },
       "AI complete with previous settings. Saved events remain available for preview and export. Run Ai Scan to "
       "update recognition."},
      {"selection changed", [](TCRNReviewFacts& f) { f.RecognitionComplete = true, f.PendingCount = 1; },
       "Selection changed. Additional clips need Ai Scan; they are preliminary. Saved recognition remains available."},
      {"preliminary", [](TCRNReviewFacts& f) { f.RecognitionComplete = false; },
       "Preliminary motion. Drag the timeline threshold to refine the selection, then click Ai Scan."},
      {"AI complete", [](TCRNReviewFacts& f) { f.RecognitionComplete = true, f.AIGreenCount = 2; },
       "AI complete. Filter, preview or export events. The current selection retains saved recognition."},
      {"nothing recognized", [](TCRNReviewFacts& f) { f.RecognitionComplete = true; },
       "Motion was found, but no objects were recognized. Preview motion or review the model and analysis area."},
      {"settings changed", [](TCRNReviewFacts& f) { f.Ready = false, f.DisplayedSourceMatches = true; },
       "Mask or detector settings changed. Saved clips remain available for preview and export. Run Motion Scan to "
       "update motion."},
      {"source changed", [](TCRNReviewFacts& f) { f.Ready = false; },
       "Source changed. Saved results are available; old intervals cannot be verified against this video. Run Motion "
       "Scan."},
      {"all low motion", [](TCRNReviewFacts& f) { f.ActiveCount = 0, f.ActiveTotalMs = 0; },
       "The selection excludes every clip. Lower the timeline threshold; excluded motion can still be previewed."},
      {"source unavailable", [](TCRNReviewFacts& f) { f.SourceAvailable = false; },
       "Source unavailable. Locate the original video to preview or continue analysis."},
      {"no result", [](TCRNReviewFacts& f) { f.HasResult = false; },
       "Source preview is ready. Run Motion Scan to enable Ai Scan, or Analyse All to scan the queue automatically."},
      {"no result, error", [](TCRNReviewFacts& f) { f.HasResult = false, f.LastError = "Decoder failed"; },
       "Decoder failed"},
      {"saved recognition and pending",
       [](TCRNReviewFacts& f) { f.ShowingSavedRecognition = true, f.RecognitionComplete = true, f.PendingCount = 2; },
       "AI complete with previous settings. Saved events remain available for preview and export. Run Ai Scan to "
       "update recognition. Additional clips need Ai Scan; these clips are preliminary."},
      {"filters match nothing", [](TCRNReviewFacts& f) { f.FiltersMatchNothing = true, f.HasSamples = false; },
       "No events match these filters. Choose All events and All objects to view saved clips."},
      {"filters match nothing, source unavailable",
       [](TCRNReviewFacts& f) { f.FiltersMatchNothing = true, f.SourceAvailable = false; },
       "No events match these filters. Choose All events and All objects to view saved clips."},
      {"older result", [](TCRNReviewFacts& f) { f.HasSamples = false; },
       "Preliminary motion. Drag the timeline threshold to refine the selection, then click Ai Scan. This older "
       "result has no selection samples. Find motion again to adjust selection."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so that one row's change cannot leak into the next.
    TCRNReviewFacts f = FileWithResult();
    c.change(f);
    EXPECT_EQ(ComputeReviewPanel(f).Note, c.note) << c.name;
  }
}

TEST(CRNReviewRules, ReviewPanelSummaryAndStates) {
  TCRNReviewFacts f = FileWithResult();
  TCRNReviewPanelState s = ComputeReviewPanel(f);
  EXPECT_EQ(s.Summary, "3 of 4 motion clips selected | 1:15.250 | Motion ready");
  EXPECT_TRUE(s.ResetSelectionEnabled);
  EXPECT_TRUE(s.ApplySelectionQueueEnabled);
  EXPECT_TRUE(s.AllowThresholdEditing);
  EXPECT_TRUE(s.AiRescanEnabled);
  EXPECT_EQ(s.AiRescanHint, "Ai Scan: recognize selected clips using compatible saved motion; configure a missing model here");

  // These changes build on each other: pending clips override "AI complete", and that state
  // remains when no clip is selected any more.
  f.RecognitionComplete = true;
  EXPECT_EQ(ComputeReviewPanel(f).Summary, "3 of 4 motion clips selected | 1:15.250 | AI complete");
  f.PendingCount = 1;
  EXPECT_EQ(ComputeReviewPanel(f).Summary, "3 of 4 motion clips selected | 1:15.250 | Selection changed");

  f.ActiveCount = 0;
  f.ActiveTotalMs = 0;
  EXPECT_EQ(ComputeReviewPanel(f).Summary, "0 of 4 motion clips selected | 0:00.000 | Selection changed");

  // Starts from the baseline again, so that Busy alone accounts for every control being disabled.
  f = FileWithResult();
  f.Busy = true;
  s = ComputeReviewPanel(f);
  EXPECT_FALSE(s.ResetSelectionEnabled);
  EXPECT_FALSE(s.ApplySelectionQueueEnabled);
  EXPECT_FALSE(s.AllowThresholdEditing);
  EXPECT_FALSE(s.AiRescanEnabled);
  EXPECT_FALSE(s.LocateEnabled);

  f = FileWithResult();
  f.ProjectFileCount = 1;  // one video: nothing to apply the threshold to
  EXPECT_FALSE(ComputeReviewPanel(f).ApplySelectionQueueEnabled);

  // Without its source the file is summed up by name and status instead of clip counts, although
  // the result is still there.
  f = FileWithResult();
  f.SourceAvailable = false;
  s = ComputeReviewPanel(f);
  EXPECT_TRUE(s.LocateVisible);
  EXPECT_EQ(s.Summary, "a.mp4 - Motion ready");
  EXPECT_EQ(s.AiRescanHint, "Locate the original video before Ai Scan");

  // A stopped file without results is not said to have any.
  f = FileWithResult();
  f.Status = pfsCanceled;
  f.HasResult = false;
  EXPECT_EQ(ComputeReviewPanel(f).Summary, "a.mp4 - Stopped - no saved results");

  f = FileWithResult();
  f.Ready = false;
  EXPECT_EQ(ComputeReviewPanel(f).AiRescanHint, "Source, mask or detector settings changed. Run Motion Scan before Ai Scan");
  f = FileWithResult();
  f.HasCandidates = false;
  EXPECT_EQ(ComputeReviewPanel(f).AiRescanHint,
            "No selected motion clips. Lower the Motion threshold or run Motion Scan with adjusted detector settings");
}

// Names are trimmed, and a blank one becomes a default with a zero-padded timestamp. A video's
// project takes the file name without folder or extension, plus the same timestamp.
TEST(CRNReviewRules, ProjectNamesAndRecentCaptions) {
  const QDateTime t(QDate(2026, 3, 7), QTime(9, 5, 4));
  EXPECT_EQ(NewProjectName("  Garage  ", t), "Garage");
  EXPECT_EQ(NewProjectName(" ", t), "NewProject-20260307-090504");
  EXPECT_EQ(ProjectNameForVideo("/videos/a.mp4", t), "a-20260307-090504");
  // Project extensions are dropped whatever their letter case, including the double
  // ".crnproj.json". For "/p/.json" nothing would be left to show, so the whole entry is kept.
  struct Case {
    const char* entry;
    const char* caption;
  } cases[] = {
      {"/p/Garage.crnproj", "Garage"},
      {"/p/x.crnproj.json", "x"},
      {"/p/work/index.JSON", "index"},
      {"/p/.json", "/p/.json"},
      {"/p/plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecentProjectCaption(c.entry), c.caption) << c.entry;
}

// Arguments are the row count and the row to remove. The answer uses the numbering from before the
// removal: taking row 1 of 3 gives 2, which is row 1 once the list has closed up. -1 means no row
// is left.
TEST(CRNReviewRules, NextSelectionAfterRemove) {
  EXPECT_EQ(NextSelectionAfterRemove(3, 0), 1);
  EXPECT_EQ(NextSelectionAfterRemove(3, 1), 2);
  EXPECT_EQ(NextSelectionAfterRemove(3, 2), 1);  // the last row: the one before it
  EXPECT_EQ(NextSelectionAfterRemove(1, 0), -1);
}

TEST(CRNReviewRules, PreviewKeptOnlyForTheSameUnchangedSourcePlaying) {
  TCRNKeepPreviewFacts f{true, true, true, true, true, true, true};
  EXPECT_TRUE(KeepPreviewOnReload(f));
  // Clears one flag at a time, proving that each is required by itself. A flag missing from this
  // list would go untested.
  for (bool TCRNKeepPreviewFacts::*field :
       {&TCRNKeepPreviewFacts::KeepRequested, &TCRNKeepPreviewFacts::SourceMode, &TCRNKeepPreviewFacts::HasFile,
        &TCRNKeepPreviewFacts::PlayerExists, &TCRNKeepPreviewFacts::SameSource, &TCRNKeepPreviewFacts::SameIdentity,
        &TCRNKeepPreviewFacts::PlayerActive}) {
    TCRNKeepPreviewFacts g = f;
    g.*field = false;
    EXPECT_FALSE(KeepPreviewOnReload(g));
  }
}

}  // namespace
}  // namespace crn

namespace crn {
namespace {

// The command state and the review panel ask the same Ai Scan rule: for
// every combination of its facts, both agree with it.
TEST(CRNReviewRules, AiScanRuleIsTheSameForTheCommandAndThePanel) {
  int enabled = 0;
  // The five low bits of the counter give the five facts, so 0 to 31 covers every combination.
  for (int bits = 0; bits < 32; ++bits) {
    const TCRNAiScanFacts scan{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0};
    const bool expected = AiScanEnabled(scan);
    enabled += expected;

    TCRNMainActionFacts action;
    action.Busy = scan.Busy;
    action.File = scan.HasFile;
    action.Available = scan.HasFile && scan.SourceAvailable;  // a file's source
    action.Recognizable = scan.Ready;
    action.Candidates = scan.HasCandidates;
    TCRNReviewFacts review;
    review.Busy = scan.Busy;
    review.HasFile = scan.HasFile;
    review.SourceAvailable = scan.SourceAvailable;
    review.Ready = scan.Ready;
    review.HasCandidates = scan.HasCandidates;
    EXPECT_EQ(ComputeReviewPanel(review).AiRescanEnabled, expected) << bits;
    // Skips the combinations with a source but no file: the command's Available is derived from
    // both, so it cannot express them and the two sides would be given different facts.
    if (scan.HasFile || !scan.SourceAvailable) { EXPECT_EQ(ComputeActionStates(action).AiRescan, expected) << bits; }
  }
  EXPECT_EQ(enabled, 1);  // only with every fact in its favour
}

}  // namespace
}  // namespace crn
