// Painting of the motion timeline. The layers that change only with the
// result, size, zoom, scroll or theme (background, panels, ticks, labels,
// intensity bars) are kept in a pixmap; each paint blits it and draws the
// threshold, the header and the events over it.
#include <QPaintEvent>
#include <QPainter>
#include <QPolygon>
#include <algorithm>

#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"
#include "qtlayer/CRNCountedImage.h"
#include "qtlayer/CRNStyleUtils.h"
#include "review/CRNEventColors.h"
#include "review/QZMotionTimeline.h"

namespace {

using crn::BlendColors;
using crn::TimelineEventColor;
using crn::RectLTRB;

QRect Q(const TQZTimelineRect& r) { return RectLTRB(r.Left, r.Top, r.Right, r.Bottom); }

// The one place the graph's base colour is derived; PaintStaticLayer blends both the graph fill
// and the grid colour from it, so a change here shifts them together.
QColor GraphBackground(const QPalette& APalette) {
  return BlendColors(crn::ThumbnailBackColor(APalette), Qt::black, 18);
}

// A frame AWidth pixels thick on the rectangle's edge, reaching (AWidth - 1) / 2
// pixels outside it, as a geometric pen centred on the outline draws it.
// Filled bands: exact pixels and no path stroking, hundreds per paint.
void ThickFrame(crn::TCRNCanvas& ACanvas, const QRect& ARect, const QColor& AColor, int AWidth) {
  // An empty rectangle must stop here: growing it by the outside reach below could turn it into a
  // visible box.
  if (ARect.width() <= 0 || ARect.height() <= 0) return;
  // Integer division: width 3 reaches 1 pixel outside, width 2 reaches 0. A 10 x 10 rectangle at
  // (20, 5) with width 3 is framed from (19, 4) to (31, 16).
  const int out = (AWidth - 1) / 2;
  const int l = ARect.x() - out, t = ARect.y() - out;
  const int r = ARect.x() + ARect.width() + out, b = ARect.y() + ARect.height() + out;
  // Caps the bands at half the outer size, rounded up, so that on a tiny rectangle they don't
  // spill past the opposite edge. A bar 1 pixel wide with AWidth 2 gets bands of 1 pixel.
  const int w = std::min({AWidth, (r - l + 1) / 2, (b - t + 1) / 2});
  ACanvas.FillRect(RectLTRB(l, t, r, t + w), AColor);
  ACanvas.FillRect(RectLTRB(l, b - w, r, b), AColor);
  // The side bands fill just the rows between the top and bottom bands, which already hold the
  // corners.
  ACanvas.FillRect(RectLTRB(l, t + w, l + w, b - w), AColor);
  ACanvas.FillRect(RectLTRB(r - w, t + w, r, b - w), AColor);
}

}  // namespace

// Gathers the state the cached layer is compared by. Whatever PaintStaticLayer or
// WriteIntensityColumns newly depends on belongs here too, or StaticLayer keeps returning the old
// image. Threshold, hover and selection stay out because they are drawn over the layer on each
// paint.
TQZMotionTimeline::TStaticKey TQZMotionTimeline::CurrentStaticKey() const {
  TStaticKey key;
  const TQZMotionAnalysisResult* result = FModel.Result();
  key.Result = result;
  // The pointer alone would miss samples appended to the same result; the count changes the key
  // then.
  key.SampleCount = result ? result->Samples().size() : 0;
  key.StartMs = FModel.RangeStartMs();
  key.DurationMs = FModel.DurationMs();
  key.Width = FModel.ClientWidth();
  key.Height = FModel.ClientHeight();
  key.Ppi = FModel.PixelsPerInch();
  key.ScrollOffset = FModel.ScrollOffsetPx();
  key.ScrollBar = FModel.ScrollBarVisible();
  key.Zoom = FModel.Zoom();
  key.Scale = FModel.IntensityScalePercent();
  key.PixelRatio = devicePixelRatioF();
  key.PaletteKey = crn::ActivePalette().cacheKey();
  key.Font = font().toString();
  return key;
}

// Rebuilds the layer only when it is marked invalid or its key differs. A change the key can't
// see, such as samples altered in place with the same count, needs FStaticValid cleared.
const QImage& TQZMotionTimeline::StaticLayer() {
  const TStaticKey key = CurrentStaticKey();
  if (FStaticValid && key == FStaticKey) return FStaticLayer;
  // At least 1 x 1, because QPainter can't paint on the null image an empty size would give.
  const QSize device(std::max(1, FModel.ClientWidth()), std::max(1, FModel.ClientHeight()));
  // An image, not a pixmap: the intensity columns are written straight into
  // its rows.
  if (FStaticLayer.size() != device) FStaticLayer = crn::NewCountedImage(device, QImage::Format_RGB32);
  // Set on every rebuild, since an image of unchanged size is reused. The image is sized in the
  // model's pixels; with a ratio of 2, an 800 pixel wide image covers 400 units of the widget, so
  // drawImage maps it pixel for pixel.
  FStaticLayer.setDevicePixelRatio(key.PixelRatio);
  {
    // The block ends the painter before WriteIntensityColumns writes to the same image's memory.
    QPainter painter(&FStaticLayer);
    PaintStaticLayer(painter);
  }
  WriteIntensityColumns();
  FStaticKey = key;
  FStaticValid = true;
  return FStaticLayer;
}

// SyncSize comes before StaticLayer, whose key and rectangles come from the model's size. Events
// come last, so they lie over the threshold and the header; without a result only the static layer
// and the header are drawn.
void TQZMotionTimeline::paintEvent(QPaintEvent*) {
  SyncSize();
  QPainter painter(this);
  painter.drawImage(0, 0, StaticLayer());
  if (FModel.Result()) PaintThreshold(painter);
  PaintHeader(painter);
  if (FModel.Result()) PaintEvents(painter);
}

// Paints from back to front. The intensity bars are written afterwards and therefore cover the
// tick lines in the graph. Without a result it uses muted colours, a plain grid and a message, and
// returns before the ticks.
void TQZMotionTimeline::PaintStaticLayer(QPainter& APainter) {
  crn::TCRNCanvas c(APainter, devicePixelRatioF());
  c.SetFont(font());
  const QPalette palette = crn::ActivePalette();
  const bool hasResult = FModel.Result() != nullptr;
  const TQZTimelineRect r = FModel.ContentRect();
  const TQZTimelineRect g = FModel.GraphRect();
  const TQZTimelineRect lane = FModel.SegmentLaneBounds();
  const TQZTimelineRect a = FModel.TimeAxisRect();
  const QColor window = crn::ThemeWindowColor(palette);
  const QColor panel = crn::PanelFillColor(palette);
  const QColor border = crn::BorderColor(palette);
  const QColor bg = GraphBackground(palette);
  const QColor grid = BlendColors(bg, Qt::white, 16);

  c.FillRect(RectLTRB(0, 0, FModel.ClientWidth(), FModel.ClientHeight()), window);
  c.Rectangle(Q(r), panel, border);
  const QColor graphFill = hasResult ? bg : BlendColors(bg, window, 38);
  c.FillRect(Q(g), graphFill);
  c.FillRect(Q(lane), BlendColors(panel, window, hasResult ? 35 : 58));
  c.FillRect(Q(a), hasResult ? panel : BlendColors(panel, window, 52));
  const QColor line = hasResult ? border : BlendColors(border, window, 48);
  c.Line(g.Left, g.Bottom + 1, g.Right, g.Bottom + 1, line);
  c.Line(a.Left, a.Top - 1, a.Right, a.Top - 1, line);

  if (!hasResult) {
    const QColor gridLine = BlendColors(grid, graphFill, 62);
    // Eleven lines cut the width into twelve parts. Each x is worked out from the full width, so
    // rounding doesn't add up: for 606 pixels the first line falls at 50.5, rounded to the even
    // 50, and the third at 151.5, rounded to 152.
    for (int i = 1; i <= 11; ++i) {
      const int32_t x = g.Left + static_cast<int32_t>(crn::RoundHalfEven(g.Width() * i / 12.0));
      c.Line(x, g.Top, x, a.Top - 2, gridLine);
      c.Line(x, a.Top, x, std::min(a.Bottom - 1, a.Top + 4), gridLine);
    }
    const QColor text = BlendColors(crn::SecondaryTextColor(palette), window, 58);
    // The margins take 12 pixels of width, so a narrower graph makes this negative; the elision
    // below therefore limits the width to 0.
    const QRect inner = RectLTRB(g.Left + 6, g.Top + 2, g.Right - 6, g.Bottom - 2);
    const QFontMetrics metrics = APainter.fontMetrics();
    c.Text(inner, Qt::AlignCenter | Qt::TextSingleLine,
           metrics.elidedText("No project analysis selected", Qt::ElideRight, std::max(0, inner.width())), text);
    return;
  }

  // Ticks with their labels, through graph and lane.
  APainter.save();
  // Keeps ticks and labels off the one-pixel border of the content rectangle.
  APainter.setClipRect(RectLTRB(r.Left + 1, r.Top + 1, r.Right - 1, r.Bottom - 1), Qt::IntersectClip);
  int64_t step = 0;
  const std::vector<int64_t> ticks = FModel.TickTimes(step);
  const QFontMetrics metrics = APainter.fontMetrics();
  const QColor labelColor = crn::SecondaryTextColor(palette);
  APainter.setPen(labelColor);
  for (int64_t t : ticks) {
    const int32_t x = FModel.TimeToX(t);
    // Ticks scrolled or zoomed out of the axis are dropped; one exactly on either edge stays.
    if (x < a.Left || x > a.Right) continue;
    // Stops at a.Top - 2 to leave the separator line at a.Top - 1 unbroken.
    c.Line(x, r.Top + FModel.HeaderHeight(), x, a.Top - 2, grid);
    const QString label = QString::fromStdString(FormatTimelineTickLabel(t, step));
    const int32_t tw = metrics.horizontalAdvance(label);
    const int32_t th = metrics.height();
    // Centres the label on its tick but keeps it 2 pixels inside the axis. With an axis of 0 to
    // 600 and a 40 pixel label, a tick at 10 gives 2 instead of -10, and one at 595 gives 558
    // instead of 575. The inner max matters when the label is wider than the axis: std::clamp is
    // undefined if its upper bound is below its lower.
    const int32_t left = std::clamp(x - tw / 2, a.Left + 2, std::max(a.Left + 2, a.Right - tw - 2));
    const int32_t top = a.Top + std::max(1, (a.Height() - th) / 2);
    APainter.drawText(QRect(left, top, tw + 1, th), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label);
  }
  APainter.restore();

}

// One column per pixel, the strongest moving sample of each, written into the
// image's rows: a three-hour result fills every column.
void TQZMotionTimeline::WriteIntensityColumns() {
  if (!FModel.Result()) return;
  const QPalette palette = crn::ActivePalette();
  const TQZTimelineRect g = FModel.GraphRect();
  TQZTimelineColumns& columns = FColumns;
  FModel.ComputeColumns(columns);
  const int32_t hg = std::max(1, g.Height());
  // Raw writes aren't clipped as a painter's are, so the rows are limited to the image here and
  // the columns by the x test below.
  const int32_t bottom = std::min(g.Bottom, FStaticLayer.height());
  uchar* bits = FStaticLayer.bits();  // detaches once, not per row
  const qsizetype stride = FStaticLayer.bytesPerLine();
  for (size_t col = 0; col < columns.Counted.size(); ++col) {
    if (!columns.Counted[col]) continue;
    const int32_t x = g.Left + static_cast<int32_t>(col);
    if (x < 0 || x >= FStaticLayer.width()) continue;
    // Score and area choose the colour while intensity sets only the height. rgb() is opaque,
    // which is the form Format_RGB32 stores.
    const QRgb rgb = crn::MotionHeatColor(columns.Score[col], columns.Area[col], palette).rgb();
    // Bars stand on the graph's bottom edge, which is exclusive: with a bottom of 200 and a height
    // of 30, rows 170 to 199 are filled.
    for (int32_t y = std::max(0, g.Bottom - FModel.BarHeight(columns.Intensity[col], hg)); y < bottom; ++y)
      reinterpret_cast<QRgb*>(bits + y * stride)[x] = rgb;
  }
}

// Drawn on every paint and not cached, so dragging the handle doesn't rebuild the intensity bars.
void TQZMotionTimeline::PaintThreshold(QPainter& APainter) {
  const TQZTimelineRect g = FModel.GraphRect();
  if (g.IsEmpty()) return;
  crn::TCRNCanvas c(APainter, devicePixelRatioF());
  c.SetFont(font());
  const QPalette palette = crn::ActivePalette();
  const int32_t y = FModel.ThresholdY();
  const QColor highlight = crn::ThemeHighlightColor(palette);
  APainter.save();
  APainter.setPen(QPen(highlight, 1, Qt::DashLine));
  // Runs between the tips of the two handles, g.Left + 12 and g.Right - 13; the halves put both
  // ends on pixel centres.
  APainter.drawLine(QPointF(g.Left + 12 + 0.5, y + 0.5), QPointF(g.Right - 12 - 0.5, y + 0.5));
  APainter.restore();

  const QColor hc =
      FModel.ThresholdHover || FModel.DraggingThreshold ? BlendColors(highlight, Qt::white, 22) : highlight;
  APainter.save();
  APainter.setPen(hc);
  APainter.setBrush(hc);
  // The handle reaches 7 pixels above and below the line but is cut at the graph's edges. With
  // g.Top at 20 and y at 22, its upper corner is 20, not 15.
  APainter.drawPolygon(QPolygon({QPoint(g.Left, std::max(y - 7, g.Top)), QPoint(g.Left, std::min(y + 7, g.Bottom - 1)),
                                 QPoint(g.Left + 12, y)}));
  APainter.drawPolygon(QPolygon({QPoint(g.Right - 1, std::max(y - 7, g.Top)),
                                 QPoint(g.Right - 1, std::min(y + 7, g.Bottom - 1)), QPoint(g.Right - 13, y)}));
  APainter.restore();

  // On a plate of the handles' colour: plain text in that colour vanished
  // over bright intensity bars.
  const QString label = QString::fromStdString(crn::Format("%d%%", FModel.ThresholdPercent()));
  const QFontMetrics metrics = APainter.fontMetrics();
  const int32_t tw = metrics.horizontalAdvance(label);
  const int32_t th = metrics.height();
  // The text must be measured first, with the font already set, because the plate's size and place
  // depend on it.
  const TQZTimelineRect plate = FModel.ThresholdLabelRect(tw, th);
  c.FillRect(Q(plate), hc);
  APainter.save();
  APainter.setPen(crn::ContrastTextColor(hc));
  APainter.drawText(QRect(plate.Left + TQZMotionTimelineModel::ThresholdLabelPadding, plate.Top + 1, tw + 1, th),
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label);
  APainter.restore();
}

// Runs with or without a result. Its text isn't part of the static key, so it has to be drawn on
// each paint.
void TQZMotionTimeline::PaintHeader(QPainter& APainter) {
  crn::TCRNCanvas c(APainter, devicePixelRatioF());
  c.SetFont(font());
  const QPalette palette = crn::ActivePalette();
  const TQZTimelineRect h = FModel.HeaderRect();
  const QString text = APainter.fontMetrics().elidedText(QString::fromStdString(HeaderText()), Qt::ElideRight,
                                                         std::max(0, h.Width()));
  const QColor color = FModel.Result() ? crn::SecondaryTextColor(palette)
                                       : BlendColors(crn::SecondaryTextColor(palette), crn::ThemeWindowColor(palette), 58);
  c.Text(Q(h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text, color);
}

// The caller must have checked that there is a result. Bars are drawn in list order, so a later
// event covers an earlier one where they overlap.
void TQZMotionTimeline::PaintEvents(QPainter& APainter) {
  const TQZMotionAnalysisResult* result = FModel.Result();
  crn::TCRNCanvas c(APainter, devicePixelRatioF());
  const QPalette palette = crn::ActivePalette();
  const QColor panel = crn::PanelFillColor(palette);
  const QColor selectionFill = crn::SelectionFillColor(palette);
  const QColor detection = crn::AIDetectionColor(palette);
  const QColor moving = crn::AIMovingObjectColor(palette);
  const QColor highlight = crn::ThemeHighlightColor(palette);
  const TQZMotionEventList& events = result->Events();
  for (size_t index = 0; index < events.size(); ++index) {
    const TQZMotionEvent* event = events[index].get();
    // The filter and the moving intervals are looked up by position, so index must remain the
    // event's place in Events(); looping over a sorted or filtered copy would pair events with the
    // wrong facts.
    if (!FModel.EventPassesFilterAt(index)) continue;
    const TQZTimelineRect bar = FModel.EventBarRect(event);
    if (bar.IsEmpty()) continue;
    const bool selected = FModel.IsEventSelected(event);
    const bool hasAIFrames = !event->AIFrames().empty();
    const QColor eventColor = TimelineEventColor(event, palette);
    QColor fill;
    // AI frames take precedence over the configured segment colours. For other events an invalid
    // QColor means not set, and the fill falls back to a blend of the event's own colour.
    if (hasAIFrames)
      fill = selected ? BlendColors(detection, selectionFill, 72) : BlendColors(detection, panel, 84);
    else if (selected)
      fill = SelectedSegmentColor.isValid() ? SelectedSegmentColor : BlendColors(eventColor, selectionFill, 45);
    else
      fill = SegmentColor.isValid() ? SegmentColor : BlendColors(eventColor, panel, 72);
    c.FillRect(Q(bar), fill);

    for (const TQZMotionTimeInterval& interval : FModel.MovingIntervalsAt(index)) {
      const TQZTimelineRect ir = FModel.MovingIntervalRect(event, interval);
      if (ir.IsEmpty()) continue;
      const bool intervalSelected = FModel.IsIntervalSelected(event, interval);
      // Used only if the interval or its event is selected; otherwise the fill blends towards the
      // panel colour.
      const int percent = intervalSelected ? 48 : 28;
      c.FillRect(Q(ir), intervalSelected || selected ? BlendColors(moving, selectionFill, percent)
                                                          : BlendColors(moving, panel, 24));
      // Width 3 reaches one pixel outside the interval, while width 2 stays within it.
      if (intervalSelected)
        ThickFrame(c, Q(ir), highlight, 3);
      else
        ThickFrame(c, Q(ir), moving, 2);
    }
    const QColor frame = hasAIFrames ? detection : (SegmentBorderColor.isValid() ? SegmentBorderColor : eventColor);
    c.FrameRect(Q(bar), frame);
    // Drawn last so that neither the intervals nor the bar's own frame cover it. Unlike the fill
    // and the plain frame, the configured colour applies here to events with AI frames too.
    if (selected)
      ThickFrame(c, Q(bar), SelectedSegmentBorderColor.isValid() ? SelectedSegmentBorderColor : highlight, 2);
  }
}
