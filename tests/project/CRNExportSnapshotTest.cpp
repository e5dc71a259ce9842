// What an export keeps of a result: the collection over snapshots gives the
// intervals, counters and warnings that the collection over whole results
// gave, for a table of generated results and every mode and filter; it
// holds what a copy of the result through its document held; a snapshot
// outlives its result; a stop ends the taking.
// ctest-file-labels: asan
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNExportSnapshot.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::ScratchDir;

namespace {

// The collection of the saved-events path as it reads a whole result, event
// by event and detection by detection: what the snapshot must reproduce.
struct Collected {
  std::vector<std::string> Intervals;  // before merging, in collection order
  // With whole-event modes each event that passes the filters counts, even if its interval is
  // dropped as empty; with run modes an event counts once it has at least one run, however many
  // runs it has.
  int32_t EventCount = 0;
  // Preliminary and Previous are counted before runs are looked for, so an event that yields no
  // interval still adds to one of them.
  int32_t Preliminary = 0;
  int32_t Previous = 0;
};

bool Contains(const std::vector<int32_t>& AIds, int32_t AId) {
  return std::find(AIds.begin(), AIds.end(), AId) != AIds.end();
}

// A null AClasses accepts a moving detection of any class; an empty list accepts none. Still
// detections never match.
bool AnyMovingDetection(const TQZMotionEvent& AEvent, const std::vector<int32_t>* AClasses) {
  for (const auto& frame : AEvent.AIFrames())
    for (const TQZDetectedObject& d : frame->Detections())
      if (d.IsMovingTrack && (!AClasses || Contains(*AClasses, d.ClassId))) return true;
  return false;
}

// The mode's own condition on an event, applied after the selection and result filters. The two
// motion modes look at the length alone, so a rejected event passes here and is left to
// FilterBySelection.
bool ModeTakes(const TQZMotionEvent& AEvent, TCRNExportMode AMode, const std::vector<int32_t>& AClasses) {
  switch (AMode) {
    case emAllMotion:
    case emMotionOnlyFallback: return AEvent.EndTimeMs > AEvent.StartTimeMs;
    case emMovingObjects:
    case emOrangeOnly:
      // Counters, listed objects or the flag are enough without a moving detection in the frames.
      // Such an event passes and can be counted as preliminary or previous, but the run walk then
      // finds nothing in it to export.
      return AEvent.Status == mesKept &&
             (AnyMovingDetection(AEvent, nullptr) || AEvent.AIMovingObjectCount > 0 || !AEvent.Objects().empty() ||
              AEvent.HasAIObjects);
    case emObjectClasses: return AEvent.Status == mesKept && !AClasses.empty() && AnyMovingDetection(AEvent, &AClasses);
    case emAIKept: return AEvent.Status == mesKept;
  }
  // Reached for a mode value outside the enumerators above; such a mode takes nothing.
  return false;
}

// The filters run in a fixed order, and the preliminary and previous counters come after all of
// them, so a filtered event touches no counter. What remains gives one interval per event, or one
// per run of moving detections in the three object modes.
Collected CollectWhole(const TQZMotionAnalysisResult& AResult, const TCRNExportJob& AJob,
                       const TCRNExportSourceFile& ASource) {
  Collected out;
  // The source's own duration wins over the result's; when both are 0 the length is unknown and
  // interval ends are not limited.
  const int64_t duration = ASource.DurationMs > 0 ? ASource.DurationMs : AResult.DurationMs;
  const bool fromRuns = AJob.Mode == emMovingObjects || AJob.Mode == emObjectClasses || AJob.Mode == emOrangeOnly;
  const auto& events = AResult.Events();
  for (size_t j = 0; j < events.size(); ++j) {
    const TQZMotionEvent& e = *events[j];
    // mesAIRejected is not dropped here: such an event can still be taken by the motion modes,
    // while the other modes demand mesKept.
    if (AJob.FilterBySelection && (e.Status == mesRejected || e.Status == mesLowMotionRejected)) continue;
    if (!EventMatchesResultFilter(&e, AJob.ResultFilter, ASource.MotionIntensityThresholdPercent, AJob.ObjectClassId))
      continue;
    if (!ModeTakes(e, AJob.Mode, AJob.ObjectClassIds)) continue;
    // The comparison is strict: with a threshold of 40 a peak of 40 is left out and 40.5 is taken.
    // The clamp keeps a threshold outside 0 to 100 from shifting the limit.
    if (AJob.FilterByMotionIntensity &&
        !(e.PeakIntensityPercent > std::clamp(ASource.MotionIntensityThresholdPercent, 0, 100)))
      continue;
    // An event falls in one group at most, and incomplete recognition goes first. A finished event
    // without a signature can't be compared, so the source's RecognitionNeedsUpdate decides for
    // it.
    if (!e.RecognitionComplete)
      ++out.Preliminary;
    else if (e.RecognitionSettingsSignature.empty() ? ASource.RecognitionNeedsUpdate
                                                    : !ASource.Recognition.IsCurrent(e.RecognitionSettingsSignature))
      ++out.Previous;
    // Pads one span with the pre-roll and post-roll, limits it to the video and writes it as text.
    // The unpadded start and end are kept in the line too, so a mistake in either pair shows.
    auto add = [&](int64_t start, int64_t end, int32_t detections, int32_t objects, int32_t observations,
                   const std::string& label) {
      const int64_t from = std::max<int64_t>(0, start - ASource.PreRollMs);
      // An end at or before the start is moved to start + 1, so a span of one frame still has
      // length: 500-500 with no padding becomes 500-501.
      int64_t to = std::max(start + 1, end) + ASource.PostRollMs;
      // Event times count from the stream's start, so the limit must too: a start of 3600000 and a
      // duration of 3000000 cap the end at 6600000.
      if (duration > 0) to = std::min(AResult.StreamStartMs + duration, to);
      // A span that begins at or after the video's end has nothing left once its end is capped,
      // and is dropped without a line.
      if (to <= from) return;
      // The number is the event's place in the whole result, counted from 1, not its place among
      // the events taken; filtering must not renumber.
      std::string refs = crn::Format("%d:%d-%d", static_cast<int64_t>(j) + 1, e.StartTimeMs, e.EndTimeMs);
      if (!label.empty()) refs += "@" + label;
      out.Intervals.push_back(crn::Format("%s %d-%d %d-%d %d/%d/%d", refs, start, end, from, to, detections, objects,
                                          observations));
    };
    if (!fromRuns) {
      add(e.StartTimeMs, e.EndTimeMs, e.AIDetectionCount, e.AIMovingObjectCount, e.AIMovingObservationCount, "");
      ++out.EventCount;
      continue;
    }
    // A negative runStart means no run is open. runEnd is meaningful only while one is, since each
    // counted frame sets it again.
    int64_t runStart = -1, runEnd = -1;
    int32_t runDetections = 0, runs = 0;
    std::vector<int32_t> tracks;
    // Ends the open run and clears its state for the next one. The number rises before the label
    // is made, so the first run is moving-1, and it rises even if add drops the span.
    auto close = [&] {
      ++runs;
      // Tracks give the object count, while the run's detections serve both as detections and as
      // observations.
      add(runStart, runEnd, runDetections, static_cast<int32_t>(tracks.size()), runDetections,
          crn::Format("moving-%d", runs));
      runStart = -1;
      runDetections = 0;
      tracks.clear();
    };
    for (const auto& frame : e.AIFrames()) {
      auto counted = [&](const TQZDetectedObject& d) {
        return d.IsMovingTrack && (AJob.Mode != emObjectClasses || Contains(AJob.ObjectClassIds, d.ClassId));
      };
      int32_t k = 0;
      for (const TQZDetectedObject& d : frame->Detections()) k += counted(d) ? 1 : 0;
      // A frame with nothing that counts neither ends the run nor moves its end: the gap is
      // measured between counted frames.
      if (k == 0) continue;
      // Frames exactly 1000 ms apart stay in one run and 1001 ms apart start another. The old run
      // must close before this frame's tracks are added, or they would be credited to it.
      if (runStart >= 0 && frame->FrameTimeMs - runEnd > 1000) close();
      // A detection with track 0 adds to the detections but not to the objects; a track seen in
      // several frames of the run counts once.
      for (const TQZDetectedObject& d : frame->Detections())
        if (counted(d) && d.TrackId >= 1 && !Contains(tracks, d.TrackId)) tracks.push_back(d.TrackId);
      if (runStart < 0) runStart = frame->FrameTimeMs;
      runEnd = frame->FrameTimeMs;
      runDetections += k;
    }
    // The loop closes a run only when a later one begins, so the last run is still open here.
    if (runStart >= 0) close();
    if (runs > 0) ++out.EventCount;
  }
  return out;
}

// A result of ACount events of every kind the filters tell apart: statuses,
// classes (people, vehicles, others) moving and still, frames 1000 and 1001
// ms apart and frames of one time, listed objects, counters, signatures and
// peaks about the threshold.
std::unique_ptr<TQZMotionAnalysisResult> MixedResult(uint32_t ASeed, int32_t ACount) {
  // mt19937 gives the same numbers for a seed with every standard library, and the modulo avoids a
  // distribution, whose results may differ. Each pick advances the shared generator, so adding or
  // moving one changes the values drawn after it.
  std::mt19937 random(ASeed);
  auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
  constexpr int32_t kClasses[] = {0, 0, 1, 2, 5, 7, 9, 16};
  constexpr int32_t kGaps[] = {0, 160, 1000, 1001, 2500};
  // Repeated entries are weights: three picks in seven give mesKept, which the object modes need
  // in order to take anything.
  const TQZMotionEventStatus kStatuses[] = {mesUnknown, mesKept, mesKept, mesKept, mesRejected, mesAIRejected,
                                            mesLowMotionRejected};
  const char* const kSignatures[] = {"SIG", "SIG", "OLD", ""};
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->DurationMs = pick(3) == 0 ? 0 : 4000000;
  result->StreamStartMs = pick(4) == 0 ? 3600000 : 0;
  int64_t at = result->StreamStartMs + 500;
  for (int32_t i = 0; i < ACount; ++i) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = at;
    // One event in eight has no length, which the motion modes refuse; the others last 1000 to
    // 12999 ms.
    e->EndTimeMs = at + (pick(8) == 0 ? 0 : 1000 + pick(12000));
    // The step of 500 ms is shorter than any event with a length, so neighbours sometimes overlap;
    // the other steps leave them apart.
    at += pick(6) == 0 ? 500 : 15000 + pick(40000);
    e->Status = kStatuses[pick(7)];
    e->RecognitionComplete = pick(5) != 0;
    e->RecognitionSettingsSignature = kSignatures[pick(4)];
    // Peaks run from 25 to 74.5 in halves, on both sides of the thresholds 40 to 55 that the first
    // test uses, and can equal them.
    e->PeakIntensityPercent = 25 + pick(50) + (pick(2) ? 0.5 : 0);
    e->AIDetectionCount = pick(30);
    e->AIMovingObservationCount = pick(10);
    if (pick(4) == 0) e->AIMovingObjectCount = 1 + pick(3);
    if (pick(6) == 0) e->HasAIObjects = true;
    int64_t frameAt = e->StartTimeMs;
    // A third of the events get no frames, so only their counters and lists can speak for moving
    // objects; the others get one to nine.
    for (int32_t f = pick(3) == 0 ? 0 : 1 + pick(9); f > 0; --f) {
      TQZAIFrameDetections* frame = e->AddAIFrame(frameAt, 640, 360);
      // Nothing holds the frames within the event's end: up to eight gaps of 2500 ms can carry
      // them past it. A gap of 0 puts two frames at one time.
      frameAt += kGaps[pick(5)];
      // Zero to four detections, so frames that hold nothing lie between frames that count.
      for (int32_t d = pick(5); d > 0; --d) {
        TQZDetectedObject o;
        o.ClassId = kClasses[pick(8)];
        o.TrackId = pick(6);  // 0: not tracked
        o.IsMovingTrack = pick(3) != 0;
        o.FrameTimeMs = frame->FrameTimeMs;
        frame->Detections().push_back(o);
      }
    }
    // Filled independently of the frames, so some events have a listed object and no moving
    // detection.
    if (pick(8) == 0) {
      TQZDetectedObject o;
      o.ClassId = kClasses[pick(8)];
      e->Objects().push_back(o);
    }
    result->Events().push_back(std::move(e));
  }
  return result;
}

// The format must match the one in CollectWhole field by field, because the two are compared as
// text. EventRefs has to carry the @moving label as well.
std::string Describe(const TCRNExportInterval& AInterval) {
  return crn::Format("%s %d-%d %d-%d %d/%d/%d", AInterval.EventRefs, AInterval.EventStartTimeMs,
                     AInterval.EventEndTimeMs, AInterval.StartTimeMs, AInterval.EndTimeMs, AInterval.DetectionCount,
                     AInterval.MovingObjectCount, AInterval.MovingObservationCount);
}

// Everything a snapshot holds, as text, so two compare in one assertion.
std::vector<std::string> Contents(const TCRNExportSnapshot& ASnapshot) {
  // The first line holds the values of the whole snapshot; one line per event follows, so a
  // difference names the event.
  std::vector<std::string> lines = {crn::Format("%s|%s|%d|%d", ASnapshot.SourceFileId, ASnapshot.ErrorMessage,
                                                ASnapshot.DurationMs, ASnapshot.StreamStartMs)};
  for (const TCRNExportEvent& e : ASnapshot.Events) {
    std::string line = crn::Format("#%d %d %d %d %d-%d %s %d/%d/%d sig=%s classes=", e.Number,
                                   static_cast<int64_t>(e.Status), e.RecognitionComplete ? 1 : 0,
                                   e.MovingByCounters ? 1 : 0, e.StartTimeMs, e.EndTimeMs,
                                   crn::Format("%.3f", e.PeakIntensityPercent), e.AIDetectionCount,
                                   e.AIMovingObjectCount, e.AIMovingObservationCount, ASnapshot.SignatureOf(e));
    // Classes, moving detections and the signature are fetched through the snapshot, not from the
    // event alone, so a wrong link between them shows in the text.
    for (int32_t c : ASnapshot.ClassesOf(e)) line += crn::Format("%d,", c);
    line += " moving=";
    for (const TCRNExportMovingDetection& d : ASnapshot.MovingOf(e))
      line += crn::Format("%d:%d:%d,", d.FrameTimeMs, d.ClassId, d.TrackId);
    lines.push_back(line);
  }
  return lines;
}

// One row of the table, copied into the job's filter fields. ClassIds matters to the reference
// collection in emObjectClasses alone, where an empty list takes nothing.
struct Filters {
  TCRNResultFilter Result;
  int32_t ClassId;
  std::vector<int32_t> ClassIds;
  bool Selection;
  bool Intensity;
};

}  // namespace

// Twelve results, six modes and nine filter rows give 648 comparisons of the exporter's collection
// with CollectWhole.
TEST(ExportSnapshot, CollectsWhatTheWholeResultGaveForEveryModeAndFilter) {
  ScratchDir dir;
  const fs::path video = dir / "cam.mp4";
  crn::WriteFileAtomic(video, "video bytes");
  const std::vector<Filters> filters = {
      {rfAll, -1, {}, true, false},       {rfAll, -1, {2, 7}, false, false}, {rfPeople, -1, {0}, true, false},
      {rfVehicles, -1, {1, 5}, true, true}, {rfMotion, 0, {}, true, false},  {rfNearSelection, -1, {}, true, false},
      {rfAll, 2, {2}, true, false},       {rfVehicles, 9, {9, 16}, false, true}, {rfPeople, 16, {}, true, false},
  };
  const TCRNExportMode modes[] = {emAllMotion,  emMovingObjects, emObjectClasses,
                                  emOrangeOnly, emAIKept,        emMotionOnlyFallback};
  int64_t compared = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const std::unique_ptr<TQZMotionAnalysisResult> result = MixedResult(seed, 60);
    TCRNExportJob job;
    // The reference lists intervals before merging, so the exporter must not join neighbours here.
    job.MergeIntervals = false;
    auto source = std::make_unique<TCRNExportSourceFile>();
    source->FileId = ComputeProjectFileId(video.string());
    source->SourceFileName = video.string();
    source->DisplayName = "cam.mp4";
    // Every third seed gives the source a duration, which then overrides the result's 0 or
    // 4000000.
    source->DurationMs = seed % 3 == 0 ? 3000000 : 0;
    // Seeds step through 40, 45, 50 and 55; seed 7 gives 40 + 3 * 5 = 55.
    source->MotionIntensityThresholdPercent = 40 + static_cast<int32_t>(seed % 4) * 5;
    // Three pre-rolls and two post-rolls make six pairs, and twelve seeds meet each pair twice.
    source->PreRollMs = static_cast<int32_t>(seed % 3) * 1500;
    source->PostRollMs = static_cast<int32_t>(seed % 2) * 2000;
    source->Recognition.Current = "SIG";
    source->RecognitionNeedsUpdate = seed % 2 == 0;
    // Set before the snapshot is taken, since the snapshot carries the id along.
    result->SourceFileId = source->FileId;
    source->Snapshot = TCRNExportSnapshot::Take(*result);
    job.Files.push_back(std::move(source));
    // source is empty after the move, so the file is reached through the job from here on.
    const TCRNExportSourceFile& taken = *job.Files.back();
    for (TCRNExportMode mode : modes) {
      for (const Filters& f : filters) {
        SCOPED_TRACE(crn::Format("seed %d, mode %s, filter %d, class %d", static_cast<int64_t>(seed),
                                 ExportModeToText(mode), static_cast<int64_t>(f.Result), f.ClassId));
        // One job serves all turns; every filter field is set each time so that nothing stays from
        // the row before.
        job.Mode = mode;
        job.ResultFilter = f.Result;
        job.ObjectClassId = f.ClassId;
        job.ObjectClassIds = f.ClassIds;
        job.FilterBySelection = f.Selection;
        job.FilterByMotionIntensity = f.Intensity;
        // The reference walks the whole result, while the exporter below is handed just the job
        // with its snapshot.
        const Collected want = CollectWhole(*result, job, taken);
        TCRNEventReportExporter exporter;
        TCRNExportResult got;
        std::vector<TCRNExportInterval> list;
        exporter.BuildIntervals(&job, &list, got);
        std::vector<std::string> intervals;
        for (const TCRNExportInterval& i : list) intervals.push_back(Describe(i));
        EXPECT_EQ(intervals, want.Intervals);
        EXPECT_EQ(got.EventCount, want.EventCount);
        EXPECT_EQ(got.PreliminaryCount, want.Preliminary);
        EXPECT_EQ(got.PreviousRecognitionCount, want.Previous);
        compared += static_cast<int64_t>(want.Intervals.size());
      }
    }
  }
  // If the filters let nothing through, empty lists would agree with empty lists; this keeps the
  // test from passing that way.
  EXPECT_GT(compared, 1000) << "the table should give the collection something to take";
}

// The export used to read a copy of the shown result made through its
// document (text, then a parsed tree, then a model): the snapshot taken of
// the shown result itself holds the same. The window shows results read
// from their files, which the document's reading rules leave as they are
// (a model made in memory may not be: those rules derive counters it
// lacks), and then changes statuses as its threshold says.
TEST(ExportSnapshot, HoldsWhatACopyThroughTheDocumentHeld) {
  ScratchDir dir;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(crn::Format("seed %d", static_cast<int64_t>(seed)));
    std::unique_ptr<TQZMotionAnalysisResult> made = MixedResult(seed, 80);
    made->SourceFileId = crn::Format("id-%d", static_cast<int64_t>(seed));
    const fs::path saved = dir / crn::Format("r%d.motion.json", static_cast<int64_t>(seed));
    made->SaveToJson(saved);
    const std::unique_ptr<TQZMotionAnalysisResult> shown = TQZMotionAnalysisResult::LoadFromJson(saved);
    ASSERT_NE(shown, nullptr);
    // Changes every third event after loading: 0 and 6 become kept, 3 and 9 low-motion rejected.
    // The copy must therefore carry the statuses in memory, not those in the file.
    for (size_t i = 0; i < shown->Events().size(); i += 3)
      shown->Events()[i]->Status = i % 2 ? mesLowMotionRejected : mesKept;
    const std::optional<crn::json::Value> document = crn::json::Parse(MotionResultToJson(*shown));
    ASSERT_TRUE(document.has_value());
    const std::unique_ptr<TQZMotionAnalysisResult> copy = MotionResultFromJson(*document);
    ASSERT_NE(copy, nullptr);
    const auto taken = TCRNExportSnapshot::Take(*shown);
    EXPECT_EQ(Contents(*taken), Contents(*TCRNExportSnapshot::Take(*copy)));
    EXPECT_EQ(taken->Events.size(), 80u);
  }
}

// The job reads its own snapshot: the result it came from may be changed
// and freed (the window shows another) while the job runs.
TEST(ExportSnapshot, OutlivesTheResultItWasTakenFrom) {
  ScratchDir dir;
  const fs::path video = dir / "cam.mp4";
  crn::WriteFileAtomic(video, "video bytes");
  std::unique_ptr<TQZMotionAnalysisResult> result = MixedResult(7, 40);
  TCRNExportJob job;
  job.Mode = emMovingObjects;
  job.FilterBySelection = true;
  auto source = std::make_unique<TCRNExportSourceFile>();
  source->FileId = ComputeProjectFileId(video.string());
  source->SourceFileName = video.string();
  source->DisplayName = "cam.mp4";
  result->SourceFileId = source->FileId;
  source->Snapshot = TCRNExportSnapshot::Take(*result);
  job.Files.push_back(std::move(source));
  // Copied while the result is alive, then previewed after it is gone, so the copy must not lean
  // on the result either.
  const TCRNExportJob copy = job;  // as the dialog previews it

  TCRNEventReportExporter exporter;
  const auto before = exporter.Preview(&job);
  ASSERT_TRUE(before->Success);
  // With FilterBySelection set, a job that still read these events would now drop them all and the
  // counts below would differ.
  for (const auto& event : result->Events()) event->Status = mesRejected;
  result.reset();
  const auto after = exporter.Preview(&job);
  EXPECT_EQ(after->IntervalCount, before->IntervalCount);
  EXPECT_EQ(after->EventCount, before->EventCount);
  EXPECT_EQ(after->TotalDurationMs, before->TotalDurationMs);
  EXPECT_EQ(exporter.Preview(&copy)->IntervalCount, before->IntervalCount);
  // Compares pointers, not contents: copying a job shares the snapshot and does not duplicate it.
  EXPECT_EQ(copy.Files[0]->Snapshot, job.Files[0]->Snapshot);
}

// A stop asked for while the snapshots are taken ends the taking: no
// snapshot of a half-walked result, and the sources not read keep how they
// are read.
TEST(ExportSnapshot, AStopEndsTheTaking) {
  const std::unique_ptr<TQZMotionAnalysisResult> result = MixedResult(3, 200);
  // Set before the call, so the taking meets the stop at once and the null result doesn't depend
  // on timing.
  std::atomic<bool> stop{true};
  EXPECT_EQ(TCRNExportSnapshot::Take(*result, &stop), nullptr);
  stop = false;
  const auto taken = TCRNExportSnapshot::Take(*result, &stop);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->Events.size(), 200u);
  // A bound of 1 KiB per event, 204800 bytes for the 200, keeps the snapshot small.
  EXPECT_LT(taken->Bytes(), 200u * 1024);

  ScratchDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  // Made after XDG_DATA_HOME points into the scratch folder, so user data looked up there stays
  // out of the real one.
  TCRNProject project;
  const fs::path video = dir / "a.mp4";
  crn::WriteFileAtomic(video, "a");
  TCRNProjectFile* file = project.AddOrUpdateFile(video.string());
  result->SourceFileId = file->FileId;
  result->SaveToJson(project.ResolveProjectFileName(file->ResultJsonFileName));
  auto job = TCRNExportJob::CreateFromProject(&project, emAllMotion);
  crn::TaskProgress stopped;
  stopped.RequestStop();
  EXPECT_FALSE(TakeExportSnapshots(*job, stopped));
  EXPECT_EQ(job->Files[0]->Snapshot, nullptr);
  // ResultRead is still set, so a later call can read the source; the second half of the test
  // relies on it.
  EXPECT_TRUE(job->Files[0]->ResultRead.has_value());

  // The stop stays requested on the first progress object, so the retry gets a new one.
  crn::TaskProgress progress;
  ASSERT_TRUE(TakeExportSnapshots(*job, progress));
  ASSERT_NE(job->Files[0]->Snapshot, nullptr);
  EXPECT_EQ(job->Files[0]->Snapshot->Events.size(), 200u);
  // Once the snapshot is there the way to read the result is dropped, so the source is not read
  // twice.
  EXPECT_FALSE(job->Files[0]->ResultRead.has_value());
}

// The job's scope says which saved results are read: with the current video
// only, the selected one's; the others stay to be read for the whole queue.
TEST(ExportSnapshot, TheScopeSaysWhichResultsAreRead) {
  ScratchDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  TCRNProject project;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    const fs::path video = dir / name;
    crn::WriteFileAtomic(video, name);
    TCRNProjectFile* file = project.AddOrUpdateFile(video.string());
    const std::unique_ptr<TQZMotionAnalysisResult> result = MixedResult(3, 20);
    result->SourceFileId = file->FileId;
    result->SaveToJson(project.ResolveProjectFileName(file->ResultJsonFileName));
  }
  auto job = TCRNExportJob::CreateFromProject(&project, emAllMotion);
  // The middle file is selected, so taking simply the first or the last one would fail.
  job->SelectedFileId = job->Files[1]->FileId;
  job->CurrentVideoOnly = true;
  // One flag per source in job order: whether it has its snapshot yet.
  auto read = [&job] {
    std::vector<bool> taken;
    for (const auto& source : job->Files) taken.push_back(source->Snapshot != nullptr);
    return taken;
  };
  EXPECT_TRUE(ExportSnapshotsPending(*job));
  crn::TaskProgress progress;
  ASSERT_TRUE(TakeExportSnapshots(*job, progress));
  EXPECT_EQ(read(), (std::vector<bool>{false, true, false}));
  // Pending follows the scope: two sources still lack a snapshot, yet nothing within the scope is
  // left to read.
  EXPECT_FALSE(ExportSnapshotsPending(*job));
  EXPECT_TRUE(job->Files[0]->ResultRead.has_value());

  job->CurrentVideoOnly = false;
  // Widening the scope on the same job makes the two unread sources pending again, without
  // building a new job.
  EXPECT_TRUE(ExportSnapshotsPending(*job));
  crn::TaskProgress queue;
  ASSERT_TRUE(TakeExportSnapshots(*job, queue));
  EXPECT_EQ(read(), (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(ExportSnapshotsPending(*job));
  EXPECT_EQ(job->Files[0]->Snapshot->Events.size(), 20u);
}
