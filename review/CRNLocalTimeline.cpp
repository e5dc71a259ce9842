/*
 * Draws the seek bar and turns mouse, keyboard and timer events into calls on FState, which holds
 * the segment, the player's position and the drag. A press starts a drag and the preview timer,
 * moves update the drag, ticks raise preview seeks, and the release ends the drag with one commit.
 * Mouse positions are converted to device pixels and then through Track to milliseconds, and
 * painting goes the opposite way. Each change of position ends in RefreshDisplay, which repaints
 * and notifies the owner; OnSeekRequested is raised after the state has been updated.
 */
#include "review/CRNLocalTimeline.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <limits>

#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNStyleUtils.h"

namespace {

// Adds without signed overflow, which is undefined in C++: the limit is tested before the sum is
// formed. The largest int64_t plus 1000 stays at the largest int64_t.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

using crn::RectLTRB;

}  // namespace

TCRNLocalTimeline::TCRNLocalTimeline(QWidget* AParent, TCRNControlClock AClock) : QWidget(AParent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  resize(width(), sizeHint().height());
  FPreviewTimer = AClock.MakeTimer();
  FPreviewTimer->OnTimer = [this] { PreviewTimerFired(); };
  setToolTip(QString::fromStdString(HintText()));
}

TCRNLocalTimeline::~TCRNLocalTimeline() {
  // Nothing is raised during destruction.
  OnDisplayChanged = nullptr;
  OnSeekRequested = nullptr;
  FPreviewTimer->Stop();
  if (mouseGrabber() == this) releaseMouse();
}

// Logical pixels: the device pixel ratio scales them to 18 device pixels at 96 PPI.
QSize TCRNLocalTimeline::sizeHint() const { return QSize(200, 18); }

TCRNLocalTimelineTrack TCRNLocalTimeline::Track() const {
  const QSize device = crn::DeviceSize(this);
  return TCRNLocalTimelineTrack::FromClientSize(device.width(), device.height());
}

int32_t TCRNLocalTimeline::DeviceX(const QMouseEvent* AEvent) const {
  return crn::ToDevicePoint(AEvent->position(), devicePixelRatioF()).x();
}

int32_t TCRNLocalTimeline::MarkerX() const {
  return Track().RelativeToX(FState.DisplayedRelativeMs(), FState.DurationMs());
}

// ---------------------------------------------------------------------------
// Operations

void TCRNLocalTimeline::AfterSegmentChange() {
  if (mouseGrabber() == this) releaseMouse();
  RefreshDisplay();
}

// The display is refreshed for a refused segment too, because FState has dropped the old one by
// then.
bool TCRNLocalTimeline::SetSegment(int64_t AStartMs, int64_t AEndMs) {
  FPreviewTimer->Stop();
  // No absolute position is -1, as segments start at 0 or later, so the first tick of the next
  // drag always finds a difference and sends its preview.
  FLastPreviewSeekMs = -1;
  const bool accepted = FState.SetSegment(AStartMs, AEndMs);
  AfterSegmentChange();
  return accepted;
}

void TCRNLocalTimeline::ClearSegment() {
  FPreviewTimer->Stop();
  FLastPreviewSeekMs = -1;
  FState.ClearSegment();
  AfterSegmentChange();
}

void TCRNLocalTimeline::CancelDrag() {
  FPreviewTimer->Stop();
  FLastPreviewSeekMs = -1;
  FState.CancelDrag();
  AfterSegmentChange();
}

// Needs a segment set beforehand: FState ignores the call without one, and SetSegment resets the
// visualization. OnDisplayChanged isn't raised, since the position and the texts stay the same.
void TCRNLocalTimeline::SetVisualization(TCRNLocalTimelineVisualStyle AStyle, int64_t AContextStartMs,
                                         int64_t AContextEndMs,
                                         const std::vector<TQZMotionTimeInterval>& AMovingIntervals) {
  FState.SetVisualization(AStyle, AContextStartMs, AContextEndMs, AMovingIntervals);
  update();
}

void TCRNLocalTimeline::SetPlayerPositionMs(int64_t AAbsolutePositionMs) {
  FState.SetPlayerPositionMs(AAbsolutePositionMs);
  // The new position is already stored, so a cancelled drag returns to where the player is now,
  // not to where it was at the press.
  if (FState.Dragging()) return;  // the drag keeps the display
  RefreshDisplay(true);
}

void TCRNLocalTimeline::SeekToRelativeMs(int64_t ARelativePositionMs) {
  if (!isEnabled() || !FState.HasSegment()) return;
  // Clamps to the segment, so callers may pass a target beyond either end.
  const int64_t abs = FState.RelativeToAbsolute(ARelativePositionMs);
  FState.SetPlayerPositionMs(abs);
  RefreshDisplay(true);
  if (OnSeekRequested) OnSeekRequested(this, abs, lskCommit);
}

void TCRNLocalTimeline::RefreshDisplay(bool AOnlyPosition) {
  setToolTip(QString::fromStdString(HintText()));
  // Without a painted knob there is no old strip to erase, so the whole bar is repainted.
  if (AOnlyPosition && FPaintedMarkerX >= 0) {
    // Only the strips of the old and the new knob (15 pixels and the line).
    const int32_t height = crn::DeviceSize(this).height();
    // The strip leaves a margin of two pixels around the knob for rounding to logical pixels: at x
    // = 100 the knob covers 93 to 108 and the strip 91 to 110. If the knob's size changes in
    // paintEvent, these numbers must follow, or traces of the old knob remain.
    for (int32_t x : {FPaintedMarkerX, MarkerX()})
      update(crn::ToLogicalRect(RectLTRB(x - 9, 0, x + 10, height), devicePixelRatioF()));
  } else {
    update();
  }
  if (OnDisplayChanged) OnDisplayChanged(this);
}

// ---------------------------------------------------------------------------
// Texts

std::string TCRNLocalTimeline::SegmentRangeText() const {
  if (!FState.HasSegment()) return "No active preview segment";
  return crn::Format("Segment %s - %s", FormatLocalTimelineTime(FState.SegmentStartMs()),
                     FormatLocalTimelineTime(FState.SegmentEndMs()));
}

std::string TCRNLocalTimeline::PositionText() const {
  if (!FState.HasSegment()) return "";
  return crn::Format("%s / %s", FormatLocalTimelineTime(FState.DisplayedRelativeMs()),
                     FormatLocalTimelineTime(FState.DurationMs()));
}

std::string TCRNLocalTimeline::HintText() const {
  if (!FState.HasSegment()) return "Select a segment and load its preview to enable local seeking.";
  return crn::Format(
      "Local segment position %s / %s. Drag for live preview; release for exact seek. Arrows move 1 second; "
      "Ctrl+arrows move 10 seconds.",
      FormatLocalTimelineTime(FState.DisplayedRelativeMs()), FormatLocalTimelineTime(FState.DurationMs()));
}

// ---------------------------------------------------------------------------
// Painting

void TCRNLocalTimeline::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  crn::TCRNCanvas c(painter, devicePixelRatioF());
  c.SetFont(font());
  const QPalette palette = crn::ActivePalette();
  const QColor border = crn::BorderColor(palette);
  const QSize device = crn::DeviceSize(this);
  c.Rectangle(RectLTRB(0, 0, device.width(), device.height()), crn::ThemePanelColor(palette), border);
  // Reset before the early return, so that an empty bar doesn't leave a stale knob position for
  // RefreshDisplay.
  FPaintedMarkerX = -1;
  if (!FState.HasSegment()) return;

  const TCRNLocalTimelineTrack t = Track();
  const QRect track = RectLTRB(t.Left, t.Top, t.Right, t.Bottom);
  c.Rectangle(track, crn::TrackFillColor(palette), border);

  const int64_t d = FState.DurationMs();
  // AbsoluteToRelative clamps to the segment, so the x it gives lies within the track.
  auto absX = [&](int64_t abs) { return t.RelativeToX(FState.AbsoluteToRelative(abs), d); };
  const QColor moving = crn::AIMovingObjectColor(palette);
  if (FState.VisualStyle() == ltvsAiEvent) {
    const int32_t x0 = absX(FState.ContextStartMs());
    // At least one pixel wide, so a short context still shows, but never past the track's right
    // edge.
    const int32_t x1 = std::min(t.Right, std::max(x0 + 1, absX(FState.ContextEndMs())));
    c.FillRect(RectLTRB(x0, t.Top, x1, t.Bottom),
               crn::BlendColors(crn::AIDetectionColor(palette), crn::PanelFillColor(palette), 32));
    if (moving.isValid()) {
      for (int32_t i = 0; i < FState.MovingIntervalCount(); ++i) {
        const TQZMotionTimeInterval& interval = FState.MovingInterval(i);
        const int32_t xs = absX(interval.StartTimeMs);
        // At least three pixels wide, unless the track's right edge cuts it off; even an interval
        // of zero length can be seen. Painted after the context so that it lies on top.
        c.FillRect(RectLTRB(std::max(xs, t.Left), t.Top, std::min(std::max(xs + 3, absX(interval.EndTimeMs)), t.Right),
                            t.Bottom),
                   moving);
      }
    }
  } else if (FState.VisualStyle() == ltvsMovingInterval) {
    c.FillRect(RectLTRB(t.Left + 1, t.Top + 1, t.Right - 1, t.Bottom - 1), moving);
  }
  // The fills above may have covered the track's outline, so it is drawn again.
  c.FrameRect(track, border);

  // The position line (two pixels wide) and the knob over it.
  const int32_t x = MarkerX();
  // Remembers what is really on screen; RefreshDisplay needs it to erase this knob after the next
  // move.
  FPaintedMarkerX = x;
  // At a height of 18 the track runs from 7 to 12, so m is 9 and the knob covers 2 to 17.
  const int32_t m = (t.Top + t.Bottom) / 2;
  const QColor highlight = crn::ThemeHighlightColor(palette);
  c.FillRect(RectLTRB(x - 1, t.Top - 3, x + 1, t.Bottom + 4), highlight);
  c.Ellipse(RectLTRB(x - 7, m - 7, x + 8, m + 8), crn::SelectionFillColor(palette), highlight);
}

// ---------------------------------------------------------------------------
// Input

void TCRNLocalTimeline::mousePressEvent(QMouseEvent* AEvent) {
  QWidget::mousePressEvent(AEvent);
  if (AEvent->button() != Qt::LeftButton || !isEnabled() || !FState.HasSegment()) return;
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  // The press needn't hit the knob: the drag starts at the pressed position, and the knob jumps
  // there.
  if (!FState.BeginDrag(Track().XToRelative(DeviceX(AEvent), FState.DurationMs()))) return;
  FLastPreviewSeekMs = -1;
  // The first preview comes with the first tick, so a click shorter than that sends only the
  // commit on release.
  FPreviewTimer->Start(PreviewIntervalMs);
  RefreshDisplay(true);  // no seek on the press itself
}

void TCRNLocalTimeline::mouseMoveEvent(QMouseEvent* AEvent) {
  QWidget::mouseMoveEvent(AEvent);
  if (!FState.Dragging()) return;
  FState.UpdateDrag(Track().XToRelative(DeviceX(AEvent), FState.DurationMs()));
  RefreshDisplay(true);
}

void TCRNLocalTimeline::mouseReleaseEvent(QMouseEvent* AEvent) {
  QWidget::mouseReleaseEvent(AEvent);
  if (AEvent->button() != Qt::LeftButton) return;
  // Takes the position from the release itself, as the mouse may have moved since the last move
  // event.
  if (FState.Dragging())
    FState.UpdateDrag(Track().XToRelative(DeviceX(AEvent), FState.DurationMs()));
  FPreviewTimer->Stop();
  int64_t abs = 0;
  const bool ended = FState.EndDrag(abs);
  if (mouseGrabber() == this) releaseMouse();
  // False when the drag was cancelled before the button came up; no seek may follow then.
  if (!ended) return;
  FLastPreviewSeekMs = -1;
  RefreshDisplay(true);
  if (OnSeekRequested) OnSeekRequested(this, abs, lskCommit);
}

// Sends the drag's current position, however many moves came since the last tick. A tick that
// arrives after the drag has ended, or after the control was disabled, only stops the timer.
void TCRNLocalTimeline::PreviewTimerFired() {
  if (!isEnabled() || !FState.HasSegment() || !FState.Dragging()) {
    FPreviewTimer->Stop();
    return;
  }
  const int64_t abs = FState.RelativeToAbsolute(FState.DragRelativeMs());
  // The mouse is resting, or moved without changing the position.
  if (abs == FLastPreviewSeekMs) return;
  FLastPreviewSeekMs = abs;
  if (OnSeekRequested) OnSeekRequested(this, abs, lskPreview);
}

// Does nothing without a drag, so the event handlers can call it without checking. The knob goes
// back to the player's position.
void TCRNLocalTimeline::CaptureLost() {
  if (!FState.Dragging()) return;
  FPreviewTimer->Stop();
  FLastPreviewSeekMs = -1;
  FState.CancelDrag();
  RefreshDisplay(true);
}

void TCRNLocalTimeline::keyPressEvent(QKeyEvent* AEvent) {
  if (!isEnabled() || !FState.HasSegment()) {
    // Left unaccepted, so the parent widget can use the key.
    AEvent->ignore();
    return;
  }
  const int64_t r = FState.DisplayedRelativeMs();
  const bool ctrl = AEvent->modifiers() & Qt::ControlModifier;
  int64_t target = 0;
  // Targets may fall outside the segment; SeekToRelativeMs clamps them. Left at 400 ms gives -600
  // and commits 0.
  switch (AEvent->key()) {
    case Qt::Key_Left: target = SaturatingAdd(r, ctrl ? -10000 : -1000); break;
    case Qt::Key_Right: target = SaturatingAdd(r, ctrl ? 10000 : 1000); break;
    case Qt::Key_PageUp: target = SaturatingAdd(r, -10000); break;
    case Qt::Key_PageDown: target = SaturatingAdd(r, 10000); break;
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = FState.DurationMs(); break;
    // Returns before accept(), so keys without a meaning here go on to the parent.
    default: QWidget::keyPressEvent(AEvent); return;
  }
  AEvent->accept();
  SeekToRelativeMs(target);
}

void TCRNLocalTimeline::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  switch (AEvent->type()) {
    // Disabling ends a drag without a seek, and CancelDrag repaints by itself; enabling only needs
    // the repaint.
    case QEvent::EnabledChange:
      if (isEnabled())
        update();
      else
        CancelDrag();
      break;
    case QEvent::ActivationChange:
      if (!isActiveWindow()) CaptureLost();
      break;
    case QEvent::StyleChange:
    case QEvent::PaletteChange: update(); break;
    default: break;
  }
}

void TCRNLocalTimeline::focusOutEvent(QFocusEvent* AEvent) {
  QWidget::focusOutEvent(AEvent);
  // Other reasons, such as Tab, leave a running drag alone.
  if (AEvent->reason() == Qt::PopupFocusReason || AEvent->reason() == Qt::ActiveWindowFocusReason) CaptureLost();
}

void TCRNLocalTimeline::hideEvent(QHideEvent* AEvent) {
  QWidget::hideEvent(AEvent);
  CaptureLost();
}
