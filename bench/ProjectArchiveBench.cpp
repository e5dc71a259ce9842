// Saving a project archive: the window saves after every change and every
// job status, so the cost of one save with many results in the workspace
// decides how long the window stalls. The project holds 50 saved results of
// three-hour scans at the default analysis rate (5 samples per second); each
// iteration changes one result, as a finished analysis does, and saves.
// The large project adds a clip of 4.38 GB exported into "Reports" (4.4 GB in
// all) and changes a few KB before each save: once saved in place, and once
// written whole under the other of two names (what every save cost before
// saves were made in place). The counters give the bytes the process wrote
// per save and the archive's size. It needs about 14 GB free in TMPDIR.
#include <benchmark/benchmark.h>

#include <fstream>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/LongMotionResult.h"
#include "bench/WrittenBytes.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResultCount = 50;
constexpr uint64_t kLargeClipBytes = 4380000000;

struct BenchProject {
  std::unique_ptr<TCRNProject> Project;
  std::vector<fs::path> Results;
  fs::path Folder;
  std::string Variants[2];  // two contents for the result that changes

  // AClipBytes: a clip of that size in "Reports" (a hole in the workspace,
  // written out in full into the archive).
  explicit BenchProject(uint64_t AClipBytes = 0) {
    Folder = crn::PrivateTempFolder() / ("bench-project-" + crn::NewGuidText());
    fs::create_directories(Folder);
    Project = TCRNProject::CreateNew("Archive bench");
    if (AClipBytes > 0) {
      { std::ofstream(Project->ReportsPath() / "export-2024-05-01.mp4", std::ios::binary); }
      fs::resize_file(Project->ReportsPath() / "export-2024-05-01.mp4", AClipBytes);
    }
    for (int i = 0; i < kResultCount; ++i) {
      TCRNProjectFile* file = Project->AddOrUpdateFile("/videos/camera-1/recording-" + std::to_string(i) + ".mp4");
      const fs::path name = Project->ResultsPath() / (file->FileId + "-md-" + std::to_string(1000000 + i) + ".motion.json");
      SaveMotionAnalysisResultFile(crn::bench::LongResult(5, i).get(), name);
      file->MotionResultJsonFileName = fs::relative(name, Project->ProjectRoot()).generic_string();
      Results.push_back(name);
    }
    Variants[0] = crn::ReadFileBytes(Results[0]);
    auto changed = crn::bench::LongResult(5, 1000);
    SaveMotionAnalysisResultFile(changed.get(), Results[0]);
    Variants[1] = crn::ReadFileBytes(Results[0]);
    Project->SaveAs(Folder / "bench.crnproj");
  }
  ~BenchProject() {
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

void BM_SaveProjectOneResultChanged(benchmark::State& state) {
  BenchProject bench;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    crn::WriteFileAtomic(bench.Results[n % kResultCount], bench.Variants[n % 2]);
    ++n;
    state.ResumeTiming();
    bench.Project->Save();
  }
  state.counters["archive_MiB"] =
      static_cast<double>(fs::file_size(bench.Project->ProjectFileName())) / (1024.0 * 1024.0);
  state.counters["result_MiB"] = static_cast<double>(bench.Variants[0].size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SaveProjectOneResultChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveProjectNothingChanged(benchmark::State& state) {
  BenchProject bench;
  for (auto _ : state) bench.Project->Save();
}
BENCHMARK(BM_SaveProjectNothingChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// A change of a few KB (a setting and a small result) to the 4.4 GB
// project, saved in place (arg 0) or written whole to the other of two
// names (arg 1).
void BM_SaveLargeProjectSmallChange(benchmark::State& state) {
  BenchProject bench(kLargeClipBytes);
  const bool whole = state.range(0) == 1;
  const fs::path names[2] = {bench.Folder / "bench.crnproj", bench.Folder / "bench-other.crnproj"};
  const fs::path small = bench.Project->ResultsPath() / "small.motion.json";
  TCRNProjectFile* file = bench.Project->AddOrUpdateFile("/videos/camera-2/recording.mp4");
  file->ResultJsonFileName = fs::relative(small, bench.Project->ProjectRoot()).generic_string();
  crn::WriteFileAtomic(small, std::string(3000, 'a'));
  bench.Project->Save();
  int64_t n = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    crn::WriteFileAtomic(small, std::string(3000 + n % 2, static_cast<char>('b' + n % 20)));
    bench.Project->Settings().GridCols = 10 + static_cast<int32_t>(n % 2);
    ++n;
    const uint64_t before = crn::bench::WrittenBytes();
    state.ResumeTiming();
    if (whole) bench.Project->SaveAs(names[n % 2]);
    else bench.Project->Save();
    state.PauseTiming();
    written += crn::bench::WrittenBytes() - before;
    state.ResumeTiming();
  }
  state.counters["MB_written_per_save"] = static_cast<double>(written) / 1e6 / static_cast<double>(n);
  state.counters["archive_GB"] = static_cast<double>(fs::file_size(bench.Project->ProjectFileName())) / 1e9;
}
BENCHMARK(BM_SaveLargeProjectSmallChange)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveLargeProjectSmallChange)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
