// Multi-worker recognition. DirectML does not exist here, so the runs go
// through an injected preflight that lets the workers start; the DirectML
// preflight itself runs against the real runtime and a DirectML-offering
// wrapper of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ai/OnnxRuntimeApi.h"
#include "ai/QZAiMotionAnalyzer.h"
#include "tests/ai/DetectorTestSupport.h"
#include "tests/ai/QZAiMotionAnalyzerTestSupport.h"
#include "tests/common/Fixtures.h"

namespace {
namespace fs = std::filesystem;
using namespace crn::test;

// An empty string lets the workers start; any other text is the reason that ends up in the
// fallback line.
const TAiWorkerPreflight kGpuReady = [](const fs::path&, const std::string&, const TDetectionLogProc&) {
  return std::string();
};

// Stub detectors behind a preflight that lets the workers start.
struct WorkerPass : StubAnalyzer {
  explicit WorkerPass(int32_t workers) : StubAnalyzer(workers) { analyzer.SetWorkerPreflight(kGpuReady); }
};

// What recognition wrote into an event, in a comparable form.
struct EventSummary {
  // The defaulted comparison covers each field, so two runs are equal only if they examined the
  // same frame times in the same order and also agree on status and counts.
  TQZMotionEventStatus status;
  std::vector<int64_t> frames;
  int32_t detections, moving, stationary, movingObservations, tracks;
  bool operator==(const EventSummary&) const = default;
};

std::vector<EventSummary> Summaries(const TQZMotionAnalysisResult& result) {
  std::vector<EventSummary> all;
  for (const auto& e : result.Events()) {
    EventSummary s{e->Status, {}, e->AIDetectionCount, e->AIMovingTrackCount, e->AIStationaryTrackCount,
                   e->AIMovingObservationCount, int32_t(e->AITracks().size())};
    // Keeps the frame times rather than their number, so a run that sampled different frames does
    // not pass as equal.
    for (const auto& f : e->AIFrames()) s.frames.push_back(f->FrameTimeMs);
    all.push_back(s);
  }
  return all;
}

// True for an event as MakeResult leaves it. The low-motion-rejected event does not qualify, since
// it starts with another status and one frame.
bool Untouched(const TQZMotionEvent& event) {
  return event.Status == mesUnknown && event.AIFrames().empty() && event.AITracks().empty();
}

}  // namespace

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, FrameEstimates) {
  // The window is the duration plus padding on both sides. The case of 4200 ms has 4200 + 2 * 400
  // = 5000 ms and expects 5000 / 200 + 1 = 26 frames; one millisecond more expects the whole
  // budget of 60. The 60000 ms case with a budget of 500 expects 120, and the last two cases
  // expect 2 despite a negative padding or a budget of 1.
  TQZAiMotionAnalyzer a;
  const struct {
    int64_t duration;
    int32_t padding, budget, expected;
  } cases[] = {
      {0, 400, 60, 5},      {1000, 400, 60, 10},  {4200, 400, 60, 26}, {4201, 400, 60, 60},
      {60000, 400, 60, 60}, {60000, 400, 500, 120}, {0, -100, 60, 2},  {4000, 0, 1, 2},
  };
  for (const auto& c : cases) {
    TQZMotionEvent e;
    e.StartTimeMs = 1000;
    e.EndTimeMs = 1000 + c.duration;
    a.SetSamplePaddingMs(c.padding);
    a.SetMaxFramesPerEvent(c.budget);
    EXPECT_EQ(a.EventSampleFrameEstimate(&e), c.expected) << c.duration << " " << c.padding << " " << c.budget;
  }
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, BlocksAreContiguousAndBalancedByEstimate) {
  // Each end is the index just past a worker's last event, so {2, 4} means events 0 and 1 for the
  // first worker and 2 and 3 for the second. In the tie case the share is 4 / 2 = 2: stopping
  // after one event gives 1, after two gives 3, both off by one, and the second event is taken.
  // With three workers for {1, 1, 1, 100} the first stops after two events, because the other two
  // need one each.
  const struct {
    const char* name;
    std::vector<int32_t> estimates;
    int32_t workers;
    std::vector<int32_t> ends;
  } cases[] = {
      {"even split", {10, 10, 10, 10}, 2, {2, 4}},
      {"one heavy event first", {100, 1, 1, 1}, 2, {1, 4}},
      {"later workers keep one each", {1, 1, 1, 100}, 3, {2, 3, 4}},
      {"more workers than events", {5, 7}, 4, {1, 2}},
      {"a tie takes the event", {1, 2, 1}, 2, {2, 3}},
      {"four of four", {3, 9, 4, 8}, 4, {1, 2, 3, 4}},
      {"one worker takes all", {3, 9, 4}, 1, {3}},
      {"no events", {}, 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PartitionWorkerBlocks(c.estimates, c.workers), c.ends) << c.name;
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, ProgressIsWeightedByEstimatedFrames) {
  TQZAiMotionAnalyzer owner;
  ProgressLines lines;
  owner.SetOnProgress(lines.Sink());
  // The weights add up to 30 + 10 + 1 = 41. The three reports then give 0.5 * 30 = 15, 15 + 10 =
  // 25, and 0 + 10 = 10, each over 41.
  TMultiWorkerProgressState state(&owner, 3, {30, 10, 0});  // a weight of 0 counts as 1
  TMultiWorkerProgressBridge first(&state, 0);
  TMultiWorkerProgressBridge second(&state, 1);
  first.Progress(nullptr, 0.5, "half");
  second.Progress(nullptr, 2.0, "done");  // clamped to 1
  first.Progress(nullptr, 0.0, "again");  // may go down
  // Worker indexes run from 0 to 2 here, so 3 and -1 are both out of range and must add no line.
  state.Update(3, 1.0, "no such worker");
  state.Update(-1, 1.0, "no such worker");
  EXPECT_EQ(lines.Lines(),
            (std::vector<std::string>{"AI worker 1/3: half", "AI worker 2/3: done", "AI worker 1/3: again"}));
  const std::vector<double> values = lines.Values();
  ASSERT_EQ(values.size(), 3u);
  EXPECT_DOUBLE_EQ(values[0], 15.0 / 41);
  EXPECT_DOUBLE_EQ(values[1], 25.0 / 41);
  EXPECT_DOUBLE_EQ(values[2], 10.0 / 41);

  // Four workers are asked for but two weights given, so index 2 is already out of range and the
  // line count stays at three.
  TMultiWorkerProgressState fewer(&owner, 4, {1, 1});  // no more workers than weights
  fewer.Update(2, 1.0, "ignored");
  EXPECT_EQ(lines.Lines().size(), 3u);
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, FourWorkersGiveTheSameResultAsOne) {
  // The one-worker run is the reference for the parallel one. Both start from equal results, and
  // the reference must show no multi-worker line at all.
  WorkerPass one(1);
  auto single = WalkResultWithWeakEvent();
  ASSERT_TRUE(one.analyzer.Analyze(single.get())) << one.lines.Text();
  EXPECT_EQ(one.lines.IndexOf("AI multi-worker"), -1);

  WorkerPass four(4);
  auto parallel = WalkResultWithWeakEvent();
  // The comparison below holds only if the pass replaces this status with its own verdict.
  parallel->Events()[1]->Status = mesKept;  // stale data from an earlier pass
  ASSERT_TRUE(four.analyzer.Analyze(parallel.get())) << four.lines.Text();
  EXPECT_EQ(Summaries(*parallel), Summaries(*single));
  EXPECT_EQ(parallel->Events()[2]->Status, mesLowMotionRejected);
  EXPECT_EQ(parallel->Events()[2]->AIFrames().size(), 1u);
  // Four of the five events are examined; the rejected one at index 2 is passed over and keeps the
  // frame it came with.
  EXPECT_EQ(parallel->AiProcessedCount, 4);
  EXPECT_EQ(parallel->ErrorMessage, "");
  EXPECT_GE(parallel->AIProcessingTimeMs, 0);
  // One detector per worker, and none for the calling thread.
  EXPECT_EQ(four.stubs.Created(), 4);

  // Estimates with the defaults (400 ms padding on both sides, a frame per
  // 200 ms and one more): 1600 ms events 13 frames, 1400 ms 12, 2000 ms 15.
  for (const char* line : {"AI multi-worker: worker 1/4 = 1 events/13 frames estimated.",
                           "AI multi-worker: worker 2/4 = 1 events/12 frames estimated.",
                           "AI multi-worker: worker 3/4 = 1 events/13 frames estimated.",
                           "AI multi-worker: worker 4/4 = 1 events/15 frames estimated."}) {
    EXPECT_TRUE(four.lines.Has(line)) << line << "\n" << four.lines.Text();
  }
  for (int w = 1; w <= 4; ++w) {
    // Exactly one start and one finish line per worker shows that each got a single event and ran
    // a single pass.
    EXPECT_EQ(four.lines.Starting("AI worker " + std::to_string(w) + "/4: AI motion tracking started: 1 events").size(),
              1u);
    EXPECT_EQ(four.lines.Starting("AI worker " + std::to_string(w) + "/4: AI motion tracking finished: ").size(), 1u);
  }
  // The sum runs over all events, so it includes the one frame of the rejected event, and the
  // finished line has to count it too.
  int64_t frames = 0;
  for (const auto& e : parallel->Events()) frames += int64_t(e->AIFrames().size());
  // The prefix ends before the remaining part of the line, which is therefore not compared.
  const int finished = four.lines.IndexOf(
      "AI 4-worker finished: frames " + std::to_string(frames) + ", green raw objects 236, orange moving objects 2, ");
  ASSERT_GE(finished, 0) << four.lines.Text();
  const int cleanup = four.lines.IndexOf("AI multi-worker cleanup: private ");
  // The clean-up line has to follow the finished line directly and close the log, so a new
  // progress line between or after them breaks this test.
  EXPECT_EQ(cleanup, finished + 1);
  EXPECT_EQ(cleanup, int(four.lines.Lines().size()) - 1);
  EXPECT_NE(four.lines.Lines().back().find(" MB | heap allocated "), std::string::npos);
  EXPECT_EQ(four.lines.IndexOf("AI multi-worker fallback"), -1);
}

TEST(QZAiMotionAnalyzerWorkers, WithoutDirectMLEveryFileRunsOnOneWorker) {
  WorkerPass p(4);
  // An empty preflight makes the analyzer use its own check, which replaces the one WorkerPass
  // installed.
  p.analyzer.SetWorkerPreflight(nullptr);  // the real DirectML check
  auto result = WalkResultWithWeakEvent();
  ASSERT_TRUE(p.analyzer.Analyze(result.get())) << p.lines.Text();
  const int fallback = p.lines.IndexOf(
      "AI multi-worker fallback to 1 worker: loaded ONNX Runtime has no DirectML provider API");
  // Index 0 means that nothing was reported before the fallback, so no worker had begun.
  ASSERT_EQ(fallback, 0) << p.lines.Text();
  // The one-worker pass, then the clean-up.
  EXPECT_LT(fallback, p.lines.IndexOf("AI motion tracking finished: "));
  EXPECT_EQ(p.lines.IndexOf("AI multi-worker cleanup: "), int(p.lines.Lines().size()) - 1);
  // The single detector belongs to the one-worker pass; the refused preflight came before any
  // worker made one.
  EXPECT_EQ(p.stubs.Created(), 1);
  EXPECT_EQ(result->Events()[0]->Status, mesKept);
  EXPECT_EQ(result->AiProcessedCount, 4);

  // One event to examine never starts workers.
  WorkerPass lone(4);
  // The preflight would let four workers start here, so the missing multi-worker lines come from
  // the event count alone.
  auto one = MakeResult(WalkingSquareClip(), {{1200, 2800}});
  ASSERT_TRUE(lone.analyzer.Analyze(one.get()));
  EXPECT_EQ(lone.lines.IndexOf("AI multi-worker"), -1);
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, AFailedWorkerRunsTheWholeFileAgainOnOne) {
  // Both kinds of trouble must come back as a reason that names the worker by its number, counted
  // from 1.
  const struct {
    const char* name;
    bool throws;
    std::string reason;
  } cases[] = {
      {"failed detection", false, "worker 2: AI detection failed: stub failure"},
      {"exception", true, "worker 2: std::runtime_error: stub exploded"},
  };
  // An untroubled one-worker run gives the summaries that each re-run has to reproduce.
  WorkerPass reference(1);
  auto expected = WalkResultWithWeakEvent();
  ASSERT_TRUE(reference.analyzer.Analyze(expected.get()));
  for (const auto& c : cases) {
    WorkerPass p(2);
    (c.throws ? p.stubs.ThrowFromMs : p.stubs.FailFromMs) = 6500;  // the second block
    // The re-run passes 6500 ms as well and would fail again without this.
    p.stubs.TroubleOnce = true;
    auto result = WalkResultWithWeakEvent();
    ASSERT_TRUE(p.analyzer.Analyze(result.get())) << c.name << "\n" << p.lines.Text();
    const int cleanup = p.lines.IndexOf("AI multi-worker cleanup: ");
    const int fallback = p.lines.IndexOf("AI multi-worker fallback to 1 worker: ");
    EXPECT_EQ(p.lines.Lines()[size_t(fallback)], "AI multi-worker fallback to 1 worker: " + c.reason) << c.name;
    // The workers are cleaned up before the re-run is announced, not after it.
    EXPECT_LT(cleanup, fallback) << c.name;
    EXPECT_EQ(p.lines.IndexOf("AI 2-worker finished"), -1) << c.name;
    // Two detectors for the workers and a third for the re-run.
    EXPECT_EQ(p.stubs.Created(), 3) << c.name;
    EXPECT_EQ(Summaries(*result), Summaries(*expected)) << c.name;
    EXPECT_EQ(result->ErrorMessage, "") << c.name;
  }
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, CancelStopsEveryWorkerAndLeavesTheEvents) {
  WorkerPass p(4);
  // Frame times start at 0, so whichever worker detects first triggers the cancel.
  p.stubs.CancelFromMs = 0;  // the first frame any worker examines
  p.stubs.CancelTarget = &p.analyzer;
  auto result = WalkResultWithWeakEvent();
  EXPECT_FALSE(p.analyzer.Analyze(result.get()));
  EXPECT_EQ(result->ErrorMessage, "AI pass canceled.");
  // A cancel must not be taken for a worker failure, which would run the whole file again.
  EXPECT_EQ(p.lines.IndexOf("AI multi-worker fallback"), -1);
  EXPECT_EQ(p.lines.IndexOf("AI 4-worker finished"), -1);
  EXPECT_EQ(p.lines.IndexOf("AI multi-worker cleanup: "), int(p.lines.Lines().size()) - 1);
  // Each worker stops at the next planned frame; nothing is merged.
  EXPECT_LE(p.stubs.DetectTimes().size(), 4u);
  // Index 2 is left out because the rejected event has a status and a frame from the start.
  for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(Untouched(*result->Events()[i])) << i;
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, ACancelBeforeTheWorkersStartIsNotLost) {
  // The cancel comes while the calling thread is still setting up: with the
  // workers about to start, and with the one-worker re-run about to start.
  for (const std::string reason : {"", "DML session preflight failed: no device"}) {
    WorkerPass p(4);
    // Cancels from inside the preflight, after Analyze has begun. The empty reason leads on to the
    // workers, the other one to the one-worker re-run, and neither may reset the cancel on its
    // way.
    p.analyzer.SetWorkerPreflight([&p, reason](const fs::path&, const std::string&, const TDetectionLogProc&) {
      p.analyzer.Cancel();
      return reason;
    });
    auto result = WalkResultWithWeakEvent();
    EXPECT_FALSE(p.analyzer.Analyze(result.get())) << reason;
    EXPECT_EQ(result->ErrorMessage, "AI pass canceled.") << reason;
    // An empty list shows that the cancel was noticed before the first detection, not after it.
    EXPECT_TRUE(p.stubs.DetectTimes().empty()) << reason << "\n" << p.lines.Text();
    for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(Untouched(*result->Events()[i])) << reason;
  }
}

TEST(QZAiMotionAnalyzerWorkers, DirectMLPreflight) {
  FakeGpuAdapter gpu;
  // Three runtime folders cover the outcomes: one that offers DirectML, the plain one without it,
  // and an empty one with nothing to load.
  DirectMLShimFolder shim;
  TOnnxRuntimeApi withDirectML(shim.Path());
  TOnnxRuntimeApi plain(RealRuntimeLibrary().parent_path());
  ScratchDir empty;
  TOnnxRuntimeApi missing(empty.Path());
  const fs::path yolox = SquareModel();
  const fs::path rtdetr = DetectorModel("det-rtdetr-160.onnx", "rtdetr --width 160 --height 160 --rows 20");

  LogLines log;
  EXPECT_EQ(RunDirectMLWorkerPreflight(withDirectML, yolox, "", log.Proc()), "");
  EXPECT_TRUE(log.Has("Selected ONNX execution provider: DirectML.")) << log.Text();
  // The same runtime accepted the other model just above, so this refusal depends on the model and
  // not on the provider.
  EXPECT_EQ(RunDirectMLWorkerPreflight(withDirectML, rtdetr, "", log.Proc()),
            "RT-DETR DirectML safe mode requires one GPU worker.");
  // Only the prefix is compared, because the text after it is the error for the file that does not
  // exist.
  EXPECT_EQ(RunDirectMLWorkerPreflight(withDirectML, yolox.string() + ".missing", "", log.Proc())
                .rfind("DML session preflight failed: ", 0),
            0u);
  {
    // Held in its own block so that the refusal does not reach the checks after it. A session that
    // opens on the CPU still counts as a failed preflight.
    ScopedEnv refuse("CRN_SHIM_DML_APPEND_ERROR", "no DirectML device");
    EXPECT_EQ(RunDirectMLWorkerPreflight(withDirectML, yolox, "", log.Proc()),
              "DML session preflight selected CPU: DirectML provider is not available. Falling back to CPU. "
              "Details: no DirectML device");
  }
  EXPECT_EQ(RunDirectMLWorkerPreflight(plain, yolox, "", log.Proc()),
            "loaded ONNX Runtime has no DirectML provider API");
  EXPECT_EQ(RunDirectMLWorkerPreflight(missing, yolox, "", log.Proc()).rfind("runtime preload failed: ", 0), 0u);
}

// ctest-labels: threaded
TEST(QZAiMotionAnalyzerWorkers, AJobCancelFlagStopsThePassWhenEverItIsSet) {
  // The flag belongs to the caller's job: set before Analyze (which forgets
  // an earlier Cancel but not this), while the workers are about to start, or
  // from inside a worker's detection; on one worker and on four.
  struct Case {
    // The cancel comes from exactly one place per case: before sets the flag up front, inPreflight
    // sets it from the preflight, and a fromMs of 0 sets it during detection, while -1 turns that
    // last way off.
    const char* name;
    int32_t workers;
    bool before;
    bool inPreflight;
    int64_t fromMs;
  };
  const Case cases[] = {
      {"before, one worker", 1, true, false, -1},     {"before, four workers", 4, true, false, -1},
      {"preflight, four workers", 4, false, true, -1}, {"first frame, one worker", 1, false, false, 0},
      {"first frame, four workers", 4, false, false, 0},
  };
  for (const Case& c : cases) {
    WorkerPass p(c.workers);
    std::atomic<bool> job{c.before};
    // The analyzer gets the address of this local, so the flag has to live until Analyze returns.
    p.analyzer.SetJobCancelFlag(&job);
    if (c.inPreflight) {
      p.analyzer.SetWorkerPreflight([&job](const fs::path&, const std::string&, const TDetectionLogProc&) {
        job.store(true);
        return std::string();
      });
    }
    p.stubs.CancelFromMs = c.fromMs;
    // CancelTarget stays null, so Cancel is not called and the job flag alone has to stop the
    // pass.
    p.stubs.CancelFlag = &job;
    auto result = WalkResultWithWeakEvent();
    EXPECT_FALSE(p.analyzer.Analyze(result.get())) << c.name;
    EXPECT_EQ(result->ErrorMessage, "AI pass canceled.") << c.name;
    EXPECT_EQ(p.lines.IndexOf("AI multi-worker fallback"), -1) << c.name;
    // No frame may be examined when the flag is set before detection starts. Otherwise each worker
    // may finish the one frame it is on: at most 1 with one worker, 4 with four.
    EXPECT_LE(p.stubs.DetectTimes().size(), c.fromMs < 0 ? 0u : size_t(c.workers)) << c.name << "\n"
                                                                                      << p.lines.Text();
    // Checked only for the cases that stop before any detection.
    if (c.fromMs < 0) {
      for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(Untouched(*result->Events()[i])) << c.name;
    }
    EXPECT_TRUE(job.load()) << c.name;  // never cleared by the pass
  }
}
