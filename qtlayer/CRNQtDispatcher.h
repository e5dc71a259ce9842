#pragma once
// The dispatcher of the window program: work handed from worker threads to
// the Qt main thread.
//
// Queue posts without waiting; Synchronize blocks the worker until the main
// thread ran the work (inline when already on the main thread). Close, called
// on the main thread when shutdown begins, drops everything still queued and
// releases every waiting worker, and from then on posts are dropped and
// blocking calls return false at once, so a job can never hang shutdown.
// Work owned by an object that may die first goes through
// platform/DispatchOwner.h.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Dispatcher.h"

class QObject;

namespace crn {

class TCRNQtDispatcher final : public Dispatcher {
 public:
  // On the main thread, with the application object already created.
  TCRNQtDispatcher();
  ~TCRNQtDispatcher() override;
  TCRNQtDispatcher(const TCRNQtDispatcher&) = delete;
  TCRNQtDispatcher& operator=(const TCRNQtDispatcher&) = delete;

  void Queue(std::function<void()> fn) override;
  bool Synchronize(std::function<void()> fn) override;
  bool IsMainThread() const override;

  void Close();
  bool IsClosed() const override;

  // Runs the main thread's events (queued work included) until ADone is true
  // or ATimeout passed; returns ADone(). For the diagnostic modes, which wait
  // for a job on the main thread without running the application's loop.
  bool Pump(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout);

 private:
  struct Shared {
    std::mutex Lock;
    std::condition_variable Done;
    bool Closed = false;
  };
  std::shared_ptr<Shared> FShared;
  std::unique_ptr<QObject> FReceiver;
  std::thread::id FMainThread;
};

}  // namespace crn
