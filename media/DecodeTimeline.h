#pragma once
// Decode time stamps for packets whose demuxer leaves them unset (Matroska
// leaves them unset; libavformat guesses only after the first few packets).
// Copying the presentation time instead makes the decode time go backwards
// across B-frames, which muxers refuse. The timeline gives every packet of a
// run, in decode order, a decode time that strictly increases and never lies
// after the packet's presentation time: packet i decodes at the (i - D)-th
// smallest presentation time seen so far, D being the reorder depth, and the
// first D packets step back one frame each from the smallest presentation
// time of the run's start.
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace crn::av {

class TDecodeTimeline {
 public:
  // Packets a run's start should show so that its reorder depth, smallest
  // presentation time and frame step are known (H.264 and HEVC reorder at
  // most 16 frames).
  static constexpr size_t kLookahead = 17;

  // ALookahead: presentation times of the run's first packets in decode
  // order (at least one); AKnownDepth: the reorder depth the stream declares,
  // if any (the larger of it and what the lookahead shows counts).
  TDecodeTimeline(const std::vector<int64_t>& ALookahead, int AKnownDepth);

  // At or below every presentation time of the run: its first decode time.
  int64_t First() const { return FFirst; }
  int Depth() const { return FDepth; }
  // The decode time of the next packet, given its presentation time.
  int64_t Next(int64_t APts);

 private:
  int FDepth = 0;
  int64_t FStep = 1;
  int64_t FSmallest = 0;
  int64_t FFirst = 0;
  int64_t FIndex = 0;
  int64_t FLast = 0;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> FPending;
};

}  // namespace crn::av
