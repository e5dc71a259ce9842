// Which saved events become export intervals: modes, filters, padding, runs
// of AI frames, merging, counters, warnings and manual intervals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSettingRanges.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::ScratchDir;

namespace {

// One object seen in an AI frame. Cases write it positionally, as {class, track, moving}. A track
// id of 0 stands for no track: {2, 0, true} adds to the detection and observation counts of its
// run but not to the moving objects.
struct Detection {
  int32_t classId;
  int32_t trackId;
  bool moving;
};

// The time is on the same clock as the event's start and end, and MakeEvent copies it to the frame
// and to the objects in it. An empty detection list is allowed and gives a frame that can neither
// start nor extend a run.
struct Frame {
  int64_t timeMs;
  std::vector<Detection> detections;
};

// Input for MakeEvent. The cases fill it positionally, so a new field belongs at the end; one put
// in the middle would shift the values of existing rows. The defaults describe a kept, fully
// recognised event whose signature matches the one Sources::Add gives its source and whose peak of
// 50 lies above that source's threshold of 40.
struct EventData {
  int64_t startMs;
  int64_t endMs;
  TQZMotionEventStatus status = mesKept;
  std::vector<Frame> frames = {};
  bool recognitionComplete = true;
  std::string signature = "SIG";
  double peak = 50;
  // These three are set apart from the frames and nothing here keeps them in step. That lets a
  // case claim a moving object in the counters while its frames show none, or give counters with
  // no frames at all.
  int32_t movingObjects = 0;  // AIMovingObjectCount
  int32_t detections = 0;     // AIDetectionCount
  int32_t observations = 0;   // AIMovingObservationCount
};

// Builds an event the caller owns. Counters are copied as given, not worked out from the frames.
std::unique_ptr<TQZMotionEvent> MakeEvent(const EventData& data) {
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = data.startMs;
  event->EndTimeMs = data.endMs;
  event->Status = data.status;
  event->RecognitionComplete = data.recognitionComplete;
  event->RecognitionSettingsSignature = data.signature;
  event->PeakIntensityPercent = data.peak;
  event->AIMovingObjectCount = data.movingObjects;
  event->AIDetectionCount = data.detections;
  event->AIMovingObservationCount = data.observations;
  for (const Frame& f : data.frames) {
    // The event owns the frame; the pointer is borrowed just long enough to append the detections.
    TQZAIFrameDetections* frame = event->AddAIFrame(f.timeMs, 320, 240);
    for (const Detection& d : f.detections) {
      TQZDetectedObject object;
      object.ClassId = d.classId;
      object.TrackId = d.trackId;
      object.IsMovingTrack = d.moving;
      object.FrameTimeMs = f.timeMs;
      frame->Detections().push_back(object);
    }
  }
  return event;
}

// Source videos (any existing file will do for the collection), each with a
// result whose events are given; the job reads the snapshots Taken() takes of
// the results as they stand then.
class Sources {
 public:
  // Adds a source and its result as a pair. The returned reference stays valid while further
  // sources are added, since the job holds pointers and growing the vector moves the pointers, not
  // the objects. Tests rely on that when they alter an earlier source later on.
  TCRNExportSourceFile& Add(const std::string& name, const std::vector<EventData>& events, int64_t durationMs = 60000) {
    const fs::path file = FDir / name;
    crn::WriteFileAtomic(file, "video bytes of " + name);
    auto source = std::make_unique<TCRNExportSourceFile>();
    // Computed after the file is written, so that the id fits the file the exporter will find. A
    // test that wants a changed source has to break this match itself.
    source->FileId = ComputeProjectFileId(file.string());
    source->SourceFileName = file.string();
    source->DisplayName = name;
    source->ResultJsonFileName = (FDir / (name + ".motion.json")).string();
    source->DurationMs = durationMs;
    // The reference for the intensity cases: the motion intensity filter drops a peak of 40 and
    // takes 40.5, while near-selection still takes 55 and drops 56.
    source->MotionIntensityThresholdPercent = 40;
    // Most expected times rest on these two paddings. Events 2000-3000 and 9000-10000 become
    // 0-5000 and 7000-12000; the gap left is 2000 ms, which still merges. Events ending at 21000
    // and starting at 27001 leave 23000 to 25001, one millisecond too much.
    source->PreRollMs = 2000;
    source->PostRollMs = 2000;
    // Equal to the default signature in EventData, so an event counts as recognised with current
    // settings unless its case says otherwise.
    source->Recognition.Current = "SIG";
    auto result = std::make_unique<TQZMotionAnalysisResult>();
    result->SourceFileId = source->FileId;
    result->DurationMs = durationMs;
    for (const EventData& e : events) result->Events().push_back(MakeEvent(e));
    // Pushed together with the file below, which keeps the two lists in the same order; Taken()
    // pairs them by that order.
    FResults.push_back(std::move(result));
    FJob.Files.push_back(std::move(source));
    return *FJob.Files.back();
  }
  // The result of the source added last but ABack.
  TQZMotionAnalysisResult& Result(size_t ABack = 0) { return *FResults[FResults.size() - 1 - ABack]; }
  // The source added last reads its result file itself.
  void DropResult() { FResults.back().reset(); }
  TCRNExportJob& Job() { return FJob; }
  // Call this after the last change to a result: later changes stay out of the snapshots until it
  // is called again. It returns the same job as Job(), so a reference obtained earlier sees the
  // snapshots too.
  TCRNExportJob& Taken() {
    // Two counters, because a null file pushed straight into the job has no result. With files a,
    // null, b the results are a, b: r stays at 1 while i passes the null, and b still gets its own
    // result.
    for (size_t i = 0, r = 0; i < FJob.Files.size(); ++i) {
      if (!FJob.Files[i]) continue;
      const auto& result = FResults[r++];
      FJob.Files[i]->Snapshot = result ? TCRNExportSnapshot::Take(*result) : nullptr;
    }
    return FJob;
  }

 private:
  ScratchDir FDir;
  TCRNExportJob FJob;
  // One entry per Add call. DropResult() empties an entry but leaves it in place, so that later
  // sources keep their position.
  std::vector<std::unique_ptr<TQZMotionAnalysisResult>> FResults;
};

// The expected interval, with its fields in the order both Describe functions print them.
struct Expected {
  int32_t sourceOrder;
  std::string refs;
  // Counts what was merged into this interval, so two runs of one event give 2 here while the
  // case's own eventCount is 1.
  int32_t eventCount;
  // The first two bound the event or run itself, the last two the stretch to export after padding,
  // capping and merging.
  int64_t eventStart, eventEnd, start, end;
  int32_t detections, movingObjects, movingObservations;
};

// Turns an interval into a line of text, so that a failed comparison shows all the fields at once
// instead of the first that differs.
std::string Describe(const TCRNExportInterval& i) {
  return crn::Format("{%d, \"%s\", %d, %d, %d, %d, %d, %d, %d, %d}", i.SourceOrder, i.EventRefs, i.EventCount,
                     i.EventStartTimeMs, i.EventEndTimeMs, i.StartTimeMs, i.EndTimeMs, i.DetectionCount,
                     i.MovingObjectCount, i.MovingObservationCount);
}

// Has to keep the same format and field order as the overload above, since the test compares the
// two texts.
std::string Describe(const Expected& e) {
  return crn::Format("{%d, \"%s\", %d, %d, %d, %d, %d, %d, %d, %d}", e.sourceOrder, e.refs, e.eventCount, e.eventStart,
                     e.eventEnd, e.start, e.end, e.detections, e.movingObjects, e.movingObservations);
}

// One row of the table. The counts at the end are those of the whole result, not of a single
// interval, and the last two also decide which warnings the test expects.
struct Case {
  std::string name;
  TCRNExportMode mode;
  std::vector<EventData> events;
  // Runs after the source is added and before the snapshot is taken, so changes to the result
  // reach the exporter.
  std::function<void(TCRNExportJob&, TCRNExportSourceFile&, TQZMotionAnalysisResult&)> adjust;
  std::vector<Expected> intervals;
  // Events taken, which need not equal the number of intervals: an event past the video's end
  // counts although it gives none, and four events may end up in three intervals.
  int32_t eventCount;
  int32_t preliminary = 0;
  int32_t previous = 0;
};

// Distinct track ids, so that the moving object count shows how many tracks a run holds. A run
// with this person twice and the car once has 3 detections but 2 objects.
const Detection kPersonMoving{0, 1, true};
const Detection kCarMoving{2, 2, true};
// Class 0 like the moving person, but not moving: it must not be counted, nor start or bridge a
// run.
const Detection kPersonStill{0, 3, false};

// The table for the first test. Selection filtering is on for a row unless its adjust function
// turns it off.
std::vector<Case> Cases() {
  auto none = [](TCRNExportJob&, TCRNExportSourceFile&, TQZMotionAnalysisResult&) {};
  // For cases whose padded intervals overlap and would otherwise join. The two runs 1000-2000 and
  // 3001-4000 pad to 0-4000 and 1001-6000, and would come out as one.
  auto noMerge = [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) { job.MergeIntervals = false; };
  auto noPadding = [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult&) {
    s.PreRollMs = 0;
    s.PostRollMs = 0;
  };
  // Refs number the events from 1 in the order of the result, dropped ones included:
  // "3:25000-26000" is the third event although the first two were filtered out. Runs of moving
  // frames add "@moving-1" and so on. A stretch of zero length grows to one millisecond before
  // padding, so a run with a single frame at 3001 ends at 3001 + 1 + 2000 = 5002.
  return {
      {"zero-length event not taken in all-motion modes",
       emAllMotion,
       {{1000, 1000}, {3000, 3000, mesUnknown}},
       none,
       {},
       0},
      {"AI-rejected event taken in all-motion mode despite the selection filter",
       emMotionOnlyFallback,
       {{5000, 6000, mesAIRejected}},
       none,
       {{0, "1:5000-6000", 1, 5000, 6000, 3000, 8000, 0, 0, 0}},
       1},
      {"selection filter drops rejected and low-motion events",
       emAllMotion,
       {{5000, 6000, mesRejected}, {15000, 16000, mesLowMotionRejected}, {25000, 26000, mesUnknown, {}, false}},
       none,
       {{0, "3:25000-26000", 1, 25000, 26000, 23000, 28000, 0, 0, 0}},
       1,
       1},
      {"without the selection filter every event counts",
       emAllMotion,
       {{5000, 6000, mesRejected}, {15000, 16000, mesLowMotionRejected}},
       [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) { job.FilterBySelection = false; },
       {{0, "1:5000-6000", 1, 5000, 6000, 3000, 8000, 0, 0, 0},
        {0, "2:15000-16000", 1, 15000, 16000, 13000, 18000, 0, 0, 0}},
       2},
      {"pre-roll stops at the video start",
       emAIKept,
       {{500, 1500}},
       none,
       {{0, "1:500-1500", 1, 500, 1500, 0, 3500, 0, 0, 0}},
       1},
      {"zero-length event without padding exports one millisecond",
       emAIKept,
       {{4000, 4000}},
       noPadding,
       {{0, "1:4000-4000", 1, 4000, 4000, 4000, 4001, 0, 0, 0}},
       1},
      {"padded end stops at the duration",
       emAIKept,
       {{9000, 9500}},
       [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult&) { s.DurationMs = 10000; },
       {{0, "1:9000-9500", 1, 9000, 9500, 7000, 10000, 0, 0, 0}},
       1},
      {"the result's duration stands in for an unknown source duration",
       emAIKept,
       {{9000, 9500}},
       [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult& r) {
         // With the source's duration unknown, the padded end 9500 + 2000 = 11500 is cut at the
         // result's 9800.
         s.DurationMs = 0;
         r.DurationMs = 9800;
       },
       {{0, "1:9000-9500", 1, 9000, 9500, 7000, 9800, 0, 0, 0}},
       1},
      {"a clock that starts an hour in: the padded end stops at the video's end",
       emAIKept,
       {{3609000, 3609500}},
       [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult& r) {
         // The duration is a length, not an end time. On the events' clock the video ends at
         // 3600000 + 10000 = 3610000, which is where the padded end of 3611500 is cut. Comparing
         // with 10000 directly would lose the event.
         s.DurationMs = 10000;
         r.StreamStartMs = 3600000;
       },
       {{0, "1:3609000-3609500", 1, 3609000, 3609500, 3607000, 3610000, 0, 0, 0}},
       1},
      {"no known duration leaves the end uncapped",
       emAIKept,
       {{9000, 9500}},
       [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult& r) {
         // Zero means unknown in both places. Taken as a real length it would cut away the whole
         // interval; instead the padded end stays at 11500.
         s.DurationMs = 0;
         r.DurationMs = 0;
       },
       {{0, "1:9000-9500", 1, 9000, 9500, 7000, 11500, 0, 0, 0}},
       1},
      {"an event past the known duration gives no interval but still counts",
       emAllMotion,
       {{12000, 13000}},
       [](TCRNExportJob&, TCRNExportSourceFile& s, TQZMotionAnalysisResult&) {
         // The end is cut to 10000 while the start stays at 12000, as there is no pre-roll to pull
         // it back. Nothing is left to export, yet the event was taken and is counted.
         s.DurationMs = 10000;
         s.PreRollMs = 0;
       },
       {},
       1},
      {"AI-kept mode counters come from the event",
       emAIKept,
       {{2000, 4000, mesKept, {}, true, "SIG", 50, 2, 7, 5}, {8000, 9000, mesAIRejected}},
       none,
       {{0, "1:2000-4000", 1, 2000, 4000, 0, 6000, 7, 2, 5}},
       1},
      {"runs of moving frames: 1000 ms apart stay joined, 1001 ms apart split",
       emMovingObjects,
       {{1000,
         9000,
         mesKept,
         {{1000, {kPersonMoving, kPersonStill}},
          {2000, {kPersonMoving, kCarMoving}},
          {2500, {kPersonStill}},
          {3001, {kCarMoving}},
          {3500, {}},
          {4000, {kCarMoving, {2, 0, true}}}}}},
       noMerge,
       {{0, "1:1000-9000@moving-1", 1, 1000, 2000, 0, 4000, 3, 2, 3},
        {0, "1:1000-9000@moving-2", 1, 3001, 4000, 1001, 6000, 3, 1, 3}},
       1},
      {"the runs of one event merge back into one interval",
       emOrangeOnly,
       {{1000, 9000, mesKept, {{1000, {kPersonMoving}}, {3001, {kCarMoving}}}}},
       none,
       {{0, "1:1000-9000@moving-1; 1:1000-9000@moving-2", 2, 1000, 3001, 0, 5002, 2, 2, 2}},
       1},
      {"an event moving only by its counters yields nothing but is counted as preliminary",
       emMovingObjects,
       {{1000, 2000, mesKept, {{1500, {kPersonStill}}}, false, "", 50, 1}},
       none,
       {},
       0,
       1},
      {"object classes count only the listed classes",
       emObjectClasses,
       {{1000, 9000, mesKept, {{1000, {kPersonMoving}}, {2000, {kPersonMoving, kCarMoving}}, {5000, {kPersonMoving}}}},
        {20000, 21000, mesKept, {{20500, {kPersonMoving}}}}},
       [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) {
         // Just the car at 2000 matches. The person frames at 1000 and 5000 neither widen the run
         // nor count, so it is 2000-2000 and ends at 2000 + 1 + 2000 = 4001. The second event has
         // no listed class and is not counted at all.
         job.ObjectClassIds = {2, 7};
       },
       {{0, "1:1000-9000@moving-1", 1, 2000, 2000, 0, 4001, 1, 1, 1}},
       1},
      {"object classes without a class list take nothing",
       emObjectClasses,
       {{1000, 9000, mesKept, {{1000, {kCarMoving}}}}},
       none,
       {},
       0},
      {"merge when the gap is exactly the merge gap, not one millisecond more",
       emAIKept,
       {{2000, 3000}, {9000, 10000}, {20000, 21000}, {27001, 28000}},
       none,
       {{0, "1:2000-3000; 2:9000-10000", 2, 2000, 10000, 0, 12000, 0, 0, 0},
        {0, "3:20000-21000", 1, 20000, 21000, 18000, 23000, 0, 0, 0},
        {0, "4:27001-28000", 1, 27001, 28000, 25001, 30000, 0, 0, 0}},
       4},
      {"without merging overlapping intervals stay in collection order",
       emAIKept,
       {{9000, 10000}, {2000, 9500}},
       noMerge,
       {{0, "1:9000-10000", 1, 9000, 10000, 7000, 12000, 0, 0, 0},
        {0, "2:2000-9500", 1, 2000, 9500, 0, 11500, 0, 0, 0}},
       2},
      {"motion intensity filter takes peaks above the source threshold only",
       emAIKept,
       {{1000, 2000, mesKept, {}, true, "SIG", 40}, {5000, 6000, mesKept, {}, true, "SIG", 40.5}},
       [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) { job.FilterByMotionIntensity = true; },
       {{0, "2:5000-6000", 1, 5000, 6000, 3000, 8000, 0, 0, 0}},
       1},
      {"the job's result filter applies to every source",
       emAllMotion,
       {{1000, 2000, mesKept, {{1500, {kPersonMoving}}}}, {11000, 12000, mesKept, {{11500, {kCarMoving}}}}},
       [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) { job.ResultFilter = rfVehicles; },
       {{0, "2:11000-12000", 1, 11000, 12000, 9000, 14000, 0, 0, 0}},
       1},
      {"near-selection takes the source threshold as reference",
       emAllMotion,
       {{1000, 2000, mesKept, {}, true, "SIG", 56}, {11000, 12000, mesKept, {}, true, "SIG", 55}},
       [](TCRNExportJob& job, TCRNExportSourceFile&, TQZMotionAnalysisResult&) { job.ResultFilter = rfNearSelection; },
       {{0, "2:11000-12000", 1, 11000, 12000, 9000, 14000, 0, 0, 0}},
       1},
      {"recognition counters: preliminary, other signature, missing signature while an update is due",
       emAIKept,
       {{1000, 2000, mesKept, {}, false, "SIG"},
        {11000, 12000, mesKept, {}, true, "OLD"},
        {21000, 22000, mesKept, {}, true, ""},
        {31000, 32000, mesKept, {}, true, "SIG"}},
       [](TCRNExportJob& job, TCRNExportSourceFile& s, TQZMotionAnalysisResult&) {
         // Of the four events the first is incomplete and counts as preliminary, and the last
         // carries the source's own signature and counts as neither. The two between them make up
         // the previous count of 2.
         job.MergeIntervals = false;
         s.RecognitionNeedsUpdate = true;
       },
       {{0, "1:1000-2000", 1, 1000, 2000, 0, 4000, 0, 0, 0},
        {0, "2:11000-12000", 1, 11000, 12000, 9000, 14000, 0, 0, 0},
        {0, "3:21000-22000", 1, 21000, 22000, 19000, 24000, 0, 0, 0},
        {0, "4:31000-32000", 1, 31000, 32000, 29000, 34000, 0, 0, 0}},
       4,
       1,
       2},
  };
}

}  // namespace

// Runs each row with a fresh job and exporter: add the source, adjust, take the snapshot, collect,
// then compare the intervals, counters, warnings and source details.
TEST(EventReportExportIntervals, CollectsPadsAndMergesPerCase) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Sources sources;
    TCRNExportJob& job = sources.Job();
    // Set before adjust runs, so that a row can switch it off again.
    job.FilterBySelection = true;
    job.Mode = c.mode;
    TCRNExportSourceFile& source = sources.Add("cam.mp4", c.events);
    c.adjust(job, source, sources.Result());

    TCRNEventReportExporter exporter;
    TCRNExportResult result;
    std::vector<TCRNExportInterval> list;
    exporter.BuildIntervals(&sources.Taken(), &list, result);

    std::string got, want;
    for (const auto& i : list) got += Describe(i) + "\n";
    for (const auto& e : c.intervals) want += Describe(e) + "\n";
    EXPECT_EQ(got, want);
    EXPECT_EQ(result.EventCount, c.eventCount);
    EXPECT_EQ(result.IntervalCount, static_cast<int32_t>(c.intervals.size()));
    int64_t total = 0;
    // The total is the sum of the padded, merged lengths. Overlapping events that were merged are
    // therefore not counted twice.
    for (const auto& e : c.intervals) total += e.end - e.start;
    EXPECT_EQ(result.TotalDurationMs, total);
    EXPECT_EQ(result.PreliminaryCount, c.preliminary);
    EXPECT_EQ(result.PreviousRecognitionCount, c.previous);
    // The whole list is compared, so the order matters: the preliminary warning comes before the
    // one about previous settings, and a row without either count must give no warning.
    std::vector<std::string> warnings;
    if (c.preliminary > 0)
      warnings.push_back("Preliminary motion clips are included. They have not been checked by Ai Scan.");
    if (c.previous > 0) warnings.push_back("Saved AI results from previous recognition settings are included.");
    EXPECT_EQ(result.Warnings, warnings);
    // Whatever the mode, an interval carries the details of its source with it.
    for (const auto& i : list) {
      EXPECT_EQ(i.SourceFileName, source.SourceFileName);
      EXPECT_EQ(i.SourceDisplayName, "cam.mp4");
      EXPECT_EQ(i.SourceFileId, source.FileId);
      EXPECT_EQ(i.ResultJsonFileName, source.ResultJsonFileName);
    }
  }
}

// Several sources: intervals never merge across sources however they
// overlap, sources are skipped with warnings for what is wrong with them, and
// the selected-video switch restricts to one id.
TEST(EventReportExportIntervals, SourcesAreKeptApartAndProblemsBecomeWarnings) {
  Sources sources;
  TCRNExportJob& job = sources.Job();
  job.Mode = emAllMotion;
  sources.Add("a.mp4", {{1000, 2000}});
  TCRNExportSourceFile& missing = sources.Add("gone.mp4", {{1000, 2000}});
  // Removed after Add, because the id is computed from the file while it still exists.
  fs::remove(missing.SourceFileName);
  sources.Add("failed.mp4", {{1000, 2000}});
  sources.Result().ErrorMessage = "Could not open video file.";
  TCRNExportSourceFile& changed = sources.Add("changed.mp4", {{1000, 2000}});
  // The result and the source entry get the same id, so they agree with each other; what differs
  // is the id of the file on disk.
  sources.Result().SourceFileId = "00000000";
  changed.FileId = "00000000";
  TCRNExportSourceFile& unloadable = sources.Add("noresult.mp4", {});
  sources.DropResult();
  // With the snapshot gone the exporter turns to this file, which exists but cannot be parsed.
  crn::WriteFileAtomic(unloadable.ResultJsonFileName, "{ not json");
  // A null entry is passed over without a warning but keeps its place in the list, which shows in
  // the order number of the next source.
  job.Files.push_back(nullptr);
  // Pads to 0-4500 and a.mp4 to 0-4000. In one source these would merge; here two intervals must
  // remain.
  sources.Add("b.mp4", {{1500, 2500}});
  sources.Taken();

  TCRNEventReportExporter exporter;
  std::vector<std::string> log;
  // The callback writes to the local log by reference, so the log has to live as long as the
  // exporter may still report.
  exporter.SetOnLog([&](TCRNEventReportExporter*, const std::string& m) { log.push_back(m); });
  TCRNExportResult result;
  std::vector<TCRNExportInterval> list;
  exporter.BuildIntervals(&job, &list, result);

  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].SourceOrder, 0);
  EXPECT_EQ(list[0].SourceDisplayName, "a.mp4");
  // The order is the index in the job's file list, with skipped and null entries counted: b.mp4 is
  // the second interval but the seventh entry.
  EXPECT_EQ(list[1].SourceOrder, 6);
  EXPECT_EQ(list[1].SourceDisplayName, "b.mp4");
  EXPECT_EQ(result.EventCount, 2);
  ASSERT_EQ(result.Warnings.size(), 4u);
  EXPECT_EQ(result.Warnings[0], "Source video missing; skipped: gone.mp4");
  EXPECT_EQ(result.Warnings[1], "failed.mp4: no completed saved result is available.");
  EXPECT_EQ(result.Warnings[2],
            "changed.mp4: the source changed. Saved intervals cannot be verified against this video. Run Motion "
            "Scan before export.");
  // Checked by its beginning, since the rest of the text comes from the failed load.
  EXPECT_EQ(result.Warnings[3].rfind("Could not load result JSON for noresult.mp4: ", 0), 0u) << result.Warnings[3];
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "Export warning: Source video missing; skipped: gone.mp4");

  // Only the selected video (its id compared ignoring letter case).
  job.CurrentVideoOnly = true;
  std::string id = job.Files.back()->FileId;
  // The cast to unsigned char is needed because tolower has undefined behaviour for negative char
  // values.
  for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  job.SelectedFileId = id;
  TCRNExportResult selected;
  std::vector<TCRNExportInterval> one;
  exporter.BuildIntervals(&job, &one, selected);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].SourceDisplayName, "b.mp4");
  // The four faulty sources are still in the job, but those that are not selected are passed over
  // before they can give a warning.
  EXPECT_TRUE(selected.Warnings.empty());

  // An id that matches no source is no error here: the list is just empty, without a warning.
  job.SelectedFileId = "NOSUCHID";
  TCRNExportResult nothing;
  std::vector<TCRNExportInterval> empty;
  exporter.BuildIntervals(&job, &empty, nothing);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(nothing.Warnings.empty());
}

TEST(EventReportExportIntervals, CancelBeforeTheFirstSourceCollectsNothing) {
  Sources sources;
  sources.Job().Mode = emAllMotion;
  sources.Add("a.mp4", {{1000, 2000}});
  TCRNEventReportExporter exporter;
  // Cancelled before any work, and the request holds for both calls below. The source would
  // otherwise give one interval, as a.mp4 does in the test above.
  exporter.Cancel();
  TCRNExportResult result;
  std::vector<TCRNExportInterval> list;
  exporter.BuildIntervals(&sources.Taken(), &list, result);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(result.IntervalCount, 0);
  EXPECT_EQ(result.TotalDurationMs, 0);
  auto preview = exporter.Preview(&sources.Job());
  EXPECT_FALSE(preview->Success);
}

// Ready-made intervals are taken as given, unless their source changed since
// they were selected.
TEST(EventReportExportIntervals, ManualIntervalsAreCheckedAgainstTheirSource) {
  ScratchDir dir;
  const fs::path video = dir / "cam.mp4";
  crn::WriteFileAtomic(video, "video");
  // The order number 3 points at no file, as this job has none. It has to come through unchanged.
  auto interval = [&](int64_t start, int64_t end, const std::string& id, int32_t events) {
    TCRNExportInterval i;
    i.SourceOrder = 3;
    i.SourceFileId = id;
    i.SourceFileName = video.string();
    i.SourceDisplayName = "cam";
    i.StartTimeMs = start;
    i.EndTimeMs = end;
    i.EventCount = events;
    i.EventRefs = "manual";
    return i;
  };
  TCRNExportJob job;
  job.MergeIntervals = false;
  // The first has no length and is dropped. The third carries the id computed from the file, which
  // is what ties it to the file's present content.
  job.ManualIntervals = {interval(5000, 5000, "", 1), interval(100, 700, "", 0),
                         interval(9000, 9500, ComputeProjectFileId(video.string()), 3)};
  TCRNEventReportExporter exporter;
  TCRNExportResult result;
  std::vector<TCRNExportInterval> list;
  exporter.BuildIntervals(&job, &list, result);
  ASSERT_EQ(list.size(), 2u);
  // Ready-made times get no padding: the start stays at 100 and the last end at 9500.
  EXPECT_EQ(list[0].StartTimeMs, 100);
  EXPECT_EQ(list[0].SourceOrder, 3);
  EXPECT_EQ(list[1].EndTimeMs, 9500);
  EXPECT_EQ(result.EventCount, 4);
  EXPECT_EQ(result.IntervalCount, 2);
  // 600 ms from 100-700 and 500 ms from 9000-9500.
  EXPECT_EQ(result.TotalDurationMs, 1100);

  auto preview = exporter.Preview(&job);
  EXPECT_TRUE(preview->Success);
  EXPECT_EQ(preview->IntervalCount, 2);

  // The file changed after selection: the collection stops with the text.
  crn::WriteFileAtomic(video, "a longer video now");
  TCRNExportResult changed;
  std::vector<TCRNExportInterval> partial;
  // BuildIntervals lets the exception through to its caller, while Preview and Run below turn the
  // same text into an error in their results.
  try {
    exporter.BuildIntervals(&job, &partial, changed);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The source changed after selection. Run Motion Scan before exporting saved intervals.");
  }
  // The interval before the failing one was already added and stays in the list, so after an
  // exception the list must not be taken as complete.
  EXPECT_EQ(partial.size(), 1u);
  auto refused = exporter.Preview(&job);
  EXPECT_FALSE(refused->Success);
  EXPECT_EQ(refused->ErrorMessage,
            "The source changed after selection. Run Motion Scan before exporting saved intervals.");
  job.OutputFileName = (dir / "out.mp4").string();
  auto run = exporter.Run(&job);
  EXPECT_EQ(run->Errors, std::vector<std::string>{
                             "The source changed after selection. Run Motion Scan before exporting saved intervals."});
}

TEST(EventReportExportIntervals, PreviewExplainsWhenNothingMatches) {
  Sources sources;
  sources.Job().Mode = emAIKept;
  sources.Add("a.mp4", {{1000, 2000, mesAIRejected}});
  TCRNEventReportExporter exporter;
  auto preview = exporter.Preview(&sources.Taken());
  // An empty collection is a failure for Preview, though BuildIntervals returns normally with an
  // empty list.
  EXPECT_FALSE(preview->Success);
  EXPECT_EQ(preview->ErrorMessage,
            "No clips match the current Motion threshold and object filters, or the source is unavailable/changed. "
            "Adjust the selection, choose another export mode, or locate the original video.");
}

TEST(EventReportExportModes, MovingObjectTestsAndModeTexts) {
  EXPECT_EQ(ExportModeToText(emAllMotion), "AllMotion");
  EXPECT_EQ(ExportModeToText(emMovingObjects), "MovingObjects");
  EXPECT_EQ(ExportModeToText(emObjectClasses), "ObjectClasses");
  EXPECT_EQ(ExportModeToText(emOrangeOnly), "OrangeOnly");
  EXPECT_EQ(ExportModeToText(emAIKept), "AIKept");
  EXPECT_EQ(ExportModeToText(emMotionOnlyFallback), "MotionOnlyFallback");

  auto stillOnly = MakeEvent({0, 1000, mesKept, {{500, {kPersonStill}}}});
  EXPECT_FALSE(EventHasMovingObject(stillOnly.get()));
  // The event's own flag is enough for the general test, even though no detection moves. The class
  // test ignores the flag: it wants one detection that both moves and has a listed class, and the
  // person of class 0 stands still.
  stillOnly->HasAIObjects = true;
  EXPECT_TRUE(EventHasMovingObject(stillOnly.get()));
  EXPECT_FALSE(EventHasMovingObjectOfClass(stillOnly.get(), {0}));

  auto withObject = MakeEvent({0, 1000});
  // An object held directly by the event also suffices, without any AI frame.
  withObject->Objects().push_back(TQZDetectedObject{});
  EXPECT_TRUE(EventHasMovingObject(withObject.get()));

  auto car = MakeEvent({0, 1000, mesKept, {{500, {kCarMoving}}}});
  EXPECT_TRUE(EventHasMovingObjectOfClass(car.get(), {2}));
  // An empty class list matches nothing; it does not mean all classes.
  EXPECT_FALSE(EventHasMovingObjectOfClass(car.get(), {}));
  EXPECT_TRUE(EventMatchesExportMode(car.get(), emObjectClasses, {5, 2}));
  // The moving car is still in the frames, but the rejected status now rules the event out for the
  // object and AI-kept modes. All-motion looks past the status; dropping rejected events there is
  // left to the job's selection filter.
  car->Status = mesAIRejected;
  EXPECT_FALSE(EventMatchesExportMode(car.get(), emMovingObjects, {}));
  EXPECT_FALSE(EventMatchesExportMode(car.get(), emAIKept, {}));
  EXPECT_TRUE(EventMatchesExportMode(car.get(), emAllMotion, {}));
  EXPECT_FALSE(EventMatchesExportMode(nullptr, emAllMotion, {}));
}

// A job over a project: paths named after the current time, the project's
// padding and threshold clamped, each source with its own effective values.
TEST(EventReportExportJob, CreateFromProjectTakesEachFilesEffectiveSettings) {
  ScratchDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // Created after the data directory is redirected, so paths based on it fall inside the scratch
  // directory. The variable stays set for the rest of the process.
  TCRNProject project;
  project.SetProjectId("20260301080509042-ABCDEF");
  // These three values lie outside their ranges on purpose: two too high, the post-roll too low.
  project.Settings().ExportPreRollMs = 70000;
  project.Settings().ExportPostRollMs = -5;
  project.Settings().MotionIntensityThresholdPercent = 150;
  const fs::path videoA = dir / "a.mp4";
  const fs::path videoB = dir / "b.mp4";
  crn::WriteFileAtomic(videoA, "a");
  crn::WriteFileAtomic(videoB, "bb");
  // The pointer is still used after the second file is added, so the project must keep its files
  // at fixed addresses.
  TCRNProjectFile* a = project.AddOrUpdateFile(videoA.string());
  a->Status = pfsAiDone;
  a->DurationMs = 12000;
  a->Width = 320;
  a->Height = 240;
  a->FrameRate = 25;
  a->CodecName = "h264";
  a->LastError = "earlier trouble";
  TCRNProjectFile* b = project.AddOrUpdateFile(videoB.string());
  // The flag makes the value count: this file uses 130 where the other takes the project's 150.
  b->Overrides.HasSelectionOverride = true;
  b->Overrides.SelectionThresholdPercent = 130;
  b->SourceChanged = true;
  b->RecognitionNeedsUpdate = true;

  auto job = TCRNExportJob::CreateFromProject(&project, emAIKept);
  EXPECT_EQ(job->Mode, emAIKept);
  EXPECT_TRUE(job->FilterBySelection);
  EXPECT_FALSE(job->WriteManifest);
  EXPECT_EQ(job->ProjectId, "20260301080509042-ABCDEF");
  EXPECT_EQ(job->ProjectFileName, project.ProjectJsonFileName().string());
  EXPECT_EQ(job->ReportsPath, project.ReportsPath().string());
  const std::string reports = project.ReportsPath().string() + "/";
  ASSERT_EQ(job->OutputFileName.rfind(reports + "event-report-", 0), 0u) << job->OutputFileName;
  // Takes off the directory in front and the four characters of ".mp4" at the end, leaving the
  // name shared by the outputs.
  const std::string base = job->OutputFileName.substr(reports.size(), job->OutputFileName.size() - reports.size() - 4);
  // The time of the run cannot be known here, so the length stands in for the text: 13 characters
  // of prefix and 15 of date and time.
  EXPECT_EQ(base.size(), std::string("event-report-yyyymmdd-hhnnss").size()) << base;
  EXPECT_EQ(job->OutputFileName, reports + base + ".mp4");
  EXPECT_EQ(job->ManifestFileName, reports + base + ".manifest.json");
  // Video, manifest and cache directory share one base name, which keeps the files of one export
  // together.
  EXPECT_EQ(job->CachePath, project.CachePath().string() + "/" + base);
  EXPECT_EQ(job->ConcatListFileName, job->CachePath + "/concat.txt");
  // The rolls and the threshold in the ranges of the settings table.
  EXPECT_EQ(job->PreRollMs, kSettingRanges.RollMs.Maximum);
  EXPECT_EQ(job->PostRollMs, kSettingRanges.RollMs.Minimum);
  EXPECT_EQ(job->MergeGapMs, 2000);
  // The job's own threshold is limited to the range, unlike the one held by each source, which
  // further down is still 150.
  EXPECT_EQ(job->MotionIntensityThresholdPercent, kSettingRanges.MotionIntensityThresholdPercent.Maximum);

  ASSERT_EQ(job->Files.size(), 2u);
  const TCRNExportSourceFile& sa = *job->Files[0];
  EXPECT_EQ(sa.FileId, a->FileId);
  EXPECT_EQ(sa.SourceFileName, videoA.string());
  EXPECT_EQ(sa.DisplayName, "a.mp4");
  EXPECT_EQ(sa.ResultJsonFileName, project.ResolveProjectFileName(a->ResultJsonFileName).string());
  EXPECT_EQ(sa.Status, pfsAiDone);
  EXPECT_EQ(sa.StatusText, "ai_done");
  EXPECT_EQ(sa.LastError, "earlier trouble");
  EXPECT_EQ(sa.DurationMs, 12000);
  EXPECT_EQ(sa.Width, 320);
  EXPECT_EQ(sa.Height, 240);
  EXPECT_EQ(sa.FrameRate, 25);
  EXPECT_EQ(sa.CodecName, "h264");
  EXPECT_EQ(sa.MotionIntensityThresholdPercent, 150);  // as it stands, not clamped
  // The sources' paddings, in contrast to their threshold, are limited like the job's.
  EXPECT_EQ(sa.PreRollMs, kSettingRanges.RollMs.Maximum);
  EXPECT_EQ(sa.PostRollMs, kSettingRanges.RollMs.Minimum);
  EXPECT_EQ(sa.Recognition.Current, CurrentRecognitionCheck(project.Settings()).Current);
  EXPECT_EQ(sa.Recognition.Legacy, ComputeLegacyRecognitionSignature(project.Settings()));
  EXPECT_EQ(sa.Snapshot, nullptr);  // no saved result yet
  const TCRNExportSourceFile& sb = *job->Files[1];
  EXPECT_EQ(sb.MotionIntensityThresholdPercent, 130);
  EXPECT_TRUE(sb.SourceChanged);
  EXPECT_TRUE(sb.RecognitionNeedsUpdate);
  EXPECT_EQ(sb.StatusText, "added");

  // Without a project the job keeps its defaults: the mode asked for, the selection filter on, no
  // paths and no files.
  auto empty = TCRNExportJob::CreateFromProject(nullptr, emAllMotion);
  EXPECT_EQ(empty->Mode, emAllMotion);
  EXPECT_TRUE(empty->FilterBySelection);
  EXPECT_TRUE(empty->OutputFileName.empty());
  EXPECT_EQ(empty->PreRollMs, 2000);
  EXPECT_TRUE(empty->Files.empty());
  // The creation time varies, so its length is checked: 24 characters, with milliseconds and the
  // closing Z.
  EXPECT_EQ(empty->CreatedAtUtc.size(), std::string("2026-03-01T08:05:09.042Z").size());
}
