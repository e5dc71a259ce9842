// Keeping windows on the screen: the fit of a client area whose frame must
// fit an available area, and where a restored frame goes so that its title
// bar can be grabbed. Plain rectangles, no display; then one window fitted
// on the offscreen screen.
#include "qtlayer/CRNScreenFit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace crn {
namespace {

// Together the margins cost 2 pixels of width and 21 of height, so a 1366 x 768 area leaves at
// most 1364 x 747 for the client.
const QMargins kFrame(1, 20, 1, 1);  // a 20-pixel title bar and thin borders

// Width and height are limited separately to the area less the frame, and never below 1. For 1097
// x 768 on the laptop, 1097 is under 1364 and stays, while 768 drops to 768 - 21 = 747. An empty
// area gives no limit, so the size is returned unchanged.
TEST(CRNScreenFit, ClientAreaShrinksUntilItsFrameFits) {
  struct Case {
    const char* what;
    QSize client;
    QRect area;
    QSize expected;
  } cases[] = {
      {"fits as it is", QSize(800, 600), QRect(0, 0, 1366, 768), QSize(800, 600)},
      {"main window on a 1366x768 laptop", QSize(1097, 768), QRect(0, 0, 1366, 768), QSize(1097, 747)},
      {"scale 1.5 on 1600x1000", QSize(1100, 760), QRect(0, 0, 1067, 667), QSize(1065, 646)},
      {"area below a panel", QSize(1100, 760), QRect(0, 32, 1366, 736), QSize(1100, 715)},
      {"exactly fits with its frame", QSize(1364, 747), QRect(0, 0, 1366, 768), QSize(1364, 747)},
      {"never grown", QSize(300, 200), QRect(0, 0, 4000, 3000), QSize(300, 200)},
      {"tiny area keeps 1 x 1", QSize(300, 200), QRect(0, 0, 2, 10), QSize(1, 1)},
      {"no area: as it is", QSize(1100, 760), QRect(), QSize(1100, 760)},
  };
  for (const Case& c : cases) EXPECT_EQ(FitClientToArea(c.client, kFrame, c.area), c.expected) << c.what;
}

// The size is cut to the area first and the position is then clamped with that size. An 800 x 600
// frame past the right and bottom lands at 1366 - 800 = 566 and 768 - 600 = 168.
TEST(CRNScreenFit, FrameMovesAndShrinksIntoItsArea) {
  const QRect area(0, 0, 1366, 768);
  struct Case {
    const char* what;
    QRect frame;
    QRect expected;
  } cases[] = {
      {"inside: unchanged", QRect(100, 50, 800, 600), QRect(100, 50, 800, 600)},
      {"above the top", QRect(100, -20, 800, 600), QRect(100, 0, 800, 600)},
      {"past the right and bottom", QRect(1000, 500, 800, 600), QRect(566, 168, 800, 600)},
      {"larger than the area", QRect(-50, -50, 2000, 900), QRect(0, 0, 1366, 768)},
  };
  for (const Case& c : cases) EXPECT_EQ(KeepFrameInArea(c.frame, area), c.expected) << c.what;
}

// A frame is left alone when it fits its screen's size and enough of its title bar can be reached,
// even if part of it hangs over an edge. With x 900 and width 1000, 466 pixels of title remain and
// nothing moves; with x -950 the remaining 50 are too few, so it moves to x 0. A reachable title
// does not excuse a frame that is too tall: that one is still cut to 768.
TEST(CRNScreenFit, RestoredFrameKeepsItsTitleBarOnAScreen) {
  const std::vector<QRect> laptop = {QRect(0, 0, 1366, 768)};
  // A second screen to the right, lower and smaller.
  const std::vector<QRect> two = {QRect(0, 0, 1920, 1080), QRect(1920, 200, 1280, 1024)};
  struct Case {
    const char* what;
    std::vector<QRect> areas;
    QRect frame;
    QRect expected;
  } cases[] = {
      {"visible and fitting: untouched", laptop, QRect(40, 30, 1000, 700), QRect(40, 30, 1000, 700)},
      {"half past the right edge, title grabbable: untouched", laptop, QRect(900, 30, 1000, 600),
       QRect(900, 30, 1000, 600)},
      {"client stored at 0,0: title above the screen", laptop, QRect(-1, -20, 1099, 790), QRect(0, 0, 1099, 768)},
      {"title just above the top", laptop, QRect(100, -1, 800, 600), QRect(100, 0, 800, 600)},
      {"title below the bottom", laptop, QRect(100, 760, 800, 600), QRect(100, 168, 800, 600)},
      {"only a sliver of title on the left", laptop, QRect(-950, 100, 1000, 600), QRect(0, 100, 1000, 600)},
      {"on a screen that is gone", laptop, QRect(2500, 300, 900, 600), QRect(466, 168, 900, 600)},
      {"title visible but frame taller than the screen", laptop, QRect(10, 10, 1000, 900),
       QRect(10, 0, 1000, 768)},
      {"on the second screen", two, QRect(2000, 300, 800, 600), QRect(2000, 300, 800, 600)},
      {"above the second screen's top, beside the first", two, QRect(2000, 100, 800, 600),
       QRect(2000, 200, 800, 600)},
      {"no screens: as it is", {}, QRect(-500, -500, 800, 600), QRect(-500, -500, 800, 600)},
  };
  for (const Case& c : cases) {
    // The 20 is the title bar height, the same as the top margin in kFrame.
    const QRect placed = PlaceRestoredFrame(c.frame, 20, c.areas);
    EXPECT_EQ(placed, c.expected) << c.what;
    // Checks the result against the visibility rule as well as against the table. Without screens
    // no title bar can be visible, so that case is left out.
    if (!c.areas.empty()) { EXPECT_TRUE(TitleBarVisible(placed, 20, c.areas)) << c.what; }
  }
}

TEST(CRNScreenFit, WindowLargerThanTheScreenIsFittedWithItsFrame) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  QWidget window;
  // The minimum width is wider than the screen on purpose. Qt does not let a widget become
  // narrower than its minimum, so the fit has to lower the minimum as well as the size.
  window.setMinimumSize(area.width() + 100, 200);
  window.resize(area.width() + 300, area.height() + 300);
  window.move(area.topLeft() + QPoint(50, 50));
  FitWindowToScreen(window);
  const QMargins frame = FrameMarginsOf(window);
  // The window has not been shown yet, so its outer rectangle is put together from the client
  // geometry and the margins that the fit itself works with.
  const QRect outer(window.geometry().topLeft() - QPoint(frame.left(), frame.top()), window.size().grownBy(frame));
  EXPECT_TRUE(area.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
  EXPECT_LE(window.minimumWidth(), window.width());
  window.show();
  ASSERT_TRUE(area.contains(window.frameGeometry()) || area.contains(outer));
}

}  // namespace
}  // namespace crn
