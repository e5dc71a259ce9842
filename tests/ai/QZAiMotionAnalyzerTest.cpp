/*
 * Runs the recognition pass on real clips with stub detectors, whose answers depend on the time of
 * the picture, so that sampling, tracking, verdicts and reporting can be checked without a model's
 * own errors. A typical test sets the stub's answers or the time at which it fails, throws or
 * cancels, and calls Analyze on a result with chosen events. It then compares three records: what
 * the events hold, the progress lines with their values, and the times the detector was asked
 * about. Stubs and properties have to be set before Analyze. The tests of defaults, model search
 * and conversion run no pass at all.
 */
#include "ai/QZAiMotionAnalyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>

#include "platform/Folders.h"
#include "tests/ai/QZAiMotionAnalyzerTestSupport.h"
#include "tests/common/Fixtures.h"

namespace {
namespace fs = std::filesystem;
using namespace crn::test;

// A single-worker analyzer on stub detectors.
struct StubPass : StubAnalyzer {
  // One worker instead of the default two: one detector then sees the pictures in one order, on
  // which the checks of detection times and of the number of detectors created rely.
  StubPass() : StubAnalyzer(1) {}
};

// True only for an event that still has its starting status and holds no results. A pass that
// reached the event and then gave up would leave frames or a status behind.
bool EventUntouched(const TQZMotionEvent& event) {
  return event.Status == mesUnknown && event.AIFrames().empty() && event.AITracks().empty() &&
         event.Objects().empty() && event.AIDetectionCount == 0;
}

// Keeps the stored order and repeated times, so that callers can test sorting and uniqueness on
// what it returns.
std::vector<int64_t> FrameTimes(const TQZMotionEvent& event) {
  std::vector<int64_t> times;
  for (const auto& frame : event.AIFrames()) times.push_back(frame->FrameTimeMs);
  return times;
}

}  // namespace

TEST(QZAiMotionAnalyzer, Defaults) {
  TQZAiMotionAnalyzer a;
  EXPECT_TRUE(a.ModelPath().empty());
  EXPECT_TRUE(a.UseDirectML());
  EXPECT_TRUE(a.DirectMLAdapterKey().empty());
  EXPECT_EQ(a.InputSize(), 640);
  EXPECT_FLOAT_EQ(a.NmsThreshold(), 0.45f);
  EXPECT_EQ(a.MaxFramesPerEvent(), 60);
  EXPECT_EQ(a.MinTrackFrames(), 5);
  EXPECT_FLOAT_EQ(a.MinTrackTravelPercent(), 15.0f);
  EXPECT_FLOAT_EQ(a.MinTrackObjectTravel(), 0.5f);
  EXPECT_EQ(a.TrackerKind(), TByteTrackerKind::btkByteTrackKalman);
  EXPECT_FLOAT_EQ(a.TrackerHighConfidence(), 0.4f);
  EXPECT_FLOAT_EQ(a.TrackerLowConfidence(), 0.1f);
  EXPECT_FLOAT_EQ(a.TrackerIoUThreshold(), 0.15f);
  EXPECT_EQ(a.TrackerMaxLostMilliseconds(), 2000);
  EXPECT_EQ(a.TrackerMinimumHits(), 3);
  // The window checks in the tests below count on this padding of 400 ms before and after an
  // event.
  EXPECT_EQ(a.SamplePaddingMs(), 400);
  EXPECT_TRUE(a.ReuseAiBuffers());
  EXPECT_FALSE(a.ReuseSwsContext());
  EXPECT_EQ(a.PreprocessBackend(), ipbFFmpegRaw);  // the test program has no switches
  EXPECT_FALSE(a.AllowLegacyPreprocessRetry());
  EXPECT_FALSE(a.RecycleVideoReader());
  EXPECT_EQ(a.WorkerCount(), 2);

  const auto& names = TQZAiMotionAnalyzer::DefaultModelNames();
  // Has to stop the test on a short list, because an element is read by index below. The order of
  // the names is their priority, and they use two folders, Models and Model.
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names.front(), "Models/yolov8m.onnx");
  EXPECT_EQ(names[8], "Model/yolox_s.onnx");
  EXPECT_EQ(names.back(), "Models/rtdetrv2_s.onnx");
}

// The default model is the first named one beside the program; the test
// program's own model folder stands for that place.
TEST(QZAiMotionAnalyzer, DefaultModelIsTheFirstNamedOneInTheModelFolder) {
  const fs::path folder = crn::DefaultModelSearchFolder();
  // Must come before anything else here: the test creates Models and Model in this folder and
  // deletes them with all they hold.
  ASSERT_NE(folder, crn::ProgramFolder()) << "the tests look beside themselves, where a user's model may lie";
  EXPECT_EQ(TQZAiMotionAnalyzer::FindDefaultModelPath(), fs::path());
  fs::create_directories(folder / "Models");
  fs::create_directories(folder / "Model");
  RunCommand("touch '" + (folder / "Model" / "yolox_s.onnx").string() + "'");
  EXPECT_EQ(TQZAiMotionAnalyzer::FindDefaultModelPath(), folder / "Model" / "yolox_s.onnx");
  // This file is made later but wins, because its name stands earlier in the list. The order of
  // the names decides, not the age of the files.
  RunCommand("touch '" + (folder / "Models" / "yolox_nano.onnx").string() + "'");
  EXPECT_EQ(TQZAiMotionAnalyzer::FindDefaultModelPath(), folder / "Models" / "yolox_nano.onnx");
  // The folder is left without models again, since the first check of this test and any other
  // search in it expect to find none.
  fs::remove_all(folder / "Models");
  fs::remove_all(folder / "Model");
  EXPECT_EQ(TQZAiMotionAnalyzer::FindDefaultModelPath(), fs::path());
}

TEST(QZAiMotionAnalyzer, FirstExistingFileSkipsEmptyAndMissingNames) {
  ScratchDir dir;
  const fs::path a = dir / "a.onnx";
  const fs::path b = dir / "b.onnx";
  RunCommand("touch '" + a.string() + "' '" + b.string() + "'");
  // Both files exist and b is returned because it is given first, so the order of the arguments
  // counts and not the alphabet.
  EXPECT_EQ(TQZAiMotionAnalyzer::FirstExistingFile({"", dir / "missing.onnx", b, a}), b);
  EXPECT_EQ(TQZAiMotionAnalyzer::FirstExistingFile({dir.Path(), ""}), fs::path());  // a folder is no file
  EXPECT_EQ(TQZAiMotionAnalyzer::FirstExistingFile({}), fs::path());
}

TEST(QZAiMotionAnalyzer, MakeDetectedObject) {
  TObjectDetection d;
  d.ClassId = 2;
  d.ClassName = "car";
  d.Score = 0.75f;
  d.Rect = TRect{10, 20, 110, 70};
  const TQZDetectedObject o = TQZAiMotionAnalyzer::MakeDetectedObject(d, 1234);
  EXPECT_EQ(o.ClassId, 2);
  EXPECT_EQ(o.ClassName, "car");
  EXPECT_FLOAT_EQ(o.Confidence, 0.75f);
  EXPECT_EQ(o.Rect, (TRectF{10, 20, 110, 70}));
  EXPECT_EQ(o.FrameTimeMs, 1234);
  // A fresh detection belongs to no track: its id is -1, and it counts as one frame without
  // travel. Tracking later gives ids above 0.
  EXPECT_EQ(o.TrackId, -1);
  EXPECT_EQ(o.TrackFrames, 1);
  EXPECT_FLOAT_EQ(o.TrackTravelPixels, 0);
  EXPECT_FALSE(o.IsMovingTrack);
}

TEST(QZAiMotionAnalyzer, KeepsEventsWithAMovingTrackAndRejectsStillOnes) {
  StubPass p;
  // Every frame also holds a box of no width, which must be dropped.
  p.stubs.Objects = [](int64_t t) {
    auto objects = WalkingPerson(t);
    TObjectDetection flat = objects[0];
    // Class and score stay those of the person, so the missing width is the only reason to drop
    // this box.
    flat.Rect.Right = flat.Rect.Left;
    objects.push_back(flat);
    return objects;
  };
  // The weak event in the middle is skipped untouched.
  auto result = WalkResultWithWeakEvent();
  // An earlier pass's data is replaced.
  TQZMotionEvent& still = *result->Events()[1];
  // The second event is filled with a verdict, a frame, a moving object and a track, as if a pass
  // had kept it. Anything that survived would show up in the checks of the standing event below.
  still.Status = mesKept;
  still.AddAIFrame(1, 320, 240);
  TQZDetectedObject stale;
  stale.IsMovingTrack = true;
  still.AddObject(stale);
  still.AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  result->ErrorMessage = "old";

  p.analyzer.Cancel();  // a cancel from before the pass is forgotten
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  EXPECT_EQ(result->ErrorMessage, "");
  // Five events less the weak one, which is not counted as processed.
  EXPECT_EQ(result->AiProcessedCount, 4);

  const std::vector<TQZMotionEventStatus> expected = {mesKept, mesAIRejected, mesLowMotionRejected, mesKept,
                                                      mesAIRejected};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(result->Events()[i]->Status, expected[i]) << i;
  // Skipping also means not clearing: the frame that the weak event already had is still there.
  EXPECT_EQ(result->Events()[2]->AIFrames().size(), 1u);

  for (size_t i : {0u, 1u, 3u, 4u}) {
    const TQZMotionEvent& e = *result->Events()[i];
    const std::vector<int64_t> times = FrameTimes(e);
    ASSERT_GE(times.size(), 10u) << i;
    // Sorted, each decoded frame once, within the padded window.
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << i;
    EXPECT_EQ(std::set<int64_t>(times.begin(), times.end()).size(), times.size()) << i;
    // The first event starts at 1200 ms, so its earliest allowed frame is at 1200 - 400 - 80 = 720
    // ms. The 80 ms are there because a request takes the first picture no more than 80 ms before
    // its time. At the other end one picture of 40 ms is allowed beyond the padding.
    EXPECT_GE(times.front(), e.StartTimeMs - 400 - 80) << i;
    EXPECT_LE(times.back(), e.EndTimeMs + 400 + 40) << i;
    for (const auto& frame : e.AIFrames()) {
      EXPECT_EQ(frame->SourceWidth, 320);
      ASSERT_EQ(frame->Detections().size(), 1u);  // the flat box is gone
      // An id above 0 shows that tracking wrote its result back into the stored detections, which
      // start with -1.
      EXPECT_GT(frame->Detections()[0].TrackId, 0);
    }
    // The stub gives one usable box per picture and all of them join one track, so frames,
    // detections and observations have the same number.
    EXPECT_EQ(e.AIDetectionCount, int32_t(times.size())) << i;
    EXPECT_EQ(e.AIObservationCount, int32_t(times.size())) << i;
    EXPECT_EQ(e.AIUniqueTrackCount, 1) << i;
    EXPECT_TRUE(e.HasAIDetections) << i;
    ASSERT_EQ(e.AITracks().size(), 1u) << i;
    const TQZAITrackInfo& track = *e.AITracks()[0];
    EXPECT_EQ(track.ClassName, "person");
    EXPECT_EQ(track.ObservationCount, int32_t(times.size()));
    EXPECT_EQ(track.FirstFrameTimeMs, times.front());
    EXPECT_EQ(track.LastFrameTimeMs, times.back());
    EXPECT_FALSE(track.State.empty());
  }
  // The store of a stale pass is gone.
  const TQZMotionEvent& standing = *result->Events()[1];
  EXPECT_TRUE(standing.Objects().empty());
  EXPECT_FALSE(standing.HasAIObjects);
  EXPECT_EQ(standing.AIMovingTrackCount, 0);
  EXPECT_EQ(standing.AIStationaryTrackCount, 1);
  EXPECT_EQ(standing.AIMovingObservationCount, 0);
  EXPECT_FALSE(standing.AITracks()[0]->IsMoving);
  // The stale frame was stored at 1 ms, so finding that time in front would mean that the old
  // frames were kept.
  EXPECT_NE(standing.AIFrames().front()->FrameTimeMs, 1);

  const TQZMotionEvent& walking = *result->Events()[0];
  ASSERT_EQ(walking.Objects().size(), 1u);
  const TQZDetectedObject& mover = walking.Objects()[0];
  EXPECT_TRUE(mover.IsMovingTrack);
  EXPECT_EQ(mover.TrackId, walking.AITracks()[0]->TrackId);
  EXPECT_EQ(mover.TrackFrames, walking.AITracks()[0]->ObservationCount);
  EXPECT_GT(mover.TrackTravelPixels, 100);
  EXPECT_TRUE(walking.HasAIObjects);
  EXPECT_EQ(walking.AIMovingTrackCount, 1);
  EXPECT_EQ(walking.AIMovingObjectCount, 1);
  EXPECT_EQ(walking.AIStationaryTrackCount, 0);
  EXPECT_EQ(walking.AIMovingObservationCount, walking.AIObservationCount);
  EXPECT_TRUE(walking.AITracks()[0]->IsMoving);
  EXPECT_GT(walking.AITracks()[0]->PathTravelFrameRatio, 0.3f);

  // Each decoded frame went to the detector once.
  const std::vector<int64_t> detected = p.stubs.DetectTimes();
  // Probes and refinement may ask for the same picture, but it must reach the detector only once.
  EXPECT_EQ(std::set<int64_t>(detected.begin(), detected.end()).size(), detected.size());
  EXPECT_EQ(p.stubs.Created(), 1);

  EXPECT_TRUE(p.lines.Has("AI: stub session ready.")) << p.lines.Text();
  EXPECT_TRUE(p.lines.Has("AI input size: 640x640."));
  EXPECT_TRUE(p.lines.Has("AI model adapter: YOLOX; input layout NCHW."));
  // The text repeats the property defaults, so a changed default has to be changed here as well.
  // The 4 leaves out the weak event.
  EXPECT_TRUE(p.lines.Has("AI motion tracking started: 4 events, max 60 frames/event, detector low 0.10, min moving "
                          "track 5 frames, travel 15.0% bbox, coherence 50%, ByteTrack high 0.40 low 0.10 IoU 0.15 "
                          "max lost 2000 ms min hits 3, guarded reader lifecycle."));
  // The duration is 2800 - 1200 = 1600 ms, and the first probe lies at 1200 - 400 = 800 ms, the
  // start of the padded window.
  EXPECT_EQ(p.lines.Starting("AI adaptive probe: event 1/4 | duration 1600 ms | probe frames 12 | pts/gaps 800,").size(),
            1u);
  // Events are numbered among those examined: 4/4 is the fifth of the result, because the weak one
  // has no number.
  EXPECT_EQ(p.lines.Starting("AI adaptive refinement: event 4/4 | probe 12 | added ").size(), 1u);
  EXPECT_EQ(p.lines.Starting("AI profile event: ").size(), 4u);
  EXPECT_EQ(p.lines.Starting("AI decode mode observed: ").size(), 1u);
  EXPECT_EQ(p.lines.Starting("AI 25.0% | event 1/4 1.200-2.800 sec | pts ").size(), 1u);
  EXPECT_EQ(p.lines.Starting("AI 100.0% | event 4/4 9.000-11.000 sec | pts ").size(), 1u);
  EXPECT_TRUE(p.lines.Has("AI video reader summary: 1 generation; periodic recycle disabled."));
  const std::vector<std::string> finished = p.lines.Starting("AI motion tracking finished: frames ");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(p.lines.Lines().back(), finished[0]);
  // Full progress comes with the closing line, so a caller that sees 1.0 last has had all lines of
  // the pass.
  EXPECT_EQ(p.lines.Values().back(), 1.0);
  EXPECT_NE(finished[0].find(", read fails 0, time "), std::string::npos) << finished[0];
  EXPECT_EQ(p.lines.Starting("AI profile total: frames ").size(), 1u);
  EXPECT_GE(result->AIProcessingTimeMs, 0);
}

TEST(QZAiMotionAnalyzer, DetectorSettingsComeFromTheProperties) {
  StubPass p;
  // The refused load ends the pass right after the settings were handed over, so they can be
  // examined without any detection.
  p.stubs.LoadFails = true;
  // The size and the confidence lie below their lower limits and must arrive as 32 and 0.01. The
  // overlap threshold of 1.5 is out of the usual range too, but is handed on as it is.
  p.analyzer.SetInputSize(16);
  p.analyzer.SetTrackerLowConfidence(0.001f);
  p.analyzer.SetNmsThreshold(1.5f);
  p.analyzer.SetReuseAiBuffers(false);
  p.analyzer.SetPreprocessBackend(ipbLegacyVclBitmap);
  p.analyzer.SetAllowLegacyPreprocessRetry(true);
  p.analyzer.SetDirectMLAdapterKey("pci:10DE:2684:889F1043:00A1:0");
  auto result = MakeResult(WalkingSquareClip(), {{1000, 2000}});
  EXPECT_FALSE(p.analyzer.Analyze(result.get()));
  const TAiDetectorSettings s = p.stubs.LastSettings();
  EXPECT_EQ(s.InputSize, 32);
  EXPECT_FLOAT_EQ(s.ConfidenceThreshold, 0.01f);
  EXPECT_FLOAT_EQ(s.NmsThreshold, 1.5f);
  EXPECT_FALSE(s.ReuseBuffers);
  EXPECT_EQ(s.PreprocessBackend, ipbLegacyVclBitmap);
  EXPECT_TRUE(s.AllowLegacyFrameFallback);
  EXPECT_EQ(s.DirectMLAdapterKey, "pci:10DE:2684:889F1043:00A1:0");

  // Tries the upper limit of the clamp: 0.995 becomes 0.99. As the same analyzer is used again,
  // this also shows that the properties are read anew for a pass.
  p.analyzer.SetTrackerLowConfidence(0.995f);
  EXPECT_FALSE(p.analyzer.Analyze(result.get()));
  EXPECT_FLOAT_EQ(p.stubs.LastSettings().ConfidenceThreshold, 0.99f);
}

TEST(QZAiMotionAnalyzer, PassesThatCannotStartChangeNoEvent) {
  const fs::path clip = WalkingSquareClip();
  const fs::path model = SquareModel();
  // One way to spoil a good result or analyzer, with the return value, last line and last progress
  // value it must lead to.
  struct Case {
    const char* name;
    std::function<void(TQZMotionAnalysisResult&, StubPass&)> setup;
    bool expected;
    std::string line;
    double progress;
  };
  // Having nothing to examine is a success and ends at 1.0. The failures return false and stay at
  // 0.0.
  const std::vector<Case> cases = {
      {"every event weak",
       [](TQZMotionAnalysisResult& r, StubPass&) {
         for (auto& e : r.Events()) e->Status = mesLowMotionRejected;
       },
       true, "AI pass skipped: no motion events.", 1.0},
      {"no file name", [](TQZMotionAnalysisResult& r, StubPass&) { r.FileName.clear(); }, false,
       "AI pass failed: source video file is missing.", 0.0},
      {"missing video", [](TQZMotionAnalysisResult& r, StubPass&) { r.FileName += ".missing"; }, false,
       "AI pass failed: source video file is missing.", 0.0},
      {"missing model",
       [](TQZMotionAnalysisResult&, StubPass& p) { p.analyzer.SetModelPath(p.analyzer.ModelPath().string() + ".x"); },
       false, "AI pass failed: no supported ONNX detector model was found.", 0.0},
      {"model refused", [](TQZMotionAnalysisResult&, StubPass& p) { p.stubs.LoadFails = true; }, false,
       "AI model load failed: stub model refused", 0.0},
      {"not a video", [&](TQZMotionAnalysisResult& r, StubPass&) { r.FileName = model.string(); }, false,
       "AI pass failed: could not open source video.", 0.0},
  };
  for (const Case& c : cases) {
    // A fresh pass per case keeps a refused load or a changed model path from reaching the next
    // one.
    StubPass p;
    auto result = MakeResult(clip, {{1000, 2000}, {3000, 4000}});
    result->ErrorMessage = "old";
    // An impossible time as a marker: a value of 0 or more afterwards proves that the time was
    // written even though the pass ended early.
    result->AIProcessingTimeMs = -5;
    c.setup(*result, p);
    EXPECT_EQ(p.analyzer.Analyze(result.get()), c.expected) << c.name;
    // A pass that cannot start clears the old message and gives its reason in the progress lines
    // only. A failure during detection, by contrast, fills ErrorMessage.
    EXPECT_EQ(result->ErrorMessage, "") << c.name;
    EXPECT_GE(result->AIProcessingTimeMs, 0) << c.name;
    EXPECT_EQ(result->AiProcessedCount, 0) << c.name;
    for (const auto& e : result->Events()) {
      EXPECT_TRUE(e->AIFrames().empty() && e->Objects().empty()) << c.name;
    }
    ASSERT_FALSE(p.lines.Lines().empty()) << c.name;
    EXPECT_EQ(p.lines.Lines().back(), c.line) << c.name << "\n" << p.lines.Text();
    EXPECT_EQ(p.lines.Values().back(), c.progress) << c.name;
    EXPECT_TRUE(p.stubs.DetectTimes().empty()) << c.name;
  }

  StubPass p;
  // A null result is reported with one line and a false return.
  EXPECT_FALSE(p.analyzer.Analyze(nullptr));
  EXPECT_EQ(p.lines.Lines(), std::vector<std::string>{"AI pass skipped: no motion result."});
}

TEST(QZAiMotionAnalyzer, FailedDetectionEndsThePassInTheEventInHand) {
  StubPass p;
  p.stubs.FailFromMs = 6500;  // inside the third event's window
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  EXPECT_FALSE(p.analyzer.Analyze(result.get()));
  EXPECT_EQ(result->ErrorMessage, "AI detection failed: stub failure");
  EXPECT_TRUE(p.lines.Has("AI detection failed: stub failure"));
  EXPECT_EQ(p.lines.IndexOf("AI motion tracking finished"), -1);
  // Stays at 0 although two events were finished, so the count cannot tell how far a failed pass
  // came. The statuses of the events can.
  EXPECT_EQ(result->AiProcessedCount, 0);
  EXPECT_EQ(result->Events()[0]->Status, mesKept);
  EXPECT_EQ(result->Events()[1]->Status, mesAIRejected);
  // The event in hand keeps the frames it gathered, without tracks or counters.
  const TQZMotionEvent& broken = *result->Events()[2];
  EXPECT_FALSE(broken.AIFrames().empty());
  EXPECT_TRUE(broken.AITracks().empty());
  // The status is still unknown, which keeps a half-examined event from looking like a rejected
  // one.
  EXPECT_EQ(broken.Status, mesUnknown);
  EXPECT_EQ(broken.AIDetectionCount, 0);
  EXPECT_TRUE(EventUntouched(*result->Events()[3]));
}

TEST(QZAiMotionAnalyzer, ExceptionsReachTheCallerWithTheTimeRecorded) {
  StubPass p;
  p.stubs.ThrowFromMs = 6500;
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  result->AIProcessingTimeMs = -5;
  // The exception is not turned into an error message: callers of Analyze have to be ready to
  // catch it.
  EXPECT_THROW(p.analyzer.Analyze(result.get()), std::runtime_error);
  // The time is written on the way out of the exception as well, replacing the impossible -5.
  EXPECT_GE(result->AIProcessingTimeMs, 0);
  EXPECT_EQ(result->Events()[1]->Status, mesAIRejected);
  EXPECT_TRUE(EventUntouched(*result->Events()[3]));
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzer, CancelFinishesTheEventInHandAndStops) {
  StubPass p;
  p.stubs.CancelFromMs = 6500;
  // The stub cancels the very analyzer that is calling it, in the middle of a detection, so the
  // place of the cancel is the same in every run and needs no second thread.
  p.stubs.CancelTarget = &p.analyzer;
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  EXPECT_FALSE(p.analyzer.Analyze(result.get()));
  EXPECT_EQ(result->ErrorMessage, "AI pass canceled.");
  EXPECT_EQ(p.lines.Lines().back(), "AI pass canceled.");
  // The cut event counts as done: three of four events give 0.75.
  EXPECT_DOUBLE_EQ(p.lines.Values().back(), 0.75);
  EXPECT_EQ(p.lines.IndexOf("AI motion tracking finished"), -1);
  // The event in hand is finished from its frames so far; the next is untouched.
  const TQZMotionEvent& cut = *result->Events()[2];
  // Which verdict it gets depends on the frames gathered before the cancel, so the test asks only
  // that there is one.
  EXPECT_NE(cut.Status, mesUnknown);
  ASSERT_FALSE(cut.AIFrames().empty());
  EXPECT_LE(cut.AIFrames().back()->FrameTimeMs, 6600);
  EXPECT_EQ(cut.AITracks().size(), 1u);
  EXPECT_TRUE(EventUntouched(*result->Events()[3]));
  const std::vector<int64_t> detected = p.stubs.DetectTimes();
  // Only the picture that set off the cancel was detected from there on. Pictures already read
  // ahead must not reach the detector.
  EXPECT_EQ(std::count_if(detected.begin(), detected.end(), [](int64_t t) { return t >= 6500; }), 1);

  // The next Analyze starts afresh.
  p.stubs.CancelFromMs = -1;
  // The same analyzer and result are used again: neither the earlier cancel nor the verdicts
  // already given may keep events from being examined.
  EXPECT_TRUE(p.analyzer.Analyze(result.get()));
  EXPECT_EQ(result->Events()[3]->Status, mesAIRejected);
}

TEST(QZAiMotionAnalyzer, PeriodicReaderRecyclingIsReportedInTheSummary) {
  StubPass p;
  p.analyzer.SetRecycleVideoReader(true);
  auto result = MakeResult(WalkingSquareClip(), {{1200, 2800}});
  ASSERT_TRUE(p.analyzer.Analyze(result.get()));
  // The padded window runs from 800 to 3200 ms, some 60 pictures at 25 fps. That is far below 300,
  // so the reader is opened only once even with recycling on.
  EXPECT_TRUE(p.lines.Has("AI video reader summary: 1 generations; periodic recycle every 300 frames or 25 accepted "
                          "events."))
      << p.lines.Text();
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzer, ReaderLinesKeepTheirPlaceWhileFramesAreReadAhead) {
  // Frames are read ahead, across events too; the reader's lines still come
  // where reading in step with the detector puts them: each reopening (every
  // 300 frames read) and each memory line (every 100) inside the event whose
  // read caused it, at that event's progress.
  StubPass p;
  p.analyzer.SetRecycleVideoReader(true);
  std::vector<std::pair<int64_t, int64_t>> events;
  // With 400 ms of padding neighbouring windows overlap: the second event covers 0 to 1000 ms and
  // the third 400 to 1400 ms. Many pictures are therefore read more than once, which brings the
  // total over the recycling limit on a short clip.
  for (int64_t i = 0; i < 27; ++i) events.emplace_back(i * 400, i * 400 + 200);
  auto result = MakeResult(WalkingSquareClip(), events);
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();

  const std::vector<std::string> lines = p.lines.Lines();
  const std::vector<double> values = p.lines.Values();
  int reopenings = 0;
  int memoryLines = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool reopened = lines[i].rfind("AI video reader recycled: 300 AI frames since previous reader open", 0) == 0;
    const bool memory = lines[i].rfind("AI memory: ", 0) == 0;
    if (!reopened && !memory) continue;
    reopenings += reopened ? 1 : 0;
    memoryLines += memory ? 1 : 0;
    // Progress is the event's number divided by 27, so multiplying gives the number back. Rounding
    // is needed, as 4.9999 would be cut down to 4.
    const int number = int(std::lround(values[i] * 27));
    const std::string of = std::to_string(number) + "/27 ";
    // The probe line opens an event and the profile line closes it, so the reader's line has to
    // stand between the two of the same event.
    EXPECT_GT(int(i), p.lines.IndexOf("AI adaptive probe: event " + of)) << lines[i];
    EXPECT_LT(int(i), p.lines.IndexOf("AI profile event: " + of)) << lines[i];
    if (memory) {
      EXPECT_EQ(lines[i].rfind("AI memory: event " + std::to_string(number) + "/27 |", 0), 0u) << lines[i];
    }
  }
  // Two reopenings at 300 frames need 600 frames read, and so do the six memory lines at 100 each.
  // The loop above would pass without finding any, so both numbers are checked here.
  EXPECT_GE(reopenings, 2) << p.lines.Text();
  EXPECT_GE(memoryLines, 6);
}

TEST(QZAiMotionAnalyzer, LowFrameRateSourcesExamineEachFrameOnce) {
  StubPass p;
  // A short event: its plan asks for frames 30 to 40 ms apart, five times
  // more than the 5 fps source has.
  auto result = MakeResult(WalkingSquareClip5Fps(), {{1800, 2600}});
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  const std::vector<int64_t> times = FrameTimes(*result->Events()[0]);
  EXPECT_EQ(std::set<int64_t>(times.begin(), times.end()).size(), times.size());
  // Pictures of a 5 fps clip lie at multiples of 200 ms. Any other value would be a time the plan
  // asked for, not that of a real picture.
  for (int64_t t : times) EXPECT_EQ(t % 200, 0) << t;
  EXPECT_GE(times.size(), 7u);
  // Requests that fall on a picture already examined must not cost another inference.
  EXPECT_EQ(p.stubs.DetectTimes().size(), times.size());
  EXPECT_EQ(result->Events()[0]->Status, mesKept);
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzer, AKnownPlanIsDetectedInOneSweepAndTakenInThePlansOrder) {
  // A short event's refinement does not wait for the probes: its pictures
  // reach the detector in time order, one forward sweep, while the event
  // takes what they gave in the plan's order, probes first, as its lines
  // show.
  StubPass p;
  // With nothing found in any picture, every frame taken is a candidate for a zero-detect line,
  // and those lines then show the order in which the event took its frames.
  p.stubs.Objects = [](int64_t) { return std::vector<TObjectDetection>{}; };
  auto result = MakeResult(WalkingSquareClip(), {{1200, 2800}});
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();

  const std::vector<int64_t> detected = p.stubs.DetectTimes();
  EXPECT_TRUE(std::is_sorted(detected.begin(), detected.end()));
  const std::vector<int64_t> recorded = FrameTimes(*result->Events()[0]);
  // The same times in the same number: no picture is detected ahead and then left out of the
  // event.
  EXPECT_EQ(std::set<int64_t>(detected.begin(), detected.end()), std::set<int64_t>(recorded.begin(), recorded.end()));
  EXPECT_EQ(detected.size(), recorded.size());

  const std::vector<std::string> probe = p.lines.Starting("AI adaptive probe: event 1/1 |");
  ASSERT_EQ(probe.size(), 1u);
  std::vector<int64_t> probes;
  // The list starts right after the nine characters of "pts/gaps " and is separated by commas. The
  // number at the start of an item is the probe's time, and whatever follows it up to the comma is
  // skipped. The cursor moves on in each round, so the loop ends at the closing zero.
  for (const char* c = probe[0].c_str() + probe[0].find("pts/gaps ") + 9; *c != 0;) {
    char* end = nullptr;
    probes.push_back(std::strtoll(c, &end, 10));
    c = end;
    while (*c != 0 && *c != ',') ++c;
    if (*c == ',') ++c;
  }
  ASSERT_EQ(probes.size(), 12u);
  // The first lines about frames with nothing found are the first probes'
  // (25 fps: the first picture no more than 80 ms before each).
  const std::vector<std::string> zero = p.lines.Starting("AI zero-detect stats: event 1 frame ");
  // Eight is the limit on these lines, so they cover the first eight of the twelve probes.
  ASSERT_EQ(zero.size(), 8u);
  for (size_t i = 0; i < zero.size(); ++i) {
    // The prefix is 36 characters long, and the time behind it is in seconds: 0.720 becomes 720.
    const int64_t shownMs = std::llround(std::strtod(zero[i].c_str() + 36, nullptr) * 1000);
    const int64_t window = std::max<int64_t>(0, probes[i] - 80);
    // Rounds up to the next picture at 40 ms steps. The probe at 800 ms gives 720, which is a
    // picture already. One at 945 ms would give 865 and so 880.
    EXPECT_EQ(shownMs, (window + 39) / 40 * 40) << zero[i];
  }
  // The detector worked in time order, yet the lines about the probes stand before the refinement
  // line. Results are thus held back until the plan's order calls for them.
  EXPECT_LT(p.lines.IndexOf(zero.back()), p.lines.IndexOf("AI adaptive refinement: event 1/1 |"));
}
