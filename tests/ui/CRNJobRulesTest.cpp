// The pure rules of the window's jobs: which progress lines reach the log,
// the progress labels, the ranges of a segment export, the target's
// extension and what a failed export says.
#include <gtest/gtest.h>

#include "project/CRNProjectAnalyzer.h"
#include "ui/CRNAnalysisJobs.h"
#include "ui/CRNExportCommands.h"

namespace crn {
namespace {

// The last argument is the percent to compare with. An ordinary message passes when its clamped
// percent differs from that one or is 100; the listed diagnostic beginnings pass even on a repeat.
TEST(ProgressLog, RepeatsOfAPercentAreSkippedButDiagnosticLinesAlwaysPass) {
  struct Case {
    const char* message;
    int32_t progress;
    int32_t last;
    bool logged;
  };
  // Clamping comes before the comparison: 140 becomes 100 and is logged even after 100, while -5
  // becomes 0 and is dropped as a repeat of 0. The -1 rows stand for a start, as no clamped
  // percent can equal it.
  const Case cases[] = {
      {"", 10, -1, false},                         // never an empty line
      {"Scanning", 10, -1, true},                  // the first after a start
      {"Scanning", 10, 9, true},                   // a new percent
      {"Scanning", 10, 10, false},                 // the same percent
      {"Scanning", 140, 100, true},                // complete is always logged
      {"Scanning", 100, 100, true},
      {"Scanning", -5, 0, false},                  // clamped to 0
      {"Detector mask: 16x9", 10, 10, true},
      {"Parallel scan: 4 segments", 10, 10, true},
      {"Video opened.", 10, 10, true},
      {"AI: event 1", 10, 10, true},
      {"AI model loaded", 10, 10, true},
      {"AI decode 12 ms", 10, 10, true},
      {"AI zero frames", 10, 10, true},
      {"AI tensor 1x3x640x640", 10, 10, true},
      {"AI profile: total", 10, 10, true},
      {" AI model loaded", 10, 10, false},         // a blank first: a repeat
      {"ai model loaded", 10, 10, false},          // letter case counts
      {"Detector Mask: 16x9", 10, 10, false},
      {"AImodel", 10, 10, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShouldLogProgressMessage(c.message, c.progress, c.last), c.logged)
        << '"' << c.message << "\" " << c.progress << " after " << c.last;
}

TEST(ProgressLog, QueueLabelNamesStageVideoAndFile) {
  EXPECT_EQ(QueueProgressLabel(pasMotionDetection, 0, 2, 40, "/videos/a.mp4").toStdString(),
            "Finding motion - video 1 of 2 - 40% | a.mp4");
  // The video index counts from zero, so 1 of 3 reads as video 2, and a path is cut to its file
  // name.
  EXPECT_EQ(QueueProgressLabel(pasAiDetection, 1, 3, 100, "b.mp4").toStdString(),
            "Recognizing objects - video 2 of 3 - 100% | b.mp4");
}

TEST(ProgressLog, RecognitionLabelMovesInStepsOfFive) {
  // The fraction is scaled to a percent and rounded: 12.4 gives 12, while the halves 12.5 and 13.5
  // go to the even neighbours 12 and 14.
  EXPECT_EQ(TCRNProjectAnalyzer::ProgressToPercent(0.124), 12);
  EXPECT_EQ(TCRNProjectAnalyzer::ProgressToPercent(0.125), 12);  // halves to even
  EXPECT_EQ(TCRNProjectAnalyzer::ProgressToPercent(0.135), 14);
  struct Case {
    int32_t percent, last;
    bool changed;
  };
  // What counts is crossing a multiple of five, not moving by five: 4 to 5 is a change though only
  // one apart, while 5 to 9 stays within one step. From -1, even 0 is a change, so the first label
  // is shown.
  const Case cases[] = {{0, -1, true}, {4, 0, false}, {5, 4, true}, {9, 5, false}, {12, 9, true}, {100, 99, true}};
  for (const Case& c : cases) EXPECT_EQ(AiProgressStepChanged(c.percent, c.last), c.changed) << c.percent;
}

TEST(ExportRanges, ClampedAndCappedArithmetic) {
  // 500 - 2000 would be -1500, a time before the video starts, so it stops at 0.
  EXPECT_EQ(ClampedSubtractMs(500, 2000), 0);
  EXPECT_EQ(ClampedSubtractMs(5000, 2000), 3000);
  EXPECT_EQ(CappedAddMs(2500, 2000, 3000), 3000);
  // A duration of zero or less means the length is unknown: the sum 4500 is then left uncapped
  // instead of being cut to 0.
  EXPECT_EQ(CappedAddMs(2500, 2000, 0), 4500);   // no duration
  EXPECT_EQ(CappedAddMs(2500, 2000, -1), 4500);
  EXPECT_EQ(CappedAddMs(2500, 2000, 9000), 4500);
}

// Pre-roll and post-roll widen an event's range but leave a moving interval as selected. The
// selection's own times still go into the event times and the refs.
TEST(ExportRanges, SegmentIntervalTable) {
  struct Case {
    const char* name;
    TCRNSegmentSelection selection;
    int32_t pre, post;
    int64_t duration;
    int64_t start, end;
    const char* refs;
  };
  // For the first case the start is 500 - 2000, held at 0, and the end is 2500 + 2000 = 4500, cut
  // to the duration 3000. An empty moving interval is given one millisecond, 5000 to 5001, unless
  // the duration stops it: at 60000 of 60000 it stays empty.
  const Case cases[] = {
      {"event padded and cut to the video", {500, 2500, false, 3, 1}, 2000, 2000, 3000, 0, 3000,
       "selected:500-2500"},
      {"event without a duration", {500, 2500, false, 0, 0}, 2000, 2000, 0, 0, 4500, "selected:500-2500"},
      {"event with no rolls", {500, 2500, false, 0, 0}, 0, 0, 3000, 500, 2500, "selected:500-2500"},
      {"moving interval gets no rolls", {1000, 4000, true, 2, 1}, 2000, 2000, 60000, 1000, 4000,
       "selected:1000-4000@movingTrack"},
      {"zero-length moving interval", {5000, 5000, true, 0, 0}, 2000, 2000, 60000, 5000, 5001,
       "selected:5000-5000@movingTrack"},
      {"zero-length moving interval at the end", {60000, 60000, true, 0, 0}, 2000, 2000, 60000, 60000, 60000,
       "selected:60000-60000@movingTrack"},
  };
  for (const Case& c : cases) {
    const TCRNExportInterval i = BuildSegmentInterval(c.selection, c.pre, c.post, c.duration);
    EXPECT_EQ(i.StartTimeMs, c.start) << c.name;
    EXPECT_EQ(i.EndTimeMs, c.end) << c.name;
    EXPECT_EQ(i.EventRefs, c.refs) << c.name;
    // Compared with the selection rather than the padded range: in the first case the clip runs
    // from 0 to 3000 while the event stays 500 to 2500.
    EXPECT_EQ(i.EventStartTimeMs, c.selection.StartMs) << c.name;
    EXPECT_EQ(i.EventEndTimeMs, c.selection.EndMs) << c.name;
    EXPECT_EQ(i.EventCount, 1) << c.name;
    EXPECT_EQ(i.SourceOrder, 0) << c.name;
    EXPECT_EQ(i.DetectionCount, c.selection.DetectionCount) << c.name;
    EXPECT_EQ(i.MovingObjectCount, c.selection.MovingObjectCount) << c.name;
    EXPECT_EQ(i.MovingObservationCount, 0) << c.name;
    EXPECT_TRUE(i.ClipFileName.empty()) << c.name;
  }
}

TEST(ExportTarget, ExtensionRules) {
  struct Case {
    const char* chosen;
    const char* saved;
  };
  // Only the last suffix of the file name is replaced, so events.tar.gz becomes events.tar.mp4 and
  // the dot in the folder v1.2 is left alone. An MP4 suffix in other letter case is kept as
  // chosen, and a bare trailing dot does not double.
  const Case cases[] = {
      {"/out/events.avi", "/out/events.mp4"},
      {"/out/events.MP4", "/out/events.MP4"},
      {"/out/events.Mp4", "/out/events.Mp4"},
      {"/out/events", "/out/events.mp4"},
      {"/out/events.", "/out/events.mp4"},
      {"/out/v1.2/events", "/out/v1.2/events.mp4"},
      {"/out/events.tar.gz", "/out/events.tar.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForceMp4Extension(c.chosen).toStdString(), c.saved) << c.chosen;
}

// The message is built from two optional parts: the "Export failed: " prefix is added unless the
// error already begins with it, and the file line is added unless the error already names the
// target.
TEST(ExportTarget, FailureMessageHoldsTheReasonAndTheFile) {
  const std::string target = "/media/usb/events.mp4";
  struct Case {
    std::string error;
    std::string shown;
  };
  const Case cases[] = {
      {"Could not write packet for interval 1: " + target + ": No space left on device (FFmpeg error -28).",
       "Export failed: Could not write packet for interval 1: " + target +
           ": No space left on device (FFmpeg error -28)."},
      {"No segments matched the selected export options.",
       "Export failed: No segments matched the selected export options.\nMP4 file: " + target},
      {"Export failed: the output MP4 file is one of the source videos: " + target,
       "Export failed: the output MP4 file is one of the source videos: " + target},
      {"", "Export failed: unknown error\nMP4 file: " + target},
  };
  for (const Case& c : cases) EXPECT_EQ(ExportFailureMessage(c.error, target), c.shown) << c.error;
  // With an empty target there is no file to name, so the message ends without a file line.
  EXPECT_EQ(ExportFailureMessage("Export failed: output MP4 file name is empty.", ""),
            "Export failed: output MP4 file name is empty.");
}

// The save dialog's line on the project's Reports folder: only where that
// folder lies in a temporary workspace, whose MP4s live on in the project file.
TEST(ExportTarget, ReportsFolderNoteOnlyForATemporaryWorkspace) {
  struct Case {
    bool OwnsWorkspace;
    QString ProjectFile;
    QString Note;
  };
  // The ownership flag decides whether there is a note: the last case has a project file name and
  // still gets none. Without a name the sentence merely drops it, leaving no gap.
  const Case cases[] = {
      {true, "Garden.crnproj",
       "This is the project's Reports folder, in its temporary workspace: an MP4 saved here is kept inside the "
       "project file Garden.crnproj when the project is saved. For an MP4 file of its own, choose another folder."},
      {true, "",
       "This is the project's Reports folder, in its temporary workspace: an MP4 saved here is kept inside the "
       "project file when the project is saved. For an MP4 file of its own, choose another folder."},
      {false, "index.json", ""},
  };
  // Both sides become std::string so that a mismatch prints as readable text.
  for (const Case& c : cases)
    EXPECT_EQ(ReportsFolderNote(c.OwnsWorkspace, c.ProjectFile).toStdString(), c.Note.toStdString())
        << c.ProjectFile.toStdString();
}

}  // namespace
}  // namespace crn
