/*
 * Runs a locked queue that any thread may fill and the owning thread drains. Queue leaves an item
 * and returns, while Synchronize leaves one with a shared flag and sleeps on FDone until
 * ProcessPending has run it or Shutdown is called. FLock guards FItems, FShutdown and the flags,
 * and is not held while queued work runs.
 */
#include "platform/Dispatcher.h"

namespace crn {

RunLoopDispatcher::RunLoopDispatcher() : FMainThread(std::this_thread::get_id()) {}

RunLoopDispatcher::~RunLoopDispatcher() { Shutdown(); }

bool RunLoopDispatcher::IsMainThread() const { return std::this_thread::get_id() == FMainThread; }

bool RunLoopDispatcher::IsClosed() const {
  std::lock_guard<std::mutex> g(FLock);
  return FShutdown;
}

void RunLoopDispatcher::Queue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FShutdown) return;
    FItems.push_back({std::move(fn), nullptr});
  }
  FWake.notify_all();
}

bool RunLoopDispatcher::Synchronize(std::function<void()> fn) {
  // Waiting here would deadlock, since this thread is the one that drains the queue.
  if (IsMainThread()) {
    fn();
    return true;
  }
  auto ran = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> g(FLock);
  if (FShutdown) return false;
  FItems.push_back({std::move(fn), ran});
  FWake.notify_all();
  FDone.wait(g, [&] { return *ran || FShutdown; });
  return *ran;
}

int RunLoopDispatcher::ProcessPending() {
  int count = 0;
  for (;;) {
    Item item;
    {
      // The lock covers just the pop, so fn may itself call Queue; such an item joins the back and
      // still runs in this call.
      std::lock_guard<std::mutex> g(FLock);
      if (FItems.empty()) break;
      item = std::move(FItems.front());
      FItems.pop_front();
    }
    // The waiting worker is released even when the work throws; the
    // exception then goes on to the caller of the run loop.
    struct Release {
      RunLoopDispatcher* self;
      std::shared_ptr<bool> ran;
      ~Release() {
        if (!ran) return;
        std::lock_guard<std::mutex> g(self->FLock);
        *ran = true;
        self->FDone.notify_all();
      }
    } release{this, item.ran};
    ++count;
    item.fn();
  }
  return count;
}

bool RunLoopDispatcher::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ProcessPending();
    if (done()) return true;
    std::unique_lock<std::mutex> g(FLock);
    // Sleeps at most 10 ms at a time, so a done() that turns true without a queued item is still
    // noticed; with 4 ms left, the deadline wins.
    if (FItems.empty() && FWake.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(10))) ==
                              std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      g.unlock();
      ProcessPending();
      return done();
    }
  }
}

void RunLoopDispatcher::Shutdown() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FShutdown = true;
    FItems.clear();
  }
  FDone.notify_all();
  FWake.notify_all();
}

}  // namespace crn
