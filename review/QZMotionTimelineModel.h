#pragma once
// Everything the motion timeline computes without painting: layout, the
// time-to-x mapping with zoom and scroll, the intensity columns, the threshold
// line and its handles, tick steps, event bars and moving intervals, the
// selection and the hit tests, and the click state machine. Plain integers
// and doubles; the control only feeds it sizes and input and paints what it
// answers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "motion/CRNMotionEventFilter.h"
#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "review/CRNPixelRect.h"

using TQZTimelineRect = TCRNPixelRect;

enum TQZMotionTimelineSelectionKind : int32_t {
  tskNone,
  tskEvent,
  tskMovingInterval,
};

struct TQZMotionTimelineSelection {
  TQZMotionEvent* Event = nullptr;
  TQZMotionTimelineSelectionKind Kind = tskNone;
  int64_t StartMs = 0;
  int64_t EndMs = 0;

  bool IsEmpty() const { return Event == nullptr; }
  // Event and kind equal, and for an interval both bounds too.
  bool SameAs(const TQZMotionTimelineSelection& AOther) const;
};

// The strongest counted sample of each graph column.
struct TQZTimelineColumns {
  std::vector<uint8_t> Counted;
  std::vector<double> Intensity;
  std::vector<double> Score;
  std::vector<double> Area;
};

// Where the scroll bar stands, in the toolkit's terms: range 0..Maximum with
// a page of PageStep, so Maximum is the largest offset.
struct TQZTimelineScrollBarState {
  bool Visible = false;
  int32_t Maximum = 0;
  int32_t PageStep = 1;
  int32_t SingleStep = 1;
  int32_t Position = 0;
  bool operator==(const TQZTimelineScrollBarState&) const = default;
};

// The 31 tick steps, 1 ms to 10 days.
const std::vector<int64_t>& TimelineTickSteps();
// The first tick step that covers what 96 pixels of the width show, else the
// largest one. Never overflows, whatever the span.
int64_t ChooseTickStepMs(int64_t ASpanMs, int32_t AWidthPx);
// "mm:ss.zzz" (minutes within the hour) for steps below a second, else
// "hh:mm:ss" from one hour on and "mm:ss" below; negative times as 0.
std::string FormatTimelineTickLabel(int64_t ATimeMs, int64_t AStepMs);

// What a click on the timeline asks its owner to raise.
enum TQZTimelineClickNotification : int32_t {
  tcnNone,
  tcnClick,  // OnSegmentSelected, else OnEventClick
  tcnStop,   // OnSegmentStopRequested, else the click notification
};

class TQZMotionTimelineModel {
 public:
  static constexpr double MinZoom = 1.0;
  static constexpr double MaxZoom = 256.0;

  // -- inputs ---------------------------------------------------------------
  void SetClientSize(int32_t AWidth, int32_t AHeight);
  // Below 96 counts as 96.
  void SetPixelsPerInch(int32_t APpi);
  // Height the scroll bar takes along the bottom while it is needed.
  void SetScrollBarHeight(int32_t AHeight) { FScrollBarHeight = AHeight; }
  int32_t ClientWidth() const { return FClientWidth; }
  int32_t ClientHeight() const { return FClientHeight; }
  int32_t PixelsPerInch() const { return FPpi; }
  int32_t ScrollBarHeight() const { return FScrollBarHeight; }

  // Resets the threshold drag and hover, the pending click, the selection,
  // the intensity scale and the zoom. The result is referenced, not owned.
  // The result's facts are painted and hit-tested from: those given when
  // they describe the result, else worked out here (a small result's way; a
  // large one comes with its facts, worked out where it was read).
  void SetResult(TQZMotionAnalysisResult* AResult, std::shared_ptr<const TCRNResultFacts> facts = nullptr);
  TQZMotionAnalysisResult* Result() const { return FResult; }
  // The shown result's objects, frames or samples changed in place: its
  // facts are these, or worked out again when null; the view stays.
  void SetResultFacts(std::shared_ptr<const TCRNResultFacts> facts);
  // The facts of the shown result (empty without one). Events added or
  // removed since they were taken are noticed and the facts worked out again.
  const TCRNResultFacts& Facts() const;
  int64_t DurationMs() const;
  // The shown range: the result's StreamStartMs to its StreamEndMs.
  int64_t RangeStartMs() const;
  int64_t RangeEndMs() const;
  double IntensityScalePercent() const { return FIntensityScalePercent; }

  TCRNResultFilter ResultFilter = rfAll;
  int32_t ObjectClassId = -1;

  // -- layout ----------------------------------------------------------------
  bool ScrollBarVisible() const { return MaxScrollOffset() > 0; }
  TQZTimelineRect ContentRect() const;
  TQZTimelineRect HeaderRect() const;
  // The header line and the time axis hold text in the control's font, which
  // grows with the PPI: their heights (18 and 22 at 96 PPI) grow with it.
  int32_t HeaderHeight() const;
  int32_t AxisHeight() const;
  TQZTimelineRect TimeAxisRect() const;
  TQZTimelineRect GraphRect() const;
  TQZTimelineRect SegmentLaneBounds() const;
  // The client area above the scroll bar (all of it while the bar is hidden).
  TQZTimelineRect RepaintRect() const;
  int32_t ContentWidth() const;

  // -- time and x ------------------------------------------------------------
  int32_t VirtualWidth() const;
  int32_t MaxScrollOffset() const;
  int32_t TimeToVirtualX(int64_t ATimeMs) const;
  int32_t TimeToX(int64_t ATimeMs) const;
  int64_t XToTime(int32_t AX) const;

  // -- zoom and scrolling (each returns whether the picture changed) ----------
  double Zoom() const { return FZoom; }
  int32_t ScrollOffsetPx() const { return FScrollOffsetPx; }
  void SetZoom(double AValue);  // keeps the centre time at the centre
  void ZoomAt(double AValue, int32_t AX);  // keeps the time under AX there
  void ZoomIn() { SetZoom(FZoom * 1.25); }
  void ZoomOut() { SetZoom(FZoom / 1.25); }
  void ZoomToFit();
  bool SetScrollOffsetPx(int32_t AValue);
  bool ScrollLeft();
  bool ScrollRight();
  bool EnsureTimeVisible(int64_t ATimeMs);
  // False when not handled (no result). Shift scrolls, else zooms at AX;
  // the zoom factor follows the delta in floating point, so fine-grained
  // wheels zoom smoothly.
  bool Wheel(int32_t ADelta, bool AShift, int32_t AX);
  TQZTimelineScrollBarState ScrollBarState() const;

  // -- intensity -------------------------------------------------------------
  // Bar height of a sample intensity in a graph of AGraphHeight pixels.
  int32_t BarHeight(double AIntensity, int32_t AGraphHeight) const;
  // The strongest moving sample per graph column.
  void ComputeColumns(TQZTimelineColumns& AColumns) const;

  // -- threshold -------------------------------------------------------------
  int32_t ThresholdPercent() const;  // clamped to 0..100; 0 without a result
  int32_t ThresholdY() const;
  // Writes the result's threshold from a y; True when it changed.
  bool SetThresholdFromY(int32_t AY);
  TQZTimelineRect ThresholdHandleRect(bool ARight) const;
  bool ThresholdHandleHit(int32_t AX, int32_t AY) const;
  // The plate the threshold percentage is drawn on, for a text of ATextWidth
  // x ATextHeight: above the line near the right handle (below it when there
  // is no room above), always clear of both handles' hit areas.
  TQZTimelineRect ThresholdLabelRect(int32_t ATextWidth, int32_t ATextHeight) const;
  static constexpr int32_t ThresholdLabelPadding = 3;

  // -- ticks -----------------------------------------------------------------
  // The tick times of the axis and the label step. Never more ticks than
  // axis pixels, however long the result claims to be.
  std::vector<int64_t> TickTimes(int64_t& AStepMs) const;

  // -- events ----------------------------------------------------------------
  // The event's position in the result's list, -1 when it is not there.
  int32_t IndexOfEvent(const TQZMotionEvent* event) const;
  bool EventPassesFilter(const TQZMotionEvent* AEvent) const;
  bool EventPassesFilterAt(size_t index) const;
  // The moving intervals of the event at index, as its facts hold them.
  const std::vector<TQZMotionTimeInterval>& MovingIntervalsAt(size_t index) const;
  TQZTimelineRect EventBarRect(const TQZMotionEvent* AEvent) const;
  TQZTimelineRect MovingIntervalRect(const TQZMotionEvent* AEvent, const TQZMotionTimeInterval& AInterval) const;
  bool HitTestSelection(int32_t AX, int32_t AY, TQZMotionTimelineSelection& AHit) const;
  int32_t FindSegmentAt(int32_t AX, int32_t AY) const;

  // -- selection -------------------------------------------------------------
  void SetSelection(TQZMotionEvent* AEvent, TQZMotionTimelineSelectionKind AKind, int64_t AStartMs, int64_t AEndMs);
  const TQZMotionTimelineSelection& Selection() const { return FSelection; }
  bool IsEventSelected(const TQZMotionEvent* AEvent) const;
  bool IsIntervalSelected(const TQZMotionEvent* AEvent, const TQZMotionTimeInterval& AInterval) const;

  // -- clicks (times are the system tick count in ms) -------------------------
  // Left press outside the threshold handles: selects what lies under the
  // point at once. True when the click timer is to be (re)started; a press
  // inside the double-click suppression only selects.
  bool LeftPress(int32_t AX, int32_t AY, uint64_t ANowMs);
  // The click timer fired: what to raise, for PendingEvent (cleared after).
  TQZTimelineClickNotification ClickTimerFired(uint64_t ANowMs, TQZMotionEvent*& AEvent);
  // A double click: the event to play (the selection), or nullptr.
  TQZMotionEvent* DoubleClick(uint64_t ANowMs, int32_t AClickIntervalMs);
  // A right press on something selects it and returns it to be reported
  // at once; a miss changes nothing and returns nullptr.
  TQZMotionEvent* RightPress(int32_t AX, int32_t AY);
  void ClearPendingClick();
  const TQZMotionTimelineSelection& PendingClick() const { return FPendingClick; }
  bool PendingClickWasSelected() const { return FPendingClickWasSelected; }
  uint64_t SuppressSingleClickUntil() const { return FSuppressSingleClickUntil; }

  // -- threshold drag --------------------------------------------------------
  bool DraggingThreshold = false;
  bool ThresholdHover = false;

 private:
  int32_t ClampOffset(int32_t AValue) const;
  bool Suppressing(uint64_t ANowMs) const;

  TQZMotionAnalysisResult* FResult = nullptr;
  // Mutable: worked out again on first use when the result's events changed.
  mutable std::shared_ptr<const TCRNResultFacts> FFacts;
  int32_t FClientWidth = 0;
  int32_t FClientHeight = 0;
  int32_t FPpi = 96;
  int32_t FScrollBarHeight = 12;
  double FZoom = 1.0;
  int32_t FScrollOffsetPx = 0;
  double FIntensityScalePercent = 100.0;
  TQZMotionTimelineSelection FSelection;
  TQZMotionTimelineSelection FPendingClick;
  bool FPendingClickWasSelected = false;
  uint64_t FSuppressSingleClickUntil = 0;
};
