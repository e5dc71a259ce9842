// What the rule for stored names and artefact folders costs: opening the
// index of a large project (every stored name checked against the project's
// folder and its field's form, the artefact folders checked for links), and
// writing a result file through the folder rule next to a plain atomic
// write of the same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFileCount = 5000;

// A project worked as a folder whose index names kFileCount videos, each
// with its four artefact names (half of them in the "\" form of projects
// saved on Windows).
class BenchProject {
 public:
  BenchProject() : FRoot(crn::PrivateTempFolder() / ("bench-names-" + crn::NewGuidText())) {
    for (const char* folder : {"Results", "Masks", "Thumbnails", "Cache", "Reports"}) fs::create_directories(FRoot / folder);
    crn::json::Writer w;
    w.StartObject();
    w.Key("files");
    w.StartArray();
    for (int i = 0; i < kFileCount; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%08X", 0x1A000000 + i);
      const char* sep = i % 2 ? "\\" : "/";
      w.StartObject();
      w.Member("fileId", id);
      w.Member("sourceFileName", (FRoot / ("video-" + std::to_string(i) + ".mp4")).string());
      w.Member("resultJsonFileName", std::string("Results") + sep + id + "-ai-0123456789ABCDEF.motion.json");
      w.Member("motionResultJsonFileName", std::string("Results") + sep + id + "-md-0123456789ABCDEF.motion.json");
      w.Member("maskFileName", std::string("Masks") + sep + id + ".mask.json");
      w.Member("thumbnailFileName", std::string("Thumbnails") + sep + id + ".jpg");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    crn::WriteFileAtomic(FRoot / "index.json", w.Take());
  }
  ~BenchProject() {
    std::error_code ec;
    fs::remove_all(FRoot, ec);
  }
  const fs::path& Root() const { return FRoot; }

 private:
  fs::path FRoot;
};

void BM_OpenIndexOfManyFiles(benchmark::State& state) {
  BenchProject project;
  for (auto _ : state) {
    auto opened = TCRNProject::LoadFromFile(project.Root() / "index.json");
    benchmark::DoNotOptimize(opened);
  }
  state.counters["files"] = kFileCount;
}
BENCHMARK(BM_OpenIndexOfManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 64 KiB result, written whole and flushed, into the project's Results.
void WriteResult(benchmark::State& state, bool AThroughTheRule) {
  BenchProject project;
  const std::string bytes(64 * 1024, 'r');
  for (auto _ : state) {
    if (AThroughTheRule)
      crn::WriteFileInProject(project.Root(), "Results/1A2B3C4D-md-0123456789ABCDEF.motion.json", bytes);
    else
      crn::WriteFileAtomic(project.Root() / "Results" / "1A2B3C4D-md-0123456789ABCDEF.motion.json", bytes);
  }
}
void BM_WriteResultPlain(benchmark::State& state) { WriteResult(state, false); }
void BM_WriteResultThroughTheFolderRule(benchmark::State& state) { WriteResult(state, true); }
BENCHMARK(BM_WriteResultPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteResultThroughTheFolderRule)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
