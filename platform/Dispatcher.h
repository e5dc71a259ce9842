#pragma once
// Hands work from worker threads to the main thread.
//
// Core code (motion, ai, project) sees only this interface. The Qt program
// implements it with queued and blocking-queued invocations; command-line
// modes and tests use RunLoopDispatcher.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace crn {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs fn on the main thread later; does not wait. Dropped after shutdown.
  virtual void Queue(std::function<void()> fn) = 0;
  // Runs fn on the main thread and blocks until it ran. Runs inline when
  // called on the main thread. Returns false without running fn once the
  // dispatcher has shut down, so a job can never hang shutdown.
  virtual bool Synchronize(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
  // True once the dispatcher takes no more work (the program is closing):
  // a job that only queues learns here that nobody will see its work.
  virtual bool IsClosed() const { return false; }
};

// A dispatcher whose "main thread" is the thread that created it and that
// calls ProcessPending / RunUntil.
class RunLoopDispatcher final : public Dispatcher {
 public:
  RunLoopDispatcher();
  ~RunLoopDispatcher() override;

  void Queue(std::function<void()> fn) override;
  bool Synchronize(std::function<void()> fn) override;
  bool IsMainThread() const override;
  bool IsClosed() const override;

  // Runs everything queued so far; returns how many ran.
  int ProcessPending();
  // Processes work until done() is true or the timeout passes; returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Refuses new work and releases every waiting Synchronize.
  void Shutdown();

 private:
  struct Item {
    std::function<void()> fn;
    std::shared_ptr<bool> ran;  // set for Synchronize items
  };
  std::thread::id FMainThread;
  mutable std::mutex FLock;
  std::condition_variable FWake;  // new work for the main thread
  std::condition_variable FDone;  // a synchronized item finished or shutdown
  std::deque<Item> FItems;
  bool FShutdown = false;
};

}  // namespace crn
