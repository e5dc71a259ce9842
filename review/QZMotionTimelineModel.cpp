/*
 * Turns a motion analysis result into timeline geometry and turns pointer input back into times,
 * selections and click notifications, without painting anything itself. Layout flows from the
 * client size through the content rectangle to the graph, lane and axis; time mapping then
 * combines that width with zoom and scroll offset, and bars, ticks and hit tests build on the
 * mapping. The result is a raw pointer shared with the caller, and threshold edits are written
 * straight into it. Per-event facts are cached beside it and worked out again when they no longer
 * describe it. Clicks are two-step: a press records a pending click, and a later timer call
 * decides what it meant unless a double click cancelled it.
 */
#include "review/QZMotionTimelineModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"

namespace {

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// Clamps while still 64 bits wide, so the narrowing cast cannot wrap. The upper bound is applied
// last and wins if the bounds cross.
int32_t Clamp32(int64_t v, int32_t lo, int32_t hi) {
  return static_cast<int32_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
}

}  // namespace

// Start and end times count only for moving intervals; two selections of one whole event are the
// same whatever times they carry.
bool TQZMotionTimelineSelection::SameAs(const TQZMotionTimelineSelection& AOther) const {
  if (Event != AOther.Event || Kind != AOther.Kind) return false;
  return Kind != tskMovingInterval || (StartMs == AOther.StartMs && EndMs == AOther.EndMs);
}

// ---------------------------------------------------------------------------
// Ticks

const std::vector<int64_t>& TimelineTickSteps() {
  // Must stay in ascending order: ChooseTickStepMs takes the first step that is large enough and
  // falls back to the last.
  static const std::vector<int64_t> steps = {
      1,           2,           5,          10,          20,          50,          100,        200,
      500,         kSecond,     2 * kSecond, 5 * kSecond, 10 * kSecond, 15 * kSecond, 30 * kSecond, kMinute,
      2 * kMinute, 5 * kMinute, 10 * kMinute, 15 * kMinute, 30 * kMinute, kHour,       2 * kHour,  3 * kHour,
      6 * kHour,   12 * kHour,  kDay,        2 * kDay,    3 * kDay,    5 * kDay,    10 * kDay};
  return steps;
}

// Picks the smallest listed step that keeps ticks at least 96 pixels apart. For example, 60,000 ms
// over 960 pixels needs 6,000 ms, so the 10 s step is chosen and ticks land 160 pixels apart.
int64_t ChooseTickStepMs(int64_t ASpanMs, int32_t AWidthPx) {
  const int64_t c = std::max<int32_t>(1, AWidthPx);
  // span * 96 overflows 64 bits for spans beyond about 3,000 years; the
  // 128-bit product keeps the rounded-up quotient exact.
  const __int128 product = static_cast<__int128>(ASpanMs) * 96 + (c - 1);
  // A zero or negative span still asks for at least 1 ms, which selects the smallest step.
  const __int128 need = std::max<__int128>(1, product / c);
  const auto& steps = TimelineTickSteps();
  for (int64_t step : steps)
    if (step >= need) return step;
  // Past the ten-day step the 96-pixel spacing is no longer kept; TickTimes widens the stride
  // itself when ticks would crowd.
  return steps.back();
}

// The step decides the precision: 65,250 ms reads 01:05.250 with a 50 ms step but 01:05 with a 5 s
// step. Hours appear once reached and are not wrapped at a day, so 3,725,000 ms reads 01:02:05 and
// 25 hours reads 25:00:00. Negative times read as zero.
std::string FormatTimelineTickLabel(int64_t ATimeMs, int64_t AStepMs) {
  const int64_t t = std::max<int64_t>(0, ATimeMs);
  const int64_t h = t / kHour;
  int64_t s = t / 1000 - h * 3600;
  const int64_t m = s / 60;
  s = s % 60;
  if (AStepMs < 1000) return crn::Format("%2.2d:%2.2d.%3.3d", m, s, t % 1000);
  if (h > 0) return crn::Format("%2.2d:%2.2d:%2.2d", h, m, s);
  return crn::Format("%2.2d:%2.2d", m, s);
}

// ---------------------------------------------------------------------------
// Inputs

void TQZMotionTimelineModel::SetClientSize(int32_t AWidth, int32_t AHeight) {
  FClientWidth = std::max(0, AWidth);
  FClientHeight = std::max(0, AHeight);
  // A wider control lowers the largest scroll offset, so the old offset has to be fitted again.
  FScrollOffsetPx = ClampOffset(FScrollOffsetPx);
}

void TQZMotionTimelineModel::SetPixelsPerInch(int32_t APpi) { FPpi = std::max(96, APpi); }

void TQZMotionTimelineModel::SetResult(TQZMotionAnalysisResult* AResult,
                                       std::shared_ptr<const TCRNResultFacts> facts) {
  // Drag, hover and pending click all refer to the previous result, so they are dropped before the
  // pointer changes.
  DraggingThreshold = false;
  ThresholdHover = false;
  ClearPendingClick();
  // Must be assigned before SetResultFacts, which checks the facts against FResult.
  FResult = AResult;
  FSelection = {};
  SetResultFacts(std::move(facts));
  ZoomToFit();
}

void TQZMotionTimelineModel::SetResultFacts(std::shared_ptr<const TCRNResultFacts> facts) {
  // Facts of another result (or of this one before it changed) are never used.
  if (FResult && !(facts && facts->Describes(FResult)))
    facts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*FResult));
  // Without a result the facts are dropped too, even if the caller passed some.
  FFacts = FResult ? std::move(facts) : nullptr;
  // The bar scale is taken from the facts here, so BarHeight needs no pass over the samples.
  FIntensityScalePercent = FFacts ? FFacts->IntensityReference : MotionIntensityReference(nullptr);
}

// Works out the facts on demand when the cached ones have gone stale, even though the method is
// const. That replaces FFacts, so a reference returned earlier should not be kept across a change
// of the result.
const TCRNResultFacts& TQZMotionTimelineModel::Facts() const {
  static const TCRNResultFacts kNone;
  if (!FResult) return kNone;
  if (!FFacts || !FFacts->Describes(FResult))
    FFacts = std::make_shared<const TCRNResultFacts>(WorkOutResultFacts(*FResult));
  return *FFacts;
}

int64_t TQZMotionTimelineModel::DurationMs() const { return FResult ? FResult->DurationMs : 0; }

// Times stay raw stream times: the range is the recording's own span on its
// clock, which a recorder may start an hour in.
int64_t TQZMotionTimelineModel::RangeStartMs() const { return FResult ? FResult->StreamStartMs : 0; }

int64_t TQZMotionTimelineModel::RangeEndMs() const { return FResult ? FResult->StreamEndMs() : 0; }

// ---------------------------------------------------------------------------
// Layout

TQZTimelineRect TQZMotionTimelineModel::ContentRect() const {
  TQZTimelineRect r;
  r.Left = 8;
  r.Top = 4;
  // On a control narrower than 16 pixels the right edge stops at the left one, giving an empty
  // width instead of a negative one.
  r.Right = std::max(8, FClientWidth - 8);
  const int32_t bottom = ScrollBarVisible() ? FClientHeight - FScrollBarHeight - 12 : FClientHeight - 10;
  r.Bottom = std::max(20, bottom);
  return r;
}

// Never less than 1, which also keeps VirtualWidth above zero for the division in XToTime. A
// client width of 1000 gives 984.
int32_t TQZMotionTimelineModel::ContentWidth() const {
  // Only the width, which does not depend on the scroll bar (so no cycle).
  return std::max(1, std::max(8, FClientWidth - 8) - 8);
}

int32_t TQZMotionTimelineModel::HeaderHeight() const { return crn::ScaleForPpi(18, FPpi); }

int32_t TQZMotionTimelineModel::AxisHeight() const { return crn::ScaleForPpi(22, FPpi); }

TQZTimelineRect TQZMotionTimelineModel::HeaderRect() const {
  const TQZTimelineRect r = ContentRect();
  return {r.Left + 4, r.Top, r.Right - 4, r.Top + HeaderHeight()};
}

TQZTimelineRect TQZMotionTimelineModel::TimeAxisRect() const {
  const TQZTimelineRect r = ContentRect();
  // The axis is anchored to the bottom of the content; when the control is too short for it, its
  // top stops just below the content's top.
  return {r.Left + 1, std::max(r.Top + 1, r.Bottom - AxisHeight()), r.Right - 1, r.Bottom - 1};
}

// Takes the height left between header and axis, less the room for the event lane. At 96 ppi with
// a client height of 200 and no scroll bar, the content spans 4 to 190, the axis starts at 168 and
// the graph spans 22 to 134. The lower limit keeps two rows below the header on short controls.
TQZTimelineRect TQZMotionTimelineModel::GraphRect() const {
  const TQZTimelineRect r = ContentRect();
  const TQZTimelineRect a = TimeAxisRect();
  return {r.Left + 1, std::min(r.Bottom - 1, r.Top + HeaderHeight()), r.Right - 1,
          std::max(r.Top + HeaderHeight() + 2, a.Top - crn::MulDiv(8, FPpi, 96) - 26)};
}

// Fills the gap GraphRect leaves above the axis, with 4 pixels of air on both sides: in the same
// 200-pixel example the lane spans 138 to 164.
TQZTimelineRect TQZMotionTimelineModel::SegmentLaneBounds() const {
  const TQZTimelineRect r = ContentRect();
  const TQZTimelineRect g = GraphRect();
  const TQZTimelineRect a = TimeAxisRect();
  return {r.Left + 1, std::min(r.Bottom - 1, g.Bottom + 4), r.Right - 1, std::max(g.Bottom + 5, a.Top - 4)};
}

// Leaves out the strip along the bottom that the scroll bar occupies while it is visible.
TQZTimelineRect TQZMotionTimelineModel::RepaintRect() const {
  const int32_t bottom = ScrollBarVisible() ? std::max(0, FClientHeight - FScrollBarHeight) : FClientHeight;
  return {0, 0, FClientWidth, bottom};
}

// ---------------------------------------------------------------------------
// Time and x

int32_t TQZMotionTimelineModel::VirtualWidth() const {
  const int32_t w = ContentWidth();
  // The whole recording's width in pixels at the current zoom. It is never narrower than the view,
  // so MaxScrollOffset cannot go negative.
  return std::max(w, Clamp32(crn::RoundHalfEven(w * FZoom), 0, std::numeric_limits<int32_t>::max()));
}

int32_t TQZMotionTimelineModel::MaxScrollOffset() const { return std::max(0, VirtualWidth() - ContentWidth()); }

// Distance in pixels from the recording's start, before scrolling. Times outside the range stick
// to its ends. With a range of 3,600,000 to 3,610,000 ms and a virtual width of 984, time
// 3,602,500 is a quarter of the way in and maps to 246.
int32_t TQZMotionTimelineModel::TimeToVirtualX(int64_t ATimeMs) const {
  const int64_t d = RangeEndMs();
  if (!FResult || DurationMs() <= 0) return 0;
  const int64_t start = RangeStartMs();
  const double t = static_cast<double>(std::clamp<int64_t>(ATimeMs, start, d) - start);
  return static_cast<int32_t>(
      crn::RoundHalfEvenClamped(VirtualWidth() * (t / static_cast<double>(d - start)), 0, VirtualWidth()));
}

// May lie left or right of the view when the time is scrolled out; callers that draw or hit-test
// clip it to their own rectangle.
int32_t TQZMotionTimelineModel::TimeToX(int64_t ATimeMs) const {
  return ContentRect().Left + TimeToVirtualX(ATimeMs) - FScrollOffsetPx;
}

// The inverse of TimeToX, exact only to the pixel: when a pixel covers many milliseconds, a time
// does not survive the round trip. Positions beyond the recording give its start or end, and
// without a usable result the answer is 0.
int64_t TQZMotionTimelineModel::XToTime(int32_t AX) const {
  const int64_t d = RangeEndMs();
  if (!FResult || DurationMs() <= 0) return 0;
  const int64_t start = RangeStartMs();
  const int32_t vw = VirtualWidth();
  // Widened to 64 bits first, so an extreme x plus a large scroll offset cannot overflow.
  const int64_t v = std::clamp<int64_t>(static_cast<int64_t>(AX) - ContentRect().Left + FScrollOffsetPx, 0, vw);
  return start + crn::RoundHalfEvenClamped(static_cast<double>(d - start) * (static_cast<double>(v) / vw), 0, d - start);
}

// ---------------------------------------------------------------------------
// Zoom and scrolling

int32_t TQZMotionTimelineModel::ClampOffset(int32_t AValue) const {
  return std::clamp(AValue, 0, MaxScrollOffset());
}

void TQZMotionTimelineModel::SetZoom(double AValue) {
  const TQZTimelineRect r = ContentRect();
  const int32_t wr = r.Right - r.Left;
  // The time at the view's centre has to be read before FZoom changes, because XToTime depends on
  // the old zoom and offset.
  const int64_t tc = XToTime(r.Left + wr / 2);
  // NaN is replaced first because std::clamp would pass it through and spoil later widths.
  FZoom = std::clamp(std::isnan(AValue) ? MinZoom : AValue, MinZoom, MaxZoom);
  // Uses the new zoom to put the remembered time back in the centre; near either end of the
  // recording the clamp takes precedence and the centre shifts.
  FScrollOffsetPx = ClampOffset(TimeToVirtualX(tc) - wr / 2);
}

// Zooms while holding the time under the pointer in place. In a 984-pixel view going from zoom 1
// to 2 with the pointer 246 pixels in, that time moves to virtual x 492, so the offset becomes 492
// - 246 = 246.
void TQZMotionTimelineModel::ZoomAt(double AValue, int32_t AX) {
  const TQZTimelineRect r = ContentRect();
  if (r.Right - r.Left <= 0) {
    SetZoom(AValue);
    return;
  }
  const int32_t px = std::clamp(AX, r.Left, r.Right);
  const int64_t t = XToTime(px);
  FZoom = std::clamp(std::isnan(AValue) ? MinZoom : AValue, MinZoom, MaxZoom);
  FScrollOffsetPx = ClampOffset(TimeToVirtualX(t) - (px - r.Left));
}

void TQZMotionTimelineModel::ZoomToFit() {
  FZoom = 1.0;
  FScrollOffsetPx = 0;
}

// Compares after clamping, so pushing further against an end reports no change.
bool TQZMotionTimelineModel::SetScrollOffsetPx(int32_t AValue) {
  const int32_t value = ClampOffset(AValue);
  if (value == FScrollOffsetPx) return false;
  FScrollOffsetPx = value;
  return true;
}

bool TQZMotionTimelineModel::ScrollLeft() {
  return SetScrollOffsetPx(FScrollOffsetPx - std::max(1, ContentWidth() * 20 / 100));
}

bool TQZMotionTimelineModel::ScrollRight() {
  return SetScrollOffsetPx(FScrollOffsetPx + std::max(1, ContentWidth() * 20 / 100));
}

bool TQZMotionTimelineModel::EnsureTimeVisible(int64_t ATimeMs) {
  if (!FResult || DurationMs() <= 0) return false;
  const int32_t w = ContentWidth();
  // The margin shrinks to a quarter of a narrow view, so the two margins never meet and the scroll
  // cannot flip between them.
  const int32_t m = std::min(24, w / 4);
  const int32_t x = TimeToVirtualX(ATimeMs);
  if (x < FScrollOffsetPx + m) return SetScrollOffsetPx(x - m);
  // Brings the time to the margin's edge, not to the centre. With a view of 984 at offset 0, x
  // 1200 gives 1200 - 984 + 24 = 240, which shows it at 960.
  if (x > FScrollOffsetPx + w - m) return SetScrollOffsetPx(x - w + m);
  return false;
}

// True means the wheel event was used, even when the view is already at its limit and nothing
// moved.
bool TQZMotionTimelineModel::Wheel(int32_t ADelta, bool AShift, int32_t AX) {
  if (!FResult) return false;
  if (AShift) {
    const int32_t step = std::max(1, ContentWidth() * 20 / 100);
    SetScrollOffsetPx(ADelta > 0 ? FScrollOffsetPx - step : FScrollOffsetPx + step);
    return true;
  }
  // A delta of 120 is one wheel notch and changes the zoom by a factor of 1.25. Smaller deltas
  // scale by exponent, so four steps of 30 add up to exactly one notch.
  const double f = std::pow(1.25, std::abs(static_cast<double>(ADelta)) / 120.0);
  ZoomAt(ADelta > 0 ? FZoom * f : FZoom / f, AX);
  return true;
}

TQZTimelineScrollBarState TQZMotionTimelineModel::ScrollBarState() const {
  TQZTimelineScrollBarState s;
  const int32_t w = ContentWidth();
  s.Maximum = MaxScrollOffset();
  s.Visible = s.Maximum > 0;
  // With nothing to scroll, the page step falls to 1 and the position to 0, leaving a valid but
  // idle range.
  s.PageStep = s.Visible ? w : 1;
  s.SingleStep = std::max(1, w / 10);
  s.Position = s.Visible ? FScrollOffsetPx : 0;
  return s;
}

// ---------------------------------------------------------------------------
// Intensity

int32_t TQZMotionTimelineModel::BarHeight(double AIntensity, int32_t AGraphHeight) const {
  const int32_t hg = std::max(1, AGraphHeight);
  // The scale never drops below 100, so a quiet recording is not blown up to full height. Weak
  // motion still gets 12 percent: in a 100-pixel graph, intensity 5 on a scale of 100 gives 12
  // pixels, while 50 on a scale of 200 gives 25.
  const double f = std::max(0.12, std::clamp(AIntensity / std::max(100.0, FIntensityScalePercent), 0.0, 1.0));
  return Clamp32(crn::RoundHalfEven(hg * f), 2, std::max(2, hg));
}

// Fills one entry per graph pixel with the strongest motion sample that falls on it, so short
// peaks survive when zoomed out. Score and area come from that same sample. Counted tells a column
// without motion samples from one whose intensity is zero.
void TQZMotionTimelineModel::ComputeColumns(TQZTimelineColumns& AColumns) const {
  const TQZTimelineRect g = GraphRect();
  const size_t width = static_cast<size_t>(std::max(0, g.Width()));
  AColumns.Counted.assign(width, 0);
  AColumns.Intensity.assign(width, 0.0);
  AColumns.Score.assign(width, 0.0);
  AColumns.Area.assign(width, 0.0);
  if (!FResult || width == 0) return;
  const TQZMotionSampleList& samples = std::as_const(*FResult).Samples();
  const int64_t t0 = XToTime(g.Left);
  const int64_t t1 = XToTime(g.Right);
  // The binary search relies on the samples being sorted by time, as does the early end of the
  // loop below.
  auto first = std::lower_bound(samples.begin(), samples.end(), t0,
                                [](const TQZMotionSample& s, int64_t t) { return s.TimeMs < t; });
  // Rounding can place a sample slightly earlier than t0 on the first visible column, so the one
  // before is tried too.
  if (first != samples.begin()) --first;
  // The mapping is inlined here: a three-hour result has tens of thousands
  // of samples per paint.
  const int64_t d = RangeEndMs();
  const int64_t start = RangeStartMs();
  const double vw = VirtualWidth();
  // Converts a virtual x straight into a graph column: content edge, less the scroll, relative to
  // the graph's own left edge.
  const int32_t origin = ContentRect().Left - FScrollOffsetPx - g.Left;
  for (auto it = first; it != samples.end() && it->TimeMs <= t1; ++it) {
    if (!it->HasMotion) continue;
    int32_t column;
    // An empty range would divide by zero in the other branch.
    if (d <= start) {
      column = origin;
    } else {
      const double t = static_cast<double>(std::clamp<int64_t>(it->TimeMs, start, d) - start);
      // Rounds half to even in the default floating-point mode, matching TimeToVirtualX, so bars
      // line up with events and ticks.
      column = origin + static_cast<int32_t>(std::nearbyint(vw * (t / static_cast<double>(d - start))));
    }
    // Drops samples that map just outside the graph, which includes the extra one stepped back to
    // above.
    if (column < 0 || column >= static_cast<int32_t>(width)) continue;
    const double intensity = MotionIntensityValue(it->MotionScore, it->AreaPercent);
    const size_t c = static_cast<size_t>(column);
    // On equal intensity the earlier sample keeps the column.
    if (AColumns.Counted[c] && intensity <= AColumns.Intensity[c]) continue;
    AColumns.Counted[c] = 1;
    AColumns.Intensity[c] = intensity;
    AColumns.Score[c] = it->MotionScore;
    AColumns.Area[c] = it->AreaPercent;
  }
}

// ---------------------------------------------------------------------------
// Threshold

int32_t TQZMotionTimelineModel::ThresholdPercent() const {
  return FResult ? std::clamp(FResult->MotionIntensityThresholdPercent, 0, 100) : 0;
}

// 0 percent is the graph's bottom row and 100 its top row. With the graph at 22 to 134, 50 percent
// of 111 rows is 55.5, rounded to 56, giving y = 134 - 56 - 1 = 77.
int32_t TQZMotionTimelineModel::ThresholdY() const {
  const TQZTimelineRect g = GraphRect();
  if (g.IsEmpty()) return g.Top;
  const int32_t hg = g.Height();
  const int32_t product = ThresholdPercent() * std::max(1, hg - 1);
  return g.Bottom - static_cast<int32_t>(crn::RoundHalfEven(product / 100.0)) - 1;
}

// Inverts ThresholdY: y 77 in that graph gives 5600 / 111 = 50.45, so 50 percent. Rows above or
// below the graph stick to 100 or 0, which lets a drag leave the graph. Returns true only when the
// stored percentage changed.
bool TQZMotionTimelineModel::SetThresholdFromY(int32_t AY) {
  const TQZTimelineRect g = GraphRect();
  if (!FResult || g.IsEmpty()) return false;
  const double raw = static_cast<double>(g.Bottom - AY - 1) * 100.0 / std::max(1, g.Height() - 1);
  const int32_t p = static_cast<int32_t>(crn::RoundHalfEvenClamped(raw, 0, 100));
  if (p == FResult->MotionIntensityThresholdPercent) return false;
  FResult->MotionIntensityThresholdPercent = p;
  return true;
}

TQZTimelineRect TQZMotionTimelineModel::ThresholdHandleRect(bool ARight) const {
  const TQZTimelineRect g = GraphRect();
  const int32_t y = ThresholdY();
  if (ARight) return {g.Right - 13, y - 7, g.Right, y + 8};
  return {g.Left, y - 7, g.Left + 13, y + 8};
}

bool TQZMotionTimelineModel::ThresholdHandleHit(int32_t AX, int32_t AY) const {
  if (!FResult || GraphRect().IsEmpty()) return false;
  for (bool right : {false, true}) {
    TQZTimelineRect r = ThresholdHandleRect(right);
    // The grab area is 4 pixels larger on each side than the painted handle; ThresholdLabelRect
    // counts on this same margin.
    r = {r.Left - 4, r.Top - 4, r.Right + 4, r.Bottom + 4};
    if (r.Contains(AX, AY)) return true;
  }
  return false;
}

TQZTimelineRect TQZMotionTimelineModel::ThresholdLabelRect(int32_t ATextWidth, int32_t ATextHeight) const {
  const TQZTimelineRect g = GraphRect();
  const int32_t y = ThresholdY();
  const int32_t w = std::max(0, ATextWidth) + 2 * ThresholdLabelPadding;
  const int32_t h = std::max(0, ATextHeight) + 2;
  // Two pixels left of the right handle's hit area (its rectangle grown by 4).
  const int32_t right = ThresholdHandleRect(true).Left - 4 - 2;
  const int32_t leftLimit = ThresholdHandleRect(false).Right + 4 + 2;
  // On a narrow graph the left handle's clearance wins, and the label then runs towards the right
  // handle.
  const int32_t left = std::max(leftLimit, right - w);
  int32_t top = y - h - 2;
  // When there is no room above the line, the label goes below it, held back from the graph's
  // bottom edge.
  if (top < g.Top) top = std::min(g.Bottom - h - 1, y + 3);
  return {left, top, left + w, top + h};
}

// ---------------------------------------------------------------------------
// Ticks

std::vector<int64_t> TQZMotionTimelineModel::TickTimes(int64_t& AStepMs) const {
  std::vector<int64_t> ticks;
  AStepMs = 0;
  const TQZTimelineRect a = TimeAxisRect();
  const int64_t t0 = XToTime(a.Left);
  const int64_t t1 = XToTime(a.Right);
  // Covers a missing result too, since XToTime then returns 0 for both ends; the step is left at
  // 0.
  if (t0 >= t1) return ticks;
  const int32_t width = std::max(1, a.Width());
  AStepMs = ChooseTickStepMs(t1 - t0, width);
  // A result that claims an absurd duration would otherwise ask for billions
  // of ticks: stride over whole steps so that no pixel gets two.
  int64_t stride = AStepMs;
  const int64_t span = t1 - t0;
  if (span / stride > width) {
    // Enough whole steps to get below one tick per pixel. If a span holds 3,000 ten-day steps over
    // 1,000 pixels, steps is 3 + 1 = 4, so ticks come every 40 days and 750 remain. AStepMs stays
    // the chosen step, which is what labels are formatted with.
    const int64_t steps = span / width / AStepMs + 1;
    stride = steps > std::numeric_limits<int64_t>::max() / AStepMs ? std::numeric_limits<int64_t>::max()
                                                                     : steps * AStepMs;
  }
  // Ticks sit on multiples of the stride on the stream clock, not counted from the recording's
  // start. With t0 7,300 and a stride of 5,000, this gives 5,000, and the first tick moves up to
  // 10,000.
  int64_t t = (t0 / stride) * stride;
  if (t < t0) {
    if (t > std::numeric_limits<int64_t>::max() - stride) return ticks;
    t += stride;
  }
  const int64_t last = std::min(RangeEndMs(), t1);
  while (t <= last) {
    ticks.push_back(t);
    // Stops before the addition could overflow near the top of the 64-bit range.
    if (t > std::numeric_limits<int64_t>::max() - stride) break;
    t += stride;
  }
  return ticks;
}

// ---------------------------------------------------------------------------
// Events

int32_t TQZMotionTimelineModel::IndexOfEvent(const TQZMotionEvent* event) const {
  // Matches by address and never reads through the given pointer, so SetSelection can use it to
  // check an event before touching it.
  if (!FResult || !event) return -1;
  const TQZMotionEventList& events = std::as_const(*FResult).Events();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].get() == event) return static_cast<int32_t>(i);
  return -1;
}

bool TQZMotionTimelineModel::EventPassesFilter(const TQZMotionEvent* AEvent) const {
  const int32_t index = IndexOfEvent(AEvent);
  if (index >= 0) return EventPassesFilterAt(static_cast<size_t>(index));
  // An event of no shown result has no facts: its own detections answer.
  return FResult &&
         EventMatchesResultFilter(AEvent, ResultFilter, FResult->MotionIntensityThresholdPercent, ObjectClassId);
}

// Answers from the facts at the same index as the event, so the two lists must run in parallel.
// Null entries never pass, which lets HitTestSelection use an event once this returns true.
bool TQZMotionTimelineModel::EventPassesFilterAt(size_t index) const {
  if (!FResult) return false;
  const TQZMotionEventList& events = std::as_const(*FResult).Events();
  if (index >= events.size() || !events[index]) return false;
  return EventMatchesResultFilter(*events[index], Facts().Events[index], ResultFilter,
                                  FResult->MotionIntensityThresholdPercent, ObjectClassId);
}

// The returned list belongs to the cached facts and lasts only as long as they do.
const std::vector<TQZMotionTimeInterval>& TQZMotionTimelineModel::MovingIntervalsAt(size_t index) const {
  static const std::vector<TQZMotionTimeInterval> kNone;
  const TCRNResultFacts& facts = Facts();
  return index < facts.Events.size() ? facts.Events[index].MovingIntervals : kNone;
}

TQZTimelineRect TQZMotionTimelineModel::EventBarRect(const TQZMotionEvent* AEvent) const {
  const TQZTimelineRect lane = SegmentLaneBounds();
  if (!AEvent || !FResult || DurationMs() <= 0 || lane.IsEmpty()) return {};
  const int32_t x0 = TimeToX(AEvent->StartTimeMs);
  // Very short events are widened to 4 pixels so that they stay visible and can be clicked.
  const int32_t x1 = std::max(x0 + 4, TimeToX(AEvent->EndTimeMs));
  if (x1 >= lane.Left && x0 <= lane.Right)
    return {std::max(x0, lane.Left), lane.Top, std::min(x1, lane.Right), lane.Bottom};
  return {};
}

TQZTimelineRect TQZMotionTimelineModel::MovingIntervalRect(const TQZMotionEvent* AEvent,
                                                           const TQZMotionTimeInterval& AInterval) const {
  const TQZTimelineRect bar = EventBarRect(AEvent);
  if (bar.IsEmpty()) return {};
  // The interval is trimmed to its event in time, then to the visible bar in pixels, so it never
  // sticks out even when widened to 4 pixels.
  const int32_t x0 = TimeToX(std::max(AEvent->StartTimeMs, AInterval.StartTimeMs));
  const int32_t x1 = std::max(x0 + 4, TimeToX(std::min(AEvent->EndTimeMs, AInterval.EndTimeMs)));
  const TQZTimelineRect r{std::max(x0, bar.Left), bar.Top, std::min(x1, bar.Right), bar.Bottom};
  return r.IsEmpty() ? TQZTimelineRect{} : r;
}

// Looks for moving intervals first and falls back to whole events, so an interval wins over any
// event bar at the same point. Events hidden by the filter cannot be hit. On a miss AHit is left
// empty.
bool TQZMotionTimelineModel::HitTestSelection(int32_t AX, int32_t AY, TQZMotionTimelineSelection& AHit) const {
  AHit = {};
  if (!FResult) return false;
  const TQZMotionEventList& events = std::as_const(*FResult).Events();
  // Runs backwards, so where intervals overlap the later event in the list wins.
  for (size_t i = events.size(); i-- > 0;) {
    TQZMotionEvent* event = events[i].get();
    if (!EventPassesFilterAt(i)) continue;
    const std::vector<TQZMotionTimeInterval>& intervals = MovingIntervalsAt(i);
    for (auto iv = intervals.rbegin(); iv != intervals.rend(); ++iv) {
      const TQZTimelineRect r = MovingIntervalRect(event, *iv);
      if (!r.IsEmpty() && r.ContainsWithEdges(AX, AY)) {
        AHit = {event, tskMovingInterval, iv->StartTimeMs, iv->EndTimeMs};
        return true;
      }
    }
  }
  TQZMotionEvent* best = nullptr;
  int64_t bestDistance = 0;
  for (size_t i = events.size(); i-- > 0;) {
    TQZMotionEvent* event = events[i].get();
    if (!EventPassesFilterAt(i)) continue;
    const TQZTimelineRect r = EventBarRect(event);
    if (r.IsEmpty() || !r.ContainsWithEdges(AX, AY)) continue;
    // Among overlapping bars the nearest centre wins, measured on the visible part. For bars at
    // 100 to 200 and 140 to 180, a press at 175 is 25 from one centre and 15 from the other, so
    // the shorter bar is taken.
    const int64_t distance = std::abs(static_cast<int64_t>(r.Left + r.Right) / 2 - AX);
    // Ties keep the one met first: the later event in the list.
    if (!best || distance < bestDistance) {
      best = event;
      bestDistance = distance;
    }
  }
  if (!best) return false;
  AHit = {best, tskEvent, best->StartTimeMs, best->EndTimeMs};
  return true;
}

// Gives the index of the event in the result's list, also when the hit was one of its moving
// intervals.
int32_t TQZMotionTimelineModel::FindSegmentAt(int32_t AX, int32_t AY) const {
  TQZMotionTimelineSelection hit;
  if (!HitTestSelection(AX, AY, hit)) return -1;
  const TQZMotionEventList& events = std::as_const(*FResult).Events();
  for (size_t i = 0; i < events.size(); ++i)
    if (events[i].get() == hit.Event) return static_cast<int32_t>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Selection

void TQZMotionTimelineModel::SetSelection(TQZMotionEvent* AEvent, TQZMotionTimelineSelectionKind AKind,
                                          int64_t AStartMs, int64_t AEndMs) {
  // Cleared first, so an event outside the result or an interval that is not in the facts leaves
  // nothing selected.
  FSelection = {};
  const int32_t index = IndexOfEvent(AEvent);
  if (AKind == tskNone || index < 0) return;
  if (AKind == tskMovingInterval) {
    for (const TQZMotionTimeInterval& interval : MovingIntervalsAt(static_cast<size_t>(index))) {
      if (interval.StartTimeMs == AStartMs && interval.EndTimeMs == AEndMs) {
        FSelection = {AEvent, tskMovingInterval, AStartMs, AEndMs};
        return;
      }
    }
    return;
  }
  // For a whole event the passed times are ignored and its own are stored.
  FSelection = {AEvent, tskEvent, AEvent->StartTimeMs, AEvent->EndTimeMs};
}

// False while one of the event's moving intervals is selected; the two kinds exclude each other.
bool TQZMotionTimelineModel::IsEventSelected(const TQZMotionEvent* AEvent) const {
  return AEvent && FSelection.Event == AEvent && FSelection.Kind == tskEvent;
}

bool TQZMotionTimelineModel::IsIntervalSelected(const TQZMotionEvent* AEvent,
                                                const TQZMotionTimeInterval& AInterval) const {
  return AEvent && FSelection.Event == AEvent && FSelection.Kind == tskMovingInterval &&
         FSelection.StartMs == AInterval.StartTimeMs && FSelection.EndMs == AInterval.EndTimeMs;
}

// ---------------------------------------------------------------------------
// Clicks

bool TQZMotionTimelineModel::Suppressing(uint64_t ANowMs) const {
  // Zero means no double click has happened yet. The deadline itself still counts as suppressed.
  return FSuppressSingleClickUntil != 0 && ANowMs <= FSuppressSingleClickUntil;
}

void TQZMotionTimelineModel::ClearPendingClick() {
  FPendingClick = {};
  FPendingClickWasSelected = false;
}

bool TQZMotionTimelineModel::LeftPress(int32_t AX, int32_t AY, uint64_t ANowMs) {
  TQZMotionTimelineSelection hit;
  HitTestSelection(AX, AY, hit);
  if (Suppressing(ANowMs)) {
    // The second press of a double click only selects.
    SetSelection(hit.Event, hit.Kind, hit.StartMs, hit.EndMs);
    ClearPendingClick();
    return false;
  }
  // Must be worked out before SetSelection below, which would make the hit equal to the selection
  // each time.
  FPendingClickWasSelected = !hit.IsEmpty() && hit.SameAs(FSelection);
  FPendingClick = hit;
  // A press on empty space arrives here with an empty hit and so clears the selection.
  SetSelection(hit.Event, hit.Kind, hit.StartMs, hit.EndMs);
  return !hit.IsEmpty();
}

TQZTimelineClickNotification TQZMotionTimelineModel::ClickTimerFired(uint64_t ANowMs, TQZMotionEvent*& AEvent) {
  // Event and flag are copied out first because ClearPendingClick resets them both.
  AEvent = FPendingClick.Event;
  const bool wasSelected = FPendingClickWasSelected;
  ClearPendingClick();
  if (Suppressing(ANowMs) || !AEvent) {
    AEvent = nullptr;
    return tcnNone;
  }
  // A click on what was already selected before the press asks to stop; a click on anything else
  // is a plain click.
  return wasSelected ? tcnStop : tcnClick;
}

TQZMotionEvent* TQZMotionTimelineModel::DoubleClick(uint64_t ANowMs, int32_t AClickIntervalMs) {
  if (DraggingThreshold) return nullptr;
  ClearPendingClick();
  // Keeps the press and timer that belong to the double click from counting as single clicks. With
  // an interval of 120 ms, a double click at 1000 suppresses them up to and including 1270.
  FSuppressSingleClickUntil = ANowMs + static_cast<uint64_t>(std::max(0, AClickIntervalMs)) + 150;
  // The selection was set by the press that came before, so no new hit test is needed.
  return FSelection.Event;
}

TQZMotionEvent* TQZMotionTimelineModel::RightPress(int32_t AX, int32_t AY) {
  TQZMotionTimelineSelection hit;
  // A right press on empty space keeps both the selection and a pending click.
  if (!HitTestSelection(AX, AY, hit)) return nullptr;
  ClearPendingClick();
  SetSelection(hit.Event, hit.Kind, hit.StartMs, hit.EndMs);
  return hit.Event;
}
