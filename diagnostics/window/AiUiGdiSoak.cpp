/*
 * Drives the real main window and the image preprocessing through four load phases and compares
 * the count of live graphics objects before and after each. TSoakRun owns everything the phases
 * use; its Execute sets up the window, runs the phases in a fixed order and returns the counts,
 * which free functions then judge and format. Set-up is done before a phase's first figure, so
 * that it is not charged to the phase. In the progress phase with workers, the main thread has to
 * keep handling events and dispatcher calls, because the workers' reports depend on it.
 */
#include "diagnostics/window/AiUiGdiSoak.h"

#include <QApplication>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/CRNBitmap.h"
#include "ai/ImagePreprocessor.h"
#include "diagnostics/DiagnosticFrame.h"
#include "platform/GraphicsObjects.h"
#include "platform/Threading.h"
#include "project/CRNAppSettings.h"
#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNCountedImage.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "ui/AboutUnit.h"
#include "ui/CRNPreviewPlayback.h"
#include "ui/CRNPreviewSurface.h"
#include "ui/MainUnit.h"

namespace crn {
namespace {

constexpr const char* kSwitch = "--ai-ui-gdi-soak";
constexpr int kProgressIterations = 500;
constexpr int kWorkers = 3;
constexpr int kConcurrentProgressIterations = 200;
constexpr int kPreprocessIterations = 500;
constexpr int kConcurrentPreprocessIterations = 500;
constexpr int kBitmapWidth = 1920;
constexpr int kBitmapHeight = 1080;
constexpr int kModelSize = 640;

// One format text per worker, each taking the iteration and the iteration count, in that order. A
// literal percent sign added here would have to be doubled, because the text goes through Format.
const char* const kWorkerLines[kWorkers] = {
    "AI worker 1/3: synthetic sampling plan event %d/%d | frames 24 | pts/gaps "
    "163165,163365(+200),163565(+200),163765(+200),189141(+24576),189341(+200),189541(+200),193776(+3235) | "
    "profile read 10 bitmap 3 preprocess 8 tensor 1 ort 100 output 2 track 1 total 125",
    "AI worker 2/3: synthetic sampling plan event %d/%d | frames 24 | pts/gaps "
    "9124550,9124750(+200),9124950(+200),9162033(+36083),9162233(+200),9173902(+10469),9174102(+200) | "
    "profile read 10 bitmap 3 preprocess 8 tensor 1 ort 100 output 2 track 1 total 125",
    "AI worker 3/3: synthetic sampling plan event %d/%d | frames 24 | pts/gaps "
    "16871700,16871900(+200),16872100(+200),16880735(+7635),16880935(+200),16901113(+18978),16901313(+200) | "
    "profile read 10 bitmap 3 preprocess 8 tensor 1 ort 100 output 2 track 1 total 125",
};

std::unique_ptr<TCRNBitmap> FilledBitmap(uint8_t red, uint8_t green, uint8_t blue) {
  auto bitmap = std::make_unique<TCRNBitmap>(kBitmapWidth, kBitmapHeight, pf24bit);
  bitmap->FillRect(0, 0, kBitmapWidth, kBitmapHeight, red, green, blue);
  return bitmap;
}

// One preparation of the model input as the recognition does it.
bool Preprocess(const TCRNBitmap& bitmap, TImagePreprocessWorkspace& workspace) {
  // The outputs are local and dropped on return; the workspace is what carries over from one call
  // to the next.
  TSingleArray tensor;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  return PreprocessBitmapWithWorkspace(&bitmap, kModelSize, kModelSize, otlNHWC, icoRGB, nmZeroToOne, &workspace,
                                       tensor, letterbox, profile);
}


// Everything the run holds; its destruction is the clean-up, also when an
// error leaves the run early: the log bracket is closed, the workers are
// joined, the bitmaps and workspaces freed, and the window goes without its
// own shutdown work (no settings written, no project saved).
class TSoakRun {
 public:
  TSoakRun() = default;
  TSoakRun(const TSoakRun&) = delete;
  TSoakRun& operator=(const TSoakRun&) = delete;

  ~TSoakRun() {
    // Still active when an error struck between BeginAiLogUpdate and EndAiLogUpdate.
    if (FWindow && FWindow->AiLogUpdateActive()) FWindow->EndAiLogUpdate();
    // Workers blocked on the main thread are released before they are joined.
    FDispatcher.Close();
    FTasks.reset();
    // Only after the tasks have been joined, since the workers read these bitmaps and write to
    // these workspaces.
    for (auto& workspace : FWorkerWorkspaces) workspace.reset();
    for (auto& bitmap : FWorkerBitmaps) bitmap.reset();
    FWorkspace.reset();
    FBitmap.reset();
    if (FWindow) {
      FWindow->DetachDestroyHandler();
      FWindow.reset();
    }
    // The hook's images live until here, so they are still counted in every figure that Execute
    // takes.
    std::lock_guard<std::mutex> lock(FLeakLock);
    FLeaked.clear();
  }

  // Runs the phases in order on the main thread. An error in any of them leaves at once, without
  // counts, and the destructor cleans up.
  TAiUiGdiSoakCounts Execute() {
    TAiUiGdiSoakCounts counts;
    // Read once before any worker starts; afterwards the threads only read the flag, so it needs
    // no lock.
    FLeakHook = AiUiGdiSoakLeakHookEnabled();
    CheckPreviewSurface();
    OpenMainWindow();
    ShowAboutBox();

    // The main window is open and the about box is gone again, so neither counts as growth of the
    // first phase.
    counts.BeforeGDI = GraphicsObjectFigure();
    FWindow->AnalysisJobs().ResetProgressPercent();
    FWindow->BeginAiLogUpdate();
    for (int i = 1; i <= kProgressIterations; ++i) {
      Progress(double(i) / kProgressIterations,
               Format("Synthetic AI progress %d/%d | profile diagnostic message", i, kProgressIterations));
      // Events are handled after each report, so the window deals with the flood as it comes and
      // not in one batch at the end.
      QCoreApplication::processEvents();
    }
    FWindow->EndAiLogUpdate();
    // Lets the window handle what closing the log update left queued before the figure is taken.
    QCoreApplication::processEvents();
    counts.AfterProgressGDI = GraphicsObjectFigure();

    counts.BeforeConcurrentProgressGDI = GraphicsObjectFigure();
    FWindow->BeginAiLogUpdate();
    RunConcurrentProgress();
    FWindow->EndAiLogUpdate();
    counts.AfterConcurrentProgressGDI = GraphicsObjectFigure();

    // Bitmap and workspace are made before the figure, so the phase is charged with what the 500
    // preparations leave behind, not with its own input.
    FBitmap = FilledBitmap(32, 96, 160);
    FWorkspace = std::make_unique<TImagePreprocessWorkspace>();
    counts.BeforePreprocessGDI = GraphicsObjectFigure();
    for (int i = 1; i <= kPreprocessIterations; ++i)
      if (!Preprocess(*FBitmap, *FWorkspace))
        throw DiagnosticException(Format("Synthetic preprocessing failed at iteration %d.", i));
    counts.AfterPreprocessGDI = GraphicsObjectFigure();

    for (int k = 0; k < kWorkers; ++k) {
      // Red is 32, 64 and 96 for the three workers, so each has an image of its own.
      FWorkerBitmaps[k] = FilledBitmap(static_cast<uint8_t>(32 * (k + 1)), 96, 160);
      FWorkerWorkspaces[k] = std::make_unique<TImagePreprocessWorkspace>();
    }
    counts.BeforeConcurrentGDI = GraphicsObjectFigure();
    RunConcurrentPreprocessing();
    counts.AfterConcurrentGDI = GraphicsObjectFigure();
    // Set against BeforeGDI this spans the whole run, including the bitmaps made between the
    // phases and still held here. It is reported but not judged.
    counts.AfterGDI = GraphicsObjectFigure();
    return counts;
  }

 private:
  // Takes a surface without a main window through clearing, suspending and resuming. It compares
  // nothing, so it fails only by an error, and the surface is gone before the first figure.
  void CheckPreviewSurface() {
    TCRNPreviewSurface surface;
    surface.Clear(QString());
    surface.SetRenderingSuspended(true);
    surface.SetRenderingSuspended(false);
  }

  void OpenMainWindow() {
    FWindow = std::make_unique<TMainForm>(FDispatcher, AppSettings);
    FWindow->setGeometry(50, 50, 1752, 1041);
    FWindow->show();
    // On screen first, so the preview has made its SDL objects before the
    // first figure is taken.
    WaitUntilOnScreen(*FWindow);
    TCRNPreviewSurface* surface = FWindow->Playback().EnsurePreviewSurface();
    // Takes the overlay through both playing states and back, so that what drawing them creates
    // exists before the first figure.
    for (const bool playing : {false, true, false}) {
      surface->SetOverlayState(true, playing, true, true);
      QCoreApplication::processEvents();
    }
  }

  // The box is shown, gets its events handled once and is destroyed on return.
  void ShowAboutBox() {
    auto about = std::make_unique<TAboutForm>(nullptr);
    about->show();
    QCoreApplication::processEvents();
  }

  // The window's progress handler; any thread.
  void Progress(double progress, const std::string& message) {
    FWindow->AnalysisJobs().AiRescanProgress(progress, message);
    if (FLeakHook) {
      // The image is made outside the lock, which guards just the list. With the hook on, the
      // first phase leaves 500 images and the second 3 times 200, both far above the budget of 64.
      QImage leaked = NewCountedImage(QSize(1, 1), QImage::Format_RGB32);
      std::lock_guard<std::mutex> lock(FLeakLock);
      FLeaked.push_back(std::move(leaked));
    }
  }

  void RunConcurrentProgress() {
    for (std::string& error : FWorkerErrors) error.clear();
    // The tasks hold a reference to this counter. It is a member and not a local, so it outlives
    // this call if an error leaves the loop below while workers still run.
    std::atomic<int32_t>& done = FProgressWorkersDone;
    done = 0;
    FTasks = std::make_unique<TaskGroup>();
    for (int k = 0; k < kWorkers; ++k) {
      FTasks->Start([this, k, &done] {
        try {
          for (int i = 1; i <= kConcurrentProgressIterations; ++i)
            Progress(double(i) / kConcurrentProgressIterations,
                     Format(kWorkerLines[k], i, kConcurrentProgressIterations));
        } catch (const std::exception& error) {
          // The text is kept and thrown again on the main thread once all workers have ended.
          FWorkerErrors[k] = error.what();
        }
        // Counted after the catch, so a worker that failed is counted too; otherwise the loop
        // below would wait for it forever.
        done.fetch_add(1);
      });
    }
    // The workers' reports complete only while the main thread runs them.
    while (done.load() < kWorkers) {
      QCoreApplication::processEvents();
      // The condition lets the pump stop once the last worker has finished, and the short limit
      // brings control back to the window's own events.
      FDispatcher.Pump([&done] { return done.load() >= kWorkers; }, std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QCoreApplication::processEvents();
    // Reached after all three have counted themselves done. Waiting here earlier would block the
    // thread that their reports need.
    FTasks->WaitAll();
    FTasks.reset();
    // With several failures, the lowest-numbered worker's text is the one thrown.
    for (const std::string& error : FWorkerErrors)
      if (!error.empty()) throw DiagnosticException(error);
  }

  // Each worker has its own bitmap and workspace, so nothing is shared between them. The work does
  // not go through the window, so the main thread can simply wait.
  void RunConcurrentPreprocessing() {
    for (std::string& error : FWorkerErrors) error.clear();
    FTasks = std::make_unique<TaskGroup>();
    for (int k = 0; k < kWorkers; ++k) {
      FTasks->Start([this, k] {
        try {
          for (int i = 1; i <= kConcurrentPreprocessIterations; ++i)
            if (!Preprocess(*FWorkerBitmaps[k], *FWorkerWorkspaces[k]))
              throw DiagnosticException(Format("Concurrent preprocessing worker %d failed at %d.", k + 1, i));
        } catch (const std::exception& error) {
          FWorkerErrors[k] = error.what();
        }
      });
    }
    FTasks->WaitAll();
    FTasks.reset();
    for (const std::string& error : FWorkerErrors)
      if (!error.empty()) throw DiagnosticException(error);
  }

  // Declared before the window, which is built on it, and therefore destroyed after it.
  TCRNQtDispatcher FDispatcher;
  std::unique_ptr<TMainForm> FWindow;
  std::unique_ptr<TaskGroup> FTasks;
  std::unique_ptr<TCRNBitmap> FBitmap;
  std::unique_ptr<TImagePreprocessWorkspace> FWorkspace;
  std::unique_ptr<TCRNBitmap> FWorkerBitmaps[kWorkers];
  std::unique_ptr<TImagePreprocessWorkspace> FWorkerWorkspaces[kWorkers];
  // Each worker writes only its own entry; the main thread reads them after
  // the workers ended.
  std::string FWorkerErrors[kWorkers];
  std::atomic<int32_t> FProgressWorkersDone{0};
  bool FLeakHook = false;
  std::mutex FLeakLock;
  std::list<QImage> FLeaked;
};

}  // namespace

// Each phase is held against its own starting figure: 64 more objects pass, 65 fail, and a drop
// passes. The growth of several phases is not added up.
bool AiUiGdiSoakPassed(const TAiUiGdiSoakCounts& C) {
  return C.AfterProgressGDI <= C.BeforeGDI + kAiUiGdiSoakBudget &&
         C.AfterConcurrentProgressGDI <= C.BeforeConcurrentProgressGDI + kAiUiGdiSoakBudget &&
         C.AfterPreprocessGDI <= C.BeforePreprocessGDI + kAiUiGdiSoakBudget &&
         C.AfterConcurrentGDI <= C.BeforeConcurrentGDI + kAiUiGdiSoakBudget;
}

std::vector<std::string> AiUiGdiSoakReportLines(const TAiUiGdiSoakCounts& C) {
  // The cast makes the value match %lld on platforms where int64_t is a plain long.
  auto line = [](const char* name, int64_t value) { return Format("%s=%lld", name, static_cast<long long>(value)); };
  return {
      "AI UI GDI soak",
      line("Iterations", kProgressIterations),
      line("BeforeGDI", C.BeforeGDI),
      line("AfterProgressGDI", C.AfterProgressGDI),
      line("DeltaProgressGDI", C.AfterProgressGDI - C.BeforeGDI),
      line("ConcurrentProgressWorkers", kWorkers),
      line("ConcurrentProgressIterationsPerWorker", kConcurrentProgressIterations),
      line("BeforeConcurrentProgressGDI", C.BeforeConcurrentProgressGDI),
      line("AfterConcurrentProgressGDI", C.AfterConcurrentProgressGDI),
      line("DeltaConcurrentProgressGDI", C.AfterConcurrentProgressGDI - C.BeforeConcurrentProgressGDI),
      line("PreprocessIterations", kPreprocessIterations),
      line("BeforePreprocessGDI", C.BeforePreprocessGDI),
      line("AfterPreprocessGDI", C.AfterPreprocessGDI),
      line("DeltaPreprocessGDI", C.AfterPreprocessGDI - C.BeforePreprocessGDI),
      line("ConcurrentWorkers", kWorkers),
      line("ConcurrentIterationsPerWorker", kConcurrentPreprocessIterations),
      line("BeforeConcurrentGDI", C.BeforeConcurrentGDI),
      line("AfterConcurrentGDI", C.AfterConcurrentGDI),
      line("DeltaConcurrentGDI", C.AfterConcurrentGDI - C.BeforeConcurrentGDI),
      line("AfterGDI", C.AfterGDI),
      line("DeltaGDI", C.AfterGDI - C.BeforeGDI),
      AiUiGdiSoakPassed(C) ? "Status=PASSED" : "Status=FAILED",
  };
}

int64_t GraphicsObjectFigure() { return LiveGraphicsObjects(); }

bool AiUiGdiSoakLeakHookEnabled() {
  // Exactly "1" turns the hook on; an unset variable or any other text leaves it off.
  const char* value = std::getenv("CORVANEL_TEST_GDI_SOAK_LEAK");
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace crn

bool IsAiUiGdiSoakRequested() { return HasSwitch(crn::kSwitch); }

bool RunAiUiGdiSoakCommandLine() {
  if (!IsAiUiGdiSoakRequested()) return false;
  // Widgets cannot be made without a QApplication, so this stops before the run is built.
  if (!QApplication::instance()) throw crn::DiagnosticException("The GDI soak needs the window toolkit.");
  SetExitCode(0);
  const std::filesystem::path report = DiagnosticReportPath("AiUiGdiSoak");
  // The run's clean-up comes last, also when an error leaves it early.
  crn::TSoakRun run;
  const crn::TAiUiGdiSoakCounts counts = run.Execute();
  SetExitCode(crn::AiUiGdiSoakPassed(counts) ? 0 : 2);
  WriteReportLines(report, crn::AiUiGdiSoakReportLines(counts));
  return true;
}
