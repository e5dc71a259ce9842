// Opening an archive that claims far more than it holds: a small file whose
// one entry of zeros declares gigabytes. Extraction must refuse it before it
// writes anything, whatever the disk's free space; the counters show what was
// written (nothing) and the size of the archive that made the claim.
// Opening a project file that saves updated in place many times: a clip of
// Arg MiB exported into "Reports", 50 results, and 150 saves that each
// changed one result, every one appended after the archive before. The
// opener walks the file from its first byte (each local header read where
// the one before ends, the hole before each directory crossed) to the last
// archive, and extraction copies out what that archive holds; the walk
// alone is measured too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/GeneratedZipSource.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "project/CRNProjectArchive.h"
#include "project/CRNProjectModel.h"
#include "project/ZipWalk.h"
#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"

namespace fs = std::filesystem;

namespace {

void MakeZerosArchive(const fs::path& AFile, uint64_t ASize) {
  int code = 0;
  zip_t* z = zip_open(AFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("cannot create " + AFile.string());
  static const std::string index = R"({"projectName":"Zeros"})";
  zip_file_add(z, "index.json", zip_source_buffer(z, index.data(), index.size(), 0), ZIP_FL_ENC_UTF_8);
  const zip_int64_t at = zip_file_add(z, "Reports/zeros.bin",
                                      crn::bench::GeneratedZipSource(z, ASize, [](uint64_t, char* AOut, size_t ALength) {
                                        std::memset(AOut, 0, ALength);
                                      }),
                                      ZIP_FL_ENC_UTF_8);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9);
  if (zip_close(z) != 0) throw std::runtime_error(zip_strerror(z));
}

uint64_t BytesIn(const fs::path& AFolder) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(AFolder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// Arg: the declared size in GiB. The refusal reads only the central
// directory, so its cost does not grow with the claim; making a larger
// archive only takes longer.
void BM_RefuseArchiveOfZeros(benchmark::State& state) {
  const fs::path folder = crn::PrivateTempFolder() / ("bench-open-" + crn::NewGuidText());
  fs::create_directories(folder / "target");
  const fs::path archive = folder / "zeros.crnproj";
  MakeZerosArchive(archive, static_cast<uint64_t>(state.range(0)) << 30);
  uint64_t written = 0;
  for (auto _ : state) {
    crn::ProjectArchiveRecord record;
    try {
      crn::ExtractProjectArchive(archive, folder / "target", record);
      state.SkipWithError("the archive was extracted");
    } catch (const std::exception&) {
    }
    written += BytesIn(folder / "target");
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);
  state.counters["written_bytes"] = static_cast<double>(written);
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_RefuseArchiveOfZeros)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kUpdatedResults = 50;
constexpr int kUpdates = 150;

// The project file of an updated project, in a folder of its own.
struct UpdatedProject {
  fs::path Folder;
  fs::path File;
  int InPlace = 0;  // saves that updated the file in place

  explicit UpdatedProject(uint64_t AClipBytes) {
    Folder = crn::PrivateTempFolder() / ("bench-updated-" + crn::NewGuidText());
    fs::create_directories(Folder);
    File = Folder / "updated.crnproj";
    auto project = TCRNProject::CreateNew("Updated");
    const fs::path clip = project->ReportsPath() / "export.mp4";
    { std::ofstream(clip, std::ios::binary); }
    fs::resize_file(clip, AClipBytes);
    std::vector<fs::path> results;
    for (int i = 0; i < kUpdatedResults; ++i) {
      TCRNProjectFile* file = project->AddOrUpdateFile("/videos/camera-1/recording-" + std::to_string(i) + ".mp4");
      results.push_back(project->ResultsPath() / (file->FileId + ".motion.json"));
      file->MotionResultJsonFileName = "Results/" + results.back().filename().string();
      crn::WriteFileAtomic(results.back(), ResultText(i, 0));
    }
    project->SaveAs(File);
    for (int n = 1; n <= kUpdates; ++n) {
      crn::WriteFileAtomic(results[static_cast<size_t>(n % kUpdatedResults)], ResultText(n % kUpdatedResults, n));
      const uint64_t inode = fs::status(File).type() == fs::file_type::regular ? crn::ReadFileState(File).Inode : 0;
      project->Save();
      InPlace += crn::ReadFileState(File).Inode == inode ? 1 : 0;
    }
  }
  ~UpdatedProject() {
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
  // About 100 KB of result text, different for each seed and round.
  static std::string ResultText(int ASeed, int ARound) {
    std::string text = "{\"formatVersion\":3,\"samples\":[";
    uint32_t x = static_cast<uint32_t>(ASeed * 7919 + ARound * 104729 + 1);
    while (text.size() < 100000) {
      x = x * 1664525u + 1013904223u;
      text += "{\"timeMs\":" + std::to_string(x % 10800000) + ",\"motionScore\":" + std::to_string((x >> 9) % 100) +
              "},";
    }
    return text + "{}]}";
  }
};

void BM_OpenUpdatedProject(benchmark::State& state) {
  const UpdatedProject updated(static_cast<uint64_t>(state.range(0)) << 20);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = updated.Folder / "target";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    state.ResumeTiming();
    crn::ProjectArchiveRecord record;
    crn::ExtractProjectArchive(updated.File, target, record);
  }
  state.counters["archive_MiB"] = static_cast<double>(fs::file_size(updated.File)) / (1024.0 * 1024.0);
  state.counters["saves_in_place"] = updated.InPlace;
}
BENCHMARK(BM_OpenUpdatedProject)->Arg(1024)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocateInUpdatedProject(benchmark::State& state) {
  const UpdatedProject updated(static_cast<uint64_t>(state.range(0)) << 20);
  const crn::FileDescriptor fd(::open(updated.File.c_str(), O_RDONLY | O_CLOEXEC));
  const uint64_t size = fs::file_size(updated.File);
  size_t entries = 0;
  for (auto _ : state) {
    const std::optional<crn::zipdir::LocatedArchive> located = crn::zipdir::LocateArchive(fd.Get(), size);
    if (!located) state.SkipWithError("no archive found");
    else entries = located->Entries.size();
  }
  state.counters["archive_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["saves_in_place"] = updated.InPlace;
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_LocateInUpdatedProject)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
