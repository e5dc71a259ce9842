#pragma once
// A bounded, ordered hand-over of decoded frames from the thread that
// decodes a video to the one that analyses it. Frames pass by reference (a
// new reference to the decoder's buffers, never a copy of a picture), and
// only a few are in flight, so the decoder goes on decoding while a frame is
// analysed without running far ahead. One producer, one consumer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

struct TQZHandedFrame {
  AVFrame* Frame = nullptr;  // belongs to the hand-over; valid until Release
  int64_t TimeMs = 0;
  int64_t Decoded = 0;  // decoded frames counted up to and including this one
};

class TQZFrameHandover {
 public:
  explicit TQZFrameHandover(size_t ACapacity);
  ~TQZFrameHandover();
  TQZFrameHandover(const TQZFrameHandover&) = delete;
  TQZFrameHandover& operator=(const TQZFrameHandover&) = delete;

  // Producer: hands over a new reference to AFrame, waiting while the
  // hand-over is full. False, with nothing handed over, once the consumer
  // has stopped or the frame could not be referenced.
  bool Push(const AVFrame* AFrame, int64_t ATimeMs, int64_t ADecoded);
  // Producer: no frame follows.
  void Finish();

  // Consumer: the next frame in order, waiting for it; false once the
  // producer has finished and every frame was taken, or after Stop.
  bool Pop(TQZHandedFrame& AItem);
  // Consumer: done with a popped frame; its reference is dropped.
  void Release(TQZHandedFrame& AItem);
  // Consumer: takes no more frames; the producer's next Push fails.
  void Stop();

 private:
  const size_t FCapacity;
  std::mutex FLock;
  std::condition_variable FNotFull;
  std::condition_variable FNotEmpty;
  std::deque<TQZHandedFrame> FQueue;
  // Frame shells whose references were dropped, reused for the next frames.
  std::vector<AVFrame*> FSpare;
  bool FFinished = false;
  bool FStopped = false;
};
