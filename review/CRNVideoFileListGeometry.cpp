/*
 * Turns list state (file count, client size, row height, scroll offset) into rectangles, and
 * pointer positions back into rows and offsets. The rectangles are computed from that state on
 * request, not stored. Neither a new client size nor a new file count clamps the offset, so the
 * caller follows such a change with ScrollTo, which keeps it within 0..MaxScroll. Row positions
 * are multiplied in 64 bits and then narrowed, so long lists do not wrap. The card and strip
 * layouts are separate: CardLayout divides one row, and the strip layout maps times and peaks into
 * the strip it is given.
 */
#include "review/CRNVideoFileListGeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"

namespace {

// Saturates instead of wrapping, so a position far outside the pixel range stays on its own side.
int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The smaller of the two ratios decides, so neither side leaves the box. 1920x1080 in a 176x100
// box: 176/1920 is below 100/1080, which gives 176x99.
TCRNListRect FitRectKeepAspect(int32_t AImageWidth, int32_t AImageHeight, const TCRNListRect& ABox) {
  if (AImageWidth <= 0 || AImageHeight <= 0 || ABox.Width() <= 0 || ABox.Height() <= 0) return {};
  const double scale = std::min(static_cast<double>(ABox.Width()) / AImageWidth,
                                static_cast<double>(ABox.Height()) / AImageHeight);
  // A very long or very flat image would round to 0 pixels on one side; it keeps at least 1.
  const int32_t w = std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(AImageWidth * scale)));
  const int32_t h = std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(AImageHeight * scale)));
  const int32_t left = ABox.Left + (ABox.Width() - w) / 2;
  const int32_t top = ABox.Top + (ABox.Height() - h) / 2;
  return {left, top, left + w, top + h};
}

TCRNListRect TCRNVideoFileCardLayout::BadgeRect(int32_t textWidth) const {
  const int32_t width = std::min(Text.Width(), textWidth + BadgePadding);
  return {Text.Left, BadgeTop, Text.Left + width, BadgeTop + BadgeHeight};
}

// A strip 16 pixels high gets an UpperHeight of 10 and a baseline at Top + 11. The tallest bar
// then starts at Top + 1, and events fill Top + 12 to Top + 15. In a low strip the Bottom - 4
// limit wins, which keeps room for events below the baseline.
TCRNResultStripLayout::TCRNResultStripLayout(const TCRNListRect& ABounds) : Bounds(ABounds) {
  InnerWidth = std::max(1, ABounds.Width() - 4);
  UpperHeight = std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(ABounds.Height() * 0.61803398875)));
  Baseline = std::min(ABounds.Bottom - 4, ABounds.Top + UpperHeight + 1);
}

TCRNListRect TCRNResultStripLayout::PeakBar(int32_t i, int32_t n, double value) const {
  // Written as a negated comparison so that NaN is refused along with 0 and negative values.
  if (n <= 0 || !(value > 0)) return {};
  // Both edges come from the same formula, so bucket i ends where i + 1 begins and rounding leaves
  // no gaps. With an InnerWidth of 100 and 3 buckets the edges are 0, 33, 66 and 100.
  const int32_t x1 = Bounds.Left + 2 + static_cast<int32_t>(static_cast<int64_t>(i) * InnerWidth / n);
  const int32_t x2 = Bounds.Left + 2 + static_cast<int32_t>(static_cast<int64_t>(i + 1) * InnerWidth / n);
  const int32_t height =
      std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(UpperHeight * std::min(100.0, value) / 100)));
  // With more buckets than pixels x1 and x2 can coincide; the bar is still 1 pixel wide and
  // overlaps its neighbour.
  return {x1, Baseline - height, std::max(x2, x1 + 1), Baseline};
}

int32_t TCRNResultStripLayout::TimeToX(int64_t timeMs, int64_t durationMs) const {
  // 128 bits: a damaged result's times must not overflow the product.
  const __int128 product = static_cast<__int128>(InnerWidth) * timeMs;
  // The duration must be positive, which callers check beforehand. With an InnerWidth of 200, 2500
  // ms of 10000 gives 50, so x is Left + 52.
  const double x = static_cast<double>(product) / static_cast<double>(durationMs);
  constexpr int64_t kFar = int64_t{1} << 40;  // far beyond any pixel, far from overflowing
  return ClampToInt32(Bounds.Left + 2 + crn::RoundHalfEvenClamped(x, -kFar, kFar));
}

// Times are not clipped to the duration, so a box can reach beyond the strip. The minimum width
// keeps very short events visible.
TCRNListRect TCRNResultStripLayout::EventBox(int64_t startMs, int64_t endMs, int64_t durationMs) const {
  const int32_t x1 = TimeToX(startMs, durationMs);
  const int32_t x2 = TimeToX(endMs, durationMs);
  return {x1, Baseline + 1, std::max(x2, x1 + 2), Bounds.Bottom - 1};
}

int32_t TCRNWheelAccumulator::Feed(int32_t delta) {
  if (delta == 0) return 0;
  if ((delta > 0) != (FPending > 0)) FPending = 0;  // a turn of direction starts afresh
  // Deltas of 50, 50 and 50 give 0, 0 and then 1. The 30 above the notch is dropped, so the next
  // step needs a full 120 again.
  FPending = ClampToInt32(static_cast<int64_t>(FPending) + delta);
  if (FPending >= 120) {
    FPending = 0;
    return 1;
  }
  if (FPending <= -120) {
    FPending = 0;
    return -1;
  }
  return 0;
}

void TCRNVideoFileListGeometry::SetClientSize(int32_t AWidth, int32_t AHeight) {
  FClientWidth = std::max(0, AWidth);
  FClientHeight = std::max(0, AHeight);
}

bool TCRNVideoFileListGeometry::SetItemHeight(int32_t AValue) {
  const int32_t value = std::clamp(AValue, kMinItemHeight, kMaxItemHeight);
  if (value == FItemHeight) return false;
  FItemHeight = value;
  // MaxScroll depends on the row height, so lower rows can leave the old offset beyond the end.
  // Ten files in 240 pixels: going from 155 to 100 lowers the limit from 1310 to 760.
  ScrollTo(FScrollOffset);
  return true;
}

// Passing the current offset clamps it again after the file count or the client size changed.
bool TCRNVideoFileListGeometry::ScrollTo(int32_t AY) {
  const int32_t y = std::clamp(AY, 0, MaxScroll());
  if (y == FScrollOffset) return false;
  FScrollOffset = y;
  return true;
}

// Offset and height change by the same factor, so the same row stays at the top: from 96 to 192,
// height 155 becomes 310 and offset 200 becomes 400. The offset is not clamped here, as the client
// size may still be the old one.
void TCRNVideoFileListGeometry::ChangeScale(int32_t AMultiplier, int32_t ADivisor) {
  if (ADivisor == 0) return;
  FItemHeight = crn::MulDiv(FItemHeight, AMultiplier, ADivisor);
  FScrollOffset = crn::MulDiv(FScrollOffset, AMultiplier, ADivisor);
}

int32_t TCRNVideoFileListGeometry::Scale(int32_t AValue) const { return crn::ScaleForPpi(AValue, FPixelsPerInch); }

int32_t TCRNVideoFileListGeometry::MaxScroll() const {
  return ClampToInt32(std::max<int64_t>(0, static_cast<int64_t>(FFileCount) * FItemHeight - FClientHeight));
}

bool TCRNVideoFileListGeometry::ScrollBarVisible() const {
  // A width above 22 leaves at least one pixel for the rows, after 17 for the bar and 5 for the
  // gap that RowArea keeps.
  return FFileCount > 0 && MaxScroll() > 0 && FClientHeight > 0 && FClientWidth > 22;
}

TCRNListRect TCRNVideoFileListGeometry::ScrollBarTrackRect() const {
  TCRNListRect track{FClientWidth - 17, 4, FClientWidth - 5, FClientHeight - 4};
  track.Left = std::max(0, track.Left);
  track.Bottom = std::max(track.Top, track.Bottom);
  return track;
}

// The thumb is to the track as the client is to the content. Ten rows of 155 in 240 pixels: the
// track is 232 high, the thumb 36, the travel 196; offset 655 of 1310 puts the thumb's top at 4 +
// 98 = 102.
TCRNListRect TCRNVideoFileListGeometry::ScrollBarThumbRect() const {
  if (!ScrollBarVisible()) return {};
  const TCRNListRect track = ScrollBarTrackRect();
  const int32_t trackHeight = track.Height();
  if (trackHeight <= 0) return {};
  const double content = std::max<int64_t>(1, static_cast<int64_t>(FFileCount) * FItemHeight);
  int32_t thumbHeight = static_cast<int32_t>(crn::RoundHalfEven(FClientHeight / content * trackHeight));
  // The track height is applied last, so a track shorter than the minimum is filled by the thumb
  // and not overrun.
  thumbHeight = std::min(std::max(thumbHeight, kMinThumbHeight), trackHeight);
  const int32_t travel = std::max(0, trackHeight - thumbHeight);
  const int32_t maxScroll = MaxScroll();
  const int32_t top = (travel > 0 && maxScroll > 0) ? track.Top + crn::MulDiv(FScrollOffset, travel, maxScroll)
                                                    : track.Top;
  return {track.Left, top, track.Right, top + thumbHeight};
}

// Inverse of the thumb's placement: a top of 102 in the example there gives 98 * 1310 / 196 = 655.
// Positions beyond the travel are clamped, so a drag may leave the track.
int32_t TCRNVideoFileListGeometry::ThumbTopToScroll(int32_t AY) const {
  if (!ScrollBarVisible()) return FScrollOffset;
  const TCRNListRect track = ScrollBarTrackRect();
  const TCRNListRect thumb = ScrollBarThumbRect();
  // A thumb as high as the track has no travel; 1 avoids a division by zero.
  const int32_t travel = std::max(1, track.Height() - thumb.Height());
  const int32_t y = std::clamp(AY, track.Top, track.Top + travel);
  return crn::MulDiv(y - track.Top, MaxScroll(), travel);
}

TCRNListRect TCRNVideoFileListGeometry::RowArea() const {
  TCRNListRect area{0, 0, FClientWidth, FClientHeight};
  if (ScrollBarVisible()) area.Right = std::max(area.Left, ScrollBarTrackRect().Left - 5);
  return area;
}

int32_t TCRNVideoFileListGeometry::FirstVisibleRow() const {
  return std::max(0, FScrollOffset / std::max(1, FItemHeight));
}

// Reaches one row past the bottom edge, so a partly visible row is included and the last one may
// lie outside the client. An empty list gives -1, below FirstVisibleRow, so a loop over the range
// does not run.
int32_t TCRNVideoFileListGeometry::LastVisibleRow() const {
  return std::min(FFileCount - 1, (FScrollOffset + FClientHeight) / std::max(1, FItemHeight) + 1);
}

TCRNListRect TCRNVideoFileListGeometry::RowRect(int32_t AIndex) const {
  const TCRNListRect area = RowArea();
  const int32_t top = ClampToInt32(static_cast<int64_t>(AIndex) * FItemHeight - FScrollOffset);
  return {area.Left, top, area.Right, top + FItemHeight};
}

TCRNListRect TCRNVideoFileListGeometry::RowInvalidateRect(int32_t AIndex) const {
  const TCRNListRect row = RowRect(AIndex);
  return {0, row.Top, FClientWidth, row.Bottom};
}

int32_t TCRNVideoFileListGeometry::RowAt(int32_t AY) const {
  const int64_t y = static_cast<int64_t>(AY) + FScrollOffset;
  // The check comes before the division, which truncates towards zero: -50 / 155 would give row 0.
  if (y < 0) return -1;  // above the first row (a captured pointer)
  const int64_t row = y / std::max(1, FItemHeight);
  return row < FFileCount ? static_cast<int32_t>(row) : -1;
}

// A row above the view is aligned with the top, one below it with the bottom. Rows of 155 in 240
// pixels at offset 0: row 2 ends at 465, so the result is 225. The caller's ScrollTo clamps it.
int32_t TCRNVideoFileListGeometry::ScrollIntoViewOffset(int32_t AIndex) const {
  if (AIndex < 0) return FScrollOffset;
  const int32_t top = ClampToInt32(static_cast<int64_t>(AIndex) * FItemHeight);
  if (top < FScrollOffset) return top;
  if (static_cast<int64_t>(FScrollOffset) + FClientHeight < static_cast<int64_t>(top) + FItemHeight)
    return top + FItemHeight - FClientHeight;
  return FScrollOffset;
}

int32_t TCRNVideoFileListGeometry::PageRows() const {
  return std::max(1, FClientHeight / std::max(1, FItemHeight));
}

int32_t TCRNVideoFileListGeometry::WheelStep() const { return std::max(24, FItemHeight / 2); }

// Most parts hang from the card's top and the strip from its bottom, so a higher row moves the
// strip down and leaves the text lines in place. At 96 pixels per inch and a row of 155 the card
// is 147 high, the progress bar covers 108..115 and the strip 123..139.
TCRNVideoFileCardLayout TCRNVideoFileListGeometry::CardLayout(const TCRNListRect& ARow) const {
  TCRNVideoFileCardLayout l;
  l.Card = {ARow.Left + Scale(8), ARow.Top + Scale(4), ARow.Right - Scale(8), ARow.Bottom - Scale(4)};
  l.CardCorner = Scale(6);
  const TCRNListRect& c = l.Card;
  // A third of the card, held between 80 and 176 scaled pixels: a card 322 wide gets a thumbnail
  // of 107.
  const int32_t thumbWidth = std::min(Scale(176), std::max(Scale(80), c.Width() / 3));
  l.Thumbnail = {c.Left + Scale(10), c.Top + Scale(10), c.Left + Scale(10) + thumbWidth, c.Top + Scale(10) + Scale(100)};
  l.Text = {l.Thumbnail.Right + Scale(12), c.Top + Scale(8), c.Right - Scale(10), c.Bottom - Scale(8)};
  const TCRNListRect& a = l.Text;
  int32_t y = a.Top;
  l.NameLine = {a.Left, y, a.Right, y + Scale(20)};
  y += Scale(20);
  l.PathLine = {a.Left, y, a.Right, y + Scale(17)};
  y += Scale(18);
  l.MetadataLine = {a.Left, y, a.Right, y + Scale(17)};
  y += Scale(18);
  l.BadgeTop = y;
  l.BadgeHeight = Scale(19);
  l.BadgePadding = Scale(18);
  y += Scale(22);
  l.CounterLine = {a.Left, y, a.Right, y + Scale(19)};
  l.ProgressBar = {a.Left, c.Top + Scale(108), a.Right, c.Top + Scale(115)};
  l.Strip = {c.Left + Scale(10), c.Bottom - Scale(24), c.Right - Scale(10), c.Bottom - Scale(8)};
  return l;
}
