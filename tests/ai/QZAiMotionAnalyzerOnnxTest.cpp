// The recognition pass end to end: real clips, a real ONNX Runtime session
// on a tiny model that reports the bright square of a picture as a person.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "ai/AiFrameReadAhead.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/QZAiMotionAnalyzer.h"
#include "ai/YoloXOnnxDetector.h"
#include "media/FFmpegHandles.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "platform/ProcessHeap.h"
#include "tests/ai/DetectorTestSupport.h"
#include "tests/ai/QZAiMotionAnalyzerTestSupport.h"

namespace {
namespace fs = std::filesystem;
using namespace crn::test;

// The analyzer keeps a sink that writes into lines, so lines is declared first: members are
// destroyed in reverse order, and the analyzer goes before the text it reports to.
struct OnnxPass {
  OnnxPass() {
    analyzer.SetModelPath(SquareModel());
    // DirectML is on by default. With it off the pass needs no graphics adapter, and the tests
    // that want DirectML switch it on again themselves.
    analyzer.SetUseDirectML(false);
    analyzer.SetOnProgress(lines.Sink());
  }
  ProgressLines lines;
  TQZAiMotionAnalyzer analyzer;
};

// Gives the statuses in event order, so that one vector comparison checks their number, order and
// values together.
std::vector<TQZMotionEventStatus> Statuses(const TQZMotionAnalysisResult& result) {
  std::vector<TQZMotionEventStatus> statuses;
  for (const auto& e : result.Events()) statuses.push_back(e->Status);
  return statuses;
}

}  // namespace

TEST(QZAiMotionAnalyzerOnnx, AWalkingSquareIsKeptAndAStandingOneRejected) {
  OnnxPass p;
  auto result = MakeResult(WalkingSquareClip(), {WalkEvents()[0], WalkEvents()[1]});
  // Puts the heap into a known state first. Otherwise settings left by an earlier test in the same
  // program could decide the comparison after the pass.
  crn::UseDefaultHeapSettings();
  // Only the growth of this count matters, because other tests in the same process may have asked
  // for trims already.
  const uint64_t trimsAsked = crn::HeapTrimRequests();
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  // The pass's end: the heap is back at its default values, and what it
  // holds free goes back to the system soon.
  EXPECT_EQ(crn::HeapHolders(), 0);
  EXPECT_EQ(crn::CurrentHeapSettings(), crn::DefaultHeapSettings());
  EXPECT_GT(crn::HeapTrimRequests(), trimsAsked);
  EXPECT_EQ(Statuses(*result), (std::vector<TQZMotionEventStatus>{mesKept, mesAIRejected})) << p.lines.Text();

  const TQZMotionEvent& walking = *result->Events()[0];
  // Stops the test here if there are too few frames. With an empty list the loop below would check
  // nothing and still pass.
  ASSERT_GE(walking.AIFrames().size(), 10u);
  for (const auto& frame : walking.AIFrames()) {
    ASSERT_EQ(frame->Detections().size(), 1u) << frame->FrameTimeMs;
    const TQZDetectedObject& square = frame->Detections()[0];
    EXPECT_EQ(square.ClassName, "person");
    // The expected place is computed from the time of the frame, so a detection stored under a
    // neighbouring time would drift off. The tolerance is 8 source pixels: the clip is 320 wide
    // and the model's input 160, so one model pixel covers two source pixels.
    EXPECT_NEAR(square.Rect.Left, WalkingSquareX(frame->FrameTimeMs), 8) << frame->FrameTimeMs;
    EXPECT_NEAR(square.Rect.Top, 100, 8);
    EXPECT_TRUE(square.IsMovingTrack);
  }
  ASSERT_EQ(walking.Objects().size(), 1u);
  EXPECT_TRUE(walking.Objects()[0].IsMovingTrack);
  ASSERT_EQ(walking.AITracks().size(), 1u);
  EXPECT_TRUE(walking.AITracks()[0]->IsMoving);
  EXPECT_GT(walking.AITracks()[0]->PathTravelPixels, 150);

  const TQZMotionEvent& standing = *result->Events()[1];
  EXPECT_TRUE(standing.Objects().empty());
  // The square was found again and again and made one track. The event is therefore rejected for
  // want of movement, not for want of detections.
  EXPECT_EQ(standing.AIStationaryTrackCount, 1);
  EXPECT_GT(standing.AIObservationCount, 10);

  // OnnxPass leaves the input size property at its default of 640, so the 160 reported here has to
  // come from the loaded model.
  EXPECT_TRUE(p.lines.Has("AI input size: 160x160.")) << p.lines.Text();
  EXPECT_TRUE(p.lines.Has("AI model adapter: YOLOX; input layout NCHW."));
  // The reading and the inferences share the processors.
  const TAiThreadShares shares = RecognitionThreadShares(crn::UsableProcessorCores(), 1);
  // The expected text is built from the same share function, since the numbers depend on the
  // processor cores of the machine that runs the test.
  EXPECT_TRUE(p.lines.Has(crn::Format("AI reading: %d decoder threads beside %d inference threads.",
                                      shares.DecoderThreads, shares.InferenceThreads)))
      << p.lines.Text();
  EXPECT_TRUE(p.lines.Has(crn::Format("AI: ONNX intra-op threads: %d.", shares.InferenceThreads)));
  EXPECT_FALSE(p.lines.Starting("AI: ").empty());
  EXPECT_EQ(p.lines.Starting("AI profile total: frames ").size(), 1u);
}

TEST(QZAiMotionAnalyzerOnnx, ASquareThatAppearsAndStaysIsRejected) {
  OnnxPass p;
  auto result = MakeResult(AppearingSquareClip(), {{1500, 4500}}, 6000);
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  const TQZMotionEvent& event = *result->Events()[0];
  EXPECT_EQ(event.Status, mesAIRejected) << p.lines.Text();
  EXPECT_TRUE(event.Objects().empty());
  EXPECT_EQ(event.AIMovingTrackCount, 0);
  // One track in all and no moving one: turning up in the middle of the event does not count as
  // travel.
  EXPECT_EQ(event.AIUniqueTrackCount, 1);
  // Frames before the square are examined and kept, empty.
  ASSERT_FALSE(event.AIFrames().empty());
  // With the default padding of 400 ms the window opens near 1500 - 400 = 1100 ms, so the first
  // frames show the scene without the square.
  EXPECT_LT(event.AIFrames().front()->FrameTimeMs, 2000);
  EXPECT_TRUE(event.AIFrames().front()->Detections().empty());
  EXPECT_FALSE(event.AIFrames().back()->Detections().empty());
  EXPECT_FALSE(p.lines.Starting("AI zero-detect stats: event 1 frame ").empty());
  // A long empty stretch must not flood the progress lines: these statistics stop after eight.
  EXPECT_LE(p.lines.Starting("AI zero-detect stats: ").size(), 8u);
}

TEST(QZAiMotionAnalyzerOnnx, AShortEventOnA5FpsSourceStillFindsMovement) {
  OnnxPass p;
  auto result = MakeResult(WalkingSquareClip5Fps(), {{1800, 2600}});
  result->FrameRate = 5;
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  const TQZMotionEvent& event = *result->Events()[0];
  EXPECT_EQ(event.Status, mesKept) << p.lines.Text();
  std::set<int64_t> times;
  for (const auto& frame : event.AIFrames()) times.insert(frame->FrameTimeMs);
  // The set drops repeated times, so equal sizes mean that no picture was recorded twice.
  EXPECT_EQ(times.size(), event.AIFrames().size());
  // The padded window runs from 1400 to 3000 ms and holds nine pictures 200 ms apart. Seven leaves
  // room for one lost at either edge.
  EXPECT_GE(times.size(), 7u);
}

TEST(QZAiMotionAnalyzerOnnx, CancelFromAnotherThreadStopsAfterTheEventInHand) {
  OnnxPass p;
  // The pass waits in its first event until the other thread has canceled.
  std::mutex lock;
  std::condition_variable changed;
  bool firstEvent = false;
  bool canceled = false;
  // Replaces the sink that OnnxPass set, and hands the lines on to it so that the checks on
  // p.lines still work.
  p.analyzer.SetOnProgress([&](TQZAiMotionAnalyzer* sender, double progress, const std::string& line) {
    p.lines.Sink()(sender, progress, line);
    // Searching backwards from position 0 makes this a plain prefix test. Only the probe line of
    // the first event holds the pass up.
    if (line.rfind("AI adaptive probe: event 1/", 0) != 0) return;
    std::unique_lock<std::mutex> guard(lock);
    firstEvent = true;
    changed.notify_all();
    // Waiting gives the mutex back, which lets the test's thread in to cancel. The predicate also
    // covers stray wakeups.
    changed.wait(guard, [&] { return canceled; });
  });
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  // Starts as true, so that only a false returned by Analyze can satisfy the check below.
  bool ok = true;
  std::thread job([&] { ok = p.analyzer.Analyze(result.get()); });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return firstEvent; });
    // The cancel is made before the flag is set, and both happen under the lock. The pass
    // therefore cannot go on without the cancel already being in place.
    p.analyzer.Cancel();
    canceled = true;
    changed.notify_all();
  }
  // ok and the result are written by the other thread without the lock, so they may be read only
  // after the join.
  job.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(result->ErrorMessage, "AI pass canceled.");
  // The event in hand is finished from what it had (nothing: the cancel came
  // before its first frame); the others are untouched.
  EXPECT_EQ(result->Events()[0]->Status, mesAIRejected);
  EXPECT_TRUE(result->Events()[0]->AIFrames().empty());
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(result->Events()[i]->Status, mesUnknown) << i;
    EXPECT_TRUE(result->Events()[i]->AIFrames().empty()) << i;
  }
  EXPECT_EQ(p.lines.IndexOf("AI motion tracking finished"), -1);
  EXPECT_EQ(p.lines.Lines().back(), "AI pass canceled.");
}

TEST(QZAiMotionAnalyzerOnnx, FourDirectMLWorkersGiveTheStatusesOfOne) {
  OnnxPass one;
  auto single = MakeResult(WalkingSquareClip(), WalkEvents());
  ASSERT_TRUE(one.analyzer.Analyze(single.get())) << one.lines.Text();
  // The single pass is the yardstick for the parallel one, so its own statuses are fixed first.
  // Two passes that were wrong in the same way would otherwise agree.
  EXPECT_EQ(Statuses(*single), (std::vector<TQZMotionEventStatus>{mesKept, mesAIRejected, mesKept, mesAIRejected}));

  // A runtime that offers DirectML (sessions still run on the CPU) and a
  // graphics adapter: the real preflight lets four workers start.
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  // Declared before the analyzer below, whose factory and preflight hold a reference to it, so
  // that it is destroyed after them.
  TOnnxRuntimeApi runtime(shim.Path());
  OnnxPass four;
  four.analyzer.SetUseDirectML(true);
  four.analyzer.SetWorkerCount(4);
  four.analyzer.SetDetectorFactory([&runtime] { return CreateOnnxObjectDetector(&runtime); });
  four.analyzer.SetWorkerPreflight(
      [&runtime](const fs::path& model, const std::string& key, const TDetectionLogProc& log) {
        return RunDirectMLWorkerPreflight(runtime, model, key, log);
      });
  auto parallel = MakeResult(WalkingSquareClip(), WalkEvents());
  ASSERT_TRUE(four.analyzer.Analyze(parallel.get())) << four.lines.Text();
  EXPECT_EQ(Statuses(*parallel), Statuses(*single)) << four.lines.Text();
  EXPECT_TRUE(four.lines.Has("AI: DML preflight: Selected ONNX execution provider: DirectML.")) << four.lines.Text();
  EXPECT_EQ(four.lines.Starting("AI worker 3/4: AI: Selected ONNX execution provider: DirectML.").size(), 1u);
  EXPECT_EQ(four.lines.Starting("AI 4-worker finished: ").size(), 1u);
  // A fall back to one worker would give the same statuses as the single pass and hide that four
  // workers had failed.
  EXPECT_EQ(four.lines.IndexOf("AI multi-worker fallback"), -1);
  // Equal statuses could come from different samples, so the frames and observations of each event
  // must agree in number too.
  for (size_t i = 0; i < parallel->Events().size(); ++i) {
    EXPECT_EQ(parallel->Events()[i]->AIFrames().size(), single->Events()[i]->AIFrames().size()) << i;
    EXPECT_EQ(parallel->Events()[i]->AIObservationCount, single->Events()[i]->AIObservationCount) << i;
  }
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerOnnx, EveryRecognisedFrameHoldsTheDetectionsOfItsPictureInAFullDecode) {
  // Frames are read and converted ahead of the detector on another thread;
  // what the pass records must still be, frame for frame, what a detector
  // finds on the picture of that time when the clip is decoded whole.
  OnnxPass p;
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();

  // Keyed by milliseconds, rounded as the lookup below needs: 0.12 s may come out as 119.999 ms
  // and must land on 120. The clones hold their own references to the picture data, so they
  // outlive the reader.
  std::map<int64_t, crn::av::FramePtr> pictures;
  {
    TVideoReader all;
    ASSERT_TRUE(all.OpenFile(WalkingSquareClip()));
    AVFrame* f = nullptr;
    double s = 0;
    while (all.ReadFrame(f, s)) pictures[std::llround(s * 1000)] = crn::av::FramePtr(av_frame_clone(f));
  }
  TYoloXOnnxDetector detector;
  // This detector must be set up as the pass sets up its own, with the same lower limit on the
  // size and the same clamp on the confidence. Different thresholds would give different boxes.
  detector.SetInputSize(std::max(32, p.analyzer.InputSize()));
  detector.SetConfidenceThreshold(std::clamp(p.analyzer.TrackerLowConfidence(), 0.01f, 0.99f));
  detector.SetNmsThreshold(p.analyzer.NmsThreshold());
  detector.SetReuseBuffers(true);
  ASSERT_TRUE(detector.Load(SquareModel(), false)) << detector.LastError();

  size_t frames = 0;
  for (const auto& event : result->Events()) {
    for (const auto& frame : event->AIFrames()) {
      SCOPED_TRACE(frame->FrameTimeMs);
      ++frames;
      const auto picture = pictures.find(frame->FrameTimeMs);
      // Has to stop the test, because the iterator is dereferenced just below.
      ASSERT_NE(picture, pictures.end());
      std::vector<TObjectDetection> found;
      ASSERT_TRUE(detector.DetectFrame(picture->second.get(), found)) << detector.LastError();
      ASSERT_EQ(frame->Detections().size(), found.size());
      for (size_t i = 0; i < found.size(); ++i) {
        const TQZDetectedObject expected = TQZAiMotionAnalyzer::MakeDetectedObject(found[i], frame->FrameTimeMs);
        const TQZDetectedObject& got = frame->Detections()[i];
        EXPECT_EQ(got.ClassId, expected.ClassId);
        // Compared without a tolerance: a picture one frame off would show the square at a
        // slightly different place, and a tolerance could let that through.
        EXPECT_EQ(got.Confidence, expected.Confidence);
        EXPECT_EQ(got.Rect.Left, expected.Rect.Left);
        EXPECT_EQ(got.Rect.Top, expected.Rect.Top);
        EXPECT_EQ(got.Rect.Right, expected.Rect.Right);
        EXPECT_EQ(got.Rect.Bottom, expected.Rect.Bottom);
      }
    }
  }
  // Makes sure that the loops compared something, since events without frames would pass them
  // unseen.
  EXPECT_GT(frames, 40u);
}
