/*
 * Holds the segment, the player's position, the drag and the visualization of the seek bar, and
 * converts between time and pixels. Positions are stored absolute, except the drag's, which is
 * relative to the segment's start; every one is clamped on entry, so readers needn't check again.
 * While a drag runs, DisplayedRelativeMs reports the drag instead of the player. SetSegment clears
 * everything else, so it must come before SetPlayerPositionMs and SetVisualization.
 */
#include "review/CRNLocalTimelineState.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Numbers.h"

namespace {

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return std::min(hi, std::max(lo, v)); }

}  // namespace

void TCRNLocalTimelineState::ClearSegment() {
  FDragging = false;
  FDragRelativeMs = 0;
  FHasSegment = false;
  FPlayerPositionMs = 0;
  FSegmentStartMs = 0;
  FSegmentEndMs = 0;
  FVisualStyle = ltvsNone;
  FContextStartMs = 0;
  FContextEndMs = 0;
  FMovingIntervals.clear();
}

bool TCRNLocalTimelineState::SetSegment(int64_t AStartMs, int64_t AEndMs) {
  ClearSegment();
  // The old segment is already gone here, so a refused one, such as 5000 to 5000, leaves the state
  // empty.
  if (AStartMs < 0 || AStartMs >= AEndMs) return false;
  FHasSegment = true;
  FSegmentStartMs = AStartMs;
  FSegmentEndMs = AEndMs;
  FPlayerPositionMs = AStartMs;
  return true;
}

void TCRNLocalTimelineState::SetPlayerPositionMs(int64_t AAbsolutePositionMs) {
  FPlayerPositionMs = FHasSegment ? Clamp64(AAbsolutePositionMs, FSegmentStartMs, FSegmentEndMs) : 0;
}

int64_t TCRNLocalTimelineState::AbsoluteToRelative(int64_t AAbsolutePositionMs) const {
  if (!FHasSegment) return 0;
  // In a segment from 10000 to 20000, 12500 gives 2500 and 25000 gives 10000.
  return Clamp64(AAbsolutePositionMs, FSegmentStartMs, FSegmentEndMs) - FSegmentStartMs;
}

int64_t TCRNLocalTimelineState::RelativeToAbsolute(int64_t ARelativePositionMs) const {
  if (!FHasSegment) return 0;
  // Clamping before the addition keeps the sum within the segment's end, so it can't overflow.
  return Clamp64(ARelativePositionMs, 0, DurationMs()) + FSegmentStartMs;
}

bool TCRNLocalTimelineState::BeginDrag(int64_t ARelativePositionMs) {
  if (!FHasSegment) return false;
  FDragging = true;
  FDragRelativeMs = Clamp64(ARelativePositionMs, 0, DurationMs());
  return true;
}

void TCRNLocalTimelineState::UpdateDrag(int64_t ARelativePositionMs) {
  if (FHasSegment && FDragging) FDragRelativeMs = Clamp64(ARelativePositionMs, 0, DurationMs());
}

// The drag's position becomes the player's at once, so the knob doesn't jump back while the player
// is still seeking.
bool TCRNLocalTimelineState::EndDrag(int64_t& AAbsolutePositionMs) {
  const bool ended = FHasSegment && FDragging;
  FDragging = false;
  if (!ended) {
    AAbsolutePositionMs = 0;
    return false;
  }
  AAbsolutePositionMs = RelativeToAbsolute(FDragRelativeMs);
  FPlayerPositionMs = AAbsolutePositionMs;
  return true;
}

void TCRNLocalTimelineState::CancelDrag() {
  FDragging = false;
  // Brings the drag position back in line with the player, which may have moved during the drag.
  FDragRelativeMs = AbsoluteToRelative(FPlayerPositionMs);
}

int64_t TCRNLocalTimelineState::DisplayedRelativeMs() const {
  if (!FHasSegment) return 0;
  return FDragging ? FDragRelativeMs : AbsoluteToRelative(FPlayerPositionMs);
}

void TCRNLocalTimelineState::SetVisualization(TCRNLocalTimelineVisualStyle AStyle, int64_t AContextStartMs,
                                              int64_t AContextEndMs,
                                              const std::vector<TQZMotionTimeInterval>& AMovingIntervals) {
  // Starts from none, so each early return below leaves a plain bar rather than parts of the old
  // picture.
  FVisualStyle = ltvsNone;
  FContextStartMs = 0;
  FContextEndMs = 0;
  FMovingIntervals.clear();
  if (!FHasSegment) return;
  if (AStyle == ltvsMovingInterval) {
    // The previewed clip is itself the moving interval.
    FVisualStyle = ltvsMovingInterval;
    FContextStartMs = FSegmentStartMs;
    FContextEndMs = FSegmentEndMs;
    return;
  }
  if (AStyle != ltvsAiEvent) return;
  // With a segment from 10000 to 20000, a context from 8000 to 15000 becomes 10000 to 15000. One
  // wholly outside collapses to a single point and is dropped below.
  const int64_t cs = Clamp64(AContextStartMs, FSegmentStartMs, FSegmentEndMs);
  const int64_t ce = Clamp64(AContextEndMs, FSegmentStartMs, FSegmentEndMs);
  if (cs >= ce) return;
  FVisualStyle = ltvsAiEvent;
  FContextStartMs = cs;
  FContextEndMs = ce;
  for (const TQZMotionTimeInterval& interval : AMovingIntervals) {
    // An interval that only touches the context's edge is kept, with zero length after clipping.
    if (interval.EndTimeMs < cs || interval.StartTimeMs > ce) continue;
    const TQZMotionTimeInterval clipped{Clamp64(interval.StartTimeMs, cs, ce), Clamp64(interval.EndTimeMs, cs, ce)};
    if (clipped.EndTimeMs >= clipped.StartTimeMs) FMovingIntervals.push_back(clipped);
  }
}

const TQZMotionTimeInterval& TCRNLocalTimelineState::MovingInterval(int32_t AIndex) const {
  if (AIndex < 0 || AIndex >= MovingIntervalCount()) throw std::out_of_range("Moving interval index is out of range.");
  return FMovingIntervals[static_cast<size_t>(AIndex)];
}

// Cuts off milliseconds and shows hours only when there are any: 65999 gives 01:05 and 3725000
// gives 01:02:05. Negative times show as 00:00.
std::string FormatLocalTimelineTime(int64_t AMs) {
  const int64_t t = std::max<int64_t>(0, AMs);
  const int64_t h = t / 3600000;
  const int64_t s = t / 1000 - h * 3600;
  if (h <= 0) return crn::Format("%2.2d:%2.2d", s / 60, s % 60);
  return crn::Format("%2.2d:%2.2d:%2.2d", h, s / 60, s % 60);
}

TCRNLocalTimelineTrack TCRNLocalTimelineTrack::FromClientSize(int32_t AWidth, int32_t AHeight) {
  // Leaves 16 pixels at each side, room for the knob at both ends. A width of 200 gives 16 to 184;
  // a very narrow control still gets a track of one pixel, which keeps Width() from being zero as
  // a divisor.
  return TCRNLocalTimelineTrack{16, AHeight / 2 - 2, std::max(17, AWidth - 16), AHeight / 2 + 3};
}

int32_t TCRNLocalTimelineTrack::Width() const { return std::max(1, Right - Left); }

// On a track from 16 to 184 with a duration of 10000, 2500 gives 42 pixels, so x is 58.
int32_t TCRNLocalTimelineTrack::RelativeToX(int64_t ARelativeMs, int64_t ADurationMs) const {
  if (ADurationMs <= 0) return Left;
  const double rel = static_cast<double>(Clamp64(ARelativeMs, 0, ADurationMs));
  const int64_t x = crn::RoundHalfEvenClamped(rel * Width() / static_cast<double>(ADurationMs), 0, Width());
  return static_cast<int32_t>(Clamp64(Left + x, Left, Right));
}

// The inverse of RelativeToX, but only as fine as a pixel: on a track of 168 pixels and 10000 ms,
// one pixel is about 60 ms. An x outside the track counts as its nearer end.
int64_t TCRNLocalTimelineTrack::XToRelative(int32_t AX, int64_t ADurationMs) const {
  if (ADurationMs <= 0) return 0;
  const int32_t px = std::clamp(AX, Left, std::max(Left, Right));
  return crn::RoundHalfEvenClamped(static_cast<double>(px - Left) * static_cast<double>(ADurationMs) / Width(), 0,
                                   ADurationMs);
}
