// What finding moved footage costs. A project of kFileCount videos opened
// where it was written (nothing to find), opened after it moved with its
// footage (every file found beside it by its stamp, nothing read), and after
// the footage lost its times on the way (every identity read); and Find
// Moved Footage over a folder of the moved videos among as many other files
// of other sizes, which are never read. Run with --benchmark_repetitions=3
// for min / median / max.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/CRNFileIdentity.h"
#include "project/CRNMovedFootage.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFileCount = 2000;
constexpr size_t kFileBytes = 96 * 1024;

// kFileCount files of their own bytes under <root>/site/footage, and a bare
// index beside them naming each with its stamp, identity and relative path.
class MovedSite {
 public:
  MovedSite() : FRoot(crn::PrivateTempFolder() / ("bench-moved-" + crn::NewGuidText())) {
    const fs::path footage = FRoot / "site/footage";
    fs::create_directories(footage);
    std::mt19937 random(7);
    std::string bytes(kFileBytes, '\0');
    crn::json::Writer w;
    w.StartObject();
    w.Key("files");
    w.StartArray();
    for (int i = 0; i < kFileCount; ++i) {
      for (char& c : bytes) c = static_cast<char>(random());
      const std::string name = "cam-" + std::to_string(i) + ".mp4";
      const fs::path file = footage / name;
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      const crn::FileStamp stamp = crn::ReadFileStamp(file);
      const TCRNIdentityResult identity = ReadFileIdentity(file);
      w.StartObject();
      w.Member("fileId", ComputeProjectFileId(file));
      w.Member("sourceFileName", file.string());
      w.Member("relativeSourceFileName", "footage/" + name);
      w.Member("fileSize", stamp.size);
      w.Member("fileTimeUtc", stamp.modifiedUtc);
      w.Member("identitySize", identity.identity.size);
      w.Member("identitySampleHash", identity.identity.sampleHash);
      w.Member("status", "md_done");
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    crn::WriteFileAtomic(FRoot / "site/index.json", w.Take());
  }
  ~MovedSite() {
    std::error_code ec;
    fs::remove_all(FRoot, ec);
  }
  // The site moved as a whole to <root>/moved.
  fs::path Move() {
    fs::rename(FRoot / "site", FRoot / "moved");
    return FRoot / "moved";
  }
  const fs::path& Root() const { return FRoot; }

 private:
  fs::path FRoot;
};

void Open(benchmark::State& state, const fs::path& AIndex, int AExpectedFound) {
  int found = 0;
  for (auto _ : state) {
    std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(AIndex);
    found = project->SourcesFoundBesideProject();
    benchmark::DoNotOptimize(project);
  }
  if (found != AExpectedFound) state.SkipWithError("not every file was found");
  state.counters["files"] = kFileCount;
  state.counters["found"] = found;
}

void BM_OpenWhereItWasWritten(benchmark::State& state) {
  MovedSite site;
  Open(state, site.Root() / "site/index.json", 0);
}
BENCHMARK(BM_OpenWhereItWasWritten)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenMovedWithItsFootage(benchmark::State& state) {
  MovedSite site;
  Open(state, site.Move() / "index.json", kFileCount);
}
BENCHMARK(BM_OpenMovedWithItsFootage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenMovedFootageWithNewTimes(benchmark::State& state) {
  MovedSite site;
  const fs::path moved = site.Move();
  for (const auto& entry : fs::directory_iterator(moved / "footage"))
    fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) + std::chrono::seconds(90));
  Open(state, moved / "index.json", kFileCount);
}
BENCHMARK(BM_OpenMovedFootageWithNewTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMovedFootageInAFolder(benchmark::State& state) {
  MovedSite site;
  // The project stays, the footage goes into a folder among other files.
  const fs::path place = site.Root() / "place";
  fs::create_directories(place / "other");
  fs::rename(site.Root() / "site/footage", place / "footage");
  const std::string other(kFileBytes + 1, 'o');
  for (int i = 0; i < kFileCount; ++i)
    std::ofstream(place / "other" / ("note-" + std::to_string(i) + ".bin"), std::ios::binary) << other;
  std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(site.Root() / "site/index.json");
  const std::vector<TCRNMissingSource> missing = MissingSourcesOf(*project);
  int64_t found = 0, read = 0, seen = 0;
  for (auto _ : state) {
    const TCRNMovedFootageSearch search = FindMovedFootage(missing, place, TakenSourcesOf(*project), 4, nullptr);
    found = 0;
    for (const TCRNMovedSourceFind& find : search.Finds) found += find.Outcome == TCRNMovedSourceOutcome::Found;
    read = search.IdentitiesRead;
    seen = search.FilesSeen;
  }
  if (found != kFileCount || read != kFileCount) state.SkipWithError("not every file was found by one read");
  state.counters["missing"] = static_cast<double>(missing.size());
  state.counters["files_seen"] = static_cast<double>(seen);
  state.counters["identities_read"] = static_cast<double>(read);
}
BENCHMARK(BM_FindMovedFootageInAFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
