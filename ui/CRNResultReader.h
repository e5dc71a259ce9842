#pragma once
// Reads the shown file's result on a thread of its own, so that a click on a
// card, an open or a switch never waits for a large file; the facts the
// review shows of it are worked out there too. One read at a
// time: a newer request stops the one under way (its parse ends at the next
// record) and takes its place; a finished read is delivered through the
// dispatcher only while it is still the newest, and whatever is dropped is
// freed off the main thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <atomic>

#include <QString>

#include "platform/DispatchOwner.h"
#include "platform/Threading.h"
#include "motion/CRNResultFacts.h"
#include "project/CRNFileResultRead.h"
#include "review/CRNVideoListWorkers.h"

class QWidget;

namespace crn {

class Dispatcher;

// A result that a command needs before it can go on (Ai Scan, the saved
// recognition), read on a worker behind a progress box that shows only when
// the read takes long; its Cancel stops the read. Null with AStopped set
// when stopped; a read error passes on to the caller.
std::unique_ptr<TQZMotionAnalysisResult> ReadResultBehindBox(
    QWidget* AParent, const QString& ATitle, const QString& ASourceName,
    const std::function<std::unique_ptr<TQZMotionAnalysisResult>(const std::atomic<bool>& AStop)>& ARead,
    bool& AStopped);

struct TCRNResultReadDone {
  uint64_t Generation = 0;
  TCRNFileResultRead Read;
  // What the review shows of the result, worked out beside the read.
  std::shared_ptr<const TCRNResultFacts> Facts;
  // The video list's strip entry made of the file the strip draws, when the
  // read parsed that file; null otherwise and after an error.
  std::unique_ptr<TCRNVideoFileResultCache> StripEntry;
  std::string Error;  // why the file could not be read; empty when it was
};

class TCRNResultReader {
 public:
  // ADone runs on the main thread with each delivered read.
  TCRNResultReader(Dispatcher& ADispatcher, std::function<void(TCRNResultReadDone&)> ADone);
  ~TCRNResultReader();
  TCRNResultReader(const TCRNResultReader&) = delete;
  TCRNResultReader& operator=(const TCRNResultReader&) = delete;

  // Starts reading (superseding any read under way); the request's number.
  uint64_t Start(TCRNFileResultRequest ARequest);
  // Drops the read under way and any delivery not yet made.
  void Cancel();
  // A read was started and its delivery has not run yet.
  bool Pending() const { return FPending; }
  // Called by the delivery on the main thread.
  bool IsCurrent(uint64_t AGeneration) const { return AGeneration == FGeneration && FPending; }
  void Delivered() { FPending = false; }
  // Frees a result, or the last hold on a result or on its facts, off the main thread.
  void Release(std::unique_ptr<TQZMotionAnalysisResult> AResult);
  void Release(std::shared_ptr<TQZMotionAnalysisResult> AResult);
  void Release(std::shared_ptr<const TCRNResultFacts> facts);
  // Stops the thread and waits for it; nothing is delivered afterwards.
  void Shutdown();

 private:
  void Run();

  Dispatcher& FDispatcher;
  std::function<void(TCRNResultReadDone&)> FDone;
  DispatchOwner FOwner;
  BackgroundReleaser FReleaser;
  uint64_t FGeneration = 0;  // main thread only
  bool FPending = false;     // main thread only

  std::mutex FLock;
  std::condition_variable FWake;
  std::optional<TCRNFileResultRequest> FNext;  // under FLock
  uint64_t FNextGeneration = 0;                // under FLock
  std::atomic<uint64_t> FLatest{0};            // the newest generation asked for
  std::atomic<bool> FStop{false};              // ends the read under way
  bool FQuit = false;                          // under FLock
  std::thread FThread;
};

}  // namespace crn
