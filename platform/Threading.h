#pragma once
// Small thread tools: an auto-reset event, a stopwatch, a group of tasks
// that each run on a thread of their own and are waited for together, the
// progress and stop request a long task shares with whoever waits for it,
// and the text of a failure a worker caught.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace crn {

// The message of a caught failure; "Unknown error." for one that is not a
// standard exception.
std::string ExceptionText(const std::exception_ptr& AError);

// Names the calling thread as the system shows it (top, /proc/PID/task/*/
// comm): at most 15 bytes are kept.
void NameThisThread(const char* AName);

// What a long task on a worker shares with the thread that waits for it:
// how far it got and whether it should stop. Both sides may read and write
// it at any time.
class TaskProgress {
 public:
  // ADone of ATotal units of the current step; a total of 0 leaves the
  // progress as it was.
  void Report(uint64_t ADone, uint64_t ATotal);
  // For a task of several steps: later reports fill thousandths
  // AFromPermille..AToPermille of the whole (0..1000 until set).
  void SetStep(int32_t AFromPermille, int32_t AToPermille);
  // Thousandths done, or -1 while unknown.
  int32_t Permille() const { return FPermille.load(); }
  // Asks the task to stop; ignored once the task has ended, so that a stop
  // arriving after the work was done cannot undo its outcome.
  void RequestStop();
  bool StopRequested() const { return FStop.load(); }
  // Called by whoever ran the task, once it has returned: from now on a stop
  // request is ignored. True when a stop had been asked for before.
  bool End();
  bool Ended() const { return FEnded.load(); }
  // For code that only looks at a flag.
  const std::atomic<bool>& StopFlag() const { return FStop; }
  // Throws ETaskCancelled once a stop was requested.
  void ThrowIfStopped() const;

 private:
  std::atomic<int32_t> FPermille{-1};
  std::atomic<bool> FStop{false};
  std::atomic<bool> FEnded{false};
  std::mutex FEndLock;  // a stop and the end are ordered under it
  // The current step's share of the whole; set on the task's own thread.
  std::atomic<int32_t> FStepFrom{0}, FStepTo{1000};
};

// A task that ended early because it was asked to stop.
class ETaskCancelled : public std::runtime_error {
 public:
  ETaskCancelled() : std::runtime_error("Cancelled.") {}
};

// Frees what is handed to it on a thread of its own, in the order handed
// over, so that a slow release (a large folder deleted with its owner) does
// not hold the caller. The destructor waits until everything is freed.
class BackgroundReleaser {
 public:
  BackgroundReleaser() = default;
  ~BackgroundReleaser();
  BackgroundReleaser(const BackgroundReleaser&) = delete;
  BackgroundReleaser& operator=(const BackgroundReleaser&) = delete;

  // The last reference goes on the releaser's thread (null does nothing).
  void Release(std::shared_ptr<void> AItem);
  // Waits until everything handed over so far is freed.
  void WaitIdle();

 private:
  void Run();

  std::mutex FLock;
  std::condition_variable FWake;  // work for the thread, or its end
  std::condition_variable FIdle;  // the queue ran empty
  std::deque<std::shared_ptr<void>> FItems;
  bool FBusy = false;  // an item is being freed
  bool FStopping = false;
  std::thread FThread;
};

// Wakes one waiter per Set; the signal stays set until a wait consumes it.
class AutoResetEvent {
 public:
  void Set();
  // True when signalled within the timeout (the signal is then consumed).
  bool WaitFor(std::chrono::milliseconds timeout);
  void Wait();

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignalled = false;
};

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;
  static Stopwatch StartNew() {
    Stopwatch s;
    s.Start();
    return s;
  }
  void Start() {
    FStart = Clock::now();
    FRunning = true;
  }
  void Stop() {
    if (FRunning) FElapsed += Clock::now() - FStart;
    FRunning = false;
  }
  void Reset() {
    FElapsed = Clock::duration::zero();
    FRunning = false;
  }
  Clock::duration Elapsed() const { return FElapsed + (FRunning ? Clock::now() - FStart : Clock::duration::zero()); }
  int64_t ElapsedMilliseconds() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count();
  }
  double ElapsedSeconds() const { return std::chrono::duration<double>(Elapsed()).count(); }

 private:
  Clock::time_point FStart{};
  Clock::duration FElapsed{};
  bool FRunning = false;
};

// Milliseconds of a monotonic clock (GetTickCount64's role).
int64_t TickCountMs();

// Each Start runs its task on a dedicated thread, so tasks started from a
// job never wait for a pool slot that the job itself occupies. WaitAll joins
// them; the destructor joins whatever is still running. Tasks must not throw
// (an escaping exception is caught and kept; see FirstError).
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Start(std::function<void()> task);
  void WaitAll();
  // Message of the first exception that escaped a task, empty when none.
  std::string FirstError() const;

 private:
  std::vector<std::thread> FThreads;
  mutable std::mutex FLock;
  std::string FFirstError;
};

// AWork(i) for each i below ACount, side by side on up to AThreads threads
// (the caller's among them), each taking the next index as it is done; no
// new index is taken once AStop is set. AWork must not throw.
void ForEachIndex(size_t ACount, int32_t AThreads, const std::function<void(size_t)>& AWork,
                  const std::atomic<bool>* AStop = nullptr);

}  // namespace crn
