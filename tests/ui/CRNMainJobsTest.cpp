// ctest-file-labels: threaded
#include "ui/CRNMainJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Folders.h"
#include "platform/ProcessHeap.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNQtDispatcher.h"
#include "qtlayer/CRNTestPrompts.h"
#include "tests/project/ProjectTestSupport.h"
#include "ui/CRNWindowServices.h"
#include "ui/MainUnit.h"

namespace crn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The window's side as the job slot sees it: what arrived, in order.
class RecordingSink final : public TCRNReportSink {
 public:
  explicit RecordingSink(Dispatcher& ADispatcher) : Slot(ADispatcher, *this) {}

  void AppendLog(const QString& ALine) override { Arrived.push_back("log " + ALine.toStdString()); }
  void SetProgressText(const QString& AText, int APercent) override {
    Arrived.push_back("progress " + AText.toStdString() + " " + std::to_string(APercent));
  }

  std::vector<std::string> Arrived;
  TCRNMainJobs Slot;  // last: goes first
};

// What a job shares with the test, held by the job through shared ownership.
struct Probe {
  std::mutex Lock;
  std::condition_variable Wake;
  bool Release = false;
  std::atomic<bool> InReport{false};
  std::atomic<bool> ReportRan{false};
  std::atomic<bool> ReportReturned{false};
  std::atomic<bool> ReportDelivered{true};
  std::atomic<bool> CancellerCalled{false};
  std::atomic<bool> Wrote{false};
  std::atomic<bool> Finished{false};

  void Open() {
    {
      std::lock_guard<std::mutex> g(Lock);
      Release = true;
    }
    Wake.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> g(Lock);
    Wake.wait(g, [&] { return Release; });
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> g(Lock);
      Finished = true;
    }
    Wake.notify_all();
  }
  // The bound only catches a hang.
  bool WaitFinished() {
    std::unique_lock<std::mutex> g(Lock);
    return Wake.wait_for(g, std::chrono::seconds(60), [&] { return Finished.load(); });
  }
};
using ProbeRef = std::shared_ptr<Probe>;

// Passes everything on and counts what workers queue: a worker's blocking
// report has queued its item, under the channel's lock, before it waits.
class WatchedDispatcher final : public Dispatcher {
 public:
  explicit WatchedDispatcher(Dispatcher& AInner) : FInner(AInner) {}
  void Queue(std::function<void()> fn) override {
    if (!FInner.IsMainThread()) ++QueuedByWorkers;
    FInner.Queue(std::move(fn));
  }
  bool Synchronize(std::function<void()> fn) override { return FInner.Synchronize(std::move(fn)); }
  bool IsMainThread() const override { return FInner.IsMainThread(); }

  std::atomic<int> QueuedByWorkers{0};

 private:
  Dispatcher& FInner;
};

// Waits without serving the main thread's events; the bound only catches a hang.
bool SpinUntil(const std::function<bool()>& ADone) {
  const auto until = Clock::now() + 60s;
  while (!ADone()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MainJobs : public testing::Test {
 protected:
  bool PumpUntil(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout = 30s) {
    return FDispatcher.Pump(ADone, ATimeout);
  }
  TCRNQtDispatcher FDispatcher;
};

TEST_F(MainJobs, ReportsAndTheResultArriveOnTheMainThreadInOrder) {
  RecordingSink window(FDispatcher);
  std::optional<int> result;
  std::thread::id completedOn;
  struct Input {
    std::string Name;
    int Count = 0;
  };
  ASSERT_TRUE(window.Slot.Start(TCRNMainJob::Of(
      Input{"clip.mp4", 3},
      +[](Input& AInput, TCRNJobChannel& AChannel) {
        AChannel.Log("Scanning " + AInput.Name);
        for (int i = 1; i <= AInput.Count; ++i) AChannel.Progress("Step", i * 100 / AInput.Count);
        int doubled = 0;
        // A blocking hand-over runs on the main thread and returns its effect.
        EXPECT_TRUE(AChannel.Synchronize([&] { doubled = AInput.Count * 2; }));
        return doubled;
      },
      [&](std::optional<int> AResult) {
        result = AResult;
        completedOn = std::this_thread::get_id();
      })));
  EXPECT_TRUE(window.Slot.IsBusy());
  EXPECT_FALSE(window.Slot.Start(TCRNMainJob::Of(
      0, +[](int&, TCRNJobChannel&) { return 0; }, nullptr)));  // one job at a time
  ASSERT_TRUE(PumpUntil([&] { return !window.Slot.IsBusy(); }));
  EXPECT_EQ(result, std::optional<int>(6));
  EXPECT_EQ(completedOn, std::this_thread::get_id());
  EXPECT_EQ(window.Arrived, (std::vector<std::string>{"log Scanning clip.mp4", "progress Step 33",
                                                      "progress Step 66", "progress Step 100"}));
}

// What the job's threads freed goes back to the system soon after its end:
// the trim is asked for once the completion has run.
TEST_F(MainJobs, AJobsEndAsksForTheHeapsFreeMemoryToGoBack) {
  RecordingSink window(FDispatcher);
  std::optional<uint64_t> askedAtCompletion;
  ASSERT_TRUE(window.Slot.Start(TCRNMainJob::Of(
      std::vector<char>(size_t{4} << 20), +[](std::vector<char>& ABuffer, TCRNJobChannel&) { return ABuffer.size(); },
      [&](std::optional<size_t>) { askedAtCompletion = HeapTrimRequests(); })));
  ASSERT_TRUE(PumpUntil([&] { return !window.Slot.IsBusy(); }));
  ASSERT_TRUE(askedAtCompletion.has_value());
  EXPECT_GT(HeapTrimRequests(), *askedAtCompletion);
}

TEST_F(MainJobs, WorkThatThrowsCompletesWithoutAResultAndLogsWhy) {
  RecordingSink window(FDispatcher);
  bool completed = false;
  std::optional<int> result = 1;
  ASSERT_TRUE(window.Slot.Start(TCRNMainJob::Of(
      std::string("input"),
      +[](std::string&, TCRNJobChannel&) -> int { throw std::runtime_error("disk full"); },
      [&](std::optional<int> AResult) {
        completed = true;
        result = AResult;
      })));
  ASSERT_TRUE(PumpUntil([&] { return !window.Slot.IsBusy(); }));
  EXPECT_TRUE(completed);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(window.Arrived, std::vector<std::string>{"log Background job failed: disk full"});
}

TEST_F(MainJobs, StopReachesTheWorkThroughItsCanceller) {
  RecordingSink window(FDispatcher);
  auto probe = std::make_shared<Probe>();
  std::optional<bool> result;
  ASSERT_TRUE(window.Slot.Start(TCRNMainJob::Of(
      probe,
      +[](ProbeRef& AProbe, TCRNJobChannel& AChannel) {
        // As an analyzer's Cancel would stop its scan.
        AChannel.SetCanceller([p = AProbe.get()] {
          p->CancellerCalled = true;
          p->Open();
        });
        AProbe->InReport = true;
        AProbe->WaitOpen();
        AChannel.SetCanceller({});
        return AChannel.Cancelled();
      },
      [&](std::optional<bool> AResult) { result = AResult; })));
  ASSERT_TRUE(PumpUntil([&] { return probe->InReport.load(); }));
  window.Slot.CancelAll();
  ASSERT_TRUE(PumpUntil([&] { return !window.Slot.IsBusy(); }));
  EXPECT_TRUE(probe->CancellerCalled);
  EXPECT_EQ(result, std::optional<bool>(true));  // the completion still runs after a Stop
}

// A job blocked in a report while its owner goes: the report returns false
// (a report never served would block for good, so the owner's bounded wait
// would give up on it instead), and no handler runs afterwards.
TEST_F(MainJobs, OwnerGoingReleasesAJobBlockedInAReport) {
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> completed{false}, abandoned{false};
  WatchedDispatcher watched(FDispatcher);
  auto window = std::make_unique<RecordingSink>(watched);
  RecordingSink* raw = window.get();
  TCRNMainJob job = TCRNMainJob::Of(
      probe,
      +[](ProbeRef& AProbe, TCRNJobChannel& AChannel) {
        AProbe->InReport = true;
        // Never served: the main thread does not run its events meanwhile.
        AProbe->ReportDelivered = AChannel.Synchronize([p = AProbe.get()] { p->ReportRan = true; });
        AProbe->ReportReturned = true;
        AChannel.Log("after the owner went");
        return true;
      },
      [&](std::optional<bool>) { completed = true; });
  job.Abandoned = [&] { abandoned = true; };
  ASSERT_TRUE(raw->Slot.Start(std::move(job)));
  ASSERT_TRUE(SpinUntil([&] { return watched.QueuedByWorkers > 0; }));  // inside the blocking report

  const auto start = Clock::now();
  window.reset();
  const auto destroy = Clock::now() - start;
  RecordProperty("destroy_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(destroy).count()));

  EXPECT_TRUE(probe->ReportReturned);
  EXPECT_FALSE(probe->ReportDelivered);
  EXPECT_TRUE(abandoned);
  // What was queued before and after the owner went never runs.
  FDispatcher.Pump([] { return false; }, 100ms);
  EXPECT_FALSE(probe->ReportRan);
  EXPECT_FALSE(completed);
}

// The same with the whole window and the order the program closes in
// reversed: the window goes while the dispatcher still delivers.
TEST_F(MainJobs, DestroyingTheWindowReleasesAJobBlockedInAReport) {
  TCRNAppSettings settings;
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope{prompts};
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> completed{false};
  WatchedDispatcher watched(FDispatcher);
  auto form = std::make_unique<TMainForm>(watched, &settings);
  ASSERT_TRUE(form->Jobs().Start(TCRNMainJob::Of(
      probe,
      +[](ProbeRef& AProbe, TCRNJobChannel& AChannel) {
        AProbe->InReport = true;
        AProbe->ReportDelivered = AChannel.Synchronize([p = AProbe.get()] { p->ReportRan = true; });
        AProbe->ReportReturned = true;
        return true;
      },
      [&](std::optional<bool>) { completed = true; })));
  ASSERT_TRUE(SpinUntil([&] { return watched.QueuedByWorkers > 0; }));  // inside the blocking report

  const auto start = Clock::now();
  form.reset();
  const auto destroy = Clock::now() - start;
  RecordProperty("destroy_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(destroy).count()));
  EXPECT_TRUE(probe->ReportReturned);
  EXPECT_FALSE(probe->ReportDelivered);
  FDispatcher.Pump([] { return false; }, 100ms);
  EXPECT_FALSE(probe->ReportRan);
  EXPECT_FALSE(completed);
}

// A job that outlives the bounded wait keeps its input; nothing of the
// slot's is touched when it finally ends.
TEST_F(MainJobs, AJobGivenUpOnKeepsItsInputAndReportsNothing) {
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> watch = probe;
  bool abandoned = false;
  {
    RecordingSink window(FDispatcher);
    TCRNMainJob job = TCRNMainJob::Of(
        std::move(probe),
        +[](ProbeRef& AProbe, TCRNJobChannel& AChannel) {
          AProbe->InReport = true;
          AProbe->WaitOpen();  // ignores the cancel
          AChannel.Log("late");
          AChannel.Progress("late", 50);
          AProbe->Finished = true;
          return true;
        },
        nullptr);
    job.Abandoned = [&] { abandoned = true; };
    ASSERT_TRUE(window.Slot.Start(std::move(job)));
    ASSERT_TRUE(SpinUntil([&] { return watch.lock()->InReport.load(); }));
    EXPECT_FALSE(window.Slot.Shutdown(50ms));
    EXPECT_TRUE(abandoned);
    EXPECT_FALSE(window.Slot.IsBusy());
    EXPECT_FALSE(window.Slot.Start(TCRNMainJob::Of(
        0, +[](int&, TCRNJobChannel&) { return 0; }, nullptr)));  // none after shutdown
  }
  auto kept = watch.lock();
  ASSERT_NE(kept, nullptr);  // the detached thread still holds it
  kept->Open();
  ASSERT_TRUE(SpinUntil([&] { return kept->Finished.load(); }));
  kept.reset();
  EXPECT_TRUE(SpinUntil([&] { return watch.expired(); }));  // released by the thread at its end
  FDispatcher.Pump([] { return false; }, 50ms);
}

// The program's dispatcher as a job's channel reaches it: every call counted
// in a tally that outlives it, so a call after it is freed is both counted
// and, under AddressSanitizer, reported.
class CountingDispatcher final : public Dispatcher {
 public:
  CountingDispatcher(Dispatcher& ATarget, std::shared_ptr<std::atomic<int>> ACalls)
      : FTarget(ATarget), FCalls(std::move(ACalls)) {}
  void Queue(std::function<void()> AFn) override {
    ++*FCalls;
    FTarget.Queue(std::move(AFn));
  }
  bool Synchronize(std::function<void()> AFn) override {
    ++*FCalls;
    return FTarget.Synchronize(std::move(AFn));
  }
  bool IsMainThread() const override {
    ++*FCalls;
    return FTarget.IsMainThread();
  }

 private:
  Dispatcher& FTarget;
  std::shared_ptr<std::atomic<int>> FCalls;
};

// A job given up on at shutdown that reports after the window and the
// dispatcher it was started with are freed: none of its reports, blocking or
// not, reaches the dispatcher any more.
// ctest-labels: asan threaded
TEST_F(MainJobs, AJobGivenUpOnNeverCallsTheDispatcherAfterItIsFreed) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto dispatcher = std::make_unique<CountingDispatcher>(FDispatcher, calls);
  auto window = std::make_unique<RecordingSink>(*dispatcher);
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> watch = probe;
  ASSERT_TRUE(window->Slot.Start(TCRNMainJob::Of(
      std::move(probe),
      +[](ProbeRef& AProbe, TCRNJobChannel& AChannel) {
        AProbe->InReport = true;
        AProbe->WaitOpen();  // ignores the cancel
        AProbe->ReportDelivered = AChannel.Synchronize([] {});
        AChannel.Log("late");
        AChannel.Progress("late", 50);
        AChannel.Queue([] {});
        EXPECT_FALSE(AChannel.IsMainThread());
        AProbe->Finish();
        return true;
      },
      nullptr)));
  ProbeRef kept = watch.lock();
  ASSERT_TRUE(PumpUntil([&] { return kept->InReport.load(); }));
  EXPECT_FALSE(window->Slot.Shutdown(0ms));  // given up on at once
  window.reset();
  dispatcher.reset();
  const int callsBefore = calls->load();

  kept->Open();
  ASSERT_TRUE(kept->WaitFinished());
  EXPECT_FALSE(kept->ReportDelivered);
  EXPECT_EQ(calls->load(), callsBefore);
}

// A job given up on at the window's shutdown writes its result into the
// closed project's workspace after the window is gone: the folder still
// exists then, and once the job ends it is deleted with its lock, so no
// folder is left that the start-up tidying would have to leave alone.
TEST_F(MainJobs, AJobOutlivingTheWindowLeavesNoWorkspaceBehind) {
  namespace fs = std::filesystem;
  test::UserFoldersInScratch folders;
  TCRNAppSettings settings;
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope{prompts};
  auto form = std::make_unique<TMainForm>(FDispatcher, &settings);
  ASSERT_TRUE(form->ProjectCommands().CreateNewProject("Outlived", false));
  const fs::path root = form->CurrentProject()->ProjectRoot();
  const fs::path archive = form->CurrentProject()->ProjectFileName();
  struct Input {
    ProbeRef Probe;
    std::shared_ptr<const TCRNProjectWorkspace> Workspace;
  };
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> watch = probe;
  ASSERT_TRUE(form->Jobs().Start(TCRNMainJob::Of(
      Input{probe, form->CurrentProject()->WorkspaceLease()},
      +[](Input& AInput, TCRNJobChannel&) {
        AInput.Probe->InReport = true;
        AInput.Probe->WaitOpen();  // ignores the cancel
        // As an analysis saves its result.
        const fs::path result = AInput.Workspace->Root() / "Results" / "late.motion.json";
        std::error_code ec;
        fs::create_directories(result.parent_path(), ec);
        std::ofstream(result) << "{}";
        AInput.Probe->Wrote = fs::exists(result);
        AInput.Probe->Finish();
        return true;
      },
      nullptr)));
  ASSERT_TRUE(PumpUntil([&] { return probe->InReport.load(); }));
  form->Jobs().SetShutdownTimeout(0ms);
  form.reset();
  EXPECT_TRUE(fs::exists(archive));     // saved and closed
  EXPECT_TRUE(fs::is_directory(root));  // still the job's

  probe->Open();
  ASSERT_TRUE(probe->WaitFinished());
  EXPECT_TRUE(probe->Wrote);
  probe.reset();
  // The job's input, its lease with it, goes when its thread ends.
  const auto until = Clock::now() + 60s;
  while (!watch.expired() && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(watch.expired());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(WorkspaceLockFileName(root)));
  for (const auto& entry : fs::directory_iterator(PrivateTempFolder()))
    EXPECT_FALSE(IsWorkspaceIdName(entry.path().stem().string())) << entry.path();
}

}  // namespace
}  // namespace crn
