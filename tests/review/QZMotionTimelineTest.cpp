/*
 * Drives the timeline widget through synthetic mouse and wheel events and checks three outputs:
 * the callbacks it raises, the state it reports and the pixels it paints. The fixture owns the
 * result, the clock and the widget; the widget reads and, during a threshold drag, writes the
 * shared result. Time moves only when a test advances the manual clock, so a left click is
 * delivered in two steps, selection on the press and the callback after the click interval.
 * Positions and expected pixels come from the widget's own model, so they have to be computed
 * after a change of zoom, offset, size or result. When samples change in place, the tests hand the
 * same result over again before they look at the widget.
 */
#include "review/QZMotionTimeline.h"

#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>

#include "qtlayer/CRNStyleUtils.h"
#include "tests/review/ManualControlClock.h"
#include "tests/review/TimelineResults.h"

namespace {

using crn::test::AddMovingFrames;
using crn::test::AddTimelineEvent;
using crn::test::SendMouse;

// Two events on a 100 s result (1000 px wide control: 98.4 ms per pixel):
// a plain one from 60 s to 80 s and the AI event of the self-test fixture.
struct TimelineFixture : testing::Test {
  // Declaration order matters here: the widget takes its clock from this member and the event
  // pointers come from the result. Destruction runs backwards, so the widget goes before the
  // result and the clock it uses.
  crn::test::TManualClock clock;
  std::unique_ptr<TQZMotionAnalysisResult> result = crn::test::MakeMovingIntervalResult();
  TQZMotionEvent* aiEvent = result->Events()[0].get();
  // Appended after the fixture's AI event, so this one has index 1 in the event list. It lies
  // clear of the AI event, which covers 10 s to 50 s.
  TQZMotionEvent* plain = &AddTimelineEvent(*result, 60000, 80000);
  TQZMotionTimeline timeline{nullptr, clock.Clock()};

  // The defaulted comparison lets a test compare the whole list of callbacks at once, which also
  // catches extra or repeated ones.
  struct Raised {
    std::string what;
    TQZMotionEvent* event;
    bool operator==(const Raised&) const = default;
  };
  std::vector<Raised> raised;
  std::vector<int32_t> thresholds;

  void SetUp() override {
    timeline.resize(1000, 224);
    timeline.SetAnalysisResult(result.get());
    // Builds one handler per callback, told apart by its tag, and all of them append to the same
    // list, so the order between different callbacks is kept too. OnEventClick stays unset here.
    auto record = [this](const char* what) {
      return [this, what](TQZMotionTimeline*, TQZMotionEvent* e) { raised.push_back({what, e}); };
    };
    timeline.OnSegmentSelected = record("selected");
    timeline.OnSegmentStopRequested = record("stop");
    timeline.OnSegmentPlayRequested = record("play");
    timeline.OnThresholdChanged = [this](TQZMotionTimeline*, int32_t p) { thresholds.push_back(p); };
  }

  int32_t LaneY() const {
    const TQZTimelineRect lane = timeline.SegmentLaneBounds();
    return (lane.Top + lane.Bottom) / 2;
  }
  // Maps through the current zoom, offset and width, so a point taken before a view change no
  // longer hits the same time afterwards. At the fixture's size 70 s gives x = 8 + 70 * 9.84,
  // about 697.
  QPoint At(int64_t timeMs) const { return QPoint(timeline.TimeToX(timeMs), LaneY()); }
  // Press and release at one point with no clock time between them. The pending click is therefore
  // still waiting when this returns, and the caller decides when to let it fire.
  void Click(QPoint p, Qt::MouseButton button = Qt::LeftButton) {
    SendMouse(&timeline, QEvent::MouseButtonPress, button, p);
    SendMouse(&timeline, QEvent::MouseButtonRelease, button, p);
  }
  // The image has the widget's size, so client coordinates from the model serve directly as pixel
  // coordinates.
  QImage Render() {
    QImage image(timeline.size(), QImage::Format_ARGB32);
    timeline.render(&image);
    return image;
  }
};

TEST_F(TimelineFixture, SingleClickSelectsAtOnceAndReportsAfterTheDoubleClickTime) {
  // The clock steps below rest on this value: 399 ms must stay silent and the 400th must report.
  EXPECT_EQ(timeline.ClickIntervalMs(), 400);
  Click(At(70000));
  EXPECT_EQ(timeline.SelectedEvent(), plain);
  EXPECT_EQ(timeline.SelectedKind(), tskEvent);
  EXPECT_TRUE(raised.empty());
  clock.Advance(399);
  EXPECT_TRUE(raised.empty());
  clock.Advance(1);
  EXPECT_EQ(raised, (std::vector<Raised>{{"selected", plain}}));

  // The selected event again: stop; without a stop receiver, the click again.
  Click(At(70000));
  clock.Advance(400);
  EXPECT_EQ(raised.back(), (Raised{"stop", plain}));
  timeline.OnSegmentStopRequested = nullptr;
  // The last entry was a stop, so finding "selected" at the back proves that this click raised
  // something new.
  Click(At(70000));
  clock.Advance(400);
  EXPECT_EQ(raised.back(), (Raised{"selected", plain}));
  // Without OnSegmentSelected the click goes to OnEventClick.
  timeline.OnSegmentSelected = nullptr;
  TQZMotionEvent* clicked = nullptr;
  timeline.OnEventClick = [&](TQZMotionTimeline*, TQZMotionEvent* e) { clicked = e; };
  // 20.5 s lies inside the moving interval from 20 s to 21 s. The callback carries only the event;
  // which interval was hit has to be read from the selection.
  Click(At(20500));
  clock.Advance(400);
  EXPECT_EQ(clicked, aiEvent);
  EXPECT_EQ(timeline.SelectedKind(), tskMovingInterval);
  EXPECT_EQ(timeline.SelectedIntervalStartMs(), 20000);
}

TEST_F(TimelineFixture, DoubleClickPlaysOnceAndRaisesNoClick) {
  const QPoint p = At(70000);
  SendMouse(&timeline, QEvent::MouseButtonPress, Qt::LeftButton, p);
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, p);
  clock.Advance(150);
  // Qt delivers the second press of a double click as this event type, so the sequence is press,
  // release, double click, release. At 150 ms the first press is still pending, and the double
  // click has to cancel it.
  SendMouse(&timeline, QEvent::MouseButtonDblClick, Qt::LeftButton, p);
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, p);
  // Runs past both deadlines, the first click's at 400 ms and the end of the suppression window at
  // 150 + 400 + 150 = 700 ms, so a click that survived the double click would show up in the list.
  clock.Advance(2000);
  EXPECT_EQ(raised, (std::vector<Raised>{{"play", plain}}));
  EXPECT_EQ(timeline.SelectedEvent(), plain);

  // Once the suppression window (interval + 150 ms) has passed, a click
  // reports again.
  Click(At(20500));
  clock.Advance(400);
  EXPECT_EQ(raised.back(), (Raised{"selected", aiEvent}));
}

TEST_F(TimelineFixture, EmptyLaneRightClickAndProgrammaticSelection) {
  Click(At(70000));
  clock.Advance(400);
  raised.clear();
  Click(At(95000));  // empty lane
  clock.Advance(1000);
  EXPECT_EQ(timeline.SelectedEvent(), nullptr);
  EXPECT_TRUE(raised.empty());

  Click(At(70000), Qt::RightButton);
  // No clock step before this check: a right click bypasses the pending click and its timer.
  EXPECT_EQ(raised, (std::vector<Raised>{{"selected", plain}}));  // at once
  EXPECT_EQ(timeline.SelectedEvent(), plain);
  Click(At(95000), Qt::RightButton);  // a miss changes nothing
  EXPECT_EQ(timeline.SelectedEvent(), plain);
  EXPECT_EQ(raised.size(), 1u);

  // A pending click is cancelled by a programmatic selection, which raises
  // nothing of its own.
  Click(At(20500));
  // The click above selected the interval starting at 20000 and left its report pending. Choosing
  // another interval of the same event shows through the start time that the later selection
  // holds, while the unchanged count shows that the report was dropped.
  timeline.SelectMovingInterval(aiEvent, 23001, 23001);
  clock.Advance(1000);
  EXPECT_EQ(raised.size(), 1u);
  EXPECT_EQ(timeline.SelectedIntervalStartMs(), 23001);
  // These bounds match no interval of the event exactly, so the selection is cleared rather than
  // moved to the nearest one.
  timeline.SelectMovingInterval(aiEvent, 23000, 23001);
  EXPECT_EQ(timeline.SelectedEvent(), nullptr);
}

TEST_F(TimelineFixture, ThresholdDragNotifiesOnceOnRelease) {
  result->MotionIntensityThresholdPercent = 40;
  timeline.update();
  const TQZTimelineRect g = timeline.Model().GraphRect();
  // Read after the threshold was set to 40, because the model takes the line's position from the
  // result at each call.
  const int32_t y40 = timeline.Model().ThresholdY();
  // Inverse of the drag mapping: 0 % is the last graph row and 100 % the first, so there are
  // height - 1 steps. With 136 rows, 70 * 135 / 100 = 94.5 rounds to 94 under the default rounding
  // mode, and 94 of 135 rows reads back as 70 %.
  const int32_t y70 = g.Bottom - 1 - static_cast<int32_t>(std::nearbyint(70 * (g.Height() - 1) / 100.0));
  const QPoint handle(g.Left + 3, y40);
  // A move without a button only hovers, which gives the long hint; during the drag the short text
  // replaces it.
  SendMouse(&timeline, QEvent::MouseMove, Qt::NoButton, handle);
  EXPECT_EQ(timeline.toolTip().toStdString(),
            "Motion threshold: 40%. Selects motion clips before Ai Scan. Drag to adjust; saved recognition is retained.");
  SendMouse(&timeline, QEvent::MouseButtonPress, Qt::LeftButton, handle);
  SendMouse(&timeline, QEvent::MouseMove, Qt::LeftButton, QPoint(g.Left + 3, y70));
  // The drag writes the shared result on every move that changes the value, while the callback
  // waits for the release. A receiver of OnThresholdChanged thus sees only the final value.
  EXPECT_EQ(result->MotionIntensityThresholdPercent, 70);
  EXPECT_EQ(timeline.toolTip().toStdString(), "Motion threshold: 70%");
  EXPECT_TRUE(thresholds.empty());
  // The handle has moved with the line.
  const QImage image = Render();
  const QColor hover = crn::BlendColors(crn::ThemeHighlightColor(), Qt::white, 22);
  EXPECT_EQ(image.pixelColor(g.Left + 2, y70), hover);
  // The two rows are about 40 pixels apart and a handle is 15 high, so the old position cannot be
  // covered by the moved handle.
  EXPECT_NE(image.pixelColor(g.Left + 2, y40), hover);
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(g.Left + 3, y70));
  EXPECT_EQ(thresholds, std::vector<int32_t>{70});
  // Passes the click interval to show that pressing the handle did not also start a pending click.
  clock.Advance(1000);
  EXPECT_TRUE(raised.empty());

  // A release without a change still notifies once.
  SendMouse(&timeline, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(g.Right - 3, y70));
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(g.Right - 3, y70));
  EXPECT_EQ(thresholds, (std::vector<int32_t>{70, 70}));

  // With editing off a press on the handle is an ordinary click.
  timeline.AllowThresholdEditing = false;
  SendMouse(&timeline, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(g.Left + 3, y70));
  SendMouse(&timeline, QEvent::MouseMove, Qt::LeftButton, QPoint(g.Left + 3, g.Top));
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(g.Left + 3, g.Top));
  EXPECT_EQ(result->MotionIntensityThresholdPercent, 70);
  EXPECT_EQ(thresholds.size(), 2u);

  // A new result during a drag ends it without a notification.
  timeline.AllowThresholdEditing = true;
  SendMouse(&timeline, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(g.Left + 3, y70));
  // Dropping the result has to end the drag by itself, since the threshold being dragged belongs
  // to that result; the release that follows then finds no drag to report.
  timeline.SetAnalysisResult(nullptr);
  SendMouse(&timeline, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(g.Left + 3, y70));
  EXPECT_EQ(thresholds.size(), 2u);
  EXPECT_FALSE(timeline.isEnabled());
}

TEST_F(TimelineFixture, PaintsBarsEventsAndSelectionWhereTheModelSays) {
  // Samples: one strong column and one weak one.
  result->AddSample({30000, 0, true, 0, 55.0});  // intensity 100: full height
  result->AddSample({41000, 0, true, 0, 0.0});   // 12 % of the graph (off the 10 s grid lines)
  result->AddSample({45000, 0, false, 0, 55.0}); // no motion: nothing
  // The samples were added to an object the widget already holds, so it is handed over again.
  timeline.SetAnalysisResult(result.get());
  const TQZMotionTimelineModel& m = timeline.Model();
  const TQZTimelineRect g = m.GraphRect();
  const QColor bg = crn::BlendColors(crn::ThumbnailBackColor(), Qt::black, 18);
  QImage image = Render();

  const int32_t strong = m.TimeToX(30000);
  EXPECT_EQ(image.pixelColor(strong, g.Top + 1), crn::MotionHeatColor(0, 55.0));
  const int32_t weak = m.TimeToX(41000);
  // Intensity 0 still gets the minimum height: 12 % of 136 rows is 16, so the bar's top row lies
  // 16 above the graph's bottom and the row above that must be background.
  const int32_t weakTop = g.Bottom - m.BarHeight(0, g.Height());
  EXPECT_EQ(image.pixelColor(weak, weakTop), crn::MotionHeatColor(0, 0));
  EXPECT_EQ(image.pixelColor(weak, weakTop - 1), bg);
  EXPECT_EQ(image.pixelColor(m.TimeToX(45000), g.Bottom - 1), bg);

  // The plain event's bar: its fill inside, its frame on the edge.
  const TQZTimelineRect bar = m.EventBarRect(plain);
  const QColor heat = crn::MotionHeatColor(plain->MotionScore, plain->AreaPercent);
  const QColor panel = crn::PanelFillColor();
  // The bar spans 20 s, nearly 200 pixels, so its middle is well away from the frame drawn at the
  // edges.
  EXPECT_EQ(image.pixelColor((bar.Left + bar.Right) / 2, LaneY()), crn::BlendColors(heat, panel, 72));
  EXPECT_EQ(image.pixelColor(bar.Left, LaneY()), heat);
  // Its selection changes the fill and adds the highlight frame.
  timeline.SelectEvent(plain);
  image = Render();
  EXPECT_EQ(image.pixelColor((bar.Left + bar.Right) / 2, LaneY()),
            crn::BlendColors(heat, crn::SelectionFillColor(), 45));
  EXPECT_EQ(image.pixelColor(bar.Left + 1, LaneY()), crn::ThemeHighlightColor());

  // The AI event's first moving interval, unselected, then selected.
  const TQZTimelineRect ir = m.MovingIntervalRect(aiEvent, {20000, 21000});
  const int32_t cx = (ir.Left + ir.Right) / 2;
  const QColor moving = crn::AIMovingObjectColor();
  EXPECT_EQ(image.pixelColor(cx, LaneY()), crn::BlendColors(moving, panel, 24));
  timeline.SelectMovingInterval(aiEvent, 20000, 21000);
  image = Render();
  EXPECT_EQ(image.pixelColor(cx, LaneY()), crn::BlendColors(moving, crn::SelectionFillColor(), 48));
  // The custom bar colour replaces the automatic one.
  timeline.SegmentColor = QColor(10, 200, 30);
  image = Render();
  EXPECT_EQ(image.pixelColor((bar.Left + bar.Right) / 2, LaneY()), QColor(10, 200, 30));
}

TEST_F(TimelineFixture, ANewResultAtTheOldAddressIsDrawnAfresh) {
  // Off the 10 s grid lines.
  result->AddSample({15000, 0, true, 0, 55.0});
  timeline.SetAnalysisResult(result.get());
  const TQZMotionTimelineModel& m = timeline.Model();
  const TQZTimelineRect g = m.GraphRect();
  const QColor bg = crn::BlendColors(crn::ThumbnailBackColor(), Qt::black, 18);
  // This first render matters: it makes the widget draw the old samples, so that anything it keeps
  // between paints exists before the contents are swapped.
  EXPECT_EQ(Render().pixelColor(m.TimeToX(15000), g.Top + 1), crn::MotionHeatColor(0, 55.0));

  // The same object, as many samples, the same duration, other contents.
  result->Samples().clear();
  result->AddSample({45000, 0, true, 0, 55.0});
  // Address, sample count and duration all match the previous call, so none of them can reveal the
  // change; the call itself must count as a new result.
  timeline.SetAnalysisResult(result.get());
  const QImage image = Render();
  EXPECT_EQ(image.pixelColor(m.TimeToX(15000), g.Top + 1), bg);
  EXPECT_EQ(image.pixelColor(m.TimeToX(45000), g.Top + 1), crn::MotionHeatColor(0, 55.0));
}

TEST_F(TimelineFixture, FilteredEventIsNotDrawnOrHitButCounted) {
  timeline.SetResultFilter(rfPeople);  // neither event holds a person
  const QImage image = Render();
  const TQZTimelineRect bar = timeline.Model().EventBarRect(plain);
  const QColor lane = crn::BlendColors(crn::PanelFillColor(), crn::ThemeWindowColor(), 35);
  EXPECT_EQ(image.pixelColor((bar.Left + bar.Right) / 2, LaneY()), lane);
  Click(At(70000));
  clock.Advance(1000);
  EXPECT_EQ(timeline.SelectedEvent(), nullptr);
  EXPECT_TRUE(raised.empty());
  // The header counts the events of the result, not those that pass the filter.
  EXPECT_EQ(timeline.HeaderText(), "Events: 2 | samples: 0");
}

TEST_F(TimelineFixture, HeaderTexts) {
  EXPECT_EQ(timeline.HeaderText(), "Events: 2 | samples: 0");  // scale 100: no scale text
  timeline.SetPlayerStatusText("Playing 00:12");
  EXPECT_EQ(timeline.HeaderText(), "Events: 2 | samples: 0 | Playing 00:12");
  for (int i = 0; i < 10; ++i) result->AddSample({i * 100, i, true, 0, 110.0});  // intensity 200
  timeline.SetAnalysisResult(result.get());
  // An area of 55 is intensity 100, so 110 gives 200. All ten samples are equal, which makes the
  // 98th percentile 200 as well; the scale text appears because it differs from 100.
  EXPECT_EQ(timeline.HeaderText(), "Events: 2 | samples: 10 | scale: p98 200% | Playing 00:12");
  timeline.SetAnalysisResult(nullptr);
  EXPECT_EQ(timeline.HeaderText(), "Timeline | no analysis loaded | Playing 00:12");
  timeline.SetPlayerStatusText("");
  EXPECT_EQ(timeline.HeaderText(), "Timeline | no analysis loaded");

  // The event is still alive although the widget holds no result, because the fixture owns it. The
  // hint is built from the event alone.
  plain->Status = mesLowMotionRejected;
  // Exactly representable in binary, like the ratio 0.125 below, so both are true ties when
  // formatted: 12.25 becomes 12.3 and 12.5 % becomes 13 %, which pins rounding half up.
  plain->PeakIntensityPercent = 12.25;
  plain->AverageActiveIntensityPercent = 8;
  plain->ActiveFrameCount = 3;
  plain->ActiveRatio = 0.125;
  plain->MotionScore = 7.5;
  plain->AreaPercent = 1.5;
  // Number formatting follows Qt's default locale, so it is fixed first to keep the machine's
  // settings out of the expected text.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(timeline.EventHintText(plain),
            "60.000 - 80.000 sec | 20.000 sec | score 7.5 | area 1.50% | AI green 0 | orange 0 | low motion: peak "
            "12.3%, average 8.0%, active 3 (13%)");
  QLocale::setDefault(QLocale(QLocale::German));
  // The first 26 characters end inside the duration, enough to see the decimal comma in all three
  // times.
  EXPECT_EQ(timeline.EventHintText(plain).substr(0, 26), "60,000 - 80,000 sec | 20,0");
  // The default locale is shared by the whole process, so it is put back for the tests that run
  // later.
  QLocale::setDefault(QLocale::c());
}

TEST_F(TimelineFixture, EmptyStatePaintsGridAndIgnoresInput) {
  timeline.SetAnalysisResult(nullptr);
  EXPECT_FALSE(timeline.isEnabled());
  const QImage image = Render();
  const TQZMotionTimelineModel& m = timeline.Model();
  const TQZTimelineRect g = m.GraphRect();
  const QColor bg = crn::BlendColors(crn::ThumbnailBackColor(), Qt::black, 18);
  const QColor fill = crn::BlendColors(bg, crn::ThemeWindowColor(), 38);
  const QColor grid = crn::BlendColors(crn::BlendColors(bg, Qt::white, 16), fill, 62);
  // The empty grid divides the graph into twelve columns and this is the third line. For a width
  // of 982 that is 245.5, rounded to 246. The pixel to its right must already be fill, so the line
  // is one pixel wide.
  const int32_t x = g.Left + static_cast<int32_t>(std::nearbyint(g.Width() * 3 / 12.0));
  EXPECT_EQ(image.pixelColor(x, g.Top + 3), grid);
  EXPECT_EQ(image.pixelColor(x + 1, g.Top + 3), fill);
  Click(At(70000));
  clock.Advance(1000);
  EXPECT_TRUE(raised.empty());
}

TEST_F(TimelineFixture, WheelZoomsAtTheMouseAndShiftScrolls) {
  const QPoint mouse(300, 100);
  auto wheel = [&](int delta, Qt::KeyboardModifiers mods) {
    QWheelEvent e(QPointF(mouse), timeline.mapToGlobal(QPointF(mouse)), QPoint(), QPoint(0, delta), Qt::NoButton,
                  mods, Qt::NoScrollPhase, false);
    // sendEvent delivers synchronously, so zoom and offset can be checked right after the call.
    QApplication::sendEvent(&timeline, &e);
    return e.isAccepted();
  };
  const int64_t under = timeline.XToTime(300);
  EXPECT_TRUE(wheel(15, Qt::NoModifier));  // a high-resolution wheel's eighth of a notch
  EXPECT_DOUBLE_EQ(timeline.Zoom(), std::pow(1.25, 0.125));
  // Starting near 1, about 25 notches of factor 1.25 reach 256; the remaining ones check that the
  // zoom stays at its limit.
  for (int i = 0; i < 40; ++i) wheel(120, Qt::NoModifier);
  EXPECT_EQ(timeline.Zoom(), 256);
  // One pixel at zoom 1 is 100000 / 984, about 102 ms, and the offset is a whole number of pixels
  // at each zoom step, so the time under the mouse may drift slightly.
  EXPECT_NEAR(static_cast<double>(timeline.XToTime(300)), static_cast<double>(under), 150.0);

  // The scroll bar: Qt's range is the offsets, with the page beside it.
  QScrollBar* bar = timeline.ScrollBar();
  // Asks for visibility relative to the timeline, because the widget itself is never shown here
  // and plain isVisible would be false for its children.
  EXPECT_TRUE(bar->isVisibleTo(&timeline));
  EXPECT_EQ(bar->maximum(), timeline.Model().MaxScrollOffset());
  EXPECT_EQ(bar->pageStep(), timeline.Model().ContentWidth());
  EXPECT_EQ(bar->value(), timeline.ScrollOffsetPx());
  EXPECT_EQ(bar->geometry().bottom(), timeline.height() - 1);
  const int32_t offset = timeline.ScrollOffsetPx();
  EXPECT_TRUE(wheel(-120, Qt::ShiftModifier));
  EXPECT_EQ(timeline.ScrollOffsetPx(), offset + timeline.Model().ContentWidth() * 20 / 100);
  EXPECT_EQ(bar->value(), timeline.ScrollOffsetPx());
  // Setting the value from outside takes the path from bar to model; the checks above covered the
  // path from model to bar.
  bar->setValue(1234);  // the user drags the bar
  EXPECT_EQ(timeline.ScrollOffsetPx(), 1234);

  timeline.ZoomToFit();
  EXPECT_FALSE(bar->isVisibleTo(&timeline));
  timeline.SetAnalysisResult(nullptr);
  wheel(120, Qt::NoModifier);
  EXPECT_EQ(timeline.Zoom(), 1);
}

TEST_F(TimelineFixture, SelectionScrollsIntoViewAndResizeKeepsHitTests) {
  timeline.SetZoom(16);
  // At zoom 16 the view covers 100 s / 16 = 6.25 s, so from offset 0 the event at 60 s is far off
  // to the right and selecting it has to scroll.
  timeline.SetScrollOffsetPx(0);
  timeline.SelectEvent(plain);
  EXPECT_GT(timeline.ScrollOffsetPx(), 0);
  const int32_t x = timeline.TimeToX(plain->StartTimeMs);
  EXPECT_GE(x, timeline.Model().ContentRect().Left);
  EXPECT_LT(x, timeline.Model().ContentRect().Right);

  timeline.ZoomToFit();
  timeline.resize(640, 224);
  TQZMotionTimelineSelection hit;
  // The position is computed after the resize, so mapping and hit test must both use the new
  // width. At 640 pixels the one-second interval is about six pixels wide.
  ASSERT_TRUE(timeline.HitTestSelection(timeline.TimeToX(20500), LaneY(), hit));
  EXPECT_EQ(hit.Kind, tskMovingInterval);
  EXPECT_EQ(timeline.FindSegmentAt(timeline.TimeToX(70000), LaneY()), 1);
}

}  // namespace
