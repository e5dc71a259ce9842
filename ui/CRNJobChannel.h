#pragma once
// A background job's way back to the window: log lines, progress, reports
// (values the window's handlers take) and work handed to the main thread,
// queued or blocking. The channel is a Dispatcher, so core code that reports
// through one (the project analyzer, the exporter) takes the channel as it is.
//
// It is bound to its owner, the job slot: once revoked (the window closes),
// a worker waiting in Synchronize is released with false, every later
// report is dropped, and nothing queued earlier runs, whether or not the
// program's dispatcher still delivers. After Revoke returns the channel no
// longer touches the dispatcher, so an abandoned job cannot reach a
// dispatcher the program has freed, and it has let go of the window's
// handlers, so nothing the worker can reach points into the window.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "platform/Dispatcher.h"

namespace crn {

class TCRNReportSink;

// What a job's reports do, registered on the window's side: one handler per
// report type, run on the main thread.
class TCRNJobHandlers {
 public:
  template <typename TReport>
  void On(std::function<void(const TReport&)> AHandler) {
    FHandlers[std::type_index(typeid(TReport))] = [handler = std::move(AHandler)](const void* AReport) {
      handler(*static_cast<const TReport*>(AReport));
    };
  }

 private:
  friend class TCRNJobChannel;
  std::unordered_map<std::type_index, std::function<void(const void*)>> FHandlers;
};

class TCRNJobChannel final : public Dispatcher {
 public:
  // Made on the main thread, whose identity it keeps. ASink receives the log
  // and the progress there while the channel is not revoked.
  TCRNJobChannel(Dispatcher& ADispatcher, TCRNReportSink& ASink);
  ~TCRNJobChannel() override;
  TCRNJobChannel(const TCRNJobChannel&) = delete;
  TCRNJobChannel& operator=(const TCRNJobChannel&) = delete;

  // Main thread, before the work starts: the handlers of its reports.
  void SetHandlers(TCRNJobHandlers AHandlers);

  // Job thread.
  bool Cancelled() const { return FCancel.load(); }
  const std::atomic<bool>& CancelFlag() const { return FCancel; }
  void Log(const std::string& ALine);
  void Progress(const std::string& AText, int APercent);
  // The report's handler runs later on the main thread with a copy of it.
  template <typename TReport>
  void Post(TReport AReport) {
    Queue([shared = FShared, report = std::move(AReport)] { Deliver(*shared, typeid(TReport), &report); });
  }
  // The report's handler runs on the main thread while the caller waits (at
  // once on the main thread); false when it could not run (revoked).
  template <typename TReport>
  bool Send(const TReport& AReport) {
    return Synchronize([shared = FShared, &AReport] { Deliver(*shared, typeid(TReport), &AReport); });
  }
  // Passes the window's Stop on to the running work (an analyzer's Cancel),
  // at once when Stop came first; an empty function clears it. Clear it
  // before what it calls is freed (TCRNCancellerScope does): the call waits
  // for a cancel in progress.
  void SetCanceller(std::function<void()> ACanceller);

  // Dispatcher: Queue drops the work once revoked; Synchronize returns false
  // without running it once revoked, and releases a waiting worker at the
  // revocation.
  void Queue(std::function<void()> AFn) override;
  bool Synchronize(std::function<void()> AFn) override;
  bool IsMainThread() const override;
  // Revoked, or its dispatcher closed.
  bool IsClosed() const override;

  // Main thread (the job slot).
  void RequestCancel();
  void Revoke();
  bool Revoked() const;

 private:
  struct Shared {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Revoked = false;
    TCRNJobHandlers Handlers;  // emptied at the revocation
  };
  // Main thread: runs the handler of AType, if any, outside the lock.
  static void Deliver(Shared& AShared, std::type_index AType, const void* AReport);

  Dispatcher& FDispatcher;
  std::shared_ptr<Shared> FShared;
  const std::thread::id FMainThread;
  std::atomic<bool> FCancel{false};
  std::mutex FCancellerLock;
  std::function<void()> FCanceller;
};

// A canceller bound for a scope: cleared on the way out however the work
// ends, so the channel never calls into work that is gone.
class TCRNCancellerScope {
 public:
  TCRNCancellerScope(TCRNJobChannel& AChannel, std::function<void()> ACanceller) : FChannel(AChannel) {
    FChannel.SetCanceller(std::move(ACanceller));
  }
  ~TCRNCancellerScope() { FChannel.SetCanceller({}); }
  TCRNCancellerScope(const TCRNCancellerScope&) = delete;
  TCRNCancellerScope& operator=(const TCRNCancellerScope&) = delete;

 private:
  TCRNJobChannel& FChannel;
};

}  // namespace crn
