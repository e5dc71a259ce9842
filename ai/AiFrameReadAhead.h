#pragma once
// Reads the recognition pass's planned frames on a thread of its own, a frame
// or two ahead of the detector: each planned time is read through the pass's
// guarded reader and made ready for the detector (converted to its input)
// while the detector still works on an earlier frame. On the CPU provider
// one inference already spreads over the cores, so this overlap, not a
// second worker, is what keeps the detector from waiting for the decoder.
//
// The pass gets the outcomes in the order they were read: the order it
// planned the times, unless it let a plan be read in time order. Each
// outcome says which planned time it answers. Whatever the reader reports
// comes with the outcome, and the pass reports it itself, so every line
// still comes from the pass's thread and in the order reading on that
// thread would give. The reads are the same reads as the pass would make
// itself: the same frames come out.
//
// Owned by the pass; its destruction stops the thread and joins it. While it
// lives, only its thread touches the guarded reader.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai/AiGuardedFrameReader.h"
#include "media/FFmpegHandles.h"
#include "platform/ProcessorCores.h"

// A decoded frame made ready for the detector. It holds a reference to the
// decoder's picture (shared, not copied), so it stays valid after the reader
// moved on.
class TAiPreparedFrame {
 public:
  TAiPreparedFrame();
  virtual ~TAiPreparedFrame();
  TAiPreparedFrame(const TAiPreparedFrame&) = delete;
  TAiPreparedFrame& operator=(const TAiPreparedFrame&) = delete;

  // Takes a new reference to AFrame, dropping the one held before.
  void Keep(const AVFrame* AFrame);
  const AVFrame* Frame() const { return FHeld ? FFrame.get() : nullptr; }

 private:
  crn::av::FramePtr FFrame;
  bool FHeld = false;
};

// Makes frames ready for one detector. Made on the detector's thread, then
// used on the reading thread while the detector detects: it works only with
// what it copied from the detector when it was made.
class TAiFramePreparer {
 public:
  virtual ~TAiFramePreparer() = default;
  // Readies AFrame into APrepared: made when null, otherwise a frame handed
  // back for reuse (with its buffers). This one only keeps the frame.
  virtual void Prepare(const AVFrame* AFrame, std::unique_ptr<TAiPreparedFrame>& APrepared);
};

// Where the pass stands when it plans times: what the guarded reader's
// lines and periodic reopening go by.
struct TAiReadPosition {
  int32_t ExaminedIndex = -1;
  int32_t ListPosition = 0;
  double PassProgress = 0;
};

// The outcome of one planned time.
struct TAiFrameRead {
  // Which planned time this answers: its place in the plan (see Plan).
  int32_t PlanIndex = 0;
  bool Ok = false;
  double Seconds = 0;
  int64_t TimeMs = 0;  // Seconds x 1000, rounded half to even
  int32_t Width = 0;
  int32_t Height = 0;
  // The reading's own milliseconds, on the reading thread.
  int64_t ReadMs = 0;
  // A frame of the same time was read before in this event: not prepared
  // again, as it is examined once.
  bool Repeat = false;
  // The reader's lines (progress, text), in the order it reported them.
  std::vector<std::pair<double, std::string>> Lines;
  std::unique_ptr<TAiPreparedFrame> Prepared;
};

class TAiFrameReadAhead {
 public:
  // Outcomes waiting for the pass at most; one more frame may be in the
  // making and one with the detector.
  static constexpr size_t kDepth = 2;

  // ACanceled is asked before every read: once it answers true, nothing more
  // is read. The reader and the preparer must outlive this object.
  TAiFrameReadAhead(TAiGuardedFrameReader& AReader, TAiFramePreparer& APreparer, std::function<bool()> ACanceled);
  ~TAiFrameReadAhead();
  TAiFrameReadAhead(const TAiFrameReadAhead&) = delete;
  TAiFrameReadAhead& operator=(const TAiFrameReadAhead&) = delete;

  // Appends planned times, read after those planned before: in this order,
  // or with AInTimeOrder in time order (equal times in this order). The
  // outcome of ATimes[i] has the plan index AFirstIndex + i. A new
  // ExaminedIndex starts a new event.
  void Plan(const TAiReadPosition& APosition, const std::vector<int64_t>& ATimes, int32_t AFirstIndex = 0,
            bool AInTimeOrder = false);
  // Waits for the outcome of the next planned time. False once the pass was
  // canceled and nothing more will come (or nothing is planned). An
  // exception of the reading thread is thrown here, at the time it came.
  bool Next(TAiFrameRead& ARead);
  // A prepared frame the pass is done with, for reuse.
  void Recycle(std::unique_ptr<TAiPreparedFrame> APrepared);

 private:
  struct TRequest {
    TAiReadPosition Position;
    int64_t TimeMs = 0;
    int32_t PlanIndex = 0;
  };
  struct TOutcome {
    TAiFrameRead Read;
    std::exception_ptr Error;
  };
  void Run();
  // Takes ASpare for the prepared frame when it prepares one.
  TOutcome ReadOne(const TRequest& ARequest, std::unique_ptr<TAiPreparedFrame>& ASpare);

  TAiGuardedFrameReader& FReader;
  TAiFramePreparer& FPreparer;
  std::function<bool()> FCanceled;
  TAiGuardedFrameReader::TProgressSink FPassSink;
  std::atomic<bool> FStop{false};

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TRequest> FRequests;
  std::deque<TOutcome> FOutcomes;
  std::vector<std::unique_ptr<TAiPreparedFrame>> FSpare;
  bool FReading = false;   // a request is being read
  bool FFinished = false;  // the thread reads no more

  // The reading thread's own state.
  int32_t FEventIndex = -1;
  std::set<int64_t> FEventTimes;
  std::vector<std::pair<double, std::string>> FLines;

  std::thread FThread;  // last: starts once everything above exists
};

// How a pass on the CPU shares the processors between its reading and its
// inferences, which run at the same time. Left to themselves, the runtime
// takes one thread per core for an inference and the decoder a couple: the
// decoder then gets no core of its own and every parallel step of the
// inference waits for a thread that shares its core, both at half speed.
// The reading is the longer of the two (each examined picture costs the
// decoding of the pictures before it, several times one inference), so it
// gets the larger share: the decoder's frame threads often wait for one
// another, and the inference takes half the cores. An inference that may
// use every core while the decoder runs beside it is slower, not faster:
// each of its parallel steps waits for the thread that lost its core. AWorkers
// passes that run at once share the processors.
struct TAiThreadShares {
  int32_t DecoderThreads = 2;
  int32_t InferenceThreads = 1;
};
TAiThreadShares RecognitionThreadShares(const crn::TProcessorCores& ACores, int32_t AWorkers);
