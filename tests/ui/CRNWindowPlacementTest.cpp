#include "ui/CRNWindowPlacement.h"

#include <gtest/gtest.h>

#include "project/CRNAppSettings.h"

#include <optional>
#include <vector>

namespace crn {
namespace {

TEST(CRNWindowPlacement, OnlyAUsableStoredRectangleIsRestored) {
  TCRNAppSettings settings;
  settings.MainFormLeft = 40;
  settings.MainFormTop = 30;
  settings.MainFormWidth = 600;
  settings.MainFormHeight = 400;
  settings.MainFormWindowState = 2;
  TCRNPlacementToRestore p = PlacementFromSettings(settings);
  EXPECT_FALSE(p.NormalRect);  // 600 x 400 is too small
  EXPECT_TRUE(p.Maximized);    // the state still applies
  settings.MainFormWidth = 640;
  settings.MainFormHeight = 480;
  settings.MainFormWindowState = 0;
  p = PlacementFromSettings(settings);
  ASSERT_TRUE(p.NormalRect);
  EXPECT_EQ(*p.NormalRect, QRect(40, 30, 640, 480));
  EXPECT_FALSE(p.Maximized);
}

TEST(CRNWindowPlacement, StoredStateAndRectangle) {
  struct Case {
    QRect normal;
    TCRNWindowShowState state;
    bool restoresToMaximized;
    int expectedState;
    bool rectStored;
  } cases[] = {
      {QRect(10, 20, 1200, 800), TCRNWindowShowState::Maximized, false, 2, true},
      {QRect(10, 20, 1200, 800), TCRNWindowShowState::Minimized, true, 2, true},   // minimised from maximised
      {QRect(10, 20, 1200, 800), TCRNWindowShowState::Minimized, false, 0, true},  // minimised from normal
      {QRect(10, 20, 1200, 800), TCRNWindowShowState::Normal, false, 0, true},
      {QRect(10, 20, 600, 400), TCRNWindowShowState::Normal, false, 0, false},     // too small: left as it was
  };
  for (const Case& c : cases) {
    TCRNAppSettings settings;
    settings.MainFormLeft = 1;
    settings.MainFormTop = 2;
    settings.MainFormWidth = 1000;
    settings.MainFormHeight = 700;
    settings.MainFormWindowState = 1;
    StorePlacement(settings, c.normal, c.state, c.restoresToMaximized);
    EXPECT_EQ(settings.MainFormWindowState, c.expectedState);
    const QRect stored(settings.MainFormLeft, settings.MainFormTop, settings.MainFormWidth, settings.MainFormHeight);
    EXPECT_EQ(stored, c.rectStored ? c.normal : QRect(1, 2, 1000, 700));
  }
}

// Where a stored rectangle is restored, its frame a 20-pixel title bar with
// 1-pixel borders: as stored while the title bar can be grabbed and the
// frame fits, else moved onto a screen.
TEST(CRNWindowPlacement, RestoredRectangleKeepsTheTitleBarOnAScreen) {
  const QMargins frame(1, 20, 1, 1);
  const std::vector<QRect> laptop = {QRect(0, 0, 1366, 768)};
  const std::vector<QRect> scaled = {QRect(0, 0, 1067, 667)};  // 1600 x 1000 at a scale of 1.5
  struct Case {
    const char* what;
    QRect stored;
    std::vector<QRect> areas;
    QRect expected;
  } cases[] = {
      {"visible: exactly as stored", QRect(200, 100, 900, 600), laptop, QRect(200, 100, 900, 600)},
      {"stored at 0,0: the title bar comes back on the screen", QRect(0, 0, 1097, 700), laptop,
       QRect(1, 20, 1097, 700)},
      {"stored at 0,0 at scale 1.5, too large for it", QRect(0, 0, 1097, 773), scaled, QRect(1, 20, 1065, 646)},
      {"stored on a screen that is gone", QRect(3000, 200, 900, 600), laptop, QRect(465, 167, 900, 600)},
      {"no screen: as stored", QRect(-300, -300, 900, 600), {}, QRect(-300, -300, 900, 600)},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoredClientRect(c.stored, frame, c.areas), c.expected) << c.what;
}

}  // namespace
}  // namespace crn
