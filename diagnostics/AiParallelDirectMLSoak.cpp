/*
 * Runs several detector pipelines over one video at the same time and reports how process memory
 * develops while they work. RunAiParallelDirectMLSoak hands its line list to ParallelSoak, which
 * builds the workers, waits until they have ended and only then reads their results. Each worker
 * keeps its reader, detector and tracking as locals of RunIterations, so the tasks share none of
 * these and leave their results in their own public fields. A worker's failure is stored, not
 * raised, and ParallelSoak turns it into the failure of the whole run.
 */
#include "diagnostics/AiParallelDirectMLSoak.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "ai/OnnxRuntimeApi.h"
#include "ai/YoloXOnnxDetector.h"
#include "diagnostics/AiNativeVideoSoak.h"
#include "diagnostics/DiagnosticFrame.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

namespace fs = std::filesystem;
using crn::Format;

constexpr int32_t kWorkers = 3;
constexpr int32_t kMemoryLogEvery = 50;

// The snapshot covers the whole process, so a row shows the memory of all workers together at the
// moment this one reached the iteration.
std::string MemoryRow(int32_t AWorker, int32_t AIteration, const TProcessMemorySnapshot& s) {
  return Format("Worker=%d iteration=%d privateMB=%d workingSetMB=%d GDI=%s USER=%s handles=%d", AWorker, AIteration,
                s.PrivateMb, s.WorkingSetMb, WindowObjectCountText(), WindowObjectCountText(), s.HandleCount);
}

void ParallelSoak(const std::string& AVideo, const std::string& AModel, int32_t AIterations, bool ATracking,
                  std::vector<std::string>& ALines) {
  Check(!AVideo.empty() && fs::is_regular_file(AVideo), "Test video is missing: " + AVideo);
  Check(!AModel.empty() && fs::is_regular_file(AModel), "Test model is missing: " + AModel);
  Check(AIterations >= 1 && AIterations <= 5000, Format("Invalid iteration count: %d.", AIterations));

  const TProcessMemorySnapshot first = CaptureProcessMemory();
  ALines.push_back("AI parallel DirectML memory soak");
  ALines.push_back("Source=" + AVideo);
  ALines.push_back("Model=" + AModel);
  ALines.push_back("Workers=" + std::to_string(kWorkers));
  ALines.push_back("IterationsPerWorker=" + std::to_string(AIterations));
  ALines.push_back(std::string("Tracking=") + (ATracking ? "True" : "False"));
  ALines.push_back("BeforePrivateMB=" + std::to_string(first.PrivateMb));
  ALines.push_back("BeforeGDI=" + WindowObjectCountText());

  std::vector<std::unique_ptr<TAiNativeSoakWorker>> workers;
  for (int32_t i = 0; i < kWorkers; ++i) {
    workers.push_back(
        std::make_unique<TAiNativeSoakWorker>(AVideo, AModel, i, kWorkers, AIterations, kMemoryLogEvery, ATracking));
  }
  // The runtime is bound and loaded here, before any worker creates a
  // detector; a runtime that cannot load fails each worker's own load.
  std::string ignored;
  TOnnxRuntimeApi::Instance().Load(std::filesystem::path(), ignored);
  {
    crn::TaskGroup tasks;
    // Each task gets a copy of the raw pointer. The vector keeps ownership and must outlive the
    // tasks, which WaitAll ensures before a worker is read or freed.
    for (const auto& worker : workers) tasks.Start([w = worker.get()] { w->Run(); });
    tasks.WaitAll();
  }

  // Rounds up exactly as the worker's constructor does, so j stays inside Memory. With 120
  // iterations and a row every 50, (120 + 49) / 50 gives 3 slots, labelled 50, 100 and, through
  // the min below, 120.
  const int32_t slots = (AIterations + kMemoryLogEvery - 1) / kMemoryLogEvery;
  for (int32_t j = 0; j < slots; ++j) {
    for (int32_t i = 0; i < kWorkers; ++i) {
      ALines.push_back(MemoryRow(i + 1, std::min(AIterations, (j + 1) * kMemoryLogEvery),
                                 workers[static_cast<std::size_t>(i)]->Memory[static_cast<std::size_t>(j)]));
    }
  }
  // Checked after the memory rows are in ALines, so they are already collected when a worker has
  // failed. The failing worker with the lowest index supplies the message.
  for (int32_t i = 0; i < kWorkers; ++i) {
    const TAiNativeSoakWorker& w = *workers[static_cast<std::size_t>(i)];
    Check(w.Ok, Format("Worker %d failed: %s", i + 1, w.ErrorText));
  }
  for (int32_t i = 0; i < kWorkers; ++i) {
    ALines.push_back(Format("Worker=%d detections=%d", i + 1, workers[static_cast<std::size_t>(i)]->DetectionTotal));
  }
  // The readers and detectors were destroyed when RunIterations returned, so growth measured here
  // is what outlives them.
  const TProcessMemorySnapshot after = CaptureProcessMemory();
  ALines.push_back("AfterWorkersPrivateMB=" + std::to_string(after.PrivateMb));
  ALines.push_back("AfterWorkersGDI=" + WindowObjectCountText());
  // Subtracted as signed 64-bit values so that a shrinking process gives a negative number: 900
  // before and 850 after prints -50.
  ALines.push_back("GrowthAfterWorkersMB=" +
                   std::to_string(static_cast<int64_t>(after.PrivateMb) - static_cast<int64_t>(first.PrivateMb)));
  ALines.push_back("Status=PASSED");
}

}  // namespace

TAiNativeSoakWorker::TAiNativeSoakWorker(std::string AFileName, std::string AModelPath, int32_t AWorkerIndex,
                                         int32_t AWorkerCount, int32_t AIterations, int32_t AMemoryLogEvery,
                                         bool AUseTracking)
    : Memory(static_cast<std::size_t>(std::max(0, (AIterations + AMemoryLogEvery - 1) / AMemoryLogEvery))),
      FFileName(std::move(AFileName)),
      FModelPath(std::move(AModelPath)),
      FWorkerIndex(AWorkerIndex),
      FWorkerCount(AWorkerCount),
      FIterations(AIterations),
      FMemoryLogEvery(AMemoryLogEvery),
      FUseTracking(AUseTracking) {}

void TAiNativeSoakWorker::Run() {
  std::string failure;
  // The failure ends here instead of leaving the task, which lets the other workers finish their
  // own iterations.
  Ok = RunCatchingFailure([this] { RunIterations(); }, failure);
  if (!Ok) ErrorText = failure;
}

void TAiNativeSoakWorker::RunIterations() {
  TVideoReader reader;
  Check(reader.OpenFile(FFileName), "Could not open worker video reader.");
  TYoloXOnnxDetector detector;
  ConfigureSoakDetector(detector);
  Check(detector.Load(FModelPath, true), "Detector load failed: " + detector.LastError());
  // A load that succeeds with another execution provider still counts as a failure, because the
  // figures would then not describe DirectML.
  Check(detector.Runner().ExecutionProvider() == oepDirectML, "Worker did not select DirectML.");
  // Lives outside the loop because tracks and events have to carry over from one iteration to the
  // next.
  TSoakTracking tracking;
  const int64_t duration = reader.DurationMs();
  std::size_t slot = 0;
  for (int32_t m = 1; m <= FIterations; ++m) {
    const int64_t target = FUseTracking
                               ? WorkerClusterSampleTimeMs(duration, FIterations, m, FWorkerIndex, FWorkerCount)
                               : WorkerEvenSampleTimeMs(duration, FIterations, m, FWorkerIndex, FWorkerCount);
    AVFrame* frame = nullptr;
    double seconds = 0;
    Check(ReadFrameAt(&reader, target, frame, seconds),
          Format("Read failed at worker %d iteration %d.", FWorkerIndex + 1, m));
    std::vector<TObjectDetection> detections;
    Check(detector.DetectFrame(frame, detections),
          Format("Detector failed at worker %d iteration %d: %s", FWorkerIndex + 1, m, detector.LastError()));
    DetectionTotal += static_cast<int32_t>(detections.size());
    if (FUseTracking) tracking.Track(m, detections, seconds, frame);
    // The last iteration fills the final slot when the count is no multiple of the interval. When
    // it is, as with 100 and 50, both conditions meet at iteration 100 and one snapshot is taken,
    // matching the 2 slots allocated.
    if ((m % FMemoryLogEvery == 0 || m == FIterations) && slot < Memory.size()) Memory[slot++] = CaptureProcessMemory();
  }
}

bool RunAiParallelDirectMLSoak(const std::string& AVideo, const std::string& AModel, int32_t AIterations,
                               bool ATracking, std::string& AReport) {
  return RunLinesReport(
      [&](std::vector<std::string>& ALines) { ParallelSoak(AVideo, AModel, AIterations, ATracking, ALines); },
      AReport);
}
