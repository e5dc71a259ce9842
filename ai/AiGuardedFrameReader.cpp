#include "ai/AiGuardedFrameReader.h"

#include <algorithm>
#include <utility>

#include "platform/Numbers.h"
#include "platform/ProcessCounters.h"

namespace {

// How far before the target the seek lands, how early a frame may be, and
// how many frames one read may decode before giving up.
constexpr int64_t kSeekLeadMs = 500;
constexpr int64_t kEarlyToleranceMs = 80;
constexpr int kMaxFramesPerRead = 500;
constexpr int64_t kMemoryLineEveryFrames = 100;
// How far past the frame read last a target may lie to be reached by
// decoding on; further targets seek.
constexpr int64_t kForwardReachMs = 2000;

}  // namespace

TProcessMemorySnapshot CaptureProcessMemory() {
  TProcessMemorySnapshot snapshot;
  const crn::ProcessCounters counters = crn::ReadProcessCounters();
  snapshot.PrivateMb = uint64_t(std::max<int64_t>(0, counters.privateBytes)) >> 20;
  snapshot.WorkingSetMb = uint64_t(std::max<int64_t>(0, counters.residentBytes)) >> 20;
  snapshot.HandleCount = uint32_t(std::max<int64_t>(0, counters.openDescriptors));
  return snapshot;
}

namespace {

// Decodes on to the first frame at or after windowStart (the next frame when
// anyFrame), within the allowance of frames per read. Pictures before the
// window are never examined: those no other picture needs are left
// undecoded, and count against the allowance all the same.
bool ReadOnToWindow(TVideoReader& reader, int64_t windowStart, bool anyFrame, AVFrame*& frame, double& seconds) {
  if (!anyFrame) reader.SetSkipBefore(windowStart);
  struct DecodeAllAgain {
    TVideoReader& Reader;
    ~DecodeAllAgain() { Reader.ClearSkip(); }
  } decodeAll{reader};
  int64_t read = 0;
  while (read < kMaxFramesPerRead) {
    AVFrame* decoded = nullptr;
    double pts = 0;
    const bool got = reader.ReadFrame(decoded, pts);
    read += static_cast<int64_t>(reader.SkippedTimesMs().size());
    if (!got || read >= kMaxFramesPerRead) return false;
    ++read;
    if (anyFrame || crn::RoundHalfEven(pts * 1000) >= windowStart) {
      frame = decoded;
      seconds = pts;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadFrameAt(TVideoReader* reader, int64_t targetMs, AVFrame*& frame, double& seconds) {
  frame = nullptr;
  seconds = 0;
  if (reader == nullptr) return false;
  if (!reader->SeekToTimeMs(std::max<int64_t>(0, targetMs - kSeekLeadMs))) return false;
  return ReadOnToWindow(*reader, targetMs - kEarlyToleranceMs, targetMs <= kEarlyToleranceMs, frame, seconds);
}

TAiGuardedFrameReader::TAiGuardedFrameReader(std::filesystem::path fileName, int32_t eventCount,
                                             bool recycleVideoReader, TProgressSink progress)
    : FFileName(std::move(fileName)),
      FEventCount(eventCount),
      FProgress(std::move(progress)),
      FRecycle(recycleVideoReader) {}

TAiGuardedFrameReader::~TAiGuardedFrameReader() = default;

void TAiGuardedFrameReader::SetPassPosition(int32_t examinedEventIndex, int32_t listPosition, double passProgress) {
  FExaminedEventIndex = examinedEventIndex;
  FListPosition = listPosition;
  FPassProgress = passProgress;
}

void TAiGuardedFrameReader::SetStopFlag(const std::atomic<bool>* stop) {
  FStop = stop;
  if (FReader) FReader->SetStopFlag(stop);
}

void TAiGuardedFrameReader::Report(const std::string& message) const {
  if (FProgress) FProgress(FPassProgress, message);
}

bool TAiGuardedFrameReader::OpenAiReader(const std::string& reason) {
  auto reader = std::make_unique<TVideoReader>();
  reader->SetStopFlag(FStop);
  reader->SetDecoderThreadCount(FDecoderThreads);
  if (!reader->OpenFile(FFileName)) return false;
  // The old reader goes only once the new one is open.
  FReader = std::move(reader);
  FLastFrameMs = -1;
  FLastFrame = nullptr;
  FGeneration += 1;
  FLastMemory = CaptureProcessMemory();
  Report(crn::Format("AI video reader recycled: %s | generation %d | private %d MB | working set %d MB.", reason,
                     FGeneration, FLastMemory.PrivateMb, FLastMemory.WorkingSetMb));
  return true;
}

bool TAiGuardedFrameReader::EnsureAiReader() {
  std::string reason;
  if (!FReader) {
    reason = "initial open";
  } else if (FRecycle) {
    const int64_t frames = FPassFrameCount - FFramesAtLastOpen;
    const int32_t events = FExaminedEventIndex - FEventIndexAtLastOpen;
    if (frames >= kRecycleFrames) {
      reason = crn::Format("%d AI frames since previous reader open", frames);
    } else if (events >= kRecycleEvents) {
      reason = crn::Format("%d accepted events since previous reader open", events);
    }
  }
  if (reason.empty()) return true;

  if (OpenAiReader(reason)) {
    FFramesAtLastOpen = FPassFrameCount;
    FEventIndexAtLastOpen = FExaminedEventIndex;
    return true;
  }
  if (FReader) {
    FRecycle = false;
    Report(crn::Format(
        "AI video reader recycle failed (%s); continuing with current reader and disabling periodic recycle.",
        reason));
    return true;
  }
  return false;
}

bool TAiGuardedFrameReader::ReadForwardTo(int64_t targetMs, AVFrame*& frame, double& seconds) {
  // Frames come in time order, so every frame up to the one read last lies
  // before the target's window, and the first frame in the window after it
  // is the one a seek would have found.
  const int64_t windowStart = targetMs - kEarlyToleranceMs;
  if (FLastFrameMs < 0 || targetMs <= kEarlyToleranceMs || FLastFrameMs >= windowStart) return false;
  if (windowStart - FLastFrameMs > kForwardReachMs) {
    // Further ahead, reading on still beats a seek whose key frame lies at
    // or before the frame read last: that seek would decode it all again,
    // and with key frames far apart it may run out of its allowance.
    const int64_t keyFrameMs = FReader->IndexedKeyFrameMs(std::max<int64_t>(0, targetMs - kSeekLeadMs));
    if (keyFrameMs < 0 || keyFrameMs > FLastFrameMs) return false;
  }
  return ReadOnToWindow(*FReader, windowStart, false, frame, seconds);
}

bool TAiGuardedFrameReader::ReadAiFrame(int64_t targetMs, AVFrame*& frame, double& seconds) {
  frame = nullptr;
  seconds = 0;
  if (!EnsureAiReader()) return false;
  if (FLastFrame != nullptr && FLastFrameMs >= 0 && targetMs >= FLastTargetMs &&
      FLastFrameMs >= targetMs - kEarlyToleranceMs) {
    // Every picture before the one read last lies before the last target's
    // window, so before this one's too, and that picture lies in it: it is
    // the answer again, without seeking back for it.
    frame = FLastFrame;
    seconds = FLastSeconds;
    FLastTargetMs = targetMs;
    FPassFrameCount += 1;
    return true;
  }
  bool ok = ReadForwardTo(targetMs, frame, seconds) || ReadFrameAt(FReader.get(), targetMs, frame, seconds);
  // The reader has moved on, whatever came of it: the frame read last is
  // known again only once a read succeeds.
  FLastFrame = nullptr;
  FLastFrameMs = -1;
  if (!ok) {
    if (!OpenAiReader("retry after read failure")) return false;
    FFramesAtLastOpen = FPassFrameCount;
    FEventIndexAtLastOpen = FExaminedEventIndex;
    ok = ReadFrameAt(FReader.get(), targetMs, frame, seconds);
  }
  FLastFrameMs = ok ? crn::RoundHalfEven(seconds * 1000) : -1;
  FLastFrame = ok ? frame : nullptr;
  FLastSeconds = seconds;
  FLastTargetMs = targetMs;
  if (ok) FPassFrameCount += 1;
  return ok;
}

void TAiGuardedFrameReader::LogAiMemory() {
  if (FPassFrameCount <= 0 || FPassFrameCount - FFramesAtLastMemoryLine < kMemoryLineEveryFrames) return;
  FFramesAtLastMemoryLine = FPassFrameCount;
  FLastMemory = CaptureProcessMemory();
  Report(crn::Format(
      "AI memory: event %d/%d | frames %d | private %d MB | working set %d MB | GDI %d | USER %d | handles %d.",
      FListPosition + 1, FEventCount, FPassFrameCount, FLastMemory.PrivateMb, FLastMemory.WorkingSetMb,
      FLastMemory.GdiObjects, FLastMemory.UserObjects, FLastMemory.HandleCount));
}
