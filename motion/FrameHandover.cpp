/*
 * Passes decoded frames between two threads through a bounded queue guarded by one mutex, with one
 * condition for each direction of waiting. A frame shell goes from FSpare into FQueue on Push, out
 * to the consumer on Pop and back to FSpare on Release, so a few shells serve a whole stream.
 * Finish lets queued frames drain, while Stop makes both sides give up at once.
 */
#include "motion/FrameHandover.h"

TQZFrameHandover::TQZFrameHandover(size_t ACapacity) : FCapacity(ACapacity < 1 ? 1 : ACapacity) {}

// A popped shell is in neither list, so the consumer must Release it before destruction, with both
// threads done.
TQZFrameHandover::~TQZFrameHandover() {
  for (TQZHandedFrame& item : FQueue) av_frame_free(&item.Frame);
  for (AVFrame*& frame : FSpare) av_frame_free(&frame);
}

bool TQZFrameHandover::Push(const AVFrame* AFrame, int64_t ATimeMs, int64_t ADecoded) {
  std::unique_lock<std::mutex> lock(FLock);
  FNotFull.wait(lock, [this] { return FStopped || FQueue.size() < FCapacity; });
  if (FStopped) return false;
  AVFrame* shell = nullptr;
  if (!FSpare.empty()) {
    shell = FSpare.back();
    FSpare.pop_back();
  } else {
    shell = av_frame_alloc();
    if (!shell) return false;
  }
  if (av_frame_ref(shell, AFrame) < 0) {
    // The failed shell holds no reference and can serve the next Push.
    FSpare.push_back(shell);
    return false;
  }
  FQueue.push_back(TQZHandedFrame{shell, ATimeMs, ADecoded});
  lock.unlock();
  FNotEmpty.notify_one();
  return true;
}

void TQZFrameHandover::Finish() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FFinished = true;
  }
  FNotEmpty.notify_all();
}

bool TQZFrameHandover::Pop(TQZHandedFrame& AItem) {
  std::unique_lock<std::mutex> lock(FLock);
  FNotEmpty.wait(lock, [this] { return FStopped || FFinished || !FQueue.empty(); });
  if (FStopped || FQueue.empty()) return false;
  AItem = FQueue.front();
  FQueue.pop_front();
  lock.unlock();
  FNotFull.notify_one();
  return true;
}

void TQZFrameHandover::Release(TQZHandedFrame& AItem) {
  if (!AItem.Frame) return;
  // Dropping the reference outside the lock: the decoder may free buffers.
  av_frame_unref(AItem.Frame);
  std::lock_guard<std::mutex> lock(FLock);
  FSpare.push_back(AItem.Frame);
  AItem.Frame = nullptr;
}

void TQZFrameHandover::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopped = true;
  }
  FNotFull.notify_all();
  FNotEmpty.notify_all();
}
