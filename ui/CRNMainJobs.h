#pragma once
// The one background job of the main window: started from the window, run
// on its own thread, finished by a completion on the main thread.
//
// A job holds copies of what it reads, so nothing it uses dies with the
// window. Its completion is bound to this object and is dropped when the
// window goes first. At shutdown the held job is cancelled and joined for a
// bounded time; one that does not end in time finishes on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/DispatchOwner.h"
#include "platform/Dispatcher.h"

namespace crn {

struct TCRNMainJob {
  // Runs on the job's thread; ACancel turns true when the job is asked to stop.
  std::function<void(const std::atomic<bool>& ACancel)> Run;
  // Passes a cancel on to the running work (an analyzer's Cancel); any thread.
  std::function<void()> Cancel;
  // On the main thread once Run returned, after the job was released (the
  // window is idle again).
  std::function<void()> Completed;
  // On the main thread when the window shuts down while the job is held,
  // after it stopped or was given up on: what it leaves behind (files still
  // queued or running) is marked canceled before the final save.
  std::function<void()> Abandoned;
};

class TCRNMainJobs {
 public:
  explicit TCRNMainJobs(Dispatcher& ADispatcher);
  ~TCRNMainJobs();
  TCRNMainJobs(const TCRNMainJobs&) = delete;
  TCRNMainJobs& operator=(const TCRNMainJobs&) = delete;

  bool IsBusy() const { return FHeld != nullptr; }
  // False, and nothing starts, while a job is held.
  bool Start(TCRNMainJob AJob);
  // Asks the held job to stop; its completion still runs.
  void CancelAll();
  // Drops the completion, cancels the job and waits at most ATimeout for it.
  // True when no job is left running.
  bool Shutdown(std::chrono::milliseconds ATimeout);

 private:
  struct State {
    TCRNMainJob Job;
    std::atomic<bool> CancelRequested{false};
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    bool Abandoned = false;  // shutdown stopped waiting for it
    std::thread Thread;
  };
  void Complete(const std::shared_ptr<State>& AState);

  Dispatcher& FDispatcher;
  std::shared_ptr<State> FHeld;
  DispatchOwner FOwner;
};

}  // namespace crn
