#pragma once
// What the window benchmarks on large projects share: a project whose bulk
// is an exported clip in "Reports" (stored, as media is), a scratch folder,
// and the measure of how long a step holds the main thread.
#include <sys/stat.h>
#include <time.h>
#include <zip.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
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
#include "project/CRNProjectModel.h"

namespace crn::bench {

namespace fs = std::filesystem;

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
inline void MakeLargeProject(const fs::path& AArchive, const fs::path& AClip, uint64_t ASize) {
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

// How long one step held the main thread at most, and how long it took.
// LongestCpuMs is the most processor time the main thread spent between two
// of its events: on a machine whose cores are all taken, a gap also holds
// the time the thread waited for a core, which its own work does not.
struct StepTimes {
  double LongestMs = 0;
  double TotalMs = 0;
  double LongestCpuMs = 0;
};

// The main thread's processor time so far, in milliseconds (call it there).
inline double MainThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The longest gap between ticks of a 1 ms timer on the main thread since it
// was made: how long the thread was kept from its events; and the most
// processor time the thread spent between two ticks.
class MainThreadGaps {
 public:
  MainThreadGaps() {
    FClock.start();
    FLastCpu = MainThreadCpuMs();
    FHeartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FHeartbeat, &QTimer::timeout, [this] { Tick(); });
    FHeartbeat.start(1);
  }
  StepTimes Stop() {
    FHeartbeat.stop();
    Tick();
    return {static_cast<double>(FLongest), static_cast<double>(FLast), FLongestCpu};
  }

 private:
  void Tick() {
    const qint64 now = FClock.elapsed();
    const double cpu = MainThreadCpuMs();
    FLongest = std::max(FLongest, now - FLast);
    FLongestCpu = std::max(FLongestCpu, cpu - FLastCpu);
    FLast = now;
    FLastCpu = cpu;
  }

  QElapsedTimer FClock;
  QTimer FHeartbeat;
  qint64 FLast = 0, FLongest = 0;
  double FLastCpu = 0, FLongestCpu = 0;
};

// Runs the event loop until ADone or the timeout; whether ADone.
inline bool WaitFor(const std::function<bool()>& ADone, int AMilliseconds) {
  QElapsedTimer clock;
  clock.start();
  while (!ADone()) {
    if (clock.elapsed() > AMilliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline StepTimes MeasureStep(const std::function<void()>& AStep) {
  MainThreadGaps gaps;
  AStep();
  return gaps.Stop();
}

struct Scratch {
  Scratch() : Path(fs::temp_directory_path() / ("corvanel-bench-" + crn::NewGuidText().substr(1, 8))) {
    fs::create_directories(Path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  fs::path Path;
};

// A clip of ASeconds made with the ffmpeg command; false when it could not be made.
inline bool MakeClip(const fs::path& AFile, int ASeconds) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t " +
                              std::to_string(ASeconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
                              AFile.string();
  return std::system(command.c_str()) == 0;
}

// The archive size CORVANEL_BENCH_PROJECT_GIB asks for (ADefaultGib unless set).
inline double BenchProjectGib(double ADefaultGib) {
  const char* text = std::getenv("CORVANEL_BENCH_PROJECT_GIB");
  return text && *text ? std::atof(text) : ADefaultGib;
}

}  // namespace crn::bench
