// Showing long saved results in the main window, offscreen: opening a
// project whose selected file has a result, switching to another such
// project, and clicking from card to card, with results of about 10 MB and
// about 240 MB; and a busy day's result of about 830 MB through the whole
// review (open, the minute after, paging, filters, zoom, scroll, a click
// back, a switch). The longest gap of the main thread's heartbeat from the
// step's start until the result is shown (the window froze that long) is
// measured as the other window benchmarks measure it, and the peak memory
// of the process
// (VmHWM, counted from a trimmed heap before each size) is reported with
// it. The day's open is also set beside a RapidJSON pass over the same file
// in the same run, with its processor time by thread and its own peak.
// Everything is made in a scratch folder under TMPDIR; run it with
// private XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR folders.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QTreeView>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/JsonValueCount.h"
#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "bench/window/LargeProject.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;

using crn::bench::MakeDayProject;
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

// A main window of its own, with scripted prompts; the peak memory counts
// from the moment it is made.
struct BenchWindow {
  crn::TCRNQtDispatcher Dispatcher;
  TCRNAppSettings Settings;
  crn::TCRNTestPrompts Prompts;
  crn::TCRNPromptsScope Scope{Prompts};
  int64_t BaseKb = 0;
  std::unique_ptr<crn::TMainForm> Form;

  BenchWindow() {
    ResetPeak();
    BaseKb = StatusKb("VmRSS");
    Form = std::make_unique<crn::TMainForm>(Dispatcher, &Settings);
  }
  // Closes the window; the memory it took at the most, in MB.
  double Close() {
    Form.reset();
    Dispatcher.Close();
    return static_cast<double>(StatusKb("VmHWM") - BaseKb) / 1024.0;
  }
};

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
    BenchWindow window;
    std::unique_ptr<crn::TMainForm>& form = window.Form;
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
    const double peakMb = window.Close();
    state.counters["OpenLongestGapMs"] = open.LongestMs;
    state.counters["OpenReadyMs"] = open.TotalMs;
    state.counters["SwitchLongestGapMs"] = switched.LongestMs;
    state.counters["SwitchReadyMs"] = switched.TotalMs;
    state.counters["CardClickLongestGapMs"] = std::max(down.LongestMs, up.LongestMs);
    state.counters["CardClickReadyMs"] = std::max(down.TotalMs, up.TotalMs);
    state.counters["AiScanStartLongestGapMs"] = aiScan.LongestMs;
    state.counters["CloseLongestGapMs"] = close.LongestMs;
    state.counters["PeakAddedMB"] = peakMb;
  }
  state.counters["ResultMB"] = resultMb;
}
BENCHMARK(BM_ShowLongResult)->Arg(30)->Arg(720)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Runs the event loop for AMilliseconds: what a step left to it (the first
// paints, a queued completion) runs in the step's measure.
void Settle(int AMilliseconds) { WaitFor([] { return false; }, AMilliseconds); }

// The step, the wait for the shown result when AWaitForResult, then ASettleMs
// of the event loop (the first paints): the longest main-thread gap of all.
StepTimes MeasureShown(crn::TMainForm& AForm, const std::function<void()>& AStep, bool AWaitForResult,
                       int ASettleMs = 1000) {
  crn::bench::MainThreadGaps gaps;
  AStep();
  if (AWaitForResult) WaitFor([&] { return ResultShown(AForm); }, 900000);
  Settle(ASettleMs);
  return gaps.Stop();
}

// The longest of ACount steps, each measured with its settling.
StepTimes LongestOf(int ACount, const std::function<void(int)>& AStep, int ASettleMs = 150) {
  StepTimes longest;
  for (int i = 0; i < ACount; ++i) {
    crn::bench::MainThreadGaps gaps;
    AStep(i);
    Settle(ASettleMs);
    const StepTimes step = gaps.Stop();
    longest.LongestMs = std::max(longest.LongestMs, step.LongestMs);
    longest.LongestCpuMs = std::max(longest.LongestCpuMs, step.LongestCpuMs);
    longest.TotalMs += step.TotalMs;
  }
  return longest;
}

// Seconds of the quiet stretch after the open (CORVANEL_BENCH_AFTER_SECONDS,
// 60 unless set).
int AfterOpenSeconds() {
  const char* text = std::getenv("CORVANEL_BENCH_AFTER_SECONDS");
  return text && *text ? std::atoi(text) : 60;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// What a plain JSON parse of the file costs on one core: RapidJSON's SAX
// reader over a 64 KiB FileReadStream, counting the values and building
// nothing; the open is measured against it. Seconds of wall and processor
// time.
std::pair<double, double> RapidJsonPass(const fs::path& AFile) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = crn::bench::MainThreadCpuMs() / 1e3;
  benchmark::DoNotOptimize(crn::bench::CountJsonValues(AFile));
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(),
          crn::bench::MainThreadCpuMs() / 1e3 - cpu};
}

// The processor time each thread of the process spends in a span: the
// threads are looked at every 20 ms, so that one that ends within the span
// counts up to its last look; the process's own count (which keeps what
// ended threads took) gives the total.
class ThreadCpuSampler {
 public:
  ThreadCpuSampler() : FMainTid(::gettid()), FStartTotal(ProcessCpuSeconds()) {
    Look(FStart);
    FThread = std::thread([this] {
      FSamplerTid = ::gettid();
      while (!FStop.load()) {
        Look(FLast);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~ThreadCpuSampler() { Stop(); }

  struct Times {
    double Total = 0;
    double Main = 0;
    std::vector<double> Others;  // largest first
  };
  Times Stop() {
    if (FThread.joinable()) {
      FStop = true;
      FThread.join();
      Look(FLast);
      FTotal = ProcessCpuSeconds() - FStartTotal;
    }
    Times times;
    times.Total = FTotal;
    for (const auto& [tid, seconds] : FLast) {
      const auto before = FStart.find(tid);
      const double spent = seconds - (before == FStart.end() ? 0.0 : before->second);
      if (tid == FMainTid)
        times.Main = spent;
      else if (tid != FSamplerTid.load() && spent > 0)
        times.Others.push_back(spent);
    }
    std::sort(times.Others.rbegin(), times.Others.rend());
    return times;
  }

 private:
  static void Look(std::map<int, double>& AInto) {
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return;
    while (const dirent* entry = ::readdir(tasks)) {
      const int tid = std::atoi(entry->d_name);
      if (tid <= 0) continue;
      std::unique_ptr<FILE, int (*)(FILE*)> stat(
          std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r"), &std::fclose);
      if (!stat) continue;
      char line[1024] = {};
      if (!std::fgets(line, sizeof line, stat.get())) continue;
      const char* after = std::strrchr(line, ')');  // the name may hold spaces
      if (!after) continue;
      unsigned long long utime = 0, stime = 0;
      // After the name: state, then fields 4 to 13, then utime and stime.
      if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
        AInto[tid] = static_cast<double>(utime + stime) / tick;
    }
    ::closedir(tasks);
  }

  const int FMainTid;
  std::atomic<int> FSamplerTid{0};
  const double FStartTotal;
  double FTotal = 0;
  std::map<int, double> FStart, FLast;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A busy day's result (about 830 MB, 2,880 recognised events, 503,616
// samples) in the window: the longest main-thread step from the open
// through the first paints, in the minute after it (the video list reads
// the result too), paging the event list, changing the filters, zooming and
// scrolling the timeline, a click to the other card and back, and a switch
// to another such project.
void BM_ShowDayResult(benchmark::State& state) {
  crn::bench::Scratch scratch;
  const fs::path first = scratch.Path / "DayFirst.crnproj";
  const fs::path second = scratch.Path / "DaySecond.crnproj";
  fs::create_directories(scratch.Path / "one");
  fs::create_directories(scratch.Path / "two");
  const double resultMb = MakeDayProject(first, scratch.Path / "one", scratch.Path / "day.motion.json");
  MakeDayProject(second, scratch.Path / "two", scratch.Path / "day2.motion.json");
  malloc_trim(0);

  for (auto _ : state) {
    BenchWindow window;
    std::unique_ptr<crn::TMainForm>& form = window.Form;
    form->resize(1920, 1040);
    form->show();
    // What the window does once as it first shows (the preview's renderer
    // on an X display) is done before the open, as it is by the time a
    // user reaches the Open command.
    Settle(2000);
    bool ok = true;
    // The parse the open is measured against, in the same run.
    const auto [passWall, passCpu] = RapidJsonPass(scratch.Path / "day.motion.json");
    // The open's peak counts from a trimmed heap.
    const int64_t windowPeakKb = StatusKb("VmHWM");
    ResetPeak();
    const int64_t openBaseKb = StatusKb("VmRSS");
    ThreadCpuSampler openCpu;
    const StepTimes open = MeasureShown(
        *form, [&] { ok = form->ProjectCommands().OpenProjectFile(QString::fromStdString(first.string())); }, true);
    const ThreadCpuSampler::Times openTimes = openCpu.Stop();
    const double openPeakMb = static_cast<double>(StatusKb("VmHWM") - openBaseKb) / 1024.0;
    ThreadCpuSampler afterCpu;
    if (!ok || !ResultShown(*form) || form->Displayed().Result()->Events().size() < 1000) {
      state.SkipWithError("the day's result was not shown");
      return;
    }
    const StepTimes after = MeasureShown(*form, [] {}, false, AfterOpenSeconds() * 1000);
    const ThreadCpuSampler::Times afterTimes = afterCpu.Stop();
    // The open and the minute after it: the video list reads its strips then.
    const double openAndAfterPeakMb = static_cast<double>(StatusKb("VmHWM") - openBaseKb) / 1024.0;

    const crn::TMainFormControls& c = form->Controls();
    QTreeView* events = c.ListEvents;
    events->setFocus();
    const StepTimes paging = LongestOf(30, [&](int) { PressKey(events, Qt::Key_Down); });

    QComboBox* objects = c.ComboObjectFilter;
    QComboBox* kinds = c.ComboResultFilter;
    const StepTimes filter = LongestOf(4, [&](int i) {
      if (i == 0) objects->setCurrentIndex(objects->findText("truck"));
      if (i == 1) kinds->setCurrentIndex(1);  // People
      if (i == 2) objects->setCurrentIndex(0);
      if (i == 3) kinds->setCurrentIndex(0);
      form->ReviewPanel().ResultFilterChange();
    });

    TQZMotionTimeline* timeline = form->MotionTimeline();
    const StepTimes zoom = LongestOf(12, [&](int i) { i < 8 ? timeline->ZoomIn() : timeline->ZoomOut(); });
    const StepTimes scroll = LongestOf(12, [&](int i) { i < 6 ? timeline->ScrollRight() : timeline->ScrollLeft(); });

    TCRNVideoFileListView* list = form->FileListView();
    list->setFocus();
    const StepTimes down = MeasureShown(*form, [&] { PressKey(list, Qt::Key_Down); }, true);
    const StepTimes back = MeasureShown(*form, [&] { PressKey(list, Qt::Key_Up); }, true);
    const StepTimes switched = MeasureShown(
        *form, [&] { ok = form->ProjectCommands().OpenProjectFile(QString::fromStdString(second.string())); }, true);
    const StepTimes close = MeasureShown(*form, [&] { form->ProjectCommands().actProjectCloseExecute(); }, false);
    const double peakMb = std::max(window.Close(), static_cast<double>(windowPeakKb - window.BaseKb) / 1024.0);
    // Each step's longest gap, and the most processor time the main thread
    // spent between two of its events in it (what the step itself costs,
    // whatever else the machine runs).
    const std::pair<const char*, StepTimes> steps[] = {
        {"Open", open},     {"AfterOpen", after}, {"Paging", paging},     {"Filter", filter},
        {"Zoom", zoom},     {"Scroll", scroll},   {"CardClick", down},    {"ClickBack", back},
        {"Switch", switched}, {"Close", close}};
    for (const auto& [name, times] : steps) {
      state.counters[std::string(name) + "LongestGapMs"] = times.LongestMs;
      state.counters[std::string(name) + "LongestCpuMs"] = times.LongestCpuMs;
    }
    state.counters["OpenReadyMs"] = open.TotalMs;
    state.counters["PeakAddedMB"] = peakMb;
    // From Open to shown beside one RapidJSON pass over the same file.
    state.counters["RapidJsonPassMs"] = passWall * 1e3;
    state.counters["OpenToShownInPasses"] = open.TotalMs / 1e3 / passWall;
    // The processor time of the open (through the first paints) and of the
    // minute after, by thread, and in RapidJSON passes (whole reads).
    auto threads = [&](const char* AName, const ThreadCpuSampler::Times& ATimes) {
      const std::string name(AName);
      state.counters[name + "CpuS"] = ATimes.Total;
      state.counters[name + "CpuInPasses"] = ATimes.Total / passCpu;
      state.counters[name + "MainThreadCpuS"] = ATimes.Main;
      for (size_t i = 0; i < 3; ++i)
        state.counters[name + "Thread" + std::to_string(i + 1) + "CpuS"] = i < ATimes.Others.size() ? ATimes.Others[i] : 0;
    };
    threads("Open", openTimes);
    threads("AfterOpen", afterTimes);
    state.counters["OpenPeakAddedMB"] = openPeakMb;
    state.counters["OpenPeakPerFileByte"] = openPeakMb * 1.048576 / resultMb;
    state.counters["OpenAndAfterPeakPerFileByte"] = openAndAfterPeakMb * 1.048576 / resultMb;
  }
  state.counters["ResultMB"] = resultMb;
}
BENCHMARK(BM_ShowDayResult)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
