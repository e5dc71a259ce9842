// The custom controls at the device pixel ratio of the screen they are on.
// ctest also runs these under QT_SCALE_FACTOR 1.5 and 2 (review_high_dpi_*),
// where sizes stated at 96 PPI grow with the ratio, mouse positions arrive in
// logical pixels and paints are probed in device pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "qtlayer/CRNControlUtils.h"
#include "review/CRNLocalTimeline.h"
#include "qtlayer/CRNStyleUtils.h"
#include "review/CRNVideoFileListView.h"
#include "review/QZMotionTimeline.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/review/ManualControlClock.h"
#include "tests/review/TimelineResults.h"

namespace {

// The ratio the widget paints at; under QT_SCALE_FACTOR it must be that factor.
double CheckedRatio(const QWidget& AWidget) {
  const double ratio = AWidget.devicePixelRatioF();
  const QByteArray factor = qgetenv("QT_SCALE_FACTOR");
  if (!factor.isEmpty()) {
    EXPECT_DOUBLE_EQ(ratio, factor.toDouble());
  }
  return ratio;
}

int Device(int ALogical, double ARatio) { return static_cast<int>(crn::RoundHalfEven(ALogical * ARatio)); }

// A press and a release at a device pixel, sent as the logical position that
// lands on it.
void ClickDevice(QWidget* AWidget, QPoint ADevice, Qt::MouseButton AButton = Qt::LeftButton) {
  const double r = AWidget->devicePixelRatioF();
  const QPointF logical((ADevice.x() + 0.5) / r, (ADevice.y() + 0.5) / r);
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent event(type, logical, AWidget->mapToGlobal(logical), AButton,
                      type == QEvent::MouseButtonPress ? AButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(AWidget, &event);
  }
}

QImage Shot(QWidget& AWidget) {
  const QImage image = AWidget.grab().toImage();
  EXPECT_EQ(image.size(), crn::DeviceSize(&AWidget));
  return image;
}

}  // namespace

TEST(HighDpi, MotionTimelineLayoutHitsAndPaintInDevicePixels) {
  crn::test::TManualClock clock;
  auto result = crn::test::MakeMovingIntervalResult();
  TQZMotionEvent* plain = &crn::test::AddTimelineEvent(*result, 60000, 80000);
  TQZMotionTimeline timeline(nullptr, clock.Clock());
  timeline.resize(600, 224);
  timeline.SetAnalysisResult(result.get());
  timeline.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&timeline));
  const double r = CheckedRatio(timeline);
  const int ppi = crn::PixelsPerInchForRatio(r);

  const TQZMotionTimelineModel& model = timeline.Model();
  const int height = Device(224, r);
  ASSERT_EQ(model.ClientHeight(), height);
  ASSERT_EQ(model.PixelsPerInch(), ppi);
  // Content to H - 10, the header and the axis (they hold text) 18 and 22
  // scaled pixels high, the graph ending 8 scaled pixels and the 26-pixel
  // lane above the axis.
  const TQZTimelineRect a = model.TimeAxisRect();
  const TQZTimelineRect g = model.GraphRect();
  const TQZTimelineRect lane = model.SegmentLaneBounds();
  EXPECT_EQ(a.Top, height - 10 - crn::MulDiv(22, ppi, 96));
  EXPECT_EQ(g.Top, 4 + crn::MulDiv(18, ppi, 96));
  EXPECT_EQ(g.Bottom, a.Top - crn::MulDiv(8, ppi, 96) - 26);
  EXPECT_EQ(lane.Top, g.Bottom + 4);
  EXPECT_EQ(lane.Bottom, a.Top - 4);

  // Paint: lane fill before the first event, the plain event's bar, the
  // graph background, all where the model puts them.
  const QPalette palette = crn::ActivePalette();
  const QColor panel = crn::PanelFillColor(palette);
  const int laneY = (lane.Top + lane.Bottom) / 2;
  QImage shot = Shot(timeline);
  EXPECT_EQ(shot.pixelColor(timeline.TimeToX(3000), laneY),
            crn::BlendColors(panel, crn::ThemeWindowColor(palette), 35));
  EXPECT_EQ(shot.pixelColor(timeline.TimeToX(70000), laneY),
            crn::BlendColors(crn::MotionHeatColor(0, 0, palette), panel, 72));
  EXPECT_EQ(shot.pixelColor(timeline.TimeToX(52500), g.Top + 2),
            crn::BlendColors(crn::ThumbnailBackColor(palette), Qt::black, 18));

  // A click at the bar's device pixels selects it.
  ClickDevice(&timeline, QPoint(timeline.TimeToX(70000), laneY));
  EXPECT_EQ(timeline.SelectedEvent(), plain);
  ClickDevice(&timeline, QPoint(timeline.TimeToX(3000), laneY));
  EXPECT_EQ(timeline.SelectedEvent(), nullptr);
}

TEST(HighDpi, LocalTimelineTrackKnobAndDragInDevicePixels) {
  crn::test::TManualClock clock;
  TCRNLocalTimeline bar(nullptr, clock.Clock());
  bar.resize(400, 18);
  ASSERT_TRUE(bar.SetSegment(0, 40000));
  std::vector<int64_t> commits;
  bar.OnSeekRequested = [&](TCRNLocalTimeline*, int64_t abs, TCRNLocalTimelineSeekKind kind) {
    if (kind == lskCommit) commits.push_back(abs);
  };
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  const double r = CheckedRatio(bar);
  const QSize device = crn::DeviceSize(&bar);
  ASSERT_EQ(device.height(), Device(18, r));

  const TCRNLocalTimelineTrack t = bar.Track();
  EXPECT_EQ(t.Left, 16);
  EXPECT_EQ(t.Right, device.width() - 16);
  EXPECT_EQ(t.Top, device.height() / 2 - 2);
  EXPECT_EQ(t.Bottom, device.height() / 2 + 3);

  // A click at the device x of 30 s commits 30 s, give or take one pixel.
  const int x30 = t.RelativeToX(30000, 40000);
  ClickDevice(&bar, QPoint(x30, (t.Top + t.Bottom) / 2));
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_LE(std::llabs(commits[0] - 30000), 40000 / t.Width() + 1);

  // The knob is drawn where the marker is, the empty track left of it.
  const QPalette palette = crn::ActivePalette();
  const QImage shot = Shot(bar);
  const int m = (t.Top + t.Bottom) / 2;
  EXPECT_EQ(shot.pixelColor(bar.MarkerX() + 4, m), crn::SelectionFillColor(palette));
  EXPECT_EQ(shot.pixelColor(t.Left + 3, m), crn::TrackFillColor(palette));
}

TEST(HighDpi, VideoListRowsCardsWheelAndClicksInDevicePixels) {
  crn::test::UserFoldersInScratch folders;
  crn::RunLoopDispatcher dispatcher;
  std::unique_ptr<TCRNProject> project = TCRNProject::CreateNew("List");
  for (int i = 1; i <= 4; ++i) {
    TCRNProjectFile* file = project->AddOrUpdateFile("/nowhere/video" + std::to_string(i) + ".mp4");
    file->FileId = "F" + std::to_string(i);
    file->DisplayName = "video" + std::to_string(i) + ".mp4";
    file->SourceAvailable = true;
    file->CameraCheckStatus = ccsFailed;  // nothing to gather
  }
  TCRNVideoFileListView view(nullptr, dispatcher);
  TCRNVideoListJobs idle;
  idle.BuildFingerprint = [](auto&&...) { return false; };
  idle.CreateThumbnail = [](auto&&...) { return false; };
  idle.LoadResult = [](auto&&...) { return std::unique_ptr<TQZMotionAnalysisResult>(); };
  view.Workers().SetJobs(idle);
  view.resize(360, 400);
  view.SetProject(project.get());
  view.RefreshData();
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  const double r = CheckedRatio(view);
  const int ppi = crn::PixelsPerInchForRatio(r);

  const TCRNVideoFileListGeometry& g = view.Geometry();
  const int item = crn::MulDiv(155, ppi, 96);
  EXPECT_EQ(g.ItemHeight(), item);
  EXPECT_EQ(g.ClientHeight(), Device(400, r));
  EXPECT_EQ(g.MaxScroll(), 4 * item - g.ClientHeight());

  // The second row's card: its frame, the empty thumbnail box inside it.
  const TCRNVideoFileCardLayout card = g.CardLayout(g.RowRect(1));
  EXPECT_EQ(card.Card.Top, item + crn::MulDiv(4, ppi, 96));
  EXPECT_EQ(card.Thumbnail.Left, card.Card.Left + crn::MulDiv(10, ppi, 96));
  EXPECT_EQ(card.Thumbnail.Height(), crn::MulDiv(100, ppi, 96));
  const QImage shot = Shot(view);
  EXPECT_EQ(shot.pixelColor(card.Thumbnail.Left + 3, card.Thumbnail.Top + 3), crn::ThumbnailBackColor());
  EXPECT_EQ(shot.pixelColor(card.Strip.Left + 5, (card.Strip.Top + card.Strip.Bottom) / 2), crn::ThemeWindowColor());

  // A click on the second row's device pixels selects it.
  ClickDevice(&view, QPoint(card.Text.Left + 2, card.Card.Top + 3));
  EXPECT_EQ(view.SelectedFileId(), "F2");

  // One notch scrolls half a (scaled) row, in device pixels.
  const QPointF at(50, 50);
  QWheelEvent wheel(at, view.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&view, &wheel);
  EXPECT_EQ(view.Geometry().ScrollOffset(), std::min(g.MaxScroll(), std::max(24, item / 2)));
}
