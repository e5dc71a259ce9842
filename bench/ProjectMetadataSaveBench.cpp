// Adding a folder of recordings: the files are added and saved at once, and
// their metadata then arrive one file at a time from a worker (as the video
// list reads them). Saving the whole archive for every arrival writes bytes
// that grow with the square of the file count and stalls the main thread on
// every durable write; the coalescing auto-save writes once the burst is over,
// on a thread of its own. Each benchmark runs the whole add once over 500
// copies of a short clip and reports the bytes written by the process, the
// saves, the user's add with its save, and the longest single step of the
// main thread while the metadata arrive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchVideo.h"
#include "bench/WrittenBytes.h"
#include "platform/Dispatcher.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "project/CRNProjectAutoSave.h"
#include "project/CRNProjectModel.h"
#include "project/CRNVideoFingerprint.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFileCount = 500;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct Arrival {
  std::string Name;
  TCRNVideoFingerprint Fingerprint;
  std::string Message;
  bool Ok = false;
};

void RunAddFolder(benchmark::State& state, bool ACoalesce) {
  const fs::path clip = crn::bench::CameraLikeClip("bench-metadata-320x240-4s.mp4", "320x240", 4);
  const fs::path folder = crn::PrivateTempFolder() / ("bench-folder-" + crn::NewGuidText());
  fs::create_directories(folder / "videos");
  std::vector<std::string> names;
  for (int i = 0; i < kFileCount; ++i) {
    const fs::path name = folder / "videos" / ("clip-" + std::to_string(1000 + i) + ".mp4");
    fs::copy_file(clip, name);
    names.push_back(name.string());
  }
  for (auto _ : state) {
    crn::RunLoopDispatcher dispatcher;
    auto project = TCRNProject::CreateNew("Folder bench");
    project->SetProjectFileName(folder / "bench.crnproj");
    TCRNProjectAutoSave autoSave(dispatcher);
    autoSave.SetProject(project.get());
    const uint64_t before = crn::bench::WrittenBytes();
    double longestMs = 0;
    int64_t saves = 0;
    auto timed = [&](const auto& step) {
      const auto start = std::chrono::steady_clock::now();
      step();
      longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    // The user's own add, saved at once (the same in both ways).
    const auto addStart = std::chrono::steady_clock::now();
    for (const std::string& name : names) {
      std::string message;
      project->AddVideoFile(name, message, false);
    }
    project->Save();
    const double addMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - addStart).count();
    ++saves;
    std::atomic<int> applied{0};
    std::thread reader([&] {
      for (const std::string& name : names) {
        auto arrival = std::make_shared<Arrival>();
        arrival->Name = name;
        arrival->Ok = BuildVideoFingerprint(name, arrival->Fingerprint, arrival->Message);
        dispatcher.Queue([&, arrival] {
          timed([&] {
            TCRNProjectFile* file = project->FindFileBySourceFileName(arrival->Name);
            project->ApplyVideoMetadata(file, arrival->Fingerprint, arrival->Message, arrival->Ok);
            if (ACoalesce) {
              autoSave.Request(NowMs());
            } else {
              project->Save();
              ++saves;
            }
          });
          ++applied;
        });
      }
    });
    // The main loop, with the timer the window arms for the auto-save.
    while (applied.load() < kFileCount || autoSave.Pending() || autoSave.Writing()) {
      dispatcher.RunUntil([] { return false; }, std::chrono::milliseconds(5));
      if (autoSave.Pending() && autoSave.DueInMs(NowMs()) == 0) timed([&] { autoSave.Poll(NowMs()); });
    }
    reader.join();
    timed([&] { autoSave.Flush(); });
    saves += autoSave.SavesWritten();
    state.counters["MB_written"] = static_cast<double>(crn::bench::WrittenBytes() - before) / 1e6;
    state.counters["saves"] = static_cast<double>(saves);
    state.counters["add_and_save_ms"] = addMs;
    state.counters["longest_metadata_step_ms"] = longestMs;
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(folder / "bench.crnproj")) / 1e6;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void BM_AddFolderSavingEveryArrival(benchmark::State& state) { RunAddFolder(state, false); }
void BM_AddFolderCoalescedSaves(benchmark::State& state) { RunAddFolder(state, true); }

}  // namespace

BENCHMARK(BM_AddFolderSavingEveryArrival)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AddFolderCoalescedSaves)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
