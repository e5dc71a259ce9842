/*
 * Checks motion area arithmetic, the detector mask parser and the rule by which a file's mask
 * replaces the project's, on small values built in memory. RunChecks goes through them in order,
 * and the first failure ends the run and supplies the report text. The command line entry turns
 * that result into an exit code and a log.
 */
#include "diagnostics/MotionMaskTests.h"

#include <cmath>
#include <vector>

#include "diagnostics/DiagnosticFrame.h"
#include "motion/QZFastMotionScanner.h"
#include "motion/QZMotionDetectionCore.h"
#include "project/CRNProjectModel.h"

namespace {

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 8;

// An absolute tolerance, because 1 / 144 * 100 = 0.69444... has no exact binary form.
bool Near(double AValue, double AExpected) { return std::fabs(AValue - AExpected) <= 0.000001; }

void RunChecks() {
  TCRNProjectSettings settings;
  TCRNProjectFileOverrides overrides;

  // The motion area is measured against the whole 16 x 9 grid, never against
  // the cells a mask leaves active.
  Check(Near(ActiveCellPercent(1, 144), 0.6944444444444444),
        "One active cell must use the complete 16x9 grid denominator.");
  Check(Near(ActiveCellPercent(9, 144), 6.25), "A nine-cell ROI must not normalize motion area to 100 percent.");
  Check(ActiveCellPercent(1, 0) == 0.0, "An empty detector grid must report zero motion area.");

  // The states are 0 none, 1 half and 2 disabled; 3 is the first value past the range and is used
  // below as the unknown state.
  std::vector<TQZMotionCoreCellMask> cells;
  std::string message;
  Check(ParseDetectorMaskJson("[0,1,2,0]", 2, 2, cells, message), "A valid 2x2 mask was rejected: " + message);
  Check(cells.size() == 4 && cells[0] == mcmNone && cells[1] == mcmHalf && cells[2] == mcmDisabled,
        "Valid mask states were parsed incorrectly.");
  Check(!ParseDetectorMaskJson("[0,1,2]", 2, 2, cells, message), "A mask with the wrong cell count must be rejected.");
  Check(message.find("requires 4") != std::string::npos,
        "Wrong-size mask error does not explain the required cell count.");
  Check(!ParseDetectorMaskJson("[0,1,3,0]", 2, 2, cells, message), "An unknown mask state must be rejected.");
  Check(!ParseDetectorMaskJson("{\"mask\":[0,1,2,0]}", 2, 2, cells, message),
        "A non-array mask payload must be rejected.");

  settings.UseMask = true;
  settings.GridCols = 2;
  settings.GridRows = 2;
  settings.MaskGridCols = 2;
  settings.MaskGridRows = 2;
  settings.MaskData = "[0,0,2,2]";
  overrides.ApplyToSettings(&settings);
  Check(settings.MaskData == "[0,0,2,2]", "A file without an override must inherit the project mask.");

  overrides.HasMaskOverride = true;
  overrides.MaskGridCols = 2;
  overrides.MaskGridRows = 2;
  overrides.MaskData = "[2,2,0,0]";
  // Cleared on purpose, so the check passes only if the override itself switches the mask on.
  settings.UseMask = false;
  overrides.ApplyToSettings(&settings);
  Check(settings.UseMask && settings.MaskData == "[2,2,0,0]" && settings.MaskGridCols == 2 &&
            settings.MaskGridRows == 2,
        "A file mask override must replace the project mask and enable it.");
}

}  // namespace

bool RunMotionMaskTests(std::string& AReport) {
  AReport.clear();
  if (!RunCatchingFailure(RunChecks, AReport)) return false;
  // The count is plain text: change it, and the header's copy, when a Check is added to or removed
  // from RunChecks.
  AReport = "Motion mask tests passed: 11/11.";
  return true;
}

bool RunMotionMaskTestsCommandLine() {
  // Without the switch the exit code stays untouched and no report is written.
  if (!HasSwitch("--motion-mask-tests")) return false;
  std::string report;
  const bool passed = RunMotionMaskTests(report);
  SetExitCode(passed ? kPassExitCode : kFailExitCode);
  WriteReportMessage(DiagnosticReportPath("MotionMaskTests"), report);
  return true;
}
