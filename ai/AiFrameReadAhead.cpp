/*
 * Runs a reading thread that turns planned times into outcomes for the pass. Requests queue up
 * through Plan, the thread reads them one at a time while there is room for outcomes, Next hands
 * these over, and Recycle returns used frames for their buffers. FLock guards the queues and
 * flags, and one condition variable wakes both sides. The thread ends on stop, cancellation or the
 * first exception, then sets FFinished so that Next cannot wait forever.
 */
#include "ai/AiFrameReadAhead.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <new>

#include "platform/Numbers.h"
#include "platform/Threading.h"

TAiPreparedFrame::TAiPreparedFrame() : FFrame(crn::av::MakeFrame()) {
  if (!FFrame) throw std::bad_alloc();
}

TAiPreparedFrame::~TAiPreparedFrame() = default;

void TAiPreparedFrame::Keep(const AVFrame* AFrame) {
  // av_frame_ref expects an empty destination, so the old reference goes first. FHeld turns true
  // only after success: if the call throws, Frame() gives null.
  av_frame_unref(FFrame.get());
  FHeld = false;
  if (AFrame == nullptr) return;
  if (av_frame_ref(FFrame.get(), AFrame) < 0) throw std::bad_alloc();
  FHeld = true;
}

void TAiFramePreparer::Prepare(const AVFrame* AFrame, std::unique_ptr<TAiPreparedFrame>& APrepared) {
  if (!APrepared) APrepared = std::make_unique<TAiPreparedFrame>();
  APrepared->Keep(AFrame);
}

TAiFrameReadAhead::TAiFrameReadAhead(TAiGuardedFrameReader& AReader, TAiFramePreparer& APreparer,
                                     std::function<bool()> ACanceled)
    : FReader(AReader), FPreparer(APreparer), FCanceled(std::move(ACanceled)), FPassSink(AReader.ProgressSink()) {
  // From here on the reader's lines travel with the outcomes, and leaving
  // ends a read that is still under way at its next packet.
  FReader.SetProgressSink([this](double progress, const std::string& line) { FLines.emplace_back(progress, line); });
  FReader.SetStopFlag(&FStop);
  FThread = std::thread([this] { Run(); });
}

TAiFrameReadAhead::~TAiFrameReadAhead() {
  {
    // Setting the flag under the lock keeps the thread from missing the wake-up between testing
    // its condition and going to sleep. The reader gets its old sink back only after the join.
    std::lock_guard<std::mutex> guard(FLock);
    FStop.store(true);
  }
  FChanged.notify_all();
  FThread.join();
  FReader.SetStopFlag(nullptr);
  FReader.SetProgressSink(FPassSink);
}

void TAiFrameReadAhead::Plan(const TAiReadPosition& APosition, const std::vector<int64_t>& ATimes,
                             int32_t AFirstIndex, bool AInTimeOrder) {
  if (ATimes.empty()) return;
  std::vector<TRequest> requests;
  requests.reserve(ATimes.size());
  for (size_t i = 0; i < ATimes.size(); ++i)
    requests.push_back(TRequest{APosition, ATimes[i], AFirstIndex + int32_t(i)});
  if (AInTimeOrder) {
    std::stable_sort(requests.begin(), requests.end(),
                     [](const TRequest& a, const TRequest& b) { return a.TimeMs < b.TimeMs; });
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FRequests.insert(FRequests.end(), requests.begin(), requests.end());
  }
  FChanged.notify_all();
}

bool TAiFrameReadAhead::Next(TAiFrameRead& ARead) {
  TOutcome outcome;
  {
    std::unique_lock<std::mutex> guard(FLock);
    // An empty request queue alone does not end the wait, since the last request may still be
    // being read. Outcomes already queued are delivered even after the thread has finished.
    FChanged.wait(guard,
                  [this] { return !FOutcomes.empty() || FFinished || (FRequests.empty() && !FReading); });
    if (FOutcomes.empty()) return false;
    outcome = std::move(FOutcomes.front());
    FOutcomes.pop_front();
  }
  // Taking an outcome makes room, which the reading thread may be waiting for.
  FChanged.notify_all();
  if (outcome.Error) std::rethrow_exception(outcome.Error);
  ARead = std::move(outcome.Read);
  return true;
}

void TAiFrameReadAhead::Recycle(std::unique_ptr<TAiPreparedFrame> APrepared) {
  if (!APrepared) return;
  APrepared->Keep(nullptr);  // the decoder may have its picture back
  std::lock_guard<std::mutex> guard(FLock);
  FSpare.push_back(std::move(APrepared));
}

void TAiFrameReadAhead::Run() {
  for (;;) {
    TRequest request;
    std::unique_ptr<TAiPreparedFrame> spare;
    {
      std::unique_lock<std::mutex> guard(FLock);
      FChanged.wait(guard, [this] { return FStop.load() || (!FRequests.empty() && FOutcomes.size() < kDepth); });
      if (FStop.load()) break;
      // Asked with FLock held, so the callback must not call back into this object: the mutex is
      // not recursive.
      if (FCanceled()) {
        FRequests.clear();
        break;
      }
      request = FRequests.front();
      FRequests.pop_front();
      // Set under the same lock as the pop; otherwise Next could see no request and no read, and
      // return false too early.
      FReading = true;
      if (!FSpare.empty()) {
        spare = std::move(FSpare.back());
        FSpare.pop_back();
      }
    }
    TOutcome outcome = ReadOne(request, spare);
    const bool failed = static_cast<bool>(outcome.Error);
    {
      std::lock_guard<std::mutex> guard(FLock);
      // A repeat or a failed read prepares nothing: its spare waits for the
      // next read with its buffers.
      if (spare) FSpare.push_back(std::move(spare));
      FOutcomes.push_back(std::move(outcome));
      FReading = false;
    }
    FChanged.notify_all();
    // Only an exception ends the thread. A read that merely comes back without a frame is
    // delivered with Ok false, and reading goes on.
    if (failed) break;
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FFinished = true;
  }
  FChanged.notify_all();
}

// Exceptions from reading or preparing are stored in the outcome, as one leaving the thread's
// function would terminate the program.
TAiFrameReadAhead::TOutcome TAiFrameReadAhead::ReadOne(const TRequest& ARequest,
                                                       std::unique_ptr<TAiPreparedFrame>& ASpare) {
  TOutcome outcome;
  TAiFrameRead& read = outcome.Read;
  read.PlanIndex = ARequest.PlanIndex;
  FLines.clear();
  try {
    const TAiReadPosition& p = ARequest.Position;
    if (p.ExaminedIndex != FEventIndex) {
      FEventIndex = p.ExaminedIndex;
      FEventTimes.clear();
    }
    FReader.SetPassPosition(p.ExaminedIndex, p.ListPosition, p.PassProgress);
    const crn::Stopwatch watch = crn::Stopwatch::StartNew();
    AVFrame* frame = nullptr;
    read.Ok = FReader.ReadAiFrame(ARequest.TimeMs, frame, read.Seconds);
    read.ReadMs = watch.ElapsedMilliseconds();
    if (read.Ok) {
      read.Width = frame->width;
      read.Height = frame->height;
      FReader.LogAiMemory();
      read.TimeMs = crn::RoundHalfEven(read.Seconds * 1000);
      // Compares the times of the frames read, not the planned ones: different planned times can
      // land on the same picture. The set is emptied when the event changes.
      read.Repeat = !FEventTimes.insert(read.TimeMs).second;
      if (!read.Repeat) {
        read.Prepared = std::move(ASpare);
        FPreparer.Prepare(frame, read.Prepared);
      }
    }
  } catch (...) {
    outcome.Error = std::current_exception();
  }
  read.Lines = std::move(FLines);
  FLines.clear();
  return outcome;
}

TAiThreadShares RecognitionThreadShares(const crn::TProcessorCores& ACores, int32_t AWorkers) {
  // Past 8 frame threads a decoder only waits longer after every seek.
  constexpr int32_t kMostDecoderThreads = 8;
  const int32_t workers = std::max(1, AWorkers);
  TAiThreadShares shares;
  // Low core counts can bring either quotient to zero or below, hence the minimum of 1. With 16
  // logical and 8 physical cores, one worker gets 8 decoder threads and 4 for inference.
  shares.DecoderThreads = std::clamp((ACores.Logical - 2) / workers, 1, kMostDecoderThreads);
  shares.InferenceThreads = std::max(1, ACores.Physical / 2 / workers);
  return shares;
}
