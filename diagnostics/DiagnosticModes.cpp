#include "diagnostics/DiagnosticModes.h"

#include "diagnostics/AiNativeVideoSoak.h"
#include "diagnostics/AiParityHarness.h"
#include "diagnostics/AiReaderRecycleTest.h"
#include "diagnostics/ByteTrackTests.h"
#include "diagnostics/DiagnosticFrame.h"
#include "diagnostics/FFmpegPreprocessTests.h"
#include "diagnostics/MotionBenchmark.h"
#include "diagnostics/MotionMaskTests.h"
#include "diagnostics/OnnxOutputBufferSoak.h"

namespace {

using ModeEntry = bool (*)();

bool TryEntries(std::initializer_list<ModeEntry> AEntries, int32_t& AExitCode) {
  for (const ModeEntry entry : AEntries) {
    if (entry()) {
      AExitCode = ExitCode();
      return true;
    }
  }
  return false;
}

}  // namespace

bool TryRunModesBeforeToolkit(int32_t& AExitCode) {
  // The local-timeline self-test comes right after the ONNX modes; it needs
  // the window-side controls it checks, so it lives in diagnostics/window
  // and the program entry offers it the run next.
  return TryEntries({RunMotionMaskTestsCommandLine, RunByteTrackTestsCommandLine,
                     RunFFmpegPreprocessTestsCommandLine, RunAiReaderRecycleTestCommandLine,
                     RunOnnxModelTestsCommandLine},
                    AExitCode);
}

bool TryRunModesAfterToolkitSetup(int32_t& AExitCode) {
  // The soak's entry also accepts its window switch; that variant runs only
  // once the main window is shown (the program entry calls the same entry
  // after the modes here and after showing the window).
  if (!IsAiNativeVideoSoakUiRequested() && TryEntries({RunAiNativeVideoSoakCommandLine}, AExitCode)) return true;
  return TryEntries({RunAiParityCommandLine, RunMotionBenchmarkCommandLine}, AExitCode);
}

bool TryRunDiagnosticMode(int32_t& AExitCode) {
  return TryRunModesBeforeToolkit(AExitCode) || TryRunModesAfterToolkitSetup(AExitCode);
}
