// A bitmap holding pixels is one live graphics object of the process, from
// its allocation until its pixels are freed, however they move.
#include <gtest/gtest.h>

#include <memory>

#include "ai/CRNBitmap.h"
#include "platform/GraphicsObjects.h"

namespace {

int64_t LiveBitmaps() { return crn::LiveGraphicsObjects(crn::TGraphicsObjectKind::Bitmap); }

TEST(CRNBitmapCount, PixelsCountFromAllocationToRelease) {
  const int64_t before = LiveBitmaps();
  {
    TCRNBitmap empty;
    EXPECT_EQ(LiveBitmaps(), before) << "a bitmap without pixels holds nothing";
    TCRNBitmap bitmap(64, 32, pf24bit);
    EXPECT_EQ(LiveBitmaps(), before + 1);
    bitmap.SetSize(32, 32);  // new pixels replace the old ones
    EXPECT_EQ(LiveBitmaps(), before + 1);
    bitmap.SetPixelFormat(pf32bit);  // converted through a temporary
    EXPECT_EQ(LiveBitmaps(), before + 1);
    empty.Assign(bitmap);
    EXPECT_EQ(LiveBitmaps(), before + 2);
    bitmap.SetSize(0, 0);
    EXPECT_EQ(LiveBitmaps(), before + 1);
  }
  EXPECT_EQ(LiveBitmaps(), before);
}

TEST(CRNBitmapCount, ALeakedBitmapStaysInTheFigure) {
  const int64_t before = crn::LiveGraphicsObjects();
  auto leaked = std::make_unique<TCRNBitmap>(8, 8, pf24bit);
  TCRNBitmap* kept = leaked.release();
  EXPECT_EQ(crn::LiveGraphicsObjects(), before + 1);
  delete kept;
  EXPECT_EQ(crn::LiveGraphicsObjects(), before);
}

}  // namespace
