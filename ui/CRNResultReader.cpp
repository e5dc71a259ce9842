/*
 * Reads saved motion results off the main thread, either in one call that waits behind a progress
 * box or through a standing worker with a single request slot. Start and Cancel raise the
 * generation number and set the stop flag; Run takes the slot, clears the flag, reads, works out
 * the facts and queues a delivery bearing its number. That number is compared on the worker before
 * queueing and again on the main thread before FDone, so a read overtaken at either point goes to
 * the releaser. Shutdown revokes the deliveries first and then joins the thread.
 */
#include "ui/CRNResultReader.h"

#include <exception>

#include "platform/Dispatcher.h"
#include "platform/Threading.h"
#include "qtlayer/CRNProgressBox.h"

namespace crn {

std::unique_ptr<TQZMotionAnalysisResult> ReadResultBehindBox(
    QWidget* AParent, const QString& ATitle, const QString& ASourceName,
    const std::function<std::unique_ptr<TQZMotionAnalysisResult>(const std::atomic<bool>& AStop)>& ARead,
    bool& AStopped) {
  TaskProgress progress;
  std::unique_ptr<TQZMotionAnalysisResult> result;
  const TCRNProgressBoxTexts texts{ATitle, "Reading the saved result of " + ASourceName + "...", "ResultReadProgress"};
  AStopped = !RunWithProgressBox(AParent, texts, progress, [&] { result = ARead(progress.StopFlag()); });
  // The read may have finished just as it was stopped; dropping it keeps null and AStopped
  // together.
  if (AStopped) result.reset();
  return result;
}

TCRNResultReader::TCRNResultReader(Dispatcher& ADispatcher, std::function<void(TCRNResultReadDone&)> ADone)
    : FDispatcher(ADispatcher), FDone(std::move(ADone)) {}

TCRNResultReader::~TCRNResultReader() { Shutdown(); }

uint64_t TCRNResultReader::Start(TCRNFileResultRequest ARequest) {
  const uint64_t generation = ++FGeneration;
  FPending = true;
  {
    std::lock_guard lock(FLock);
    // Replaces a request that Run has not taken yet: if 5 is still waiting when 6 arrives, 5 is
    // never read.
    FNext = std::move(ARequest);
    FNextGeneration = generation;
    FLatest = generation;
    FStop = true;  // the read under way, if any, is no longer wanted
    // The thread is made by the first request and kept for later ones; after Shutdown none is
    // made.
    if (!FThread.joinable() && !FQuit) FThread = std::thread([this] { Run(); });
  }
  FWake.notify_one();
  return generation;
}

void TCRNResultReader::Cancel() {
  ++FGeneration;
  FPending = false;
  std::lock_guard lock(FLock);
  FNext.reset();
  // The number moves on without a request: with read 5 under way this becomes 6, and Run drops 5.
  FLatest = FGeneration;
  FStop = true;
}

void TCRNResultReader::Release(std::unique_ptr<TQZMotionAnalysisResult> AResult) {
  Release(std::shared_ptr<TQZMotionAnalysisResult>(std::move(AResult)));
}

void TCRNResultReader::Release(std::shared_ptr<TQZMotionAnalysisResult> AResult) {
  if (AResult) FReleaser.Release(std::move(AResult));
}

void TCRNResultReader::Release(std::shared_ptr<const TCRNResultFacts> facts) {
  FReleaser.Release(std::const_pointer_cast<TCRNResultFacts>(std::move(facts)));
}

void TCRNResultReader::Shutdown() {
  FOwner.Revoke();
  FPending = false;
  {
    std::lock_guard lock(FLock);
    FQuit = true;
    FNext.reset();
    FStop = true;
  }
  FWake.notify_one();
  if (FThread.joinable()) FThread.join();
}

void TCRNResultReader::Run() {
  crn::NameThisThread("result-reader");
  for (;;) {
    TCRNFileResultRequest request;
    uint64_t generation = 0;
    {
      std::unique_lock lock(FLock);
      FWake.wait(lock, [this] { return FQuit || FNext.has_value(); });
      if (FQuit) return;
      request = std::move(*FNext);
      FNext.reset();
      generation = FNextGeneration;
      // Cleared under the lock that takes the request, so a Start or Cancel that comes later sets
      // it again and is not lost.
      FStop = false;
    }
    TCRNResultReadDone done;
    done.Generation = generation;
    try {
      // The strip's entry is made as the file is parsed, so that the video
      // list need not read the same file again.
      done.Read = ReadFileResult(request, &FStop,
                                 [&](const std::filesystem::path& AFile, TQZMotionAnalysisResult& AParsed) {
                                   done.StripEntry = MakeStripEntry(AFile.string(), AParsed);
                                 });
      if (done.Read.Result)
        done.Facts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*done.Read.Result, &FStop));
    } catch (const std::exception& error) {
      done.Error = error.what();
    } catch (...) {
      done.Error = "Unknown error.";
    }
    if (!done.Error.empty()) done.StripEntry.reset();
    // A read that a newer request replaced (its facts perhaps cut short) is
    // freed by the releaser: the newer read, which the window waits for,
    // starts at once.
    if (FLatest != generation || FStop) {
      Release(std::move(done.Read.Result));
      Release(std::move(done.Facts));
      continue;
    }
    // The read holds a move-only pointer; sharing it keeps the queued lambda copyable.
    auto shared = std::make_shared<TCRNResultReadDone>(std::move(done));
    QueueFor(FDispatcher, FOwner.Handle(), [this, shared] {
      TCRNResultReadDone& delivered = *shared;
      if (IsCurrent(delivered.Generation)) {
        // Cleared before FDone, so that a Start made inside FDone keeps its own pending mark.
        FPending = false;
        FDone(delivered);
      }
      // Whatever the delivery did not take (a stale read) goes off this thread.
      Release(std::move(delivered.Read.Result));
      Release(std::move(delivered.Facts));
    });
  }
}

}  // namespace crn
