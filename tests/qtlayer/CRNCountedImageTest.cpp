/*
 * Checks that the count of live images follows the pixels, not the QImage objects: it rises by one
 * when an image is made and falls when the last copy sharing its pixels goes. Counts are compared
 * with one taken at the start of the test, so images already alive do not matter.
 */
#include "qtlayer/CRNCountedImage.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <memory>

#include "platform/GraphicsObjects.h"

namespace crn {
namespace {

int64_t LiveImages() { return LiveGraphicsObjects(TGraphicsObjectKind::Image); }

TEST(CRNCountedImage, CountsUntilTheLastCopySharingThePixelsIsGone) {
  const int64_t before = LiveImages();
  {
    QImage image = NewCountedImage(QSize(40, 30), QImage::Format_RGB32);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(40, 30));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(LiveImages(), before + 1);
    {
      QImage copy = image;  // shares the pixels
      EXPECT_EQ(LiveImages(), before + 1);
      image = QImage();
      EXPECT_EQ(LiveImages(), before + 1) << "the copy still holds the pixels";
      // Declared after the copy, the painter is destroyed before it and does not outlive the image
      // it paints on.
      QPainter painter(&copy);
      painter.fillRect(copy.rect(), Qt::red);
    }
    EXPECT_EQ(LiveImages(), before);
  }
  EXPECT_EQ(LiveImages(), before);
}

TEST(CRNCountedImage, PixelsCanBeDrawnAndReadBack) {
  // Odd widths in a 24-bit format: the rows are padded as QImage wants.
  QImage image = NewCountedImage(QSize(3, 2), QImage::Format_RGB888);
  ASSERT_FALSE(image.isNull());
  image.fill(QColor(10, 20, 30));
  image.setPixelColor(2, 1, QColor(200, 100, 50));
  EXPECT_EQ(image.pixelColor(0, 0), QColor(10, 20, 30));
  EXPECT_EQ(image.pixelColor(2, 1), QColor(200, 100, 50));
  // Three pixels of 3 bytes make 9, so a row must be padded to a multiple of 4.
  EXPECT_EQ(image.bytesPerLine() % 4, 0);
}

TEST(CRNCountedImage, ALeakedImageStaysInTheFigure) {
  // Without a kind, the figure takes in images too.
  const int64_t before = LiveGraphicsObjects();
  auto* leaked = new QImage(NewCountedImage(QSize(4, 4), QImage::Format_ARGB32));
  EXPECT_EQ(LiveGraphicsObjects(), before + 1);
  delete leaked;
  EXPECT_EQ(LiveGraphicsObjects(), before);
}

// A refused request returns a null image and must leave the count as it was.
TEST(CRNCountedImage, EmptySizesAndInvalidFormatsMakeNothing) {
  const int64_t before = LiveImages();
  EXPECT_TRUE(NewCountedImage(QSize(0, 10), QImage::Format_RGB32).isNull());
  EXPECT_TRUE(NewCountedImage(QSize(10, -1), QImage::Format_RGB32).isNull());
  EXPECT_TRUE(NewCountedImage(QSize(10, 10), QImage::Format_Invalid).isNull());
  EXPECT_EQ(LiveImages(), before);
}

}  // namespace
}  // namespace crn
