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

#include "bench/GeneratedZipSource.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "ui/MainUnit.h"

namespace fs = std::filesystem;

namespace {

// The clip's bytes, then pseudo-random bytes up to the entry's size, made
// as libzip reads them (deflate finds nothing to take from them, as from
// real video).
struct PaddedClip {
  std::string Clip;
  std::string Block;  // 1 MiB of noise, varied per block

  void Fill(uint64_t AOffset, char* AOut, size_t ALength) const {
    for (size_t done = 0; done < ALength;) {
      const uint64_t at = AOffset + done;
      size_t piece;
      if (at < Clip.size()) {
        piece = static_cast<size_t>(std::min<uint64_t>(ALength - done, Clip.size() - at));
        std::memcpy(AOut + done, Clip.data() + at, piece);
      } else {
        const uint64_t inBlock = (at - Clip.size()) % Block.size();
        const uint64_t block = (at - Clip.size()) / Block.size();
        piece = static_cast<size_t>(std::min<uint64_t>(ALength - done, Block.size() - inBlock));
        std::memcpy(AOut + done, Block.data() + inBlock, piece);
        if (inBlock == 0 && piece >= sizeof block) std::memcpy(AOut + done, &block, sizeof block);
      }
      done += piece;
    }
  }
};

// A saved project whose archive also holds Reports/events.mp4 of ASize
// bytes, stored. The rest is the program's own save of the project.
void MakeLargeProject(const fs::path& AArchive, const fs::path& AClip, uint64_t ASize) {
  auto project = TCRNProject::CreateNew("Large");
  // The window fills in a blank model as it opens a project.
  project->Settings().AIModelPath = "detector.onnx";
  project->AddVideo(AClip.string(), true);
  project->SaveAs(AArchive);
  project.reset();
  int code = 0;
  zip_t* z = zip_open(AArchive.c_str(), 0, &code);
  if (!z) throw std::runtime_error("cannot open " + AArchive.string());
  auto padded = std::make_shared<PaddedClip>();
  padded->Clip = crn::ReadFileBytes(AClip);
  padded->Block.resize(size_t{1} << 20);
  std::mt19937_64 noise(47);
  for (size_t i = 0; i + 8 <= padded->Block.size(); i += 8) {
    const uint64_t v = noise();
    std::memcpy(padded->Block.data() + i, &v, 8);
  }
  zip_source_t* source =
      crn::bench::GeneratedZipSource(z, std::max<uint64_t>(ASize, padded->Clip.size()),
                                     [padded](uint64_t AOffset, char* AOut, size_t ALength) {
                                       padded->Fill(AOffset, AOut, ALength);
                                     });
  const zip_int64_t at = zip_file_add(z, "Reports/events.mp4", source, ZIP_FL_ENC_UTF_8);
  if (at < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0) != 0 || zip_close(z) != 0)
    throw std::runtime_error(std::string("cannot add the clip: ") + zip_strerror(z));
}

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

// How long one step held the main thread at most, and how long it took.
struct StepTimes {
  double LongestMs = 0;
  double TotalMs = 0;
};

StepTimes MeasureStep(const std::function<void()>& AStep) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer heartbeat;
  heartbeat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  heartbeat.start(1);
  AStep();
  const qint64 end = clock.elapsed();
  longest = std::max(longest, end - last);
  return {static_cast<double>(longest), static_cast<double>(end)};
}

struct Scratch {
  Scratch() : Path(fs::temp_directory_path() / ("corvanel-projectio-" + crn::NewGuidText().substr(1, 8))) {
    fs::create_directories(Path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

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
