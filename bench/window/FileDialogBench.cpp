// The Open dialog over a main window, through the program's own prompts:
// ten opens in a row, each answered with a file, after a large write that
// leaves the disk with work queued (CORVANEL_BENCH_DIRTY_MB, 64 unless set,
// written without a sync just before each close). The figures: the longest
// main-thread step from the command until the dialog shows, and from the
// answer until the window has it back, and how many closes wrote Qt's
// settings file (each write syncs it to disk twice on the main thread).
// Run it with a private XDG_CONFIG_HOME and TMPDIR.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <QSettings>
#include <QTimer>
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

}  // namespace
