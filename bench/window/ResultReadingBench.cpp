// Showing long saved results in the main window, offscreen: opening a
// project whose selected file has a result, switching to another such
// project, and clicking from card to card, with results of about 10 MB and
// about 240 MB. The longest gap of the main thread's heartbeat from the
// step's start until the result is shown (the window froze that long) is
// measured as the other window benchmarks measure it, and the peak memory
// of the process
// (VmHWM, counted from a trimmed heap before each size) is reported with
// it. Everything is made in a scratch folder under TMPDIR; run it with
// private XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "bench/window/LargeProject.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;

using crn::bench::WaitFor;

void PressKey(QWidget* AWidget, Qt::Key AKey) {
  QKeyEvent press(QEvent::KeyPress, AKey, Qt::NoModifier);
  QApplication::sendEvent(AWidget, &press);
  QKeyEvent release(QEvent::KeyRelease, AKey, Qt::NoModifier);
  QApplication::sendEvent(AWidget, &release);
}

bool ResultShown(crn::TMainForm& AForm) {
  return !AForm.Displayed().ResultPending() && AForm.Displayed().Result() != nullptr;
}

using crn::bench::StepTimes;

// The step and, unless AWaitForResult is false, the wait until the shown
// result is ready: the longest main-thread gap and the time until then.
StepTimes MeasureStep(crn::TMainForm& AForm, const std::function<void()>& AStep, bool AWaitForResult = true) {
  crn::bench::MainThreadGaps gaps;
  AStep();
  if (AWaitForResult)
    WaitFor([&] { return ResultShown(AForm); }, 600000);
  else
    WaitFor([] { return false; }, 200);  // what the step left to the event loop (freeing, say)
  return gaps.Stop();
}

// A saved project of two videos, each with a saved result of AMinutes; the
// size of one result file.
double MakeProject(const fs::path& AArchive, const fs::path& AFolder, int32_t AMinutes) {
  auto project = TCRNProject::CreateNew(AArchive.stem().string());
  project->Settings().AIModelPath = "detector.onnx";
  double resultMb = 0;
  for (const char* name : {"a.mp4", "b.mp4"}) {
    const fs::path video = AFolder / name;
    // Two different clips, so that neither counts as the other's duplicate.
    if (!crn::bench::MakeClip(video, name[0] == 'a' ? 2 : 3)) throw std::runtime_error("ffmpeg could not make the clip");
    TCRNProjectFile* file = project->AddVideo(video.string(), true).File;
    auto result = crn::bench::RecognisedResult(AMinutes, 60);
    result->MotionComplete = true;
    result->SourceFileId = file->FileId;
    const fs::path saved = MakeUniqueResultFileName(project->ResultsPath(), file->FileId, "md");
    fs::create_directories(saved.parent_path());
    result->SaveToJson(saved);
    file->MotionResultJsonFileName = (fs::path("Results") / saved.filename()).string();
    resultMb = static_cast<double>(fs::file_size(saved)) / 1e6;
  }
  project->SaveAs(AArchive);
  return resultMb;
}

void BM_ShowLongResult(benchmark::State& state) {
  const int32_t minutes = static_cast<int32_t>(state.range(0));
  crn::bench::Scratch scratch;
  const fs::path first = scratch.Path / "First.crnproj";
  const fs::path second = scratch.Path / "Second.crnproj";
  fs::create_directories(scratch.Path / "one");
  fs::create_directories(scratch.Path / "two");
  const double resultMb = MakeProject(first, scratch.Path / "one", minutes);
  MakeProject(second, scratch.Path / "two", minutes);

  for (auto _ : state) {
    crn::TCRNQtDispatcher dispatcher;
    TCRNAppSettings settings;
    crn::TCRNTestPrompts prompts;
    crn::TCRNPromptsScope scope(prompts);
    ResetPeak();
    const int64_t baseKb = StatusKb("VmRSS");
    auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->show();
    QApplication::processEvents();
    bool ok = true;
    const StepTimes open =
        MeasureStep(*form, [&] { ok = form->ProjectCommands().OpenProjectFile(QString::fromStdString(first.string())); });
    if (!ok || !ResultShown(*form)) {
      state.SkipWithError("the first project's result was not shown");
      return;
    }
    const StepTimes switched =
        MeasureStep(*form, [&] { ok = form->ProjectCommands().OpenProjectFile(QString::fromStdString(second.string())); });
    TCRNVideoFileListView* list = form->FileListView();
    list->setFocus();
    const StepTimes down = MeasureStep(*form, [&] { PressKey(list, Qt::Key_Down); });
    const StepTimes up = MeasureStep(*form, [&] { PressKey(list, Qt::Key_Up); });
    // Ai Scan reads the saved result before it starts (here it then stops:
    // the benchmark has no detector model).
    const StepTimes aiScan = MeasureStep(*form, [&] { form->AnalysisJobs().StartAiRescanSelected(); }, false);
    const StepTimes close =
        MeasureStep(*form, [&] { form->ProjectCommands().actProjectCloseExecute(); }, false);
    form.reset();
    dispatcher.Close();
    state.counters["OpenLongestGapMs"] = open.LongestMs;
    state.counters["OpenReadyMs"] = open.TotalMs;
    state.counters["SwitchLongestGapMs"] = switched.LongestMs;
    state.counters["SwitchReadyMs"] = switched.TotalMs;
    state.counters["CardClickLongestGapMs"] = std::max(down.LongestMs, up.LongestMs);
    state.counters["CardClickReadyMs"] = std::max(down.TotalMs, up.TotalMs);
    state.counters["AiScanStartLongestGapMs"] = aiScan.LongestMs;
    state.counters["CloseLongestGapMs"] = close.LongestMs;
    state.counters["PeakAddedMB"] = static_cast<double>(StatusKb("VmHWM") - baseKb) / 1024.0;
  }
  state.counters["ResultMB"] = resultMb;
}
BENCHMARK(BM_ShowLongResult)->Arg(30)->Arg(720)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
