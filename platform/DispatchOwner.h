#pragma once
// Work queued to the main thread on behalf of an object that may die before
// the work runs (a control, a window, a worker's owner). The owner keeps a
// DispatchOwner; workers keep copies of its handle and queue through
// QueueFor / SynchronizeFor, which drop the work on the main thread once the
// owner is gone. The owner lives and dies on the main thread, so the check
// and the work never race with its destruction.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/Dispatcher.h"

namespace crn {

using DispatchHandle = std::shared_ptr<const std::atomic<bool>>;

class DispatchOwner {
 public:
  DispatchOwner() : FAlive(std::make_shared<std::atomic<bool>>(true)) {}
  ~DispatchOwner() { Revoke(); }
  DispatchOwner(const DispatchOwner&) = delete;
  DispatchOwner& operator=(const DispatchOwner&) = delete;

  DispatchHandle Handle() const { return FAlive; }
  // Drops everything queued so far and later through this owner's handles.
  void Revoke() { FAlive->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> FAlive;
};

inline bool IsAlive(const DispatchHandle& AOwner) { return AOwner && AOwner->load(); }

// Queue without waiting; nothing runs when the owner died first.
inline void QueueFor(Dispatcher& ADispatcher, DispatchHandle AOwner, std::function<void()> AFn) {
  ADispatcher.Queue([owner = std::move(AOwner), fn = std::move(AFn)] {
    if (IsAlive(owner)) fn();
  });
}

// Blocking hand-over; returns whether AFn ran (false when the owner died or
// the dispatcher closed first).
inline bool SynchronizeFor(Dispatcher& ADispatcher, const DispatchHandle& AOwner, const std::function<void()>& AFn) {
  bool ran = false;
  const bool delivered = ADispatcher.Synchronize([&] {
    if (!IsAlive(AOwner)) return;
    ran = true;
    AFn();
  });
  return delivered && ran;
}

}  // namespace crn
