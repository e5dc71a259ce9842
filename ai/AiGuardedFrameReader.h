#pragma once
// The recognition pass's one video reader for all its planned frame times:
// opened once with a reason, optionally reopened now and then to bound what
// a long-lived decoder holds, reopened once to retry a failed read, and a
// memory line every 100 frames read. Seeking in one open reader is far
// cheaper than opening the file per frame.
//
// Belongs to one pass and is used by one thread at a time (the pass's, or
// the thread that reads ahead for it); nothing here is shared.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "motion/VideoReader.h"

// Figures of the own process. GDI and USER object counts have no Linux
// counterpart and stay 0; HandleCount counts open file descriptors.
struct TProcessMemorySnapshot {
  uint64_t PrivateMb = 0;
  uint64_t WorkingSetMb = 0;
  uint32_t GdiObjects = 0;
  uint32_t UserObjects = 0;
  uint32_t HandleCount = 0;
};

TProcessMemorySnapshot CaptureProcessMemory();

// Seeks to the key frame at or before (target - 500 ms) and decodes forward
// to the first frame no more than 80 ms before the target (any frame for
// targets up to 80 ms), giving up after 500 frames. Pictures before that
// window that no other picture references are left undecoded (and counted).
// The frame belongs to the reader and is valid until its next read.
bool ReadFrameAt(TVideoReader* reader, int64_t targetMs, AVFrame*& frame, double& seconds);

class TAiGuardedFrameReader {
 public:
  // Reopen the reader after this many frames read or events examined, when
  // periodic reopening is on.
  static constexpr int64_t kRecycleFrames = 300;
  static constexpr int32_t kRecycleEvents = 25;

  using TProgressSink = std::function<void(double progress, const std::string& message)>;

  // eventCount: the count of all events of the result, for the memory line.
  TAiGuardedFrameReader(std::filesystem::path fileName, int32_t eventCount, bool recycleVideoReader,
                        TProgressSink progress);
  ~TAiGuardedFrameReader();
  TAiGuardedFrameReader(const TAiGuardedFrameReader&) = delete;
  TAiGuardedFrameReader& operator=(const TAiGuardedFrameReader&) = delete;

  // Where the pass stands: set before each event's reads.
  void SetPassPosition(int32_t examinedEventIndex, int32_t listPosition, double passProgress);
  // Where the lines go from now on.
  void SetProgressSink(TProgressSink progress) { FProgress = std::move(progress); }
  const TProgressSink& ProgressSink() const { return FProgress; }
  // A flag that, once set, ends the current and every later reader's reads
  // at the next packet (see TVideoReader::SetStopFlag); null: none. The flag
  // must outlive the readers.
  void SetStopFlag(const std::atomic<bool>* stop);
  // Threads of the decoder of every reader opened from now on (2 unless set).
  void SetDecoderThreads(int32_t threads) { FDecoderThreads = threads; }

  // Opens a new reader and makes it current; on failure the current one, if
  // any, stays current.
  bool OpenAiReader(const std::string& reason);
  // Makes sure a reader exists and applies the periodic reopening. A failed
  // periodic reopening switches it off for the rest of the pass and keeps
  // the current reader serving.
  bool EnsureAiReader();
  // The read the pass uses for every planned time: one reopen and one more
  // try after a failed read. A successful read counts as a pass frame. A
  // target shortly after the frame read last, or further ahead with no key
  // frame to seek to in between, is reached by decoding on instead of
  // seeking back to a key frame: the same frame, found without decoding the
  // stretch from the key frame again. A target no earlier than the last one
  // whose window the frame read last already lies in gets that frame again.
  bool ReadAiFrame(int64_t targetMs, AVFrame*& frame, double& seconds);
  // The memory line, every 100 pass frames.
  void LogAiMemory();

  int32_t Generation() const { return FGeneration; }
  bool RecycleEnabled() const { return FRecycle; }
  int64_t PassFrameCount() const { return FPassFrameCount; }
  const TProcessMemorySnapshot& LastMemory() const { return FLastMemory; }
  TVideoReader* Reader() const { return FReader.get(); }

 private:
  void Report(const std::string& message) const;
  bool ReadForwardTo(int64_t targetMs, AVFrame*& frame, double& seconds);

  std::filesystem::path FFileName;
  int32_t FEventCount;
  TProgressSink FProgress;
  std::unique_ptr<TVideoReader> FReader;
  const std::atomic<bool>* FStop = nullptr;
  int32_t FDecoderThreads = 2;
  // Time of the frame the current reader delivered last; -1 when its
  // position is not known. With it the frame itself (the reader's, valid
  // until it reads again), its seconds and the target it was read for.
  int64_t FLastFrameMs = -1;
  AVFrame* FLastFrame = nullptr;
  double FLastSeconds = 0;
  int64_t FLastTargetMs = -1;
  int32_t FGeneration = 0;
  bool FRecycle;
  int64_t FFramesAtLastOpen = 0;
  int32_t FEventIndexAtLastOpen = 0;
  int64_t FPassFrameCount = 0;
  int64_t FFramesAtLastMemoryLine = 0;
  TProcessMemorySnapshot FLastMemory;
  int32_t FExaminedEventIndex = -1;
  int32_t FListPosition = 0;
  double FPassProgress = 0;
};
