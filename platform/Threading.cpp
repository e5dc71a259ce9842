/*
 * Provides the threading helpers: progress and stop flags shared between a task and whoever
 * watches it, a worker that destroys large objects off the caller's thread, a self-resetting
 * event, and two ways to spread work over threads. Waiting is done on condition variables whose
 * state changes under the same mutex, so a wake-up is not lost. BackgroundReleaser also asks the
 * process heap to give memory back whenever its queue runs empty.
 */
#include "platform/Threading.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "platform/ProcessHeap.h"

namespace crn {

void NameThisThread(const char* AName) {
  // Linux takes at most 15 characters and a terminator and refuses longer names, so the name is
  // cut; the zeroed last byte ends it, which strncpy alone would not do.
  char name[16] = {};
  std::strncpy(name, AName, sizeof name - 1);
  ::pthread_setname_np(::pthread_self(), name);
}

std::string ExceptionText(const std::exception_ptr& AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

void TaskProgress::Report(uint64_t ADone, uint64_t ATotal) {
  if (ATotal == 0) return;
  const uint64_t done = std::min(ADone, ATotal);
  // Scaled in two steps so that totals near 2^64 do not overflow.
  const uint64_t permille = ATotal > UINT64_MAX / 1000 ? done / (ATotal / 1000) : done * 1000 / ATotal;
  const int32_t from = FStepFrom.load(), to = FStepTo.load();
  // Maps the task's share into the current step: with a step of 200 to 600, 1 of 4 done is 250
  // permille and stores 200 + 250 * 400 / 1000 = 300.
  FPermille.store(from + static_cast<int32_t>(std::min<uint64_t>(permille, 1000) * static_cast<uint64_t>(to - from) / 1000));
}

void TaskProgress::SetStep(int32_t AFromPermille, int32_t AToPermille) {
  FStepFrom.store(std::clamp(AFromPermille, 0, 1000));
  FStepTo.store(std::clamp(AToPermille, FStepFrom.load(), 1000));
}

// Shares FEndLock with End, so the answer End returns is final: a stop either comes before it and
// is reported, or comes after and has no effect.
void TaskProgress::RequestStop() {
  std::lock_guard<std::mutex> guard(FEndLock);
  if (!FEnded.load()) FStop.store(true);
}

bool TaskProgress::End() {
  std::lock_guard<std::mutex> guard(FEndLock);
  FEnded.store(true);
  return FStop.load();
}

void TaskProgress::ThrowIfStopped() const {
  if (StopRequested()) throw ETaskCancelled();
}

BackgroundReleaser::~BackgroundReleaser() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void BackgroundReleaser::Release(std::shared_ptr<void> AItem) {
  if (!AItem) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    FItems.push_back(std::move(AItem));
    // Started with the first item, under the lock, so that two callers cannot both start it.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  FWake.notify_all();
}

void BackgroundReleaser::WaitIdle() {
  std::unique_lock<std::mutex> g(FLock);
  // FBusy counts too: an item already taken off the queue may still be in its destructor.
  FIdle.wait(g, [&] { return FItems.empty() && !FBusy; });
}

void BackgroundReleaser::Run() {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FWake.wait(g, [&] { return FStopping || !FItems.empty(); });
    if (FItems.empty()) return;  // stopping, and everything is freed
    std::shared_ptr<void> item = std::move(FItems.front());
    FItems.pop_front();
    FBusy = true;
    // The item is destroyed without the lock, so a slow destructor does not hold up callers of
    // Release and may call Release itself.
    g.unlock();
    item.reset();
    g.lock();
    FBusy = false;
    if (FItems.empty()) {
      FIdle.notify_all();
      // What is handed here is large by nature (a project, a result, a
      // job's state): its pages go back to the system once the burst ends.
      GiveFreedMemoryBackSoon();
    }
  }
}

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // A flag, not a count: a Set before the wait is kept, but several before one wait release it
    // only once.
    FSignalled = true;
  }
  FCond.notify_one();
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(FLock);
  if (!FCond.wait_for(g, timeout, [&] { return FSignalled; })) return false;
  FSignalled = false;
  return true;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> g(FLock);
  FCond.wait(g, [&] { return FSignalled; });
  FSignalled = false;
}

int64_t TickCountMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TaskGroup::~TaskGroup() { WaitAll(); }

void TaskGroup::Start(std::function<void()> task) {
  FThreads.emplace_back([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(FLock);
      // An empty what() is replaced, because an empty FFirstError means that no task failed.
      if (FFirstError.empty()) FFirstError = e.what()[0] ? e.what() : "Unknown error.";
    } catch (...) {
      std::lock_guard<std::mutex> g(FLock);
      if (FFirstError.empty()) FFirstError = "Unknown error.";
    }
  });
}

// AWork must let no exception out: on a helper thread it would end the process. A stop is seen
// between items, not within one.
void ForEachIndex(size_t ACount, int32_t AThreads, const std::function<void(size_t)>& AWork,
                  const std::atomic<bool>* AStop) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < ACount && !(AStop && AStop->load()); i = next.fetch_add(1)) AWork(i);
  };
  // The caller is one of the threads: 8 asked for 3 items gives 3, two helpers and itself; with no
  // items it runs alone and finishes at once.
  const auto threads = static_cast<size_t>(std::clamp<int64_t>(AThreads, 1, static_cast<int64_t>(std::max<size_t>(ACount, 1))));
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

void TaskGroup::WaitAll() {
  for (auto& t : FThreads)
    if (t.joinable()) t.join();
  // Emptied so that the group can start further tasks; the first error stays.
  FThreads.clear();
}

std::string TaskGroup::FirstError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFirstError;
}

}  // namespace crn
