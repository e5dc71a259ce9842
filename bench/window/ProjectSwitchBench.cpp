// Switching between two projects through the recent-projects menu on the
// real main window: the longest gap between the ticks of a 20 ms timer on
// the main thread, over the switch (the open box's quiet moment or box
// included) and over what the switch leaves queued after it returns
// (settings write, the list's workers, the preview's first picture), for a
// settle time of CORVANEL_BENCH_SETTLE_MS (1500 unless set).
//
// Each project holds three real clips (made with the ffmpeg command) with a
// saved motion result. Run it under a display for the SDL renderer to take
// part, as the program does:
//   xvfb-run -a -s "-screen 0 1280x800x24" env QT_QPA_PLATFORM=xcb bench_ProjectSwitchBench
// Offscreen the surface makes no renderer. Everything goes into a scratch
// folder beside the program (on disk, so the settings file's flush costs
// what it costs there), with private XDG folders, deleted at the end.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "motion/QZMotionEvents.h"
#include "platform/Guid.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

// A motion result of a 4 s clip: a sample every 100 ms, three events.
std::unique_ptr<TQZMotionAnalysisResult> ClipResult(const std::string& AFileId) {
  auto r = std::make_unique<TQZMotionAnalysisResult>();
  r->DurationMs = 4000;
  r->MotionComplete = true;
  r->SourceFileId = AFileId;
  r->MotionIntensityThresholdPercent = 40;
  const std::vector<std::pair<int64_t, int64_t>> events{{300, 900}, {1500, 2300}, {2900, 3600}};
  for (int64_t t = 0; t < 4000; t += 100) {
    TQZMotionSample s;
    s.TimeMs = t;
    s.FrameIndex = t / 100;
    for (const auto& [start, end] : events)
      if (t >= start && t <= end) {
        s.HasMotion = true;
        s.MotionScore = 45;
        s.AreaPercent = 25;
      }
    r->AddSample(s);
  }
  for (const auto& [start, end] : events) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = start;
    e->EndTimeMs = end;
    e->Status = mesKept;
    e->MotionScore = 45;
    e->AreaPercent = 25;
    r->Events().push_back(std::move(e));
  }
  return r;
}

void MakeProject(const fs::path& AArchive, const std::string& AName, const std::vector<fs::path>& AClips) {
  auto project = TCRNProject::CreateNew(AName);
  project->Settings().AIModelPath = "detector.onnx";
  for (const fs::path& clip : AClips) {
    TCRNProjectFile* file = project->AddVideo(clip.string(), true).File;
    const fs::path name = MakeUniqueResultFileName(project->ResultsPath(), file->FileId, "md");
    fs::create_directories(name.parent_path());
    ClipResult(file->FileId)->SaveToJson(name);
    file->MotionResultJsonFileName = (fs::path("Results") / name.filename()).string();
    file->Status = pfsMdDone;
  }
  project->SaveAs(AArchive);
}

// The longest gap between ticks of a 20 ms timer while it runs; a stretch
// that never returns to the event loop counts whole.
class GapMeter {
 public:
  GapMeter() {
    FTick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FTick, &QTimer::timeout, [this] { Mark(); });
  }
  void Start() {
    FClock.start();
    FLast = 0;
    FLongest = 0;
    FTick.start(20);
  }
  void Mark() {
    const qint64 now = FClock.elapsed();
    FLongest = std::max(FLongest, now - FLast);
    FLast = now;
  }
  qint64 Stop() {
    Mark();
    FTick.stop();
    return FLongest;
  }
  qint64 Elapsed() const { return FClock.elapsed(); }

 private:
  QTimer FTick;
  QElapsedTimer FClock;
  qint64 FLast = 0;
  qint64 FLongest = 0;
};

// Runs the event loop (idle between events) for a while.
void RunEventsFor(qint64 AMs) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(AMs), &loop, &QEventLoop::quit);
  loop.exec();
}

struct Scratch {
  Scratch() : Path(fs::current_path() / ("corvanel-switch-" + crn::NewGuidText().substr(1, 8))) {
    fs::create_directories(Path / "config");
    fs::create_directories(Path / "data");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

void BM_ProjectSwitch(benchmark::State& state) {
  Scratch scratch;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((scratch.Path / "config").string()));
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((scratch.Path / "data").string()));
  if (qEnvironmentVariableIsEmpty("SDL_AUDIODRIVER")) qputenv("SDL_AUDIODRIVER", "dummy");
  std::vector<fs::path> clipsA, clipsB;
  for (int i = 0; i < 6; ++i) {
    const fs::path clip = scratch.Path / ("clip" + std::to_string(i) + ".mp4");
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 4 -c:v libx264 "
        "-preset ultrafast -pix_fmt yuv420p " + clip.string();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg could not make the clips");
      return;
    }
    (i < 3 ? clipsA : clipsB).push_back(clip);
  }
  const fs::path a = scratch.Path / "A.crnproj", b = scratch.Path / "B.crnproj";
  MakeProject(a, "A", clipsA);
  MakeProject(b, "B", clipsB);
  const QString names[2] = {QString::fromStdString(a.string()), QString::fromStdString(b.string())};
  const char* settleText = std::getenv("CORVANEL_BENCH_SETTLE_MS");
  const qint64 settleMs = settleText && *settleText ? std::atoll(settleText) : 1500;
  constexpr int kSwitches = 8;

  for (auto _ : state) {
    crn::TCRNQtDispatcher dispatcher;
    TCRNAppSettings settings;
    crn::TCRNTestPrompts prompts;
    crn::TCRNPromptsScope scope(prompts);
    auto form = std::make_unique<crn::TMainForm>(dispatcher, &settings);
    form->resize(1280, 800);
    form->show();
    RunEventsFor(300);
    if (!form->ProjectCommands().OpenProjectFile(names[0])) {
      state.SkipWithError("project A did not open");
      return;
    }
    RunEventsFor(settleMs);
    std::vector<double> during, after, whole;
    GapMeter meter;
    for (int i = 1; i <= kSwitches; ++i) {
      meter.Start();
      form->ProjectCommands().RecentProjectClick(names[i % 2]);
      const qint64 inCall = meter.Stop();
      meter.Start();
      RunEventsFor(settleMs);
      const qint64 settled = meter.Stop();
      if (!form->CurrentProject()) {
        state.SkipWithError("a switch left no project open");
        return;
      }
      during.push_back(static_cast<double>(inCall));
      after.push_back(static_cast<double>(settled));
      whole.push_back(static_cast<double>(std::max(inCall, settled)));
    }
    form->close();
    form.reset();
    dispatcher.Close();
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["LongestGapMs"] = *std::max_element(whole.begin(), whole.end());
    state.counters["MedianLongestGapMs"] = median(whole);
    state.counters["InSwitchCallMaxMs"] = *std::max_element(during.begin(), during.end());
    state.counters["AfterSwitchMaxMs"] = *std::max_element(after.begin(), after.end());
    state.counters["Switches"] = kSwitches;
  }
}
BENCHMARK(BM_ProjectSwitch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
