/*
 * Drives the timeline widget with made-up mouse, key and window events and records the seeks it
 * asks for. The widget takes its time from a manual clock, so its preview timer moves when a test
 * calls Advance and the tests need no real waiting. A drag reports previews on the timer and one
 * commit on release; a key press commits at once. Seeks carry absolute source times, while the
 * positions used to aim the mouse count from the segment's start. The painting tests render the
 * bar into an image and read single pixels.
 */
#include "review/CRNLocalTimeline.h"

#include <QImage>
#include <QKeyEvent>
#include <gtest/gtest.h>

#include "qtlayer/CRNStyleUtils.h"
#include "tests/review/ManualControlClock.h"

namespace {

using crn::test::SendMouse;

// A 216 x 18 bar: the track runs from x 16 to 200 (184 px), y 7 to 12.
struct LocalTimelineFixture : testing::Test {
  // Declared before bar, because members are built in order and bar's initializer uses the clock.
  // It is also destroyed after the bar.
  crn::test::TManualClock clock;
  TCRNLocalTimeline bar{nullptr, clock.Clock()};
  struct Seek {
    int64_t ms;
    TCRNLocalTimelineSeekKind kind;
    bool operator==(const Seek&) const = default;
  };
  std::vector<Seek> seeks;
  int displayChanges = 0;

  void SetUp() override {
    bar.resize(216, 18);
    bar.OnSeekRequested = [this](TCRNLocalTimeline*, int64_t ms, TCRNLocalTimelineSeekKind kind) {
      seeks.push_back({ms, kind});
    };
    bar.OnDisplayChanged = [this](TCRNLocalTimeline*) { ++displayChanges; };
    ASSERT_TRUE(bar.SetSegment(10000, 28400));  // 100 ms per pixel
  }
  // Turns a time within the segment into a point on the track: 5000 gives x 16 + 50 = 66. It is
  // exact for multiples of 100 ms, and y 9 lies inside the track.
  QPoint AtRelative(int64_t rel) const { return QPoint(16 + static_cast<int>(rel / 100), 9); }
  bool Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(&bar, &e);
    // A key that the bar does not use is left unaccepted, so the result tells whether the bar
    // handled it.
    return e.isAccepted();
  }
  QImage Render() {
    QImage image(bar.size(), QImage::Format_ARGB32);
    bar.render(&image);
    return image;
  }
};

TEST_F(LocalTimelineFixture, PressAndReleaseWithoutMovingCommitsOnce) {
  SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, AtRelative(5000));
  EXPECT_TRUE(bar.IsDragging());
  EXPECT_TRUE(seeks.empty());  // no seek on the press itself
  // Shorter than the preview interval of 140 ms, so the release is the first thing that reports.
  clock.Advance(100);
  SendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, AtRelative(5000));
  EXPECT_EQ(seeks, (std::vector<Seek>{{15000, lskCommit}}));
  EXPECT_EQ(bar.PlayerPositionMs(), 15000);
  clock.Advance(1000);  // the preview timer has stopped
  EXPECT_EQ(seeks.size(), 1u);
}

TEST_F(LocalTimelineFixture, DragPreviewsAtMostOncePerTickAndOnlyOnChange) {
  SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, AtRelative(2000));
  SendMouse(&bar, QEvent::MouseMove, Qt::LeftButton, AtRelative(3000));
  SendMouse(&bar, QEvent::MouseMove, Qt::LeftButton, AtRelative(4000));
  // One millisecond short of the first tick.
  clock.Advance(139);
  EXPECT_TRUE(seeks.empty());
  clock.Advance(1);
  // The tick reports the latest position alone: the press at 2000 and the move to 3000 were
  // overtaken before it came.
  EXPECT_EQ(seeks, (std::vector<Seek>{{14000, lskPreview}}));
  clock.Advance(140 * 5);  // held still: nothing more
  EXPECT_EQ(seeks.size(), 1u);
  SendMouse(&bar, QEvent::MouseMove, Qt::LeftButton, AtRelative(6000));
  clock.Advance(140);
  EXPECT_EQ(seeks.back(), (Seek{16000, lskPreview}));
  // The playback clock moves on during the drag: the knob stays with the mouse.
  bar.SetPlayerPositionMs(11000);
  EXPECT_EQ(bar.DisplayedRelativeMs(), 6000);
  EXPECT_EQ(bar.MarkerX(), AtRelative(6000).x());
  // Dragged past the end: the end exactly.
  SendMouse(&bar, QEvent::MouseMove, Qt::LeftButton, QPoint(500, 9));
  SendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(500, 9));
  // x 500 is clamped to the track's right edge at 200, so the commit is the segment's end and not
  // a time beyond it.
  EXPECT_EQ(seeks.back(), (Seek{28400, lskCommit}));
  EXPECT_EQ(bar.MarkerX(), 200);
  // 18400 ms is shown as 18 seconds because the fraction is cut off.
  EXPECT_EQ(bar.PositionText(), "00:18 / 00:18");
}

TEST_F(LocalTimelineFixture, KeysCommitClampedSteps) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    // Both are relative to the segment's start, hence the 10000 added below.
    int64_t from, to;
  };
  const Case cases[] = {
      {Qt::Key_Right, Qt::NoModifier, 5000, 6000},     {Qt::Key_Left, Qt::NoModifier, 5000, 4000},
      {Qt::Key_Right, Qt::ControlModifier, 5000, 15000}, {Qt::Key_Left, Qt::ControlModifier, 5000, 0},
      {Qt::Key_PageDown, Qt::NoModifier, 5000, 15000}, {Qt::Key_PageUp, Qt::NoModifier, 15000, 5000},
      {Qt::Key_Home, Qt::NoModifier, 5000, 0},         {Qt::Key_End, Qt::NoModifier, 5000, 18400},
      {Qt::Key_Right, Qt::NoModifier, 18400, 18400},   // at the end: the end again
  };
  for (const Case& c : cases) {
    bar.SetPlayerPositionMs(10000 + c.from);
    seeks.clear();
    EXPECT_TRUE(Key(c.key, c.mods)) << c.key;
    // Arrows step 1 second, and Page keys or Ctrl with an arrow step 10. Ctrl+Left from 5000 would
    // reach -5000 and is clamped to 0. A key pressed at the end still commits, even though the
    // position stays the same.
    EXPECT_EQ(seeks, (std::vector<Seek>{{10000 + c.to, lskCommit}})) << c.key << " from " << c.from;
  }
  seeks.clear();
  EXPECT_FALSE(Key(Qt::Key_Up));
  EXPECT_FALSE(Key(Qt::Key_Down));
  EXPECT_FALSE(Key(Qt::Key_A));
  EXPECT_TRUE(seeks.empty());
}

TEST_F(LocalTimelineFixture, DisabledOrEmptyBarIgnoresInput) {
  bar.setEnabled(false);
  SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, AtRelative(5000));
  EXPECT_FALSE(bar.IsDragging());
  // A direct call is ignored on a disabled bar just like mouse input; the check that seeks is
  // empty comes further down.
  bar.SeekToRelativeMs(1000);
  bar.setEnabled(true);
  bar.ClearSegment();
  // Without a segment even the keys that the bar knows are left unaccepted.
  EXPECT_FALSE(Key(Qt::Key_Right));
  EXPECT_FALSE(Key(Qt::Key_Home));
  SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, AtRelative(5000));
  EXPECT_FALSE(bar.IsDragging());
  EXPECT_TRUE(seeks.empty());
  EXPECT_EQ(bar.toolTip().toStdString(), "Select a segment and load its preview to enable local seeking.");
  EXPECT_EQ(bar.SegmentRangeText(), "No active preview segment");
  EXPECT_EQ(bar.PositionText(), "");
}

TEST_F(LocalTimelineFixture, DragEndsWithoutSeekOnSegmentChangeAndCaptureLoss) {
  auto startDrag = [&] {
    SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, AtRelative(2000));
    SendMouse(&bar, QEvent::MouseMove, Qt::LeftButton, AtRelative(7000));
    // An ASSERT inside a lambda ends the lambda and not the test, so the callers go on after a
    // failure here.
    ASSERT_TRUE(bar.IsDragging());
  };
  // A new segment during the drag: no commit, and a later release does nothing.
  startDrag();
  ASSERT_TRUE(bar.SetSegment(50000, 60000));
  EXPECT_FALSE(bar.IsDragging());
  SendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, AtRelative(7000));
  // Long enough for several preview ticks, so it also shows that the timer stopped together with
  // the drag.
  clock.Advance(1000);
  EXPECT_TRUE(seeks.empty());
  EXPECT_EQ(bar.PlayerPositionMs(), 50000);

  // Qt has no capture-lost event: hiding, disabling, the window losing
  // activation and a pop-up taking the focus cancel the drag; the knob
  // returns to the player.
  ASSERT_TRUE(bar.SetSegment(10000, 28400));
  for (int way = 0; way < 4; ++way) {
    startDrag();
    if (way == 0) {
      // Shown first because hiding a widget that is not visible sends no hide event.
      bar.show();
      bar.hide();
    } else if (way == 1) {
      bar.setEnabled(false);
    } else if (way == 2) {
      QEvent deactivated(QEvent::ActivationChange);  // the bar's window is not active
      QApplication::sendEvent(&bar, &deactivated);
    } else {
      QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
      QApplication::sendEvent(&bar, &popup);
    }
    EXPECT_FALSE(bar.IsDragging()) << way;
    // SetSegment put the player at 10000, the segment's start, so the knob goes back to 0 and not
    // to the dragged 7000.
    EXPECT_EQ(bar.DisplayedRelativeMs(), 0) << way;
    SendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, AtRelative(7000));
    clock.Advance(1000);
    EXPECT_TRUE(seeks.empty()) << way;
    // Needed after the disabling round, since a disabled bar would ignore the next press.
    bar.setEnabled(true);
  }

  // A rejected segment shows the empty bar.
  EXPECT_FALSE(bar.SetSegment(5000, 5000));
  EXPECT_FALSE(bar.HasSegment());
  const QImage image = Render();
  // This point would lie inside the track; without a segment it shows the plain panel colour.
  EXPECT_EQ(image.pixelColor(100, 9), crn::ThemePanelColor());
  EXPECT_EQ(image.pixelColor(0, 0), crn::BorderColor());
}

TEST_F(LocalTimelineFixture, PaintsContextIntervalsAndKnob) {
  // Less the start of 10000 and at 100 ms per pixel, the context covers x 36 to 176, the first
  // interval x 56 to 66, and the interval of zero length sits at x 116.
  bar.SetVisualization(ltvsAiEvent, 12000, 26000, {{14000, 15000}, {20000, 20000}});
  bar.SetPlayerPositionMs(10000 + 9200);  // x 108
  const QImage image = Render();
  const QColor context = crn::BlendColors(crn::AIDetectionColor(), crn::PanelFillColor(), 32);
  const QColor moving = crn::AIMovingObjectColor();
  EXPECT_EQ(image.pixelColor(AtRelative(3000).x(), 9), context);
  EXPECT_EQ(image.pixelColor(AtRelative(4500).x(), 9), moving);
  // Drawn from x 116 to 118, so an instant stays visible; the next pixel is context again.
  EXPECT_EQ(image.pixelColor(AtRelative(10000).x() + 2, 9), moving);  // zero length: 3 px wide
  EXPECT_EQ(image.pixelColor(AtRelative(10000).x() + 3, 9), context);
  // x 26 lies before the context begins, so the bare track shows.
  EXPECT_EQ(image.pixelColor(AtRelative(1000).x(), 9), crn::TrackFillColor());
  // x 108 is also inside the context, so the knob has to be painted over it.
  EXPECT_EQ(image.pixelColor(108, 9), crn::SelectionFillColor());  // the knob's centre
  EXPECT_EQ(image.pixelColor(16, 7), crn::BorderColor());           // track frame

  bar.SetVisualization(ltvsMovingInterval, 0, 0, {});
  const QImage whole = Render();
  // The same x showed the bare track before; with this style the moving colour fills the whole
  // clip, although no interval was given.
  EXPECT_EQ(whole.pixelColor(AtRelative(1000).x(), 9), moving);
  EXPECT_EQ(whole.pixelColor(AtRelative(1000).x(), 7), crn::BorderColor());
}

TEST_F(LocalTimelineFixture, TextsHintsAndAnUnknownClipEnd) {
  ASSERT_TRUE(bar.SetSegment(3600000, 3612000));
  // The range shows absolute source times, while the position below counts from the segment's
  // start: 3605000 - 3600000 is 00:05.
  EXPECT_EQ(bar.SegmentRangeText(), "Segment 01:00:00 - 01:00:12");
  bar.SetPlayerPositionMs(3605000);
  EXPECT_EQ(bar.PositionText(), "00:05 / 00:12");
  EXPECT_EQ(bar.toolTip().toStdString(),
            "Local segment position 00:05 / 00:12. Drag for live preview; release for exact seek. Arrows move 1 "
            "second; Ctrl+arrows move 10 seconds.");

  // A whole source of unknown length: no overflow in the mappings or keys.
  const int64_t unknownEnd = (int64_t{1} << 62) - 1;
  ASSERT_TRUE(bar.SetSegment(0, unknownEnd));
  SendMouse(&bar, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(108, 9));
  SendMouse(&bar, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(108, 9));
  ASSERT_EQ(seeks.size(), 1u);
  EXPECT_NEAR(static_cast<double>(seeks[0].ms), static_cast<double>(unknownEnd) / 2, 1e6);
  // The pixel survives the round trip from x to time and back.
  EXPECT_EQ(bar.MarkerX(), 108);
  EXPECT_TRUE(Key(Qt::Key_End));
  EXPECT_EQ(seeks.back().ms, unknownEnd);
  EXPECT_TRUE(Key(Qt::Key_Right, Qt::ControlModifier));
  // Ten seconds past the end is clamped, so the end is committed again.
  EXPECT_EQ(seeks.back().ms, unknownEnd);
  EXPECT_EQ(bar.MarkerX(), 200);
}

}  // namespace
