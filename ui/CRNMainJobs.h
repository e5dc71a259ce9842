#pragma once
// The one background job of the main window: started from the window, run
// on its own thread, reporting through its channel (ui/CRNJobChannel.h) and
// finished by a completion on the main thread.
//
// A job is built from a value it owns (TCRNMainJob::Of): its input is moved
// into the job, and its work is a plain function of that input and the
// channel, so it cannot reach into the window or the project. What the work
// tells the window goes as report values through the channel; their
// handlers, the completion and Abandoned are registered with the job slot on
// the window's side and never cross to the worker. What must outlive the
// window (the workspace a job writes into) is held by shared ownership in
// the input.
//
// At shutdown the channel is revoked first (a worker blocked in a report is
// released, later reports and the completion are dropped), then the job is
// cancelled and waited for a bounded time; one that does not end in time
// keeps its input and finishes on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/Dispatcher.h"
#include "ui/CRNJobChannel.h"

namespace crn {

class TCRNReportSink;

// What a job may hold: a value of its own. Pointers and references are
// refused; shared ownership (std::shared_ptr) is how a job keeps something alive.
template <typename T>
concept CRNJobValue = std::is_object_v<T> && std::is_move_constructible_v<T> && !std::is_pointer_v<T> &&
                      !std::is_member_pointer_v<T>;

class TCRNMainJob {
 public:
  // AWork runs on the job's thread with the job's own AInput; it polls
  // AChannel.Cancelled() or hands the channel a canceller. ACompleted runs on
  // the main thread with the result, or with nothing when the work threw
  // (the failure is then in the log).
  template <CRNJobValue TInput, CRNJobValue TResult>
  static TCRNMainJob Of(TInput AInput, TResult (*AWork)(TInput&, TCRNJobChannel&),
                        std::type_identity_t<std::function<void(std::optional<TResult>)>> ACompleted) {
    auto input = std::make_shared<TInput>(std::move(AInput));
    auto result = std::make_shared<std::optional<TResult>>();
    TCRNMainJob job;
    job.FRun = [input, result, AWork](TCRNJobChannel& AChannel) {
      try {
        result->emplace(AWork(*input, AChannel));
      } catch (const std::exception& error) {
        AChannel.Log(std::string("Background job failed: ") + error.what());
      } catch (...) {
        AChannel.Log("Background job failed.");
      }
    };
    job.FCompleted = [result, done = std::move(ACompleted)] {
      if (done) done(std::move(*result));
    };
    return job;
  }

  // What a report of type TReport (AChannel.Post / Send) does on the main
  // thread while the window holds the job.
  template <CRNJobValue TReport>
  void On(std::function<void(const TReport&)> AHandler) {
    FHandlers.On<TReport>(std::move(AHandler));
  }

  // On the main thread when the window shuts down while the job is held,
  // after it stopped or was given up on: what it leaves behind (files still
  // queued or running) is marked canceled before the final save.
  std::function<void()> Abandoned;

 private:
  friend class TCRNMainJobs;
  std::function<void(TCRNJobChannel&)> FRun;  // the only part the worker gets
  std::function<void()> FCompleted;
  TCRNJobHandlers FHandlers;
};

class TCRNMainJobs {
 public:
  // Reports go to ASink (the window's log and progress).
  TCRNMainJobs(Dispatcher& ADispatcher, TCRNReportSink& ASink);
  ~TCRNMainJobs();
  TCRNMainJobs(const TCRNMainJobs&) = delete;
  TCRNMainJobs& operator=(const TCRNMainJobs&) = delete;

  bool IsBusy() const { return FHeld != nullptr; }
  // False, and nothing starts, while a job is held or after Shutdown.
  bool Start(TCRNMainJob AJob);
  // Asks the held job to stop; its completion still runs.
  void CancelAll();
  // Revokes the channel, cancels the job and waits at most the shutdown
  // timeout for it. True when no job is left running.
  bool Shutdown();
  bool Shutdown(std::chrono::milliseconds ATimeout);
  // How long Shutdown() waits for a job that was asked to stop.
  void SetShutdownTimeout(std::chrono::milliseconds ATimeout) { FShutdownTimeout = ATimeout; }

 private:
  // What the job's thread shares with the slot: no handler of the window's.
  struct State {
    State(Dispatcher& ADispatcher, TCRNReportSink& ASink) : Channel(ADispatcher, ASink) {}
    std::function<void(TCRNJobChannel&)> Run;
    TCRNJobChannel Channel;
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    std::thread Thread;
  };
  void Complete(const std::shared_ptr<State>& AState);

  Dispatcher& FDispatcher;
  TCRNReportSink& FSink;
  std::shared_ptr<State> FHeld;
  // The held job's, on the main thread only.
  std::function<void()> FCompleted;
  std::function<void()> FAbandoned;
  std::chrono::milliseconds FShutdownTimeout{std::chrono::seconds(10)};
  bool FShutDown = false;
};

}  // namespace crn
