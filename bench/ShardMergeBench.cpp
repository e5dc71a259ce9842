// The merge of the projects that four shards of a split analysis wrote,
// each holding a busy day's recognised result, against one read of those
// four results as the window reads a shown result (open the project, read
// the result). The merge copies the results' compressed bytes and reads
// none of them, so it should take well under that one read.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/LongMotionResult.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectMerge.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

constexpr int kShards = 4;

struct DayShards {
  fs::path Folder;
  fs::path Output;
  std::vector<fs::path> Shards;
  double ResultMB = 0;

  DayShards() {
    Folder = crn::PrivateTempFolder() / ("bench-merge-" + crn::NewGuidText());
    fs::create_directories(Folder);
    Output = Folder / "cams.crnproj";
    for (int k = 0; k < kShards; ++k) {
      auto project = TCRNProject::CreateNew("cams");
      TCRNProjectFile* file = project->AddOrUpdateFile("/videos/camera-" + std::to_string(k) + "/day.mp4");
      std::unique_ptr<TQZMotionAnalysisResult> result = crn::bench::BusyDayResult();
      result->FileName = file->SourceFileName;
      const fs::path saved = project->ResultsPath() / (file->FileId + ".ai.json");
      result->SaveToJson(saved);
      result.reset();
      malloc_trim(0);
      ResultMB += static_cast<double>(fs::file_size(saved)) / 1e6;
      file->MotionResultJsonFileName = "Results/" + saved.filename().string();
      file->ResultJsonFileName = file->MotionResultJsonFileName;
      file->Status = pfsAiDone;
      TCRNShardRecord record;
      record.Inputs = {"/videos"};
      record.ShardIndex = k;
      record.ShardCount = kShards;
      record.Ended = true;  // as its task's last save marks it
      project->SetShard(record);
      Shards.push_back(crn::ShardProjectFileName(Output, k, kShards));
      project->SaveAs(Shards.back());
    }
  }
  ~DayShards() {
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

// Each iteration: the merge into a new project, then the read of the four
// results from the shards. ToOneRead: the merge's time over the read's.
void BM_MergeFourDayShards(benchmark::State& state) {
  const DayShards day;
  std::vector<double> mergeMs, readMs, ratio;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(day.Output);
    ::sync();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    const crn::TCRNMergeSummary summary = crn::MergeShardProjects({day.Output, day.Shards, false});
    mergeMs.push_back(SecondsSince(start) * 1000);
    if (summary.Videos != kShards) {
      state.SkipWithError("the merge lost a video");
      return;
    }
    state.PauseTiming();
    ::sync();
    malloc_trim(0);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    size_t events = 0;
    for (const fs::path& shard : day.Shards) {
      auto project = TCRNProject::LoadFromFile(shard);
      TCRNFileResultRead read = ReadFileResult(PrepareFileResultRead(*project, *project->Files()[0]));
      if (!read.Result) {
        state.SkipWithError("no result read");
        return;
      }
      events += read.Result->Events().size();
    }
    readMs.push_back(SecondsSince(start) * 1000);
    benchmark::DoNotOptimize(events);
    ratio.push_back(mergeMs.back() / readMs.back());
  }
  std::vector<double> sortedRatio = ratio, sortedMerge = mergeMs, sortedRead = readMs;
  for (auto* v : {&sortedRatio, &sortedMerge, &sortedRead}) std::sort(v->begin(), v->end());
  state.counters["MergeMs_min"] = sortedMerge.front();
  state.counters["MergeMs_median"] = sortedMerge[sortedMerge.size() / 2];
  state.counters["MergeMs_max"] = sortedMerge.back();
  state.counters["OneReadMs_min"] = sortedRead.front();
  state.counters["OneReadMs_median"] = sortedRead[sortedRead.size() / 2];
  state.counters["OneReadMs_max"] = sortedRead.back();
  state.counters["ToOneRead_min"] = sortedRatio.front();
  state.counters["ToOneRead_median"] = sortedRatio[sortedRatio.size() / 2];
  state.counters["ToOneRead_max"] = sortedRatio.back();
  state.counters["ResultsMB"] = day.ResultMB;
}
BENCHMARK(BM_MergeFourDayShards)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
