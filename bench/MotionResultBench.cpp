// The result of a long recording: three hours at 25 frames per second gives
// 270,000 samples and a few hundred events. Saving, loading and re-filtering
// such a result happens after every scan and on every project open. The
// large cases save and load a busy recording of 12 hours (about 240 MB) and
// two days (about 1 GB), on one core, beside a plain RapidJSON parse of the
// same file, and report the memory a load adds at its peak against the
// file's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/JsonValueCount.h"
#include "bench/LongMotionResult.h"
#include "bench/PeakMemory.h"
#include "motion/CRNMotionEventFilter.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"
#include "platform/JsonEventScanner.h"
#include "platform/JsonFileInput.h"

namespace {

using crn::bench::ResetPeak;
using crn::bench::StatusKb;

std::unique_ptr<TQZMotionAnalysisResult> LongResult() { return crn::bench::LongResult(25); }

void BM_ApplyLowMotionFilter(benchmark::State& state) {
  auto r = LongResult();
  for (auto _ : state) ApplyLowMotionFilter(r.get(), mfpBalanced, 40);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r->Samples().size()));
}
BENCHMARK(BM_ApplyLowMotionFilter)->Unit(benchmark::kMillisecond);

void BM_SaveResultFile(benchmark::State& state) {
  auto r = LongResult();
  const auto file = crn::PrivateTempFolder() / "bench-save.motion.json";
  for (auto _ : state) SaveMotionAnalysisResultFile(r.get(), file);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(file)));
  std::filesystem::remove(file);
}
BENCHMARK(BM_SaveResultFile)->Unit(benchmark::kMillisecond);

void BM_LoadResultFile(benchmark::State& state) {
  auto r = LongResult();
  const auto file = crn::PrivateTempFolder() / "bench-load.motion.json";
  SaveMotionAnalysisResultFile(r.get(), file);
  for (auto _ : state) benchmark::DoNotOptimize(LoadMotionAnalysisResultFile(file));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(file)));
  std::filesystem::remove(file);
}
BENCHMARK(BM_LoadResultFile)->Unit(benchmark::kMillisecond);

// ---- a busy day: about 240 MB and 1 GB ----

// Hours of the large recording: 48 (about 1 GB) unless
// CORVANEL_BENCH_LARGE_HOURS says otherwise (a reader that builds trees needs
// some 17 bytes of memory per byte of file).
int32_t LargeHours() {
  const char* hours = std::getenv("CORVANEL_BENCH_LARGE_HOURS");
  return hours ? std::max(1, std::atoi(hours)) : 48;
}

std::filesystem::path BusyFile(int32_t AHours) {
  if (AHours < 0) return crn::PrivateTempFolder() / "bench-busy-day.motion.json";
  return crn::PrivateTempFolder() / ("bench-busy-" + std::to_string(AHours) + "h.motion.json");
}

// A result file of the user's (a detector's real result, say), named by
// CORVANEL_BENCH_RESULT_FILE: the cases with 0 hours load it.
const char* NamedResultFile() { return std::getenv("CORVANEL_BENCH_RESULT_FILE"); }

const std::filesystem::path& MadeBusyFile(int32_t AHours) {
  static std::map<int32_t, std::filesystem::path> made;
  auto& file = made[AHours];
  if (file.empty() && AHours == 0) file = NamedResultFile();
  if (file.empty()) {
    file = BusyFile(AHours);
    if (!std::filesystem::exists(file))
      SaveMotionAnalysisResultFile(
          (AHours < 0 ? crn::bench::BusyDayResult() : crn::bench::RecognisedResult(AHours * 60, 60)).get(), file);
  }
  return file;
}

void BM_SaveLargeResultFile(benchmark::State& state) {
  auto r = crn::bench::RecognisedResult(LargeHours() * 60, 60);
  const auto file = BusyFile(LargeHours());
  for (auto _ : state) SaveMotionAnalysisResultFile(r.get(), file);
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SaveLargeResultFile)->Unit(benchmark::kMillisecond)->Iterations(2);

// Page faults that trapped: the ones that cost. The kernel counts the
// pages that a reader faults in many at once (MADV_POPULATE_WRITE) among
// the minor faults of getrusage too, so these come from a software counter
// of this thread, where the system lets a process count its own.
class TTrappedFaults {
 public:
  TTrappedFaults() {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    FFd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~TTrappedFaults() {
    if (FFd >= 0) ::close(FFd);
  }
  bool Counting() const { return FFd >= 0; }
  int64_t Now() const {
    int64_t count = 0;
    if (FFd < 0 || ::read(FFd, &count, sizeof count) != sizeof count) return 0;
    return count;
  }

 private:
  int FFd = -1;
};

int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Wall time and this thread's processor time of a span. On a machine that
// others share the processor time is what the work itself took; the ratios
// are given by both.
struct TSpanTimes {
  double Wall = 0;
  double Cpu = 0;
};

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class TSpanClock {
 public:
  TSpanClock() : FWall(std::chrono::steady_clock::now()), FCpu(ThreadCpuSeconds()) {}
  void AddTo(TSpanTimes& ATimes) const {
    ATimes.Wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - FWall).count();
    ATimes.Cpu += ThreadCpuSeconds() - FCpu;
  }

 private:
  std::chrono::steady_clock::time_point FWall;
  double FCpu;
};

// The load of a busy result of state.range(0) hours (12: about 240 MB; the
// large size: about 1 GB; 0: the named file; -1: a detector's busy day,
// about 830 MB, as the window benchmarks show it) and, in every iteration on the
// same core, the RapidJSON pass over the same file: their speeds, the load's
// share of the pass's speed, the faults per MB of each and the memory the
// first load adds at its peak. With state.range(1) 1, every load starts from
// a heap trimmed to what is in use (the first load of a session: all of the
// model's memory is new to the process); with 0 it reuses what the last one
// freed. Run it pinned to one core (taskset -c N).
void BM_LoadBusyResultFile(benchmark::State& state) {
  const auto& file = MadeBusyFile(static_cast<int32_t>(state.range(0)));
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file));
  const double mb = static_cast<double>(bytes) / 1e6;
  double peakAddedMb = 0;
  TSpanTimes load, pass;
  int64_t loadFaults = 0, passFaults = 0, loadTrapped = 0;
  const TTrappedFaults trapped;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    int64_t faults = MinorFaults();
    const TSpanClock passClock;
    benchmark::DoNotOptimize(crn::bench::CountJsonValues(file));
    passClock.AddTo(pass);
    passFaults += MinorFaults() - faults;
    // The peak is the first load's, from a trimmed heap.
    if (first)
      ResetPeak();
    else if (state.range(1))
      malloc_trim(0);
    const int64_t before = StatusKb("VmRSS");
    faults = MinorFaults();
    const int64_t trappedBefore = trapped.Now();
    const TSpanClock loadClock;
    state.ResumeTiming();
    auto loaded = LoadMotionAnalysisResultFile(file);
    state.PauseTiming();
    loadClock.AddTo(load);
    loadFaults += MinorFaults() - faults;
    loadTrapped += trapped.Now() - trappedBefore;
    if (first) peakAddedMb = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
    first = false;
    loaded.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = mb;
  state.counters["load_MBps"] = mb * n / load.Wall;
  state.counters["rapidjson_MBps"] = mb * n / pass.Wall;
  state.counters["load_to_rapidjson"] = pass.Wall / load.Wall;
  state.counters["load_cpu_MBps"] = mb * n / load.Cpu;
  state.counters["rapidjson_cpu_MBps"] = mb * n / pass.Cpu;
  state.counters["load_to_rapidjson_cpu"] = pass.Cpu / load.Cpu;
  state.counters["load_faults_per_MB"] = static_cast<double>(loadFaults) / n / mb;
  if (trapped.Counting()) state.counters["load_trapped_faults_per_MB"] = static_cast<double>(loadTrapped) / n / mb;
  state.counters["rapidjson_faults_per_MB"] = static_cast<double>(passFaults) / n / mb;
  state.counters["peak_added_MB"] = peakAddedMb;
  state.counters["peak_per_file_byte"] = peakAddedMb * 1048576.0 / static_cast<double>(bytes);
}
BENCHMARK(BM_LoadBusyResultFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgNames({"hours", "trimmed"})
    ->Args({12, 1})
    ->Args({12, 0})
    ->Args({LargeHours(), 1})
    ->Args({-1, 1})
    ->Apply([](benchmark::internal::Benchmark* ABench) {
      if (NamedResultFile()) ABench->Args({0, 1})->Args({0, 0});
    });

// A first load as the window makes it: on a thread of its own (the result
// reader's), the model then freed on another (a releaser), beside the
// RapidJSON pass over the same file in the same iteration. One load an
// iteration; run it with repetitions for min / median / max, pinned to one
// core (taskset -c N). Reports the load's share of the pass's speed (wall
// and processor time), its faults per MB (getrusage of the loading
// thread), the memory it added at its peak, and the time the freeing took.
void BM_FirstLoadOnWorker(benchmark::State& state) {
  const auto& file = MadeBusyFile(static_cast<int32_t>(state.range(0)));
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file));
  const double mb = static_cast<double>(bytes) / 1e6;
  TSpanTimes load, pass;
  double peakAddedMb = 0, freeMs = 0, faults = 0;
  for (auto _ : state) {
    const TSpanClock passClock;
    benchmark::DoNotOptimize(crn::bench::CountJsonValues(file));
    passClock.AddTo(pass);
    ResetPeak();
    const int64_t before = StatusKb("VmRSS");
    std::unique_ptr<TQZMotionAnalysisResult> loaded;
    std::thread reader([&] {
      rusage start{};
      getrusage(RUSAGE_THREAD, &start);
      const TSpanClock loadClock;
      loaded = LoadMotionAnalysisResultFile(file);
      loadClock.AddTo(load);
      rusage end{};
      getrusage(RUSAGE_THREAD, &end);
      faults += static_cast<double>(end.ru_minflt - start.ru_minflt);
    });
    reader.join();
    peakAddedMb += static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
    std::thread releaser([&] {
      const auto start = std::chrono::steady_clock::now();
      loaded.reset();
      freeMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
    releaser.join();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["file_MB"] = mb;
  state.counters["load_to_rapidjson"] = pass.Wall / load.Wall;
  state.counters["load_to_rapidjson_cpu"] = pass.Cpu / load.Cpu;
  state.counters["load_s"] = load.Wall / n;
  state.counters["load_cpu_s"] = load.Cpu / n;
  state.counters["rapidjson_s"] = pass.Wall / n;
  state.counters["load_faults_per_MB"] = faults / n / mb;
  state.counters["peak_added_MB"] = peakAddedMb / n;
  state.counters["peak_per_file_byte"] = peakAddedMb / n * 1048576.0 / static_cast<double>(bytes);
  state.counters["free_ms"] = freeMs / n;
}
BENCHMARK(BM_FirstLoadOnWorker)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ArgName("hours")
    ->Arg(-1)
    ->Arg(12)
    ->Apply([](benchmark::internal::Benchmark* ABench) {
      if (NamedResultFile()) ABench->Arg(0);
    });

// What the load's parse alone costs: the reader's JSON scanner over the same
// file through the same block input, counting the values and building
// nothing, beside the RapidJSON pass.
struct TScanCounter {
  uint64_t Values = 0;
  bool Count() {
    ++Values;
    return true;
  }
  bool Null() { return Count(); }
  bool Bool(bool) { return Count(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Count(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Count(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return true; }
  bool EndObject(rapidjson::SizeType) { return Count(); }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return Count(); }
};

void BM_ScanBusyResultFile(benchmark::State& state) {
  const auto& file = MadeBusyFile(static_cast<int32_t>(state.range(0)));
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(file));
  const double mb = static_cast<double>(bytes) / 1e6;
  TSpanTimes scan, pass;
  for (auto _ : state) {
    state.PauseTiming();
    const TSpanClock passClock;
    benchmark::DoNotOptimize(crn::bench::CountJsonValues(file));
    passClock.AddTo(pass);
    const TSpanClock scanClock;
    state.ResumeTiming();
    crn::BoundedFileReader reader(file, kMaxResultFileBytes);
    crn::json::TJsonFileInput input(reader);
    TScanCounter counter;
    if (!crn::json::ScanJsonEvents(input, counter)) state.SkipWithError("not JSON");
    benchmark::DoNotOptimize(counter.Values);
    state.PauseTiming();
    scanClock.AddTo(scan);
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["scan_MBps"] = mb * n / scan.Wall;
  state.counters["rapidjson_MBps"] = mb * n / pass.Wall;
  state.counters["scan_to_rapidjson"] = pass.Wall / scan.Wall;
  state.counters["scan_to_rapidjson_cpu"] = pass.Cpu / scan.Cpu;
}
BENCHMARK(BM_ScanBusyResultFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(12)
    ->Apply([](benchmark::internal::Benchmark* ABench) {
      if (NamedResultFile()) ABench->Arg(0);
    });

}  // namespace

BENCHMARK_MAIN();
