// The Open dialog over a main window, through the program's own prompts:
// ten opens in a row, each answered with a file, after a large write that
// leaves the disk with work queued (CORVANEL_BENCH_DIRTY_MB, 64 unless set,
// written without a sync just before each close). The figures: the longest
// main-thread step from the command until the dialog shows, and from the
// answer until the window has it back, and how many closes wrote Qt's
// settings file (each write syncs it to disk twice on the main thread).
// Run it with a private XDG_CONFIG_HOME and TMPDIR. A second benchmark shows
// the dialog again and again in a folder a recorder keeps writing into.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/window/LargeProject.h"
#include "bench/window/MinMedianMax.h"
#include "qtlayer/CRNPrompts.h"

namespace {

namespace fs = std::filesystem;
using crn::bench::Figures;
using crn::bench::StepTimes;
using crn::bench::WaitFor;

int DirtyMegabytes() {
  const char* text = std::getenv("CORVANEL_BENCH_DIRTY_MB");
  return text && *text ? std::atoi(text) : 64;
}

fs::file_time_type Stamp(const fs::path& AFile) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(AFile, ec);
  return ec ? fs::file_time_type{} : t;
}

void BM_OpenDialogOverTheWindow(benchmark::State& state) {
  crn::bench::Scratch scratch;
  const fs::path project = scratch.Path / "Yard.crnproj";
  std::ofstream(project) << "x";
  const fs::path dirty = scratch.Path / "dirty.bin";
  const std::string block(1 << 20, 'd');
  const fs::path settingsFile = QSettings(QSettings::UserScope, "QtProject").fileName().toStdString();
  crn::TCRNQtPrompts prompts;
  QMainWindow window;
  window.resize(1366, 768);
  window.show();
  WaitFor([] { return false; }, 300);

  Figures show, close;
  int writes = 0, opens = 0;
  for (auto _ : state) {
    for (int repeat = 0; repeat < 10; ++repeat) {
      auto gaps = std::make_unique<crn::bench::MainThreadGaps>();
      QTimer poll;
      poll.setInterval(1);
      QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        poll.stop();
        show.Values.push_back(gaps->Stop().LongestMs);
        {
          std::ofstream out(dirty, std::ios::binary | std::ios::trunc);
          for (int i = 0; i < DirtyMegabytes(); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        gaps = std::make_unique<crn::bench::MainThreadGaps>();
        dialog->selectFile(QString::fromStdString(project.string()));
        static_cast<QDialog*>(dialog)->accept();  // as the Open button does
      });
      poll.start();
      const fs::file_time_type before = Stamp(settingsFile);
      crn::TCRNFileDialogRequest request;
      request.Title = "Open Project";
      request.Filter = "Corvanel project (*.crnproj)|*.crnproj";
      request.InitialFolder = QString::fromStdString(scratch.Path.string());
      request.FileMustExist = true;
      QStringList files;
      const bool chosen = prompts.OpenFiles(&window, request, files);
      WaitFor([] { return false; }, 100);
      close.Values.push_back(gaps->Stop().LongestMs);
      if (chosen && !files.isEmpty()) ++opens;
      if (Stamp(settingsFile) != before) ++writes;
    }
  }
  show.Report(state, "ShowLongestGapMs");
  close.Report(state, "CloseLongestGapMs");
  state.counters["Opens"] = opens;
  state.counters["SettingsWrites"] = writes;
  state.counters["DirtyMB"] = DirtyMegabytes();
}
BENCHMARK(BM_OpenDialogOverTheWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The process's processor time so far, in milliseconds.
double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void Touch(const fs::path& AFile) { std::ofstream(AFile) << ""; }

// Add Video Files over a main window, in a recorder's folder of 5,000 files
// (CORVANEL_BENCH_FOLDER_FILES) that gets a new file while the dialog is
// closed: the first show and eight more, each kept open 1.5 s and then
// cancelled. The figures: from the command until the dialog shows, the
// longest main-thread gap over the show and its 1.5 s, how long until the
// file that came meanwhile is listed, and the processor time of the idle
// window per second after each close while a file comes every 100 ms.
void BM_ShowInARecorderFolder(benchmark::State& state) {
  const char* text = std::getenv("CORVANEL_BENCH_FOLDER_FILES");
  const int count = text && *text ? std::atoi(text) : 5000;
  crn::bench::Scratch scratch;
  const fs::path folder = scratch.Path / "recorder";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) Touch(folder / ("cam-" + std::to_string(100000 + i) + ".mp4"));
  crn::TCRNQtPrompts prompts;
  QMainWindow window;
  window.resize(1366, 768);
  window.show();
  prompts.PrepareFileDialogs(&window);  // as the window does, ahead
  WaitFor([] { return false; }, 500);

  Figures firstShow, reShow, firstGap, reGap, firstNew, reNew, idle;
  int made = 0;
  for (auto _ : state) {
    for (int round = 0; round < 9; ++round) {
      const fs::path fresh = folder / ("new-" + std::to_string(++made) + ".mp4");
      Touch(fresh);
      const QString freshName = QString::fromStdString(fresh.string());
      QElapsedTimer clock;
      clock.start();
      auto gaps = std::make_unique<crn::bench::MainThreadGaps>();
      double shownMs = -1, listedMs = -1;
      QTimer poll;
      poll.setInterval(1);
      QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible()) return;
        if (shownMs < 0) shownMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        auto* model = dialog->findChild<QFileSystemModel*>();
        if (listedMs < 0 && model) {
          const QModelIndex index = model->index(freshName);
          if (index.isValid() && index.parent() == model->index(model->rootPath()))
            listedMs = static_cast<double>(clock.nsecsElapsed()) / 1e6 - shownMs;
        }
        if (clock.elapsed() < static_cast<qint64>(shownMs) + 1500) return;
        poll.stop();
        dialog->reject();
      });
      poll.start();
      crn::TCRNFileDialogRequest request;
      request.Title = "Add Video Files";
      request.Filter = "Video files (*.mp4)|*.mp4|All files (*.*)|*.*";
      request.InitialFolder = QString::fromStdString(folder.string());
      request.AllowMultiple = true;
      QStringList files;
      prompts.OpenFiles(&window, request, files);
      const double gap = gaps->Stop().LongestMs;
      (round == 0 ? firstShow : reShow).Add(shownMs);
      (round == 0 ? firstGap : reGap).Add(gap);
      (round == 0 ? firstNew : reNew).Add(listedMs);
      // Idle, while the recorder writes.
      const double cpu = ProcessCpuMs();
      for (int tick = 0; tick < 10; ++tick) {
        Touch(folder / ("idle-" + std::to_string(++made) + ".mp4"));
        WaitFor([] { return false; }, 100);
      }
      idle.Add(ProcessCpuMs() - cpu);
    }
  }
  firstShow.Report(state, "FirstShowMs");
  reShow.Report(state, "ReShowMs");
  firstGap.Report(state, "FirstShowLongestGapMs");
  reGap.Report(state, "ReShowLongestGapMs");
  firstNew.Report(state, "FirstShowNewFileListedMs");
  reNew.Report(state, "ReShowNewFileListedMs");
  idle.Report(state, "ClosedCpuMsPerSecond");
  state.counters["FolderFiles"] = count;
}
BENCHMARK(BM_ShowInARecorderFolder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
