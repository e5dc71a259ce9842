#pragma once
// A background job's way back to the window: log lines, progress, and work
// handed to the main thread, queued or blocking. The channel is a Dispatcher,
// so core code that reports through one (the project analyzer, the exporter)
// takes the channel as it is.
//
// It is bound to its owner, the job slot: once revoked (the window closes),
// a worker waiting in Synchronize is released with false, every later
// report is dropped, and nothing queued earlier runs, whether or not the
// program's dispatcher still delivers. After Revoke returns the channel no
// longer touches the dispatcher, so an abandoned job cannot reach a
// dispatcher the program has freed.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Dispatcher.h"

namespace crn {

class TCRNWindowServices;

class TCRNJobChannel final : public Dispatcher {
 public:
  // ASink receives the log and the progress on the main thread while the
  // channel is not revoked.
  TCRNJobChannel(Dispatcher& ADispatcher, TCRNWindowServices& ASink);
  ~TCRNJobChannel() override;
  TCRNJobChannel(const TCRNJobChannel&) = delete;
  TCRNJobChannel& operator=(const TCRNJobChannel&) = delete;

  // Job thread.
  bool Cancelled() const { return FCancel.load(); }
  const std::atomic<bool>& CancelFlag() const { return FCancel; }
  void Log(const std::string& ALine);
  void Progress(const std::string& AText, int APercent);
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

  // Main thread (the job slot).
  void RequestCancel();
  void Revoke();
  bool Revoked() const;

 private:
  struct Shared {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Revoked = false;
  };

  Dispatcher& FDispatcher;
  TCRNWindowServices& FSink;
  std::shared_ptr<Shared> FShared;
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
