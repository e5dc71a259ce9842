// The command-line side of bench/window/open_day_result_xvfb.sh, which
// times the real program's open of a day's result: it makes the projects
// the script opens and runs the RapidJSON pass the open is set beside.
//
//   bench_ResultOpenTools day FOLDER REPEATS    FOLDER/day.crnproj, whose
//       first file shows a busy day's recognised result (BusyDayResult with
//       REPEATS; 110 gives some 3,300 events and 950 MB), and a copy of that
//       result as FOLDER/day.motion.json
//   bench_ResultOpenTools export FOLDER GIB     FOLDER/export.crnproj, whose
//       bulk is an exported clip of GIB GiB in "Reports"
//   bench_ResultOpenTools pass FILE             one RapidJSON pass over FILE:
//       "pass_s CPU_S FAULTS_PER_MB"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/JsonValueCount.h"
#include "bench/ProjectFixtures.h"

namespace fs = std::filesystem;

namespace {

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_ResultOpenTools day FOLDER REPEATS | export FOLDER GIB | pass FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  try {
    if (command == "pass") {
      const fs::path file = argv[2];
      const long faults = MinorFaults();
      const auto wall = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuSeconds();
      const uint64_t values = crn::bench::CountJsonValues(file);
      const double cpuSpent = ThreadCpuSeconds() - cpu;
      const double wallSpent = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
      const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
      std::printf("%.3f %.3f %.2f %llu\n", wallSpent, cpuSpent, static_cast<double>(MinorFaults() - faults) / mb,
                  static_cast<unsigned long long>(values));
      return 0;
    }
    if (argc < 4) return Usage();
    const fs::path folder = argv[2];
    const fs::path media = folder / "media";
    fs::create_directories(media);
    if (command == "day") {
      const double mb = crn::bench::MakeDayProject(folder / "day.crnproj", media, folder / "day.motion.json",
                                                   std::atoi(argv[3]));
      std::printf("%s: result of %.0f MB\n", (folder / "day.crnproj").c_str(), mb);
      return 0;
    }
    if (command == "export") {
      const fs::path clip = media / "export-clip.mp4";
      if (!crn::bench::MakeClip(clip, 2)) throw std::runtime_error("ffmpeg could not make the clip");
      const double gib = std::atof(argv[3]);
      crn::bench::MakeLargeProject(folder / "export.crnproj", clip, static_cast<uint64_t>(gib * 1024 * 1024 * 1024));
      std::printf("%s: %.0f MB\n", (folder / "export.crnproj").c_str(),
                  static_cast<double>(fs::file_size(folder / "export.crnproj")) / 1e6);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return Usage();
}
