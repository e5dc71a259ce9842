#pragma once
// The model behind the preview's local seek bar: the previewed segment of the
// source, the player's position in it, a drag that previews positions without
// moving the player, and what the bar highlights. No window, timer or player:
// the seek bar owns one and forwards to it. "Absolute" positions are times in
// the source video, "relative" ones count from the segment start; all in
// milliseconds.
#include <cstdint>
#include <string>
#include <vector>

#include "motion/QZMotionEvents.h"

enum TCRNLocalTimelineVisualStyle : int32_t {
  ltvsNone,
  ltvsAiEvent,
  ltvsMovingInterval,
};

class TCRNLocalTimelineState {
 public:
  // Back to the empty state: no segment, no drag, no highlight.
  void ClearSegment();
  // Accepted only for 0 <= start < end; the player then stands at the start.
  // A rejected call leaves the empty state.
  bool SetSegment(int64_t AStartMs, int64_t AEndMs);
  void SetPlayerPositionMs(int64_t AAbsolutePositionMs);
  int64_t AbsoluteToRelative(int64_t AAbsolutePositionMs) const;
  int64_t RelativeToAbsolute(int64_t ARelativePositionMs) const;

  bool BeginDrag(int64_t ARelativePositionMs);
  void UpdateDrag(int64_t ARelativePositionMs);
  // Ends a running drag: the player moves to the drag position, which is
  // returned in absolute time. Without a drag (or segment) False and 0.
  bool EndDrag(int64_t& AAbsolutePositionMs);
  // Ends a drag without moving the player.
  void CancelDrag();
  int64_t DisplayedRelativeMs() const;

  // Context and intervals stay in absolute time, clipped to the segment (the
  // context) and to the context (the intervals). A new segment drops them.
  void SetVisualization(TCRNLocalTimelineVisualStyle AStyle, int64_t AContextStartMs, int64_t AContextEndMs,
                        const std::vector<TQZMotionTimeInterval>& AMovingIntervals);
  // Throws std::out_of_range for an index outside 0..MovingIntervalCount-1.
  const TQZMotionTimeInterval& MovingInterval(int32_t AIndex) const;

  bool HasSegment() const { return FHasSegment; }
  int64_t SegmentStartMs() const { return FSegmentStartMs; }
  int64_t SegmentEndMs() const { return FSegmentEndMs; }
  int64_t DurationMs() const { return FHasSegment ? FSegmentEndMs - FSegmentStartMs : 0; }
  int64_t PlayerPositionMs() const { return FPlayerPositionMs; }
  bool Dragging() const { return FDragging; }
  int64_t DragRelativeMs() const { return FDragRelativeMs; }
  TCRNLocalTimelineVisualStyle VisualStyle() const { return FVisualStyle; }
  int64_t ContextStartMs() const { return FContextStartMs; }
  int64_t ContextEndMs() const { return FContextEndMs; }
  int32_t MovingIntervalCount() const { return static_cast<int32_t>(FMovingIntervals.size()); }

 private:
  bool FDragging = false;
  int64_t FDragRelativeMs = 0;
  bool FHasSegment = false;
  int64_t FPlayerPositionMs = 0;
  int64_t FSegmentEndMs = 0;
  int64_t FSegmentStartMs = 0;
  TCRNLocalTimelineVisualStyle FVisualStyle = ltvsNone;
  int64_t FContextStartMs = 0;
  int64_t FContextEndMs = 0;
  std::vector<TQZMotionTimeInterval> FMovingIntervals;
};

// "mm:ss" below one hour, "hh:mm:ss" from one hour on; milliseconds truncated,
// negative as 0.
std::string FormatLocalTimelineTime(int64_t AMs);

// The seek bar's track and its position mappings, from the control's size.
// Computed in floating point so that an unknown clip end (2^62 - 1) does not
// overflow.
struct TCRNLocalTimelineTrack {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  static TCRNLocalTimelineTrack FromClientSize(int32_t AWidth, int32_t AHeight);
  int32_t Width() const;  // at least 1
  // Relative position to client x; the left end without a duration.
  int32_t RelativeToX(int64_t ARelativeMs, int64_t ADurationMs) const;
  // Client x to a relative position within 0..duration; 0 without a duration.
  int64_t XToRelative(int32_t AX, int64_t ADurationMs) const;
};
