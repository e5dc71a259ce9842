#pragma once
// Geometry of the video list: row heights, the scroll range and its thin
// scroll bar, hit tests, the layout of one card and the mapping of a saved
// result onto its strip. Plain integers only, so tests drive it without a
// window; the view translates paint and input events into calls on it.
#include <cstdint>

#include "review/CRNPixelRect.h"

// A rectangle whose right and bottom edges are exclusive.
using TCRNListRect = TCRNPixelRect;

// Where one card's parts go inside its row.
struct TCRNVideoFileCardLayout {
  TCRNListRect Card;
  int32_t CardCorner = 0;  // corner ellipse of the card
  TCRNListRect Thumbnail;
  TCRNListRect Text;  // the text column
  TCRNListRect NameLine;
  TCRNListRect PathLine;
  TCRNListRect MetadataLine;
  int32_t BadgeTop = 0;
  int32_t BadgeHeight = 0;
  int32_t BadgePadding = 0;  // added to the measured text width
  TCRNListRect CounterLine;
  TCRNListRect ProgressBar;
  TCRNListRect Strip;

  // The badge for a text of the given width, never wider than the text column.
  TCRNListRect BadgeRect(int32_t textWidth) const;
};

// The drawing area of a result strip: bars grow up from the baseline, events
// sit below it.
struct TCRNResultStripLayout {
  TCRNListRect Bounds;
  int32_t InnerWidth = 1;   // W
  int32_t UpperHeight = 1;  // U
  int32_t Baseline = 0;     // B

  explicit TCRNResultStripLayout(const TCRNListRect& ABounds);
  // The bar of bucket i of n for a value in percent; empty for values of 0
  // or less.
  TCRNListRect PeakBar(int32_t i, int32_t n, double value) const;
  // x of a time on a strip of a result with this duration (positive).
  int32_t TimeToX(int64_t timeMs, int64_t durationMs) const;
  // An event's box below the baseline, at least 2 pixels wide.
  TCRNListRect EventBox(int64_t startMs, int64_t endMs, int64_t durationMs) const;
};

// The largest rectangle of an image's aspect ratio centred in the box
// (images smaller than the box are enlarged); empty when a size is not
// positive.
TCRNListRect FitRectKeepAspect(int32_t AImageWidth, int32_t AImageHeight, const TCRNListRect& ABox);

// Turns wheel deltas into whole steps. A notch is 120; touchpads and fine
// wheels send less, which is added up until a notch is reached. One message
// gives at most one step, however large its delta.
class TCRNWheelAccumulator {
 public:
  // +1 scroll up, -1 scroll down, 0 nothing yet.
  int32_t Feed(int32_t delta);
  void Reset() { FPending = 0; }

 private:
  int32_t FPending = 0;
};

class TCRNVideoFileListGeometry {
 public:
  static constexpr int32_t kDefaultItemHeight = 155;
  static constexpr int32_t kMinItemHeight = 88;
  static constexpr int32_t kMaxItemHeight = 180;
  static constexpr int32_t kMinThumbHeight = 32;

  int32_t FileCount() const { return FFileCount; }
  void SetFileCount(int32_t AValue) { FFileCount = AValue < 0 ? 0 : AValue; }
  int32_t ClientWidth() const { return FClientWidth; }
  int32_t ClientHeight() const { return FClientHeight; }
  void SetClientSize(int32_t AWidth, int32_t AHeight);
  int32_t PixelsPerInch() const { return FPixelsPerInch; }
  void SetPixelsPerInch(int32_t AValue) { FPixelsPerInch = AValue; }

  int32_t ItemHeight() const { return FItemHeight; }
  // Clamps to 88..180; true when the height changed (the offset is then
  // clamped again).
  bool SetItemHeight(int32_t AValue);
  int32_t ScrollOffset() const { return FScrollOffset; }
  // Clamps to 0..MaxScroll; true when the offset changed.
  bool ScrollTo(int32_t AY);
  // Scales height and offset by multiplier / divisor without the height's
  // clamp (a change of pixels per inch).
  void ChangeScale(int32_t AMultiplier, int32_t ADivisor);

  // A length given at 96 pixels per inch at the current density.
  int32_t Scale(int32_t AValue) const;

  int32_t MaxScroll() const;
  bool ScrollBarVisible() const;
  TCRNListRect ScrollBarTrackRect() const;
  // Empty when the bar is hidden.
  TCRNListRect ScrollBarThumbRect() const;
  // The offset for a desired thumb top while dragging.
  int32_t ThumbTopToScroll(int32_t AY) const;

  // The area rows are drawn in: the client, less the scroll bar when shown.
  TCRNListRect RowArea() const;
  int32_t FirstVisibleRow() const;
  int32_t LastVisibleRow() const;
  TCRNListRect RowRect(int32_t AIndex) const;
  // The whole width of the client, for repainting one row.
  TCRNListRect RowInvalidateRect(int32_t AIndex) const;
  // Row under a client y, -1 outside the rows.
  int32_t RowAt(int32_t AY) const;
  // The offset that brings a row fully into view (the current one when it
  // already is).
  int32_t ScrollIntoViewOffset(int32_t AIndex) const;
  // Rows per Page Up / Page Down, at least 1.
  int32_t PageRows() const;
  int32_t WheelStep() const;

  TCRNVideoFileCardLayout CardLayout(const TCRNListRect& ARow) const;

 private:
  int32_t FFileCount = 0;
  int32_t FClientWidth = 360;
  int32_t FClientHeight = 240;
  int32_t FPixelsPerInch = 96;
  int32_t FItemHeight = kDefaultItemHeight;
  int32_t FScrollOffset = 0;
};
