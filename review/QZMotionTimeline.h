#pragma once
// The review screen's motion timeline: a header line, the motion intensity
// graph (one bar per pixel column), the threshold line with its two drag
// handles, one bar per motion event with the moving-object intervals inside,
// and a time axis; zoom 1..256 with a scroll bar along the bottom. All
// geometry and rules live in TQZMotionTimelineModel; this control translates
// input, paints, and raises its notifications. The result is referenced,
// never owned: its owner replaces the reference before freeing it.
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qtlayer/CRNControlTimer.h"
#include "review/QZMotionTimelineModel.h"

class QMenu;
class QScrollBar;

class TQZMotionTimeline : public QWidget {
  Q_OBJECT

 public:
  using TEventNotify = std::function<void(TQZMotionTimeline* ASender, TQZMotionEvent* AEvent)>;
  using TThresholdNotify = std::function<void(TQZMotionTimeline* ASender, int32_t AThresholdPercent)>;

  explicit TQZMotionTimeline(QWidget* AParent, TCRNControlClock AClock = TCRNControlClock::System());
  ~TQZMotionTimeline() override;

  // Ends a threshold drag (no notification), cancels a pending click, clears
  // the selection, rescales and zooms to fit; enabled only with a result.
  // Painted from the facts given with it (worked out here when they are
  // missing or describe another result).
  void SetAnalysisResult(TQZMotionAnalysisResult* AResult, std::shared_ptr<const TCRNResultFacts> facts = nullptr);
  // The shown result changed in place: painted from these facts, or from
  // facts worked out again when null.
  void SetResultFacts(std::shared_ptr<const TCRNResultFacts> facts);
  TQZMotionAnalysisResult* AnalysisResult() const { return FModel.Result(); }

  void SetContextPopupMenu(QMenu* AMenu) { FPopupMenu = AMenu; }
  void SetPlayerStatusText(const std::string& AText);
  const std::string& PlayerStatusText() const { return FPlayerStatusText; }

  // Programmatic selection: no notification; scrolls the selection into view.
  void SelectEvent(TQZMotionEvent* AEvent);
  void SelectMovingInterval(TQZMotionEvent* AEvent, int64_t AStartMs, int64_t AEndMs);
  TQZMotionEvent* SelectedEvent() const { return FModel.Selection().Event; }
  TQZMotionTimelineSelectionKind SelectedKind() const { return FModel.Selection().Kind; }
  int64_t SelectedIntervalStartMs() const { return FModel.Selection().StartMs; }
  int64_t SelectedIntervalEndMs() const { return FModel.Selection().EndMs; }

  // Coordinates are device pixels of the control (logical ones times the
  // device pixel ratio).
  int32_t TimeToX(int64_t ATimeMs) const { return Model().TimeToX(ATimeMs); }
  int64_t XToTime(int32_t AX) const { return Model().XToTime(AX); }
  void EnsureTimeVisible(int64_t ATimeMs);
  TQZTimelineRect SegmentLaneBounds() const { return Model().SegmentLaneBounds(); }
  bool HitTestSelection(int32_t AX, int32_t AY, TQZMotionTimelineSelection& AHit) const {
    return Model().HitTestSelection(AX, AY, AHit);
  }
  int32_t FindSegmentAt(int32_t AX, int32_t AY) const { return Model().FindSegmentAt(AX, AY); }

  void ScrollLeft();
  void ScrollRight();
  void ZoomIn();
  void ZoomOut();
  void ZoomToFit();
  double Zoom() const { return FModel.Zoom(); }
  void SetZoom(double AValue);
  int32_t ScrollOffsetPx() const { return FModel.ScrollOffsetPx(); }
  void SetScrollOffsetPx(int32_t AValue);

  TCRNResultFilter ResultFilter() const { return FModel.ResultFilter; }
  void SetResultFilter(TCRNResultFilter AFilter);
  int32_t ObjectClassId() const { return FModel.ObjectClassId; }
  void SetObjectClassId(int32_t AClassId);
  bool AllowThresholdEditing = true;
  bool ShowTechnicalDetails = true;

  // Invalid colours stand for the automatic ones.
  QColor SegmentColor;
  QColor SelectedSegmentColor;
  QColor SegmentBorderColor;
  QColor SelectedSegmentBorderColor;

  TEventNotify OnEventClick;
  TEventNotify OnEventDoubleClick;
  TEventNotify OnSegmentSelected;
  TEventNotify OnSegmentPlayRequested;
  TEventNotify OnSegmentStopRequested;
  TThresholdNotify OnThresholdChanged;

  // The geometry at the control's current size, also before a hidden
  // control has received its resize event.
  const TQZMotionTimelineModel& Model() const {
    SyncSize();
    return FModel;
  }
  QScrollBar* ScrollBar() const { return FScrollBar; }
  int32_t ClickIntervalMs() const { return FClickIntervalMs; }
  std::string EventHintText(const TQZMotionEvent* AEvent) const;
  std::string HeaderText() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void mousePressEvent(QMouseEvent* AEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void wheelEvent(QWheelEvent* AEvent) override;
  void contextMenuEvent(QContextMenuEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;

 private:
  void LeftPress(int32_t AX, int32_t AY);
  void ClickTimerFired();
  void RaiseClick(TQZMotionEvent* AEvent);
  void UpdateScrollBar();
  void ScrollBarMoved(int AValue);
  void Repaint();
  void RepaintLane();
  void RepaintGraph();
  void EndThresholdDrag(int32_t AX, int32_t AY);
  void UpdateHover(int32_t AX, int32_t AY);
  void LayoutScrollBar();
  // The model works in device pixels; widgets and events in logical ones.
  void SyncSize() const;
  QPoint DevicePoint(const QPointF& APosition) const;
  void UpdateDevice(const TQZTimelineRect& ARect);

  // The layers that change only with result, size, zoom, scroll or theme.
  void PaintStaticLayer(QPainter& APainter);
  void WriteIntensityColumns();
  void PaintThreshold(QPainter& APainter);
  void PaintHeader(QPainter& APainter);
  void PaintEvents(QPainter& APainter);
  const QImage& StaticLayer();

  struct TStaticKey {
    const void* Result = nullptr;
    size_t SampleCount = 0;
    int64_t StartMs = 0, DurationMs = 0;
    int32_t Width = 0, Height = 0, Ppi = 0, ScrollOffset = 0;
    bool ScrollBar = false;
    double Zoom = 0, Scale = 0, PixelRatio = 0;
    qint64 PaletteKey = 0;
    QString Font;
    bool operator==(const TStaticKey&) const = default;
  };
  TStaticKey CurrentStaticKey() const;

  // Mutable only for the size, which follows the widget's.
  mutable TQZMotionTimelineModel FModel;
  TCRNControlClock FClock;
  std::unique_ptr<TCRNControlTimer> FClickTimer;
  int32_t FClickIntervalMs = 120;
  QScrollBar* FScrollBar = nullptr;
  bool FUpdatingScrollBar = false;
  std::string FPlayerStatusText;
  QMenu* FPopupMenu = nullptr;
  QImage FStaticLayer;
  TQZTimelineColumns FColumns;
  TStaticKey FStaticKey;
  bool FStaticValid = false;
};
