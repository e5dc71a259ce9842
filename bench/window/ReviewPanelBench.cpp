// The review screen on a long recording: selecting a video whose saved
// motion result covers three hours (reading it, filtering it for low motion,
// building the event list and the review texts), and recomputing the
// window's command states with that result shown, which runs after every
// change the window makes.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "bench/LongMotionResult.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "review/CRNQtDispatcher.h"
#include "ui/MainUnit.h"

namespace {

struct ReviewWindow {
  QTemporaryDir Home;
  crn::TCRNQtDispatcher Dispatcher;
  TCRNAppSettings Settings;
  std::unique_ptr<crn::TMainForm> Form;
  TCRNProjectFile* File = nullptr;

  ReviewWindow() {
    qputenv("XDG_CONFIG_HOME", (Home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (Home.path() + "/data").toUtf8());
    Form = std::make_unique<crn::TMainForm>(Dispatcher, &Settings);
    Form->CreateNewProject("Bench", false);
    const std::string source = (Home.path() + "/camera.mp4").toStdString();
    std::ofstream(source) << "not decoded here";
    File = Form->AddVideoFileToProject(QString::fromStdString(source));
    auto result = crn::bench::LongResult(5);
    result->DurationMs = 3 * 3600 * 1000;
    result->MotionComplete = true;
    result->SourceFileId = File->FileId;
    const auto name = MakeUniqueResultFileName(Form->CurrentProject()->ResultsPath(), File->FileId, "md");
    std::filesystem::create_directories(name.parent_path());
    result->SaveToJson(name);
    File->MotionResultJsonFileName = name.string();
  }
};

void BM_SelectVideoWithThreeHourResult(benchmark::State& state) {
  ReviewWindow w;
  for (auto _ : state) {
    w.Form->LoadFileResult(w.File, false);
    benchmark::DoNotOptimize(w.Form->DisplayedResult());
  }
  state.counters["events"] = static_cast<double>(w.Form->DisplayedResult()->Events().size());
}
BENCHMARK(BM_SelectVideoWithThreeHourResult)->Unit(benchmark::kMillisecond);

void BM_UpdateActionStatesWithThreeHourResult(benchmark::State& state) {
  ReviewWindow w;
  w.Form->LoadFileResult(w.File, false);
  for (auto _ : state) w.Form->UpdateActionStates();
}
BENCHMARK(BM_UpdateActionStatesWithThreeHourResult)->Unit(benchmark::kMicrosecond);

}  // namespace
