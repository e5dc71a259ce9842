// Opening a crafted file of nothing but empty local headers (30 bytes each:
// no name, no data), Arg MiB of them: the walk passes each header where the
// one before ends, finds no directory and the file is refused. What it
// holds meanwhile must not grow with the headers: the counters give the
// memory the refusal added at its peak (VmHWM over the resident size
// before), and its time as a ratio to one bare read of the same file,
// block by block, measured in the same repetition.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench/PeakMemory.h"
#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "project/storage/CRNProjectArchive.h"

namespace fs = std::filesystem;

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;

void MakeEmptyHeaders(const fs::path& AFile, uint64_t ASize) {
  static const std::string header = std::string("PK\x03\x04\x14\x00", 6) + std::string(24, '\0');
  std::string block;
  while (block.size() + header.size() <= (size_t{1} << 20)) block += header;
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  for (uint64_t written = 0; written + block.size() <= ASize; written += block.size()) out << block;
  if (!out) throw std::runtime_error("cannot write " + AFile.string());
}

double Seconds(std::chrono::steady_clock::duration ATime) { return std::chrono::duration<double>(ATime).count(); }

// One read of the whole file in 64 KiB blocks, as the walk reads it.
double BareReadSeconds(const fs::path& AFile) {
  const auto start = std::chrono::steady_clock::now();
  const crn::FileDescriptor fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  std::string block(64 * 1024, '\0');
  uint64_t sum = 0;
  for (ssize_t n; (n = ::read(fd.Get(), block.data(), block.size())) > 0;) sum += static_cast<unsigned char>(block[0]);
  benchmark::DoNotOptimize(sum);
  return Seconds(std::chrono::steady_clock::now() - start);
}

void BM_RefuseEmptyLocalHeaders(benchmark::State& state) {
  const fs::path folder = crn::PrivateTempFolder() / ("bench-walk-" + crn::NewGuidText());
  fs::create_directories(folder);
  const fs::path file = folder / "headers.crnproj";
  MakeEmptyHeaders(file, static_cast<uint64_t>(state.range(0)) << 20);
  double refuse = 0, read = 0, peakMb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    read = BareReadSeconds(file);
    const fs::path target = folder / "target";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    ResetPeak();
    const int64_t before = StatusKb("VmRSS");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    try {
      crn::ProjectArchiveRecord record;
      crn::ExtractProjectArchive(file, target, record);
      state.SkipWithError("the file was opened");
    } catch (const std::exception&) {
    }
    refuse = Seconds(std::chrono::steady_clock::now() - start);
    state.PauseTiming();
    peakMb = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["headers"] = static_cast<double>(fs::file_size(file) / 30);
  state.counters["refuse_ms"] = refuse * 1000;
  state.counters["bare_read_ms"] = read * 1000;
  state.counters["refuse_to_read"] = refuse / read;
  state.counters["peak_added_MB"] = peakMb;
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_RefuseEmptyLocalHeaders)
    ->Arg(126)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
