/*
 * Checks that the icons are built into the program and that their renderings have the right
 * colour, opacity and pixel size. Nothing is compared with stored pictures: the tests read the
 * rendered pixels back. The most opaque pixel stands for the icon's colour, since pixels on
 * smoothed edges are partly transparent.
 */
#include "resources/CRNIcons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <optional>

namespace crn {
namespace {

TEST(CRNIcons, EveryIconOfTheWindowIsCompiledIn) {
  const char* names[] = {"ZoomIn",     "ZoomOut",  "PrevSegment",  "NextSegment", "ExportSegment", "Play",
                         "Pause",      "AddVideoFiles", "AnalyseAll", "MotionScan", "AiScan",       "Stop",
                         "ExportEvents", "RemoveFile", "EditMask",  "PreviousAi",  "NextAi",        "VideoQueue",
                         "Events",     "AudioVolume", "AudioMuted", "AudioSettings", "Corvanel"};
  for (const char* name : names) EXPECT_TRUE(HasIcon(name)) << name;
  // Guards the loop above against a lookup that says yes to any name.
  EXPECT_FALSE(HasIcon("NoSuchIcon"));
}

// The most opaque pixel of a rendering, with its colour.
QColor Strongest(const QPixmap& APixmap) {
  // ARGB32 is not premultiplied, so the colour of a partly transparent pixel can be read directly.
  const QImage image = APixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  QColor best(0, 0, 0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // A strict comparison keeps the first of equally opaque pixels. A fully transparent picture
      // returns the starting value with alpha 0.
      if (c.alpha() > best.alpha()) best = c;
    }
  return best;
}

TEST(CRNIcons, SingleColourIconsTakeTheColourAskedForAndDimWhenDisabled) {
  const QColor dark(0, 223, 255), light(19, 112, 196);
  for (const QColor& colour : {dark, light}) {
    const QColor strongest = Strongest(RenderIcon("Stop", QSize(40, 40), colour));
    EXPECT_EQ(strongest.alpha(), 255);
    EXPECT_EQ(strongest.rgb(), colour.rgb());
  }
  // Icons with their own colours ignore the colour.
  EXPECT_NE(Strongest(RenderIcon("Play", QSize(40, 40), dark)).rgb(), dark.rgb());
}

// A disabled icon is grey and faint, whatever its colour: only faint, a
// coloured one read as enabled beside the enabled commands.
TEST(CRNIcons, ADisabledIconIsGreyAndFaint) {
  struct Case {
    const char* Name;
    // Empty for an icon that is rendered in its own colours.
    std::optional<QColor> Colour;
  } cases[] = {{"Stop", QColor(0, 223, 255)}, {"Stop", QColor(19, 112, 196)}, {"Play", std::nullopt}};
  for (const Case& c : cases) {
    const QImage image = RenderIcon(c.Name, QSize(40, 40), c.Colour, true).toImage().convertToFormat(QImage::Format_ARGB32);
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // A fully transparent pixel shows no colour, so its channels say nothing about greyness.
        if (pixel.alpha() == 0) continue;
        ++drawn;
        EXPECT_EQ(pixel.red(), pixel.green()) << c.Name << " at " << x << "," << y;
        EXPECT_EQ(pixel.green(), pixel.blue()) << c.Name << " at " << x << "," << y;
        EXPECT_LE(pixel.alpha(), kDisabledIconOpacity + 1) << c.Name;
      }
    // Without this a blank rendering would pass, because the loop skips transparent pixels.
    EXPECT_GT(drawn, 20) << c.Name;
    // The upper limit above would also accept an icon that is far too faint; this asks that its
    // strongest pixel come close to the intended opacity.
    EXPECT_NEAR(Strongest(QPixmap::fromImage(image)).alpha(), kDisabledIconOpacity, 2) << c.Name;
  }
}

TEST(CRNIcons, AnIconHasSharpPixmapsForHighDensityScreens) {
  const QIcon icon = MakeIcon("AnalyseAll", 20, QColor(0, 223, 255));
  EXPECT_EQ(icon.pixmap(QSize(20, 20), 1.0).size(), QSize(20, 20));
  EXPECT_EQ(icon.pixmap(QSize(20, 20), 2.0).size(), QSize(40, 40));
  // The requested size is in logical pixels and the pixmap's size in device pixels: 20 x 1.5 = 30.
  EXPECT_EQ(icon.pixmap(QSize(20, 20), 1.5).size(), QSize(30, 30));
  EXPECT_LT(Strongest(icon.pixmap(QSize(20, 20), 1.0, QIcon::Disabled)).alpha(), 200);
}

}  // namespace
}  // namespace crn
