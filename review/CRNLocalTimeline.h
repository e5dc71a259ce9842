#pragma once
// The thin seek bar under the preview picture: the previewed segment, the
// player's position as a line with a knob, and for AI events the context and
// the moving-object intervals. Dragging the knob previews positions (at most
// one request per 140 ms tick, none while the position stands still); the
// release or a key commits an exact seek. All positions and rules live in
// TCRNLocalTimelineState; this control draws, translates input and paces.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qtlayer/CRNControlTimer.h"
#include "review/CRNLocalTimelineState.h"

enum TCRNLocalTimelineSeekKind : int32_t {
  lskPreview,  // a live position while dragging
  lskCommit,   // the final position: a drag's release or a keyboard step
};

class TCRNLocalTimeline : public QWidget {
  Q_OBJECT

 public:
  using TNotifyEvent = std::function<void(TCRNLocalTimeline* ASender)>;
  using TSeekEvent =
      std::function<void(TCRNLocalTimeline* ASender, int64_t AAbsolutePositionMs, TCRNLocalTimelineSeekKind AKind)>;

  static constexpr int32_t PreviewIntervalMs = 140;

  explicit TCRNLocalTimeline(QWidget* AParent, TCRNControlClock AClock = TCRNControlClock::System());
  ~TCRNLocalTimeline() override;

  // False (and the empty bar) for start < 0 or start >= end. Ends a drag
  // without a seek.
  bool SetSegment(int64_t AStartMs, int64_t AEndMs);
  void ClearSegment();
  // Ends a drag without a seek.
  void CancelDrag();
  void SetVisualization(TCRNLocalTimelineVisualStyle AStyle, int64_t AContextStartMs, int64_t AContextEndMs,
                        const std::vector<TQZMotionTimeInterval>& AMovingIntervals);
  // The playback clock; stored but not shown while a drag runs.
  void SetPlayerPositionMs(int64_t AAbsolutePositionMs);
  // Moves the player to a relative position and commits it (enabled, with a
  // segment only).
  void SeekToRelativeMs(int64_t ARelativePositionMs);

  std::string SegmentRangeText() const;
  std::string PositionText() const;
  std::string HintText() const;

  int64_t PlayerPositionMs() const { return FState.PlayerPositionMs(); }
  bool HasSegment() const { return FState.HasSegment(); }
  int64_t SegmentStartMs() const { return FState.SegmentStartMs(); }
  int64_t SegmentEndMs() const { return FState.SegmentEndMs(); }
  int64_t DurationMs() const { return FState.DurationMs(); }
  int64_t DisplayedRelativeMs() const { return FState.DisplayedRelativeMs(); }
  bool IsDragging() const { return FState.Dragging(); }
  TCRNLocalTimelineVisualStyle VisualStyle() const { return FState.VisualStyle(); }
  const TCRNLocalTimelineState& State() const { return FState; }
  // The track in device pixels, from the control's size.
  TCRNLocalTimelineTrack Track() const;
  // Device x of the knob.
  int32_t MarkerX() const;

  TNotifyEvent OnDisplayChanged;
  TSeekEvent OnSeekRequested;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void keyPressEvent(QKeyEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;
  void focusOutEvent(QFocusEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;

 private:
  // After a segment change or a cancelled drag: no preview pending, the
  // mouse free, the display refreshed.
  void AfterSegmentChange();
  // After a change of position only the knob's old and new strips are
  // repainted; anything else repaints the whole bar.
  void RefreshDisplay(bool AOnlyPosition = false);
  void PreviewTimerFired();
  // Qt has no capture-lost message: deactivation, a pop-up taking the focus,
  // hiding and disabling end a running drag without a seek.
  void CaptureLost();
  int32_t DeviceX(const QMouseEvent* AEvent) const;

  int64_t FLastPreviewSeekMs = -1;
  int32_t FPaintedMarkerX = -1;  // device x of the knob last painted, -1 none
  std::unique_ptr<TCRNControlTimer> FPreviewTimer;
  TCRNLocalTimelineState FState;
};
