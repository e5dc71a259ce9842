/*
 * Exercises a dispatcher that carries work from worker threads to the main thread. The thread that
 * runs a test acts as the main thread: it builds the dispatcher, and work posted by a worker runs
 * when that thread calls Pump. Queue posts and returns, while Synchronize blocks its caller until
 * the work has run or has been dropped, and its bool tells which. Results travel through locals
 * captured by reference, so workers are finished before those locals go away.
 */
#include "qtlayer/CRNQtDispatcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/DispatchOwner.h"
#include "qtlayer/CRNPrompts.h"
#include "qtlayer/CRNTestPrompts.h"

namespace crn {
namespace {

using namespace std::chrono_literals;

TEST(CRNQtDispatcher, QueueRunsLaterOnTheMainThreadInOrder) {
  TCRNQtDispatcher dispatcher;
  std::vector<int> order;
  std::thread::id ranOn;
  std::thread worker([&] {
    dispatcher.Queue([&] { order.push_back(1); });
    dispatcher.Queue([&] {
      order.push_back(2);
      ranOn = std::this_thread::get_id();
    });
  });
  worker.join();
  // The worker has already ended, yet nothing has run: queued work waits for the main thread to
  // pump, which is also why order needs no lock.
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(dispatcher.Pump([&] { return order.size() == 2; }, 10s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(CRNQtDispatcher, SynchronizeWaitsForTheMainThreadAndRunsInlineThere) {
  TCRNQtDispatcher dispatcher;
  EXPECT_TRUE(dispatcher.IsMainThread());
  bool inlineRan = false;
  EXPECT_TRUE(dispatcher.Synchronize([&] { inlineRan = true; }));
  EXPECT_TRUE(inlineRan);

  // Atomic because Pump polls it while the worker is still running; value can stay plain because
  // the worker reads it after Synchronize has returned.
  std::atomic<bool> workerDone{false};
  int value = 0;
  std::thread worker([&] {
    EXPECT_FALSE(dispatcher.IsMainThread());
    const bool ran = dispatcher.Synchronize([&] { value = 42; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(value, 42);  // the work finished before Synchronize returned
    workerDone = true;
  });
  // Pumping has to come before join: the worker is blocked in Synchronize until this thread runs
  // its work, so joining first would deadlock.
  EXPECT_TRUE(dispatcher.Pump([&] { return workerDone.load(); }, 10s));
  worker.join();
}

TEST(CRNQtDispatcher, QueuedWorkOfAnOwnerThatDiedNeverRuns) {
  TCRNQtDispatcher dispatcher;
  bool survivorRan = false, orphanRan = false, syncRan = false;
  auto owner = std::make_unique<DispatchOwner>();
  DispatchOwner survivor;
  std::thread worker([&, handle = owner->Handle()] {
    QueueFor(dispatcher, handle, [&] { orphanRan = true; });
    // Queued after the orphan on purpose. Work runs in order, so once survivorRan is true the
    // orphan's turn has passed and the check that it did not run is conclusive.
    QueueFor(dispatcher, survivor.Handle(), [&] { survivorRan = true; });
  });
  worker.join();
  owner.reset();  // dies on the main thread before the queue is processed
  EXPECT_TRUE(dispatcher.Pump([&] { return survivorRan; }, 10s));
  EXPECT_FALSE(orphanRan);

  // A blocking call for a dead owner is released without running.
  DispatchOwner gone;
  gone.Revoke();
  std::future<bool> result = std::async(std::launch::async, [&] {
    return SynchronizeFor(dispatcher, gone.Handle(), [&] { syncRan = true; });
  });
  EXPECT_TRUE(dispatcher.Pump([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s));
  EXPECT_FALSE(result.get());
  EXPECT_FALSE(syncRan);
}

TEST(CRNQtDispatcher, CloseReleasesWaitingWorkersAndDropsEverythingAfter) {
  auto dispatcher = std::make_unique<TCRNQtDispatcher>();
  bool queuedRan = false;
  std::atomic<int> blockedRan{0};
  std::promise<void> posted;
  // A worker blocks in Synchronize while the main thread never pumps.
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    dispatcher->Queue([&] { queuedRan = true; });
    posted.set_value();
    return dispatcher->Synchronize([&] { ++blockedRan; });
  });
  // Makes sure the Queue call has happened before Close. Synchronize may or may not have started
  // by then, and it must return false either way.
  posted.get_future().wait();
  dispatcher->Close();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  // After close: a worker's blocking call returns at once, posts vanish.
  std::future<bool> late = std::async(std::launch::async, [&] {
    dispatcher->Queue([&] { queuedRan = true; });
    return dispatcher->Synchronize([&] { ++blockedRan; });
  });
  ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(dispatcher->Synchronize([&] { ++blockedRan; }));  // main thread too
  // Gives posts that were wrongly kept a chance to run before the flags are checked.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(blockedRan, 0);
  dispatcher.reset();
  QCoreApplication::processEvents();
}

TEST(CRNQtDispatcher, WorkThatThrowsReleasesItsWorkerAndReachesTheErrorBox) {
  TCRNTestPrompts prompts;
  TCRNPromptsScope scope(prompts);
  TCRNQtDispatcher dispatcher;
  std::future<bool> result = std::async(std::launch::async, [&] {
    return dispatcher.Synchronize([] { throw std::runtime_error("Disk full"); });
  });
  EXPECT_TRUE(dispatcher.Pump([&] { return result.wait_for(0s) == std::future_status::ready; }, 10s));
  // True means that the work was run, not that it succeeded. The exception stays on the main
  // thread; had it crossed to the worker, get would rethrow it here.
  EXPECT_TRUE(result.get());
  ASSERT_TRUE(prompts.LastMessage());
  // The error box ends the exception's text with a full stop.
  EXPECT_EQ(prompts.LastMessage()->Text, QString("Disk full."));
  EXPECT_EQ(prompts.LastMessage()->Kind, TCRNMessageKind::Error);
}

}  // namespace
}  // namespace crn
