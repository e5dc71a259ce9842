// Saving a project archive: the window saves after every change and every
// job status, so the cost of one save with many results in the workspace
// decides how long the window stalls. The project holds 50 saved results of
// three-hour scans at the default analysis rate (5 samples per second); each
// iteration changes one result, as a finished analysis does, and saves.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/LongMotionResult.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;

namespace {

constexpr int kResultCount = 50;

struct BenchProject {
  std::unique_ptr<TCRNProject> Project;
  std::vector<fs::path> Results;
  fs::path Folder;
  std::string Variants[2];  // two contents for the result that changes

  BenchProject() {
    Folder = crn::PrivateTempFolder() / ("bench-project-" + crn::NewGuidText());
    fs::create_directories(Folder);
    Project = TCRNProject::CreateNew("Archive bench");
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

}  // namespace

BENCHMARK_MAIN();
