#pragma once
// Small thread tools: an auto-reset event, a stopwatch, a group of tasks
// that each run on a thread of their own and are waited for together, and
// the text of a failure a worker caught.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crn {

// The message of a caught failure; "Unknown error." for one that is not a
// standard exception.
std::string ExceptionText(const std::exception_ptr& AError);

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

}  // namespace crn
