/*
 * Switches the whole application between the dark and the light style, then checks that the
 * palettes, the active style name and the widgets agree. The style is global state shared with
 * other tests in the same process, so the fixture puts the light style back after each test.
 */
#include "resources/CRNStyles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QStyle>
#include <QWidget>

#include "qtlayer/CRNStyleUtils.h"

namespace crn {
namespace {

// Counts the change events a custom control would repaint on.
class ChangeCounter : public QWidget {
 public:
  int PaletteChanges = 0;

 protected:
  void changeEvent(QEvent* AEvent) override {
    if (AEvent->type() == QEvent::PaletteChange) ++PaletteChanges;
    QWidget::changeEvent(AEvent);
  }
};

class CRNStyles : public testing::Test {
 protected:
  // GoogleTest calls this even when an ASSERT has ended the test early, so a failure cannot leave
  // the dark style behind.
  void TearDown() override { ApplyApplicationStyle(kLightStyleName); }
};

TEST_F(CRNStyles, TheDarkStyleIsDarkByTheLuminanceRuleAndTheLightOneIsNot) {
  EXPECT_TRUE(IsDarkTheme(DarkStylePalette()));
  EXPECT_FALSE(IsDarkTheme(LightStylePalette()));
  // Text stays readable on both backgrounds.
  for (const QPalette& p : {DarkStylePalette(), LightStylePalette()})
    EXPECT_GT(std::abs(Luminance(ThemeWindowTextColor(p)) - Luminance(ThemeWindowColor(p))), 120);
}

TEST_F(CRNStyles, ApplyingAStyleReachesTheColoursAndTheControls) {
  ChangeCounter control;
  control.show();
  ASSERT_TRUE(ApplyApplicationStyle(kDarkStyleName));
  QCoreApplication::processEvents();  // the change events are posted
  EXPECT_EQ(QApplication::style()->name().toLower(), QString("fusion"));
  EXPECT_EQ(ActiveStyleName(), QString(kDarkStyleName));
  EXPECT_TRUE(IsDarkTheme());
  EXPECT_GE(control.PaletteChanges, 1);

  // One switch may send more than one palette event, so the test compares with the earlier count
  // instead of expecting an exact number.
  const int before = control.PaletteChanges;
  ASSERT_TRUE(ApplyApplicationStyle(kLightStyleName));
  QCoreApplication::processEvents();
  EXPECT_FALSE(IsDarkTheme());
  EXPECT_GT(control.PaletteChanges, before);

  // An unknown name is refused and the style applied before it stays active.
  EXPECT_FALSE(ApplyApplicationStyle("Carbon"));
  EXPECT_EQ(ActiveStyleName(), QString(kLightStyleName));
}

}  // namespace
}  // namespace crn
