#pragma once
// The main-window graphics-object soak: the real main window takes a flood
// of recognition progress reports (from the main thread, then from three
// workers at once) and the model input is prepared from bitmaps many times
// (on the main thread, then on three workers at once). A phase that leaves
// more than 64 graphics objects behind fails the run.
//
// The graphics-object figure is the process's live images, bitmaps and SDL
// windows, renderers and textures (platform/GraphicsObjects.h): Linux keeps
// no per-process count of window-system objects.
#include <cstdint>
#include <string>
#include <vector>

namespace crn {

// The figures taken around the four phases.
struct TAiUiGdiSoakCounts {
  int64_t BeforeGDI = 0;
  int64_t AfterProgressGDI = 0;
  int64_t BeforeConcurrentProgressGDI = 0;
  int64_t AfterConcurrentProgressGDI = 0;
  int64_t BeforePreprocessGDI = 0;
  int64_t AfterPreprocessGDI = 0;
  int64_t BeforeConcurrentGDI = 0;
  int64_t AfterConcurrentGDI = 0;
  int64_t AfterGDI = 0;
};

constexpr int64_t kAiUiGdiSoakBudget = 64;  // objects a phase may leave behind

// No phase grew by more than the budget.
bool AiUiGdiSoakPassed(const TAiUiGdiSoakCounts& counts);
// The 22 report lines, the verdict last.
std::vector<std::string> AiUiGdiSoakReportLines(const TAiUiGdiSoakCounts& counts);

// The figure the soak counts: live graphics objects of the process.
int64_t GraphicsObjectFigure();

// A test hook read from the environment: with CORVANEL_TEST_GDI_SOAK_LEAK
// set to 1, every progress report of the soak leaves one counted image
// behind (freed only when the mode ends), so the run must fail.
bool AiUiGdiSoakLeakHookEnabled();

}  // namespace crn

// "--ai-ui-gdi-soak" is on the command line.
bool IsAiUiGdiSoakRequested();

// The mode entry. False without its switch; otherwise runs the soak on the
// application object that must already exist, writes
// "Corvanel-AiUiGdiSoak.log", sets the exit code (0 or 2) and returns true.
// A worker or preprocessing failure is not caught: it leaves the mode
// without a report, after the clean-up.
bool RunAiUiGdiSoakCommandLine();
