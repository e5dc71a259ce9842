// Leaving a project while a long result is being unpacked from its file,
// offscreen: Close Project, a switch to another project, the window's close
// (and its destruction after it) and Remove File, each started as soon as
// the read of it has inflated its first block. Reported per step: the longest gap
// of a 1 ms heartbeat on the main thread (the step and what it leaves to the
// event loop for 200 ms) and the most processor time the thread spent in
// one such gap, the step's own time, whether the unpack was still
// under way when the step began, and, for the steps that leave the project,
// whether its workspace was gone afterwards.
//
// The project holds two videos: the first (shown on opening, read by the
// window) with a short result, the second with a busy day's recognised
// result of about 900 MB, which the video list reads where it lies for its
// card. Made
// once at CORVANEL_BENCH_UNPACK_PROJECT (a .crnproj; its clips go beside
// it) when no such file is there, else reused; without the variable, in a
// scratch folder under TMPDIR, deleted at the end. Run it with private
// XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders, as the program itself.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <QApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bench/LongMotionResult.h"
#include "bench/window/LargeProject.h"
#include "platform/Guid.h"
#include "project/storage/ArchivedEntries.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using namespace crn::bench;

void MakeDayProject(const fs::path& AArchive) {
  const fs::path folder = AArchive.parent_path();
  fs::create_directories(folder);
  auto project = TCRNProject::CreateNew(AArchive.stem().string());
  project->Settings().AIModelPath = "detector.onnx";
  for (int i = 0; i < 2; ++i) {
    const fs::path video = folder / (i == 0 ? "short.mp4" : "day.mp4");
    if (!MakeClip(video, i == 0 ? 2 : 3)) throw std::runtime_error("ffmpeg could not make the clip");
    TCRNProjectFile* file = project->AddVideo(video.string(), true).File;
    std::unique_ptr<TQZMotionAnalysisResult> result = i == 0 ? RecognisedResult(10, 20) : BusyDayResult(104);
    result->FileName = video.string();
    result->MotionComplete = true;
    result->SourceFileId = file->FileId;
    const fs::path saved = MakeUniqueResultFileName(project->ResultsPath(), file->FileId, "md");
    fs::create_directories(saved.parent_path());
    result->SaveToJson(saved);
    file->MotionResultJsonFileName = file->ResultJsonFileName = (fs::path("Results") / saved.filename()).string();
  }
  project->SaveAs(AArchive);
}

// The blocks of the day's result inflated so far, and by how many reads.
std::mutex gDayLock;
std::string gDayEntry;
std::atomic<int> gDayBlocks{0};
void CountDayBlocks(const std::string& AName, uint64_t, const std::atomic<bool>*) {
  std::lock_guard<std::mutex> guard(gDayLock);
  if (AName == gDayEntry) ++gDayBlocks;
}

struct Window {
  crn::TCRNQtDispatcher Dispatcher;
  TCRNAppSettings Settings;
  crn::TCRNTestPrompts Prompts;
  crn::TCRNPromptsScope Scope{Prompts};
  std::unique_ptr<crn::TMainForm> Form = std::make_unique<crn::TMainForm>(Dispatcher, &Settings);
  Window() {
    Form->resize(1000, 700);
    Form->show();
    QApplication::processEvents();
  }
  ~Window() {
    Form.reset();
    Dispatcher.Close();
  }
};

void BM_LeaveDuringUnpack(benchmark::State& state) {
  std::unique_ptr<Scratch> scratch;
  fs::path large;
  if (const char* given = std::getenv("CORVANEL_BENCH_UNPACK_PROJECT"); given && *given) {
    large = given;
  } else {
    scratch = std::make_unique<Scratch>();
    large = scratch->Path / "Day.crnproj";
  }
  if (!fs::exists(large)) MakeDayProject(large);
  const fs::path small = large.parent_path() / "Small-leave.crnproj";
  if (!fs::exists(small)) {
    auto project = TCRNProject::CreateNew("Small-leave");
    project->Settings().AIModelPath = "detector.onnx";
    project->SaveAs(small);
  }
  // Each step opens a copy: Remove File saves the project without a file.
  const fs::path copy = large.parent_path() / ("Leave-" + crn::NewGuidText().substr(1, 8) + ".crnproj");
  struct RemoveCopy {
    const fs::path& File;
    ~RemoveCopy() {
      std::error_code ec;
      fs::remove(File, ec);
    }
  } removeCopy{copy};
  const QString largeName = QString::fromStdString(copy.string());
  const QString smallName = QString::fromStdString(small.string());

  struct Step {
    const char* Name;
    std::function<void(Window&)> Run;
    bool Leaves;
    bool ShowDay;  // the day's file selected, so that the window reads it
  };
  const Step steps[] = {
      {"CloseProject", [](Window& w) { w.Form->ProjectCommands().actProjectCloseExecute(); }, true, false},
      {"Switch", [&](Window& w) { w.Form->ProjectCommands().OpenProjectFile(smallName); }, true, false},
      {"CloseWindow", [](Window& w) { w.Form->close(); }, true, false},
      {"RemoveFile", [](Window& w) { w.Form->ProjectCommands().actVideoRemoveFileExecute(); }, false, false},
      {"RemoveShownFile", [](Window& w) { w.Form->ProjectCommands().actVideoRemoveFileExecute(); }, false, true},
  };
  for (auto _ : state) {
    for (const Step& step : steps) {
      fs::copy_file(large, copy, fs::copy_options::overwrite_existing);
      Window w;
      if (!w.Form->ProjectCommands().OpenProjectFile(largeName)) {
        state.SkipWithError("the project did not open");
        return;
      }
      TCRNProject* project = w.Form->CurrentProject();
      const fs::path workspace = project->ProjectRoot();
      const TCRNProjectFile* day = project->Files().back().get();
      const fs::path dayResult = project->ResolveProjectFileName(day->ResultJsonFileName);
      if (step.ShowDay) w.Form->FileListView()->SetSelectedFileId(day->FileId);
      {
        std::lock_guard<std::mutex> guard(gDayLock);
        gDayEntry = dayResult.lexically_relative(workspace).generic_string();
        gDayBlocks = 0;
      }
      crn::SetTakeBlockHook(&CountDayBlocks);
      const bool started = WaitFor(
          [&] {
            w.Form->FileListView()->repaint();
            return gDayBlocks.load() > 0;
          },
          120000);
      const bool unpacking = started && w.Form->FileListView()->Workers().ResultWorkerBusy();
      const StepTimes times = MeasureStep([&] {
        step.Run(w);
        WaitFor([] { return false; }, 200);
      });
      StepTimes end;
      if (std::string(step.Name) == "CloseWindow") end = MeasureStep([&] { w.Form.reset(); });
      const std::string name = step.Name;
      state.counters[name + "LongestStepMs"] = times.LongestMs;
      state.counters[name + "LongestCpuMs"] = times.LongestCpuMs;
      state.counters[name + "Ms"] = times.TotalMs - 200;
      state.counters[name + "WhileUnpacking"] = unpacking;
      if (step.Leaves) state.counters[name + "WorkspaceGone"] = !fs::exists(workspace);
      if (name == "CloseWindow") {
        state.counters["WindowGoneToEndMs"] = end.TotalMs;
        state.counters["WindowGoneToEndCpuMs"] = end.LongestCpuMs;
      }
      if (w.Form) w.Form->ProjectCommands().actProjectCloseExecute();
      crn::SetTakeBlockHook(nullptr);
    }
  }
  // The largest result the project file holds, as inflated.
  double largestMb = 0;
  if (zip_t* z = zip_open(large.c_str(), ZIP_RDONLY, nullptr)) {
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0)
        largestMb = std::max(largestMb, static_cast<double>(st.size) / 1e6);
    }
    zip_discard(z);
  }
  state.counters["LargestResultMB"] = largestMb;
}
BENCHMARK(BM_LeaveDuringUnpack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
