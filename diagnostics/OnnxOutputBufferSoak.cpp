/*
 * Measures the process's private memory around repeated YOLOv8 inferences, turns the figures into
 * report lines, and picks which of the three model modes a command line asks for. Both soaks
 * prepare one input tensor up front and feed it to every inference, so the figures follow the
 * runners and their outputs, not the preprocessing. Each soak adds its lines to a shared vector as
 * it goes, and the Status line comes last, after every check has held. The legacy switch is read
 * by each soak and again for the report name, so the two agree.
 */
#include "diagnostics/OnnxOutputBufferSoak.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "ai/ImagePreprocessor.h"
#include "ai/OnnxModelRunner.h"
#include "ai/OnnxRuntimeApi.h"
#include "diagnostics/DiagnosticFrame.h"
#include "diagnostics/OnnxModelTests.h"
#include "platform/Numbers.h"
#include "platform/ProcessCounters.h"

namespace {

// Inclusive: growth of 256 MB passes, 257 MB fails.
constexpr int64_t kReuseGrowthLimitMb = 256;
// Also sets where warm-up ends, so changing it moves the baseline of the growth check.
constexpr int32_t kSampleEvery = 25;

bool LegacyOutputBuffers() { return HasSwitch("--legacy-output-buffers"); }
std::string ModeLine(bool ALegacy) { return ALegacy ? "Mode=legacy" : "Mode=reuse"; }

// The soak input, prepared once: test bitmap B letterboxed into the AMD
// YOLOv8 input.
struct SoakInput {
  TSingleArray Tensor;
  // Batch, height, width, channels: must agree with the 640 by 640 size and the otlNHWC layout
  // passed to PreprocessBitmap.
  std::vector<int64_t> Shape{1, 640, 640, 3};
};

bool PrepareSoakInput(SoakInput& AInput) {
  const std::unique_ptr<TCRNBitmap> bitmap = MakeOnnxTestBitmapB();
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  return PreprocessBitmap(bitmap.get(), 640, 640, otlNHWC, icoRGB, nmZeroToOne, AInput.Tensor, letterbox, profile);
}

void OutputBufferSoak(std::vector<std::string>& ALines) {
  const bool legacy = LegacyOutputBuffers();
  const int32_t iterations = std::max(GetIntOption("--iterations", 400), 2);
  // A short run takes its last inference as the warm point: 10 iterations give 10, the default 400
  // gives 25. Without the minimum, a run below 25 would keep the after-load figure and count its
  // first inferences as growth.
  const int32_t warmIteration = std::min(iterations, kSampleEvery);
  const std::filesystem::path model = RequireOnnxTestModel("yolov8m.onnx");
  SoakInput input;
  Check(PrepareSoakInput(input), "Could not prepare soak-test input tensor.");

  TOnnxModelRunner runner;
  // Chosen before LoadModel, so the setting is in place when the model is loaded.
  runner.SetReuseOutputBuffers(!legacy);
  Check(runner.LoadModel(model, true), "Could not load AMD YOLOv8: " + runner.LastError());

  ALines.push_back("ONNX output-buffer soak test");
  ALines.push_back(ModeLine(legacy));
  ALines.push_back("Provider=" + ExecutionProviderToText(runner.ExecutionProvider()));
  ALines.push_back("Iterations=" + std::to_string(iterations));
  int64_t warm = PrivateMemoryMB();
  ALines.push_back("AfterLoadPrivateMB=" + std::to_string(warm));
  const auto start = std::chrono::steady_clock::now();

  std::vector<TOnnxTensorData> outputs;
  for (int32_t i = 1; i <= iterations; ++i) {
    Check(runner.RunFloatTensorAllOutputs(input.Tensor, input.Shape, outputs),
          crn::Format("Inference %d failed: %s", i, runner.LastError()));
    // A fallback to outputs allocated per run need not fail an inference, so reuse is checked
    // after each one.
    if (!legacy) {
      Check(runner.OutputBufferReuseActive(), crn::Format("Output reuse became inactive at inference %d: %s", i,
                                                          runner.OutputBufferFallbackReason()));
    }
    // The default 400 samples iterations 1, 25, 50 and so on up to 400, 17 in all. An iteration
    // that meets several conditions is still reported once.
    if (i == 1 || i == warmIteration || i % kSampleEvery == 0 || i == iterations) {
      const int64_t privateMb = PrivateMemoryMB();
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      ALines.push_back(crn::Format("Sample iteration=%d privateMB=%d elapsedMS=%d", i, privateMb,
                                   static_cast<int64_t>(elapsed)));
      if (i == warmIteration) warm = privateMb;
    }
    // Drops this run's tensors, so the end figure taken after the loop includes no outputs held
    // here.
    outputs.clear();
  }

  const int64_t end = PrivateMemoryMB();
  const int64_t growth = end - warm;
  ALines.push_back("WarmPrivateMB=" + std::to_string(warm));
  ALines.push_back("EndPrivateMB=" + std::to_string(end));
  ALines.push_back("GrowthAfterWarmupMB=" + std::to_string(growth));
  if (!legacy) {
    Check(growth <= kReuseGrowthLimitMb, crn::Format("Private memory grew by %d MB after warm-up; limit is %d MB.",
                                                     growth, kReuseGrowthLimitMb));
  }
  ALines.push_back("Status=PASSED");
}

// Both runners are alive together but take turns on this one thread. The defaults make 3 cycles of
// 2 runners with 50 inferences each, 300 in all.
void SessionCycles(std::vector<std::string>& ALines) {
  const bool legacy = LegacyOutputBuffers();
  const int32_t cycles = std::max(GetIntOption("--cycles", 3), 1);
  const int32_t iterations = std::max(GetIntOption("--iterations", 50), 2);
  const std::filesystem::path model = RequireOnnxTestModel("yolov8m.onnx");
  SoakInput input;
  Check(PrepareSoakInput(input), "Could not prepare session-cycle input tensor.");

  ALines.push_back("ONNX two-worker session-cycle test");
  ALines.push_back(ModeLine(legacy));
  ALines.push_back("Workers=2");
  ALines.push_back("Cycles=" + std::to_string(cycles));
  ALines.push_back("IterationsPerWorker=" + std::to_string(iterations));
  // Taken after the input is prepared and before any session exists, so the shared tensor does not
  // show up as retained growth.
  const int64_t baseline = PrivateMemoryMB();
  ALines.push_back("BeforeSessionsPrivateMB=" + std::to_string(baseline));

  for (int32_t cycle = 1; cycle <= cycles; ++cycle) {
    std::array<std::unique_ptr<TOnnxModelRunner>, 2> runners;
    std::array<std::vector<TOnnxTensorData>, 2> outputs;
    for (int32_t j = 0; j < 2; ++j) {
      runners[j] = std::make_unique<TOnnxModelRunner>();
      runners[j]->SetReuseOutputBuffers(!legacy);
      Check(runners[j]->LoadModel(model, true),
            crn::Format("Cycle %d worker %d load failed: %s", cycle, j, runners[j]->LastError()));
      Check(runners[j]->ExecutionProvider() == oepDirectML,
            crn::Format("Cycle %d worker %d did not select DirectML.", cycle, j));
    }
    ALines.push_back(crn::Format("Cycle=%d afterLoadPrivateMB=%d", cycle, PrivateMemoryMB()));
    for (int32_t k = 1; k <= iterations; ++k) {
      for (int32_t j = 0; j < 2; ++j) {
        TOnnxModelRunner& runner = *runners[j];
        Check(runner.RunFloatTensorAllOutputs(input.Tensor, input.Shape, outputs[j]),
              crn::Format("Cycle %d worker %d inference %d failed: %s", cycle, j, k, runner.LastError()));
        if (!legacy) {
          Check(runner.OutputBufferReuseActive(), crn::Format("Cycle %d worker %d disabled output reuse: %s", cycle, j,
                                                              runner.OutputBufferFallbackReason()));
        }
        outputs[j].clear();
      }
    }
    ALines.push_back(crn::Format("Cycle=%d afterInferencePrivateMB=%d", cycle, PrivateMemoryMB()));
    // Outputs and both runners must be gone before the next reading, which is meant to show what
    // stays behind without a session. The figure is reported and has no limit.
    outputs = {};
    runners[0].reset();
    runners[1].reset();
    const int64_t afterFree = PrivateMemoryMB();
    ALines.push_back(crn::Format("Cycle=%d afterFreePrivateMB=%d retainedGrowthMB=%d", cycle, afterFree,
                                 afterFree - baseline));
  }
  ALines.push_back("Status=PASSED");
}

}  // namespace

// The shift divides by 1048576 and drops the remainder, so a difference of two readings can be off
// by just under one MB.
int64_t PrivateMemoryMB() { return crn::ReadProcessCounters().privateBytes >> 20; }

bool RunOnnxOutputBufferSoak(std::string& AReport) { return RunLinesReport(OutputBufferSoak, AReport); }

bool RunOnnxSessionCycleTest(std::string& AReport) { return RunLinesReport(SessionCycles, AReport); }

// The else-if order decides when several switches are given. The suffix keeps legacy and reuse
// reports of a soak in separate files; the model tests have no such variants.
bool RunOnnxModelTestsCommandLine() {
  const bool legacy = LegacyOutputBuffers();
  const char* const suffix = legacy ? "-Legacy" : "-Reuse";
  std::string report;
  std::string reportName;
  int32_t failCode = 0;
  bool passed = false;
  if (HasSwitch("--onnx-output-session-cycles")) {
    passed = RunOnnxSessionCycleTest(report);
    reportName = std::string("OnnxOutputSessionCycles") + suffix;
    failCode = 6;
  } else if (HasSwitch("--onnx-output-buffer-soak")) {
    passed = RunOnnxOutputBufferSoak(report);
    reportName = std::string("OnnxOutputBufferSoak") + suffix;
    failCode = 5;
  } else if (HasSwitch("--onnx-model-tests")) {
    passed = RunOnnxModelTests(report);
    reportName = "OnnxModelTests";
    failCode = 4;
  } else {
    // No mode was asked for, and the exit code stays untouched.
    return false;
  }
  SetExitCode(passed ? 0 : failCode);
  // The model tests report one message; the soaks' reports end their lines
  // themselves.
  WriteReportMessage(DiagnosticReportPath(reportName), report);
  return true;
}
