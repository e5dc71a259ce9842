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
//
// Opening a project that holds a multi-GB export in "Reports" beside a
// small result, against the same project without it, in the same run: the
// time the open takes, the time beyond what the project without the export
// takes, and the temporary disk its workspace holds once open.
// From the open of a project with a busy day's recognised result (about
// 830 MB) to that result read, against a RapidJSON SAX pass over the same
// result file in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/GeneratedZipSource.h"
#include "bench/JsonValueCount.h"
#include "bench/LongMotionResult.h"
#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/CRNProjectArchive.h"
#include "project/storage/ZipWalk.h"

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

double SecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// A project of one video with a motion result of half an hour, saved once
// without and once with an export of AExportBytes in "Reports" (stored,
// as the program stores media: bytes that do not compress).
struct ExportProjects {
  fs::path Folder;
  fs::path Plain;
  fs::path WithExport;

  explicit ExportProjects(uint64_t AExportBytes) {
    Folder = crn::PrivateTempFolder() / ("bench-export-" + crn::NewGuidText());
    fs::create_directories(Folder);
    Plain = Folder / "Plain.crnproj";
    WithExport = Folder / "WithExport.crnproj";
    auto project = TCRNProject::CreateNew("Export");
    TCRNProjectFile* file = project->AddOrUpdateFile("/videos/camera-1/recording.mp4");
    std::unique_ptr<TQZMotionAnalysisResult> result = crn::bench::RecognisedResult(30, 60);
    const fs::path saved = project->ResultsPath() / (file->FileId + ".motion.json");
    result->SaveToJson(saved);
    file->MotionResultJsonFileName = "Results/" + saved.filename().string();
    project->SaveAs(Plain);
    {
      const crn::FileDescriptor out(
          ::open((project->ReportsPath() / "export.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      std::vector<uint64_t> block(1 << 17);
      uint64_t x = 0x9E3779B97F4A7C15ull;
      for (uint64_t done = 0; done < AExportBytes;) {
        for (uint64_t& word : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          word = x;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size() * 8, AExportBytes - done));
        if (::write(out.Get(), block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
        done += n;
      }
    }
    project->SaveAs(WithExport);
  }
  ~ExportProjects() {
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

// Arg: the export's size in MiB. Each iteration opens the project without
// the export, then the one with it: OpenMs is the open with the export,
// BeyondPlainMs what it takes beyond the open without, WorkspaceMiB what the
// workspace of the open project holds on the disk. Minimum, median and
// maximum over the iterations.
void BM_OpenProjectWithExport(benchmark::State& state) {
  const ExportProjects projects(static_cast<uint64_t>(state.range(0)) << 20);
  std::vector<double> openMs, plainMs, beyondMs, workspaceMiB;
  for (auto _ : state) {
    ::sync();  // what setting the projects up wrote is not this open's to wait for
    auto start = std::chrono::steady_clock::now();
    auto plain = TCRNProject::LoadFromFile(projects.Plain);
    plainMs.push_back(SecondsSince(start) * 1000);
    start = std::chrono::steady_clock::now();
    auto opened = TCRNProject::LoadFromFile(projects.WithExport);
    openMs.push_back(SecondsSince(start) * 1000);
    beyondMs.push_back(openMs.back() - plainMs.back());
    workspaceMiB.push_back(static_cast<double>(BytesIn(opened->ProjectRoot())) / (1024.0 * 1024.0));
    state.PauseTiming();
    opened.reset();
    plain.reset();
    state.ResumeTiming();
  }
  std::sort(openMs.begin(), openMs.end());
  std::sort(beyondMs.begin(), beyondMs.end());
  std::sort(plainMs.begin(), plainMs.end());
  state.counters["OpenMs_min"] = Min(openMs);
  state.counters["OpenMs_median"] = openMs[openMs.size() / 2];
  state.counters["OpenMs_max"] = Max(openMs);
  state.counters["PlainOpenMs_median"] = plainMs[plainMs.size() / 2];
  state.counters["BeyondPlainMs_min"] = Min(beyondMs);
  state.counters["BeyondPlainMs_median"] = beyondMs[beyondMs.size() / 2];
  state.counters["BeyondPlainMs_max"] = Max(beyondMs);
  state.counters["WorkspaceMiB_max"] = Max(workspaceMiB);
  state.counters["ArchiveMiB"] = static_cast<double>(fs::file_size(projects.WithExport)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenProjectWithExport)->Arg(4096)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project of one video whose saved result is a busy day's recognised
// one; the result file is also kept beside it for the RapidJSON pass.
struct DayProject {
  fs::path Folder;
  fs::path Archive;
  fs::path ResultCopy;

  DayProject() {
    Folder = crn::PrivateTempFolder() / ("bench-day-" + crn::NewGuidText());
    fs::create_directories(Folder);
    Archive = Folder / "Day.crnproj";
    ResultCopy = Folder / "day.json";
    auto project = TCRNProject::CreateNew("Day");
    TCRNProjectFile* file = project->AddOrUpdateFile("/videos/camera-1/day.mp4");
    std::unique_ptr<TQZMotionAnalysisResult> result = crn::bench::BusyDayResult();
    result->FileName = file->SourceFileName;
    const fs::path saved = project->ResultsPath() / (file->FileId + ".ai.json");
    result->SaveToJson(saved);
    result.reset();
    malloc_trim(0);
    fs::copy_file(saved, ResultCopy);
    file->MotionResultJsonFileName = "Results/" + saved.filename().string();
    file->ResultJsonFileName = file->MotionResultJsonFileName;
    project->SaveAs(Archive);
  }
  ~DayProject() {
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }
};

// Each iteration: the open of the day project and the read of its shown
// result as the window asks for it, then (the model freed) the RapidJSON
// pass over the same file. ToRapidJson: the open and read's time over the
// pass's; the minimum, median and maximum of the iterations.
void BM_OpenToDayResult(benchmark::State& state) {
  const DayProject day;
  std::vector<double> openMs, readMs, passMs, ratio;
  size_t events = 0;
  for (auto _ : state) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    auto project = TCRNProject::LoadFromFile(day.Archive);
    openMs.push_back(SecondsSince(start) * 1000);
    TCRNFileResultRequest request = PrepareFileResultRead(*project, *project->Files()[0]);
    TCRNFileResultRead read = ReadFileResult(request);
    readMs.push_back(SecondsSince(start) * 1000);
    if (!read.Result) {
      state.SkipWithError("no result read");
      return;
    }
    events = read.Result->Events().size();
    state.PauseTiming();
    read.Result.reset();
    project.reset();
    malloc_trim(0);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(crn::bench::CountJsonValues(day.ResultCopy));
    passMs.push_back(SecondsSince(start) * 1000);
    ratio.push_back(readMs.back() / passMs.back());
  }
  std::vector<double> sortedRatio = ratio, sortedRead = readMs, sortedOpen = openMs, sortedPass = passMs;
  for (auto* v : {&sortedRatio, &sortedRead, &sortedOpen, &sortedPass}) std::sort(v->begin(), v->end());
  state.counters["OpenToReadMs_min"] = sortedRead.front();
  state.counters["OpenToReadMs_median"] = sortedRead[sortedRead.size() / 2];
  state.counters["OpenToReadMs_max"] = sortedRead.back();
  state.counters["OpenMs_median"] = sortedOpen[sortedOpen.size() / 2];
  state.counters["RapidJsonMs_median"] = sortedPass[sortedPass.size() / 2];
  state.counters["ToRapidJson_min"] = sortedRatio.front();
  state.counters["ToRapidJson_median"] = sortedRatio[sortedRatio.size() / 2];
  state.counters["ToRapidJson_max"] = sortedRatio.back();
  state.counters["ResultMB"] = static_cast<double>(fs::file_size(day.ResultCopy)) / 1e6;
  state.counters["Events"] = static_cast<double>(events);
}
BENCHMARK(BM_OpenToDayResult)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
