/*
 * Carries closures to the main thread as queued Qt events on a receiver object made by the
 * constructor. The lock, the closed flag and the condition variable sit in a block that each
 * posted closure co-owns, so workers and events agree on one state. Both posting methods test the
 * flag and post under the same lock, which is why the destructor can close first and then delete
 * the receiver.
 */
#include "qtlayer/CRNQtDispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace crn {

TCRNQtDispatcher::TCRNQtDispatcher()
    : FShared(std::make_shared<Shared>()),
      FReceiver(std::make_unique<QObject>()),
      FMainThread(std::this_thread::get_id()) {}

TCRNQtDispatcher::~TCRNQtDispatcher() {
  Close();
  // Deleting the receiver removes its posted events; none could be added
  // after Close, because posting happens under the lock with Closed false.
  FReceiver.reset();
}

bool TCRNQtDispatcher::IsMainThread() const { return std::this_thread::get_id() == FMainThread; }

void TCRNQtDispatcher::Close() {
  {
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Closed = true;
  }
  FShared->Done.notify_all();
}

bool TCRNQtDispatcher::IsClosed() const {
  std::lock_guard<std::mutex> g(FShared->Lock);
  return FShared->Closed;
}

void TCRNQtDispatcher::Queue(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(FShared->Lock);
  if (FShared->Closed) return;
  QMetaObject::invokeMethod(
      FReceiver.get(),
      [shared = FShared, fn = std::move(fn)] {
        {
          // Tested again on delivery, since Close may have come after the post. The lock is
          // released before fn runs, so fn may itself call Queue without deadlocking on the
          // non-recursive mutex.
          std::lock_guard<std::mutex> lock(shared->Lock);
          if (shared->Closed) return;
        }
        fn();
      },
      Qt::QueuedConnection);
}

bool TCRNQtDispatcher::Synchronize(std::function<void()> fn) {
  if (IsMainThread()) {
    if (IsClosed()) return false;
    fn();
    return true;
  }
  auto ran = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> g(FShared->Lock);
  if (FShared->Closed) return false;
  QMetaObject::invokeMethod(
      FReceiver.get(),
      [shared = FShared, ran, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> lock(shared->Lock);
          if (shared->Closed) return;
        }
        // The waiting worker is released even when the work throws; the
        // exception goes on to the application's handler.
        struct Release {
          Shared& shared;
          bool& ran;
          ~Release() {
            {
              std::lock_guard<std::mutex> lock(shared.Lock);
              ran = true;
            }
            shared.Done.notify_all();
          }
        } release{*shared, *ran};
        fn();
      },
      Qt::QueuedConnection);
  // The lock is held from the post until wait releases it, so the closure cannot set ran and
  // notify before this thread is waiting; no wake-up is lost.
  FShared->Done.wait(g, [&] { return *ran || FShared->Closed; });
  return *ran;
}

bool TCRNQtDispatcher::Pump(const std::function<bool()>& ADone, std::chrono::milliseconds ATimeout) {
  if (ADone()) return true;
  QEventLoop loop;
  QTimer poll;
  // ADone may turn true without any event reaching the loop, so it is polled every 10 ms.
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (ADone()) loop.quit();
  });
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  poll.start();
  deadline.start(static_cast<int>(ATimeout.count()));
  loop.exec();
  return ADone();
}

}  // namespace crn
