#include "media/DecodeTimeline.h"

#include <algorithm>

namespace crn::av {

TDecodeTimeline::TDecodeTimeline(const std::vector<int64_t>& ALookahead, int AKnownDepth) {
  // Depth: the most packets decoded before one that is shown after it.
  int depth = std::max(AKnownDepth, 0);
  for (size_t i = 0; i < ALookahead.size(); ++i) {
    int later = 0;
    for (size_t j = 0; j < i; ++j)
      if (ALookahead[j] > ALookahead[i]) ++later;
    depth = std::max(depth, later);
  }
  FDepth = depth;
  std::vector<int64_t> sorted = ALookahead;
  std::sort(sorted.begin(), sorted.end());
  FSmallest = sorted.empty() ? 0 : sorted.front();
  int64_t step = 0;
  for (size_t i = 1; i < sorted.size(); ++i) {
    const int64_t gap = sorted[i] - sorted[i - 1];
    if (gap > 0 && (step == 0 || gap < step)) step = gap;
  }
  FStep = std::max<int64_t>(step, 1);
  FFirst = FSmallest - FDepth * FStep;
  FLast = FFirst - 1;
}

int64_t TDecodeTimeline::Next(int64_t APts) {
  FPending.push(APts);
  int64_t dts;
  if (FIndex < FDepth) {
    dts = FSmallest - (FDepth - FIndex) * FStep;
  } else {
    dts = FPending.top();
    FPending.pop();
  }
  ++FIndex;
  // A stream that reorders deeper than it showed: keep the order and give
  // up the distance to the presentation time first.
  dts = std::min(std::max(dts, FLast + 1), APts);
  FLast = dts;
  return dts;
}

}  // namespace crn::av
