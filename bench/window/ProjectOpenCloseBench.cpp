// Opening, switching and closing a large project through the main window,
// offscreen: the longest stretch for which each step holds the main thread
// (a 1 ms heartbeat timer records the gaps between its ticks; a step that
// never returns to the event loop counts whole), the step's own time, and
// whether the archive on disk was rewritten. Closing is measured as Close
// Project and as the window's close; after the window's close, the time
// until the window is destroyed (the process could end) counts apart.
//
// The project is a real one whose bulk is an exported clip in "Reports",
// stored without compression as media is: a short clip made with the ffmpeg
// command, padded with incompressible bytes to CORVANEL_BENCH_PROJECT_GIB
// GiB (4 unless set). Everything is made in a scratch folder under TMPDIR
// and deleted at the end. Run it with private XDG_CONFIG_HOME, XDG_DATA_HOME
// and TMPDIR folders, as the program itself.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <zip.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/window/LargeProject.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using namespace crn::bench;

struct FileIdentity {
  ino_t Inode = 0;
  timespec Modified{};
};
FileIdentity Identity(const fs::path& AFile) {
  struct stat st{};
  ::stat(AFile.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
bool SameIdentity(const FileIdentity& A, const FileIdentity& B) {
  return A.Inode == B.Inode && A.Modified.tv_sec == B.Modified.tv_sec && A.Modified.tv_nsec == B.Modified.tv_nsec;
}

void BM_LargeProjectOpenSwitchClose(benchmark::State& state) {
  Scratch scratch;
  const fs::path clip = scratch.Path / "clip.mp4";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                              "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + clip.string();
  if (std::system(command.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  const char* gibText = std::getenv("CORVANEL_BENCH_PROJECT_GIB");
  const double gib = gibText && *gibText ? std::atof(gibText) : 4.0;
  const fs::path large = scratch.Path / "Large.crnproj";
  const fs::path small = scratch.Path / "Small.crnproj";
  MakeLargeProject(large, clip, static_cast<uint64_t>(gib * 1024 * 1024 * 1024));
  {
    auto project = TCRNProject::CreateNew("Small");
    project->Settings().AIModelPath = "detector.onnx";
    project->AddVideo(clip.string(), true);
    project->SaveAs(small);
  }
  const QString largeName = QString::fromStdString(large.string());
  const QString smallName = QString::fromStdString(small.string());

  for (auto _ : state) {
    crn::TCRNQtDispatcher dispatcher;
    TCRNAppSettings settings;
    crn::TCRNTestPrompts prompts;
    crn::TCRNPromptsScope scope(prompts);
    auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->show();
    QApplication::processEvents();
    if (!form->ProjectCommands().OpenProjectFile(smallName)) {
      state.SkipWithError("the small project did not open");
      return;
    }
    bool ok = true;
    const StepTimes open = MeasureStep([&] { ok = form->ProjectCommands().OpenProjectFile(largeName); });
    if (!ok || !form->CurrentProject()) {
      state.SkipWithError("the large project did not open");
      return;
    }
    const FileIdentity before = Identity(large);
    const StepTimes switchAway = MeasureStep([&] { ok = form->ProjectCommands().OpenProjectFile(smallName); });
    const bool rewrittenBySwitch = !SameIdentity(before, Identity(large));

    form->ProjectCommands().OpenProjectFile(largeName);
    const FileIdentity beforeClose = Identity(large);
    const StepTimes closeProject = MeasureStep([&] { form->ProjectCommands().actProjectCloseExecute(); });
    form->ProjectCommands().OpenProjectFile(largeName);
    const StepTimes closeWindow = MeasureStep([&] { form->close(); });
    // The window is gone; the process ends once the workspace is deleted.
    const StepTimes end = MeasureStep([&] { form.reset(); });
    const bool rewrittenByClose = !SameIdentity(beforeClose, Identity(large));

    // Once more with a change, which the close saves.
    form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->show();
    form->ProjectCommands().OpenProjectFile(largeName);
    form->CurrentProject()->Settings().GridCols = 12;
    const StepTimes changedClose = MeasureStep([&] { form->close(); });
    const StepTimes changedEnd = MeasureStep([&] { form.reset(); });
    int storedMethod = -1;
    if (zip_t* z = zip_open(large.c_str(), ZIP_RDONLY, nullptr)) {
      zip_stat_t st;
      if (zip_stat(z, "Reports/events.mp4", 0, &st) == 0) storedMethod = st.comp_method;
      zip_discard(z);
    }
    dispatcher.Close();

    state.counters["OpenLongestStepMs"] = open.LongestMs;
    state.counters["OpenMs"] = open.TotalMs;
    state.counters["SwitchLongestStepMs"] = switchAway.LongestMs;
    state.counters["SwitchMs"] = switchAway.TotalMs;
    state.counters["SwitchRewroteArchive"] = rewrittenBySwitch;
    state.counters["CloseProjectLongestStepMs"] = closeProject.LongestMs;
    state.counters["CloseProjectMs"] = closeProject.TotalMs;
    state.counters["CloseWindowLongestStepMs"] = closeWindow.LongestMs;
    state.counters["CloseWindowMs"] = closeWindow.TotalMs;
    state.counters["WindowGoneToEndMs"] = end.TotalMs;
    state.counters["CloseRewroteArchive"] = rewrittenByClose;
    state.counters["CloseChangedLongestStepMs"] = changedClose.LongestMs;
    state.counters["CloseChangedMs"] = changedClose.TotalMs;
    state.counters["ChangedWindowGoneToEndMs"] = changedEnd.TotalMs;
    state.counters["ClipStoredAfterSave"] = storedMethod == ZIP_CM_STORE;
  }
  state.counters["ArchiveGiB"] = gib;
}
BENCHMARK(BM_LargeProjectOpenSwitchClose)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
