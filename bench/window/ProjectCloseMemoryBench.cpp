// What the window holds after a busy day's project is closed, offscreen:
// the resident memory (VmRSS) of the idle window before the open, its peak
// (VmHWM) from the open until the close, and what it holds right after the
// close and 5, 10, 30 and 60 s later, each against the idle window before
// the open. The window is left to its event loop meanwhile, as a user
// leaves it; nothing here trims the heap.
//
// The project holds one video (a short clip made with the ffmpeg command)
// whose recognised result is a busy day's (about 830 MB of file, 2,880
// events). It is made in a scratch folder under TMPDIR and deleted at the
// end, unless CORVANEL_BENCH_DAY_PROJECT names an archive: that one is used
// when it exists and made there otherwise (and kept), so that the real
// program can be measured on the same project. Run it with private
// XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "bench/window/LargeProject.h"
#include "platform/ProcessHeap.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::StatusKb;

// The project: the clip beside the archive, its day's result saved as the
// recognition result (and the same without recognised frames as the motion
// result it belongs to).
void MakeDayProject(const fs::path& archive) {
  fs::create_directories(archive.parent_path());
  const fs::path video = archive.parent_path() / (archive.stem().string() + ".mp4");
  if (!crn::bench::MakeClip(video, 4)) throw std::runtime_error("ffmpeg could not make the clip");
  auto project = TCRNProject::CreateNew(archive.stem().string());
  project->Settings().AIModelPath = "detector.onnx";
  TCRNProjectFile* file = project->AddVideo(video.string(), true).File;
  auto save = [&](const TQZMotionAnalysisResult& result, const char* kind) {
    const fs::path saved = MakeUniqueResultFileName(project->ResultsPath(), file->FileId, kind);
    fs::create_directories(saved.parent_path());
    result.SaveToJson(saved);
    return (fs::path("Results") / saved.filename()).string();
  };
  std::unique_ptr<TQZMotionAnalysisResult> result = crn::bench::BusyDayResult();
  result->FileName = video.string();
  result->MotionComplete = true;
  result->MotionSettingsSignature = "motion-signature";
  result->SourceFileId = file->FileId;
  file->ResultJsonFileName = save(*result, "ai");
  for (const auto& event : result->Events()) {
    event->AIFrames().clear();
    event->AITracks().clear();
  }
  result->RecognitionComplete = false;
  file->MotionResultJsonFileName = save(*result, "md");
  file->HasSavedRecognition = true;
  file->RecognitionNeedsUpdate = false;
  file->Status = pfsAiDone;
  project->SaveAs(archive);
}

void Settle(int milliseconds) { crn::bench::WaitFor([] { return false; }, milliseconds); }

double MbSince(int64_t baseKb, const char* field = "VmRSS") { return double(StatusKb(field) - baseKb) / 1024.0; }

void BM_DayProjectClosed(benchmark::State& state) {
  crn::bench::Scratch scratch;
  const char* named = std::getenv("CORVANEL_BENCH_DAY_PROJECT");
  const fs::path archive = named && *named ? fs::path(named) : scratch.Path / "Day.crnproj";
  if (!fs::exists(archive)) {
    MakeDayProject(archive);
    // What making it left free is not the window's.
    crn::GiveFreedMemoryBack();
  }

  for (auto _ : state) {
    crn::TCRNQtDispatcher dispatcher;
    TCRNAppSettings settings;
    crn::TCRNTestPrompts prompts;
    crn::TCRNPromptsScope scope{prompts};
    auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->resize(1600, 1000);
    form->show();
    // The window as a user finds it before the Open command.
    Settle(3000);
    const int64_t idleKb = StatusKb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
    if (!form->ProjectCommands().OpenProjectFile(QString::fromStdString(archive.string())) ||
        !crn::bench::WaitFor(
            [&] { return !form->Displayed().ResultPending() && form->Displayed().Result() != nullptr; }, 900000)) {
      state.SkipWithError("the day's result was not shown");
      return;
    }
    // The video list reads its strip of the result meanwhile.
    Settle(10000);
    state.counters["open peak MB"] = MbSince(idleKb, "VmHWM");
    state.counters["shown MB"] = MbSince(idleKb);
    form->ProjectCommands().actProjectCloseExecute();
    state.counters["closed 0 s MB"] = MbSince(idleKb);
    int waited = 0;
    for (const int seconds : {5, 10, 30, 60}) {
      Settle((seconds - waited) * 1000);
      waited = seconds;
      state.counters["closed " + std::to_string(seconds) + " s MB"] = MbSince(idleKb);
    }
    state.counters["idle before MB"] = double(idleKb) / 1024.0;
    form.reset();
    dispatcher.Close();
  }
}

}  // namespace

BENCHMARK(BM_DayProjectClosed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
