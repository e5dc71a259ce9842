/*
 * The widget side of the motion timeline: it passes Qt input to FModel, which holds selection,
 * zoom, scroll offset and threshold, and then repaints the area concerned. The model works in
 * device pixels, so positions enter through DevicePoint and rectangles leave through UpdateDevice.
 * SyncSize comes before zooming and scrolling calls, which depend on the current size, and
 * UpdateScrollBar afterwards copies the model's offset to the bar. Left clicks are reported late,
 * from FClickTimer, so that a double click can replace them, while right clicks are reported at
 * once.
 */
#include "review/QZMotionTimeline.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <utility>

#include "motion/CRNMotionEventFilter.h"
#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNStyleUtils.h"

namespace {

std::string Locale(double AValue, int ADecimals) { return crn::LocaleNumber(AValue, ADecimals).toStdString(); }

}  // namespace

TQZMotionTimeline::TQZMotionTimeline(QWidget* AParent, TCRNControlClock AClock)
    : QWidget(AParent), FClock(std::move(AClock)) {
  // Qt no longer clears the background before painting, so the paint code has to fill the whole
  // area it is asked for.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, move events come only while a button is down, and the hover cursor and hints
  // would not work.
  setMouseTracking(true);
  // A system interval of 100 ms is raised to 120, one of 500 stays. The same value times the
  // delayed click and is handed to the model's double click test.
  FClickIntervalMs = std::max(120, FClock.DoubleClickIntervalMs());
  FClickTimer = FClock.MakeTimer();
  FClickTimer->OnTimer = [this] { ClickTimerFired(); };

  FScrollBar = new QScrollBar(Qt::Horizontal, this);
  FScrollBar->hide();
  connect(FScrollBar, &QScrollBar::valueChanged, this, &TQZMotionTimeline::ScrollBarMoved);

  resize(width(), sizeHint().height());
  SyncSize();
  setEnabled(false);  // enabled only while a result is shown
}

// The timer's callback holds this, so it must not fire once destruction has begun.
TQZMotionTimeline::~TQZMotionTimeline() { FClickTimer->Stop(); }

// Logical pixels: the device pixel ratio scales them to 224 device pixels at 96 PPI.
QSize TQZMotionTimeline::sizeHint() const { return QSize(600, 224); }

void TQZMotionTimeline::SyncSize() const {
  const int32_t ppi = crn::DevicePixelsPerInch(this);
  FModel.SetPixelsPerInch(ppi);
  const int32_t extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  // The bar is four device pixels slimmer than the style's, but not below 12: a scaled extent of
  // 24 gives 20, one of 14 gives 12.
  FModel.SetScrollBarHeight(std::max(12, crn::ScaleForPpi(extent, ppi) - 4));
  const QSize device = crn::DeviceSize(this);
  FModel.SetClientSize(device.width(), device.height());
}

// At a device pixel ratio of 1.5 a logical position of 100 becomes device pixel 150.
QPoint TQZMotionTimeline::DevicePoint(const QPointF& APosition) const {
  return crn::ToDevicePoint(APosition, devicePixelRatioF());
}

void TQZMotionTimeline::UpdateDevice(const TQZTimelineRect& ARect) {
  if (ARect.IsEmpty()) return;
  update(crn::ToLogicalRect(crn::RectLTRB(ARect.Left, ARect.Top, ARect.Right, ARect.Bottom), devicePixelRatioF()));
}

// ---------------------------------------------------------------------------
// Result, selection, texts

void TQZMotionTimeline::SetAnalysisResult(TQZMotionAnalysisResult* AResult,
                                          std::shared_ptr<const TCRNResultFacts> facts) {
  SyncSize();
  // Has to come before SetResult, which ends the drag: afterwards this test would fail and the
  // mouse would stay grabbed.
  if (FModel.DraggingThreshold && mouseGrabber() == this) releaseMouse();
  // A click still waiting refers to an event of the old result and must not be reported after the
  // change.
  FClickTimer->Stop();
  FModel.SetResult(AResult, std::move(facts));  // also ends the drag and the pending click
  FStaticValid = false;       // a new result may reuse the old one's address
  setEnabled(AResult != nullptr);
  UpdateScrollBar();
  Repaint();
}

void TQZMotionTimeline::SetResultFacts(std::shared_ptr<const TCRNResultFacts> facts) {
  FModel.SetResultFacts(std::move(facts));
  FStaticValid = false;  // the scale may have changed with the samples
  Repaint();
}

void TQZMotionTimeline::SetPlayerStatusText(const std::string& AText) {
  // Setting the same text again costs no repaint; a new one repaints just the header.
  if (AText == FPlayerStatusText) return;
  FPlayerStatusText = AText;
  UpdateDevice(FModel.HeaderRect());
}

void TQZMotionTimeline::SelectEvent(TQZMotionEvent* AEvent) {
  // A selection made from outside cancels the click still waiting, which would otherwise report
  // another event shortly afterwards.
  FClickTimer->Stop();
  FModel.ClearPendingClick();
  FModel.SetSelection(AEvent, tskEvent, 0, 0);
  // Goes by the selection the model now holds, not by AEvent; with no event selected the view
  // stays where it is.
  if (FModel.Selection().Event) EnsureTimeVisible(FModel.Selection().Event->StartTimeMs);
  Repaint();
}

void TQZMotionTimeline::SelectMovingInterval(TQZMotionEvent* AEvent, int64_t AStartMs, int64_t AEndMs) {
  FClickTimer->Stop();
  FModel.ClearPendingClick();
  FModel.SetSelection(AEvent, tskMovingInterval, AStartMs, AEndMs);
  // Scrolls to the start of the interval, which may lie well after the start of its event.
  if (FModel.Selection().Event) EnsureTimeVisible(FModel.Selection().StartMs);
  Repaint();
}

void TQZMotionTimeline::SetResultFilter(TCRNResultFilter AFilter) {
  FModel.ResultFilter = AFilter;
  RepaintLane();
}

void TQZMotionTimeline::SetObjectClassId(int32_t AClassId) {
  FModel.ObjectClassId = AClassId;
  RepaintLane();
}

std::string TQZMotionTimeline::HeaderText() const {
  const TQZMotionAnalysisResult* result = FModel.Result();
  std::string text;
  if (!result) {
    text = "Timeline | no analysis loaded";
  } else {
    text = crn::Format("Events: %d | samples: %d", static_cast<int64_t>(result->Events().size()),
                       static_cast<int64_t>(result->Samples().size()));
    // The scale is shown without decimals, so the limit is half a percent above 100: 100.4 would
    // read as a pointless 100%, while 100.6 reads as 101%.
    if (FModel.IntensityScalePercent() > 100.5)
      text += " | scale: p98 " + Locale(FModel.IntensityScalePercent(), 0) + "%";
  }
  if (!FPlayerStatusText.empty()) text += " | " + FPlayerStatusText;
  return text;
}

std::string TQZMotionTimeline::EventHintText(const TQZMotionEvent* AEvent) const {
  if (!AEvent) return "";
  // Times are kept in milliseconds and shown as seconds with three decimals: a start of 1500 reads
  // 1.500, with the locale's decimal sign.
  std::string text = Locale(AEvent->StartTimeMs / 1000.0, 3) + " - " + Locale(AEvent->EndTimeMs / 1000.0, 3) +
                     " sec | " + Locale(static_cast<double>(AEvent->DurationMs()) / 1000.0, 3) + " sec | score " +
                     Locale(AEvent->MotionScore, 1) + " | area " + Locale(AEvent->AreaPercent, 2) + "%";
  text += crn::Format(" | AI green %d | orange %d", AEvent->AIDetectionCount, AEvent->AIMovingObjectCount);
  if (AEvent->Status == mesLowMotionRejected) {
    // ActiveRatio is a fraction, so 0.25 is shown as 25%.
    text += " | low motion: peak " + Locale(AEvent->PeakIntensityPercent, 1) + "%, average " +
            Locale(AEvent->AverageActiveIntensityPercent, 1) + "%, active " +
            std::to_string(AEvent->ActiveFrameCount) + " (" + Locale(AEvent->ActiveRatio * 100, 0) + "%)";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Zoom and scrolling

void TQZMotionTimeline::SetZoom(double AValue) {
  SyncSize();
  FModel.SetZoom(AValue);
  UpdateScrollBar();
  Repaint();
}

// Both steps use the same factor, so one step in and one out cancel each other while the model
// accepts the values: 2 goes to 2.5 and back to 2.
void TQZMotionTimeline::ZoomIn() { SetZoom(FModel.Zoom() * 1.25); }
void TQZMotionTimeline::ZoomOut() { SetZoom(FModel.Zoom() / 1.25); }

void TQZMotionTimeline::ZoomToFit() {
  SyncSize();
  FModel.ZoomToFit();
  UpdateScrollBar();
  Repaint();
}

void TQZMotionTimeline::SetScrollOffsetPx(int32_t AValue) {
  SyncSize();
  const bool changed = FModel.SetScrollOffsetPx(AValue);
  // Runs even when the offset did not change, so the bar returns to the offset the model settled
  // on.
  UpdateScrollBar();
  if (changed) Repaint();
}

void TQZMotionTimeline::ScrollLeft() {
  SyncSize();
  if (FModel.ScrollLeft()) Repaint();
  UpdateScrollBar();
}

void TQZMotionTimeline::ScrollRight() {
  SyncSize();
  if (FModel.ScrollRight()) Repaint();
  UpdateScrollBar();
}

void TQZMotionTimeline::EnsureTimeVisible(int64_t ATimeMs) {
  SyncSize();
  if (FModel.EnsureTimeVisible(ATimeMs)) Repaint();
  UpdateScrollBar();
}

void TQZMotionTimeline::LayoutScrollBar() {
  const int32_t h = FModel.ScrollBarHeight();
  const QSize device = crn::DeviceSize(this);
  FScrollBar->setGeometry(
      crn::ToLogicalRect(crn::RectLTRB(0, device.height() - h, device.width(), device.height()), devicePixelRatioF()));
}

void TQZMotionTimeline::UpdateScrollBar() {
  const TQZTimelineScrollBarState s = FModel.ScrollBarState();
  // setRange and setValue can emit valueChanged, which leads to ScrollBarMoved. The flag keeps
  // such in-between values from being written back to the model as if the user had scrolled.
  FUpdatingScrollBar = true;
  // Qt's range is the offsets themselves, with the page beside it.
  FScrollBar->setRange(0, s.Maximum);
  FScrollBar->setPageStep(s.PageStep);
  FScrollBar->setSingleStep(s.SingleStep);
  // The range has to be set first, because Qt clamps the value to it: with an old maximum of 0, a
  // position of 600 would end up as 0.
  FScrollBar->setValue(s.Position);
  FScrollBar->setEnabled(s.Visible);
  // isVisibleTo ignores whether the timeline itself is on screen. With isVisible, a hidden
  // timeline would seem to have a changed bar on every update that wants it shown.
  if (FScrollBar->isVisibleTo(this) != s.Visible) {
    FScrollBar->setVisible(s.Visible);
    Repaint();  // the content rectangle changes height with the bar
  }
  LayoutScrollBar();
  FUpdatingScrollBar = false;
}

void TQZMotionTimeline::ScrollBarMoved(int AValue) {
  if (FUpdatingScrollBar) return;
  if (FModel.SetScrollOffsetPx(AValue)) Repaint();
  FUpdatingScrollBar = true;
  // The model may have settled on another offset than the bar asked for, so the bar is set to it,
  // with the flag up to prevent a second round.
  FScrollBar->setValue(FModel.ScrollOffsetPx());
  FUpdatingScrollBar = false;
}

void TQZMotionTimeline::Repaint() { UpdateDevice(FModel.RepaintRect()); }

void TQZMotionTimeline::RepaintLane() {
  const TQZTimelineRect lane = FModel.SegmentLaneBounds();
  // Frames of width 2 and 3 reach a pixel beyond the lane.
  UpdateDevice({lane.Left - 2, lane.Top - 2, lane.Right + 2, lane.Bottom + 2});
}

void TQZMotionTimeline::RepaintGraph() { UpdateDevice(FModel.GraphRect()); }

void TQZMotionTimeline::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  // The model needs the new size before the scroll bar state and the repaint rectangle are asked
  // of it.
  SyncSize();
  UpdateScrollBar();
  LayoutScrollBar();
  Repaint();
}

void TQZMotionTimeline::changeEvent(QEvent* AEvent) {
  QWidget::changeEvent(AEvent);
  if (AEvent->type() == QEvent::StyleChange || AEvent->type() == QEvent::PaletteChange ||
      AEvent->type() == QEvent::FontChange)
    Repaint();
}

// ---------------------------------------------------------------------------
// Mouse

void TQZMotionTimeline::mousePressEvent(QMouseEvent* AEvent) {
  QWidget::mousePressEvent(AEvent);
  if (!FModel.Result()) return;
  const QPoint p = DevicePoint(AEvent->position());
  const int32_t x = p.x(), y = p.y();
  if (AEvent->button() == Qt::LeftButton) {
    LeftPress(x, y);
  } else if (AEvent->button() == Qt::RightButton) {
    if (TQZMotionEvent* event = FModel.RightPress(x, y)) {
      // The right click is reported straight away, so a left click still waiting is dropped and
      // does not follow it.
      FClickTimer->Stop();
      RaiseClick(event);
      RepaintLane();
    }
  }
}

void TQZMotionTimeline::LeftPress(int32_t AX, int32_t AY) {
  if (focusPolicy() & Qt::ClickFocus) setFocus(Qt::MouseFocusReason);
  // The threshold handle takes precedence over a segment below it: a press on it starts a drag and
  // never becomes a click.
  if (AllowThresholdEditing && FModel.ThresholdHandleHit(AX, AY)) {
    FClickTimer->Stop();
    FModel.ClearPendingClick();
    FModel.DraggingThreshold = true;
    FModel.ThresholdHover = true;
    // The grab keeps moves and the release coming when the pointer leaves the widget.
    // EndThresholdDrag gives it back, as does SetAnalysisResult when a new result cuts the drag
    // short.
    grabMouse();
    // Applied on the press already, so the threshold follows the pointer without waiting for a
    // first move.
    FModel.SetThresholdFromY(AY);
    RepaintGraph();
    return;
  }
  const bool pending = FModel.LeftPress(AX, AY, FClock.NowMs());
  RepaintLane();
  FClickTimer->Stop();
  // The click is reported only if this interval passes without a double click; the model says
  // whether there is one to report.
  if (pending) FClickTimer->Start(FClickIntervalMs);
}

void TQZMotionTimeline::mouseDoubleClickEvent(QMouseEvent* AEvent) {
  // Qt sends this in place of the second press: the double click runs first,
  // then that press, which falls into the suppression window.
  if (AEvent->button() != Qt::LeftButton || !FModel.Result()) {
    // Other buttons have no double click here, so a quick second right press counts as a plain
    // press.
    mousePressEvent(AEvent);
    return;
  }
  if (!FModel.DraggingThreshold) {
    // The first press left a click waiting; stopping the timer keeps it from being reported beside
    // the double click.
    FClickTimer->Stop();
    if (TQZMotionEvent* event = FModel.DoubleClick(FClock.NowMs(), FClickIntervalMs)) {
      RepaintLane();
      // One handler at most is called: OnEventDoubleClick gets its turn only when no play handler
      // is set.
      if (OnSegmentPlayRequested)
        OnSegmentPlayRequested(this, event);
      else if (OnEventDoubleClick)
        OnEventDoubleClick(this, event);
    }
  }
  mousePressEvent(AEvent);
}

void TQZMotionTimeline::ClickTimerFired() {
  // Stopping it here makes each start good for one notification.
  FClickTimer->Stop();
  TQZMotionEvent* event = nullptr;
  const TQZTimelineClickNotification what = FModel.ClickTimerFired(FClock.NowMs(), event);
  // Without a stop handler, a stop notification is not lost but reported as an ordinary click.
  if (what == tcnStop && OnSegmentStopRequested)
    OnSegmentStopRequested(this, event);
  else if (what != tcnNone)
    RaiseClick(event);
}

void TQZMotionTimeline::RaiseClick(TQZMotionEvent* AEvent) {
  // OnSegmentSelected shuts out OnEventClick, so an owner that sets both hears only from the
  // first.
  if (OnSegmentSelected)
    OnSegmentSelected(this, AEvent);
  else if (OnEventClick)
    OnEventClick(this, AEvent);
}

void TQZMotionTimeline::mouseMoveEvent(QMouseEvent* AEvent) {
  QWidget::mouseMoveEvent(AEvent);
  const QPoint p = DevicePoint(AEvent->position());
  const int32_t x = p.x(), y = p.y();
  if (FModel.DraggingThreshold) {
    setCursor(Qt::SizeVerCursor);
    // The graph is repainted only when the threshold really changed. OnThresholdChanged waits for
    // the release, so owners do not hear of values in between.
    if (FModel.SetThresholdFromY(y)) RepaintGraph();
    setToolTip(QString::fromStdString(crn::Format("Motion threshold: %d%%", FModel.ThresholdPercent())));
    return;
  }
  UpdateHover(x, y);
}

void TQZMotionTimeline::UpdateHover(int32_t AX, int32_t AY) {
  const bool hover = FModel.ThresholdHandleHit(AX, AY);
  // Repaints only when the pointer enters or leaves the handle, not on every move.
  if (hover != FModel.ThresholdHover) {
    FModel.ThresholdHover = hover;
    RepaintGraph();
  }
  if (hover) {
    setCursor(Qt::SizeVerCursor);
    setToolTip(QString::fromStdString(
        crn::Format("Motion threshold: %d%%. Selects motion clips before Ai Scan. Drag to adjust; saved recognition "
                    "is retained.",
                    FModel.ThresholdPercent())));
    return;
  }
  unsetCursor();
  const int32_t index = FModel.FindSegmentAt(AX, AY);
  // A negative index means no segment is under the pointer; the result is then not touched, and
  // the null event gives an empty text, which clears the tool tip.
  const TQZMotionEvent* event = index >= 0 ? std::as_const(*FModel.Result()).Events()[static_cast<size_t>(index)].get() : nullptr;
  setToolTip(QString::fromStdString(EventHintText(event)));
}

void TQZMotionTimeline::mouseReleaseEvent(QMouseEvent* AEvent) {
  QWidget::mouseReleaseEvent(AEvent);
  if (AEvent->button() == Qt::LeftButton && FModel.DraggingThreshold) {
    const QPoint p = DevicePoint(AEvent->position());
    EndThresholdDrag(p.x(), p.y());
  }
}

void TQZMotionTimeline::EndThresholdDrag(int32_t AX, int32_t AY) {
  // The release position counts too, so the final value fits the place where the button went up
  // even if no move came before it.
  FModel.SetThresholdFromY(AY);
  FModel.DraggingThreshold = false;
  if (mouseGrabber() == this) releaseMouse();
  // The handle has moved with the threshold, and the pointer may have been released beside it, so
  // hover and cursor are worked out afresh.
  FModel.ThresholdHover = FModel.ThresholdHandleHit(AX, AY);
  if (FModel.ThresholdHover)
    setCursor(Qt::SizeVerCursor);
  else
    unsetCursor();
  RepaintGraph();
  // Once per drag, also when the value did not change.
  if (OnThresholdChanged) OnThresholdChanged(this, FModel.ThresholdPercent());
}

void TQZMotionTimeline::wheelEvent(QWheelEvent* AEvent) {
  if (!isEnabled() || !FModel.Result()) {
    AEvent->ignore();
    return;
  }
  int32_t delta = AEvent->angleDelta().y();
  // Some platforms report a wheel turned with a modifier key held as horizontal movement, so that
  // axis stands in when the vertical one is zero.
  if (delta == 0) delta = AEvent->angleDelta().x();
  if (delta == 0) {
    // An ignored wheel event goes on to the parent widget, which can scroll with it.
    AEvent->ignore();
    return;
  }
  const bool shift = AEvent->modifiers() & Qt::ShiftModifier;
  FModel.Wheel(delta, shift, DevicePoint(AEvent->position()).x());
  UpdateScrollBar();
  Repaint();
  AEvent->accept();
}

void TQZMotionTimeline::contextMenuEvent(QContextMenuEvent* AEvent) {
  // The right press has already been handled; the menu comes after it.
  if (FPopupMenu) {
    // popup returns at once, unlike exec, so this handler does not wait for the user's choice.
    FPopupMenu->popup(AEvent->globalPos());
    AEvent->accept();
  } else {
    AEvent->ignore();
  }
}
