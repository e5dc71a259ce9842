/*
 * Checks bitmaps and the steps that turn a picture into a model's input tensor. A small coloured
 * bitmap or a hand-made frame goes in, and single pixels, tensor values, letterbox figures and
 * profile numbers are compared with values worked out by hand. Paint writes a known colour and
 * Pixel reads it back, so the expected bytes stand next to the colours that caused them. Several
 * tests pass one workspace or one scaler context through successive calls, so the order of those
 * calls matters: a later check may depend on what an earlier call left there.
 */
#include "ai/ImagePreprocessor.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstring>

#include "media/FFmpegHandles.h"

namespace {

// Takes the colour in the order the bytes lie in memory, while FillRect takes red first. Paint(b,
// 10, 20, 30) therefore gives a pixel whose bytes 0, 1 and 2 are 10, 20 and 30.
void Paint(TCRNBitmap& bitmap, uint8_t blue, uint8_t green, uint8_t red) {
  bitmap.FillRect(0, 0, bitmap.Width(), bitmap.Height(), red, green, blue);
}

// Goes through ScanLine, so y counts from the top of the picture in either row order. The bitmap
// must have pixels, because an empty one has a null row.
const uint8_t* Pixel(const TCRNBitmap& bitmap, int x, int y) {
  return bitmap.ScanLine(y) + x * bitmap.BytesPerPixel();
}

}  // namespace

// Covers the row layout, clipping, copying and format change that the preprocessing tests further
// down build on. A row of three 24-bit pixels needs 9 bytes and is padded to 32; stored bottom-up,
// row 1 lies 32 bytes before row 0.
TEST(CRNBitmap, RowsFormatsAndCopies) {
  TCRNBitmap bottomUp(3, 2, pf24bit);
  EXPECT_EQ(bottomUp.ScanLine(1) - bottomUp.ScanLine(0), -32) << "rows are 32-byte aligned, stored bottom-up";
  TCRNBitmap topDown(3, 2, pf24bit, TBitmapRowOrder::TopDown);
  EXPECT_EQ(topDown.ScanLine(1) - topDown.ScanLine(0), 32);
  EXPECT_EQ(TCRNBitmap().ScanLine(0), nullptr);

  TCRNBitmap argb(2, 2, pf32bit);
  // The right and bottom edges are exclusive, so x from -5 to 1 leaves column 0 and y from -5 to 9
  // leaves both rows. The fill also sets the fourth byte to 255.
  argb.FillRect(-5, -5, 1, 9, 30, 20, 10);  // clipped to column 0
  EXPECT_EQ(Pixel(argb, 0, 1)[0], 10);
  EXPECT_EQ(Pixel(argb, 0, 1)[2], 30);
  EXPECT_EQ(Pixel(argb, 0, 1)[3], 255);
  EXPECT_EQ(Pixel(argb, 1, 1)[0], 0);

  // Assign takes over size and pixel format but keeps the target's own row order, so code that
  // holds row pointers or a stride must fetch them again afterwards.
  topDown.Assign(argb);
  EXPECT_EQ(topDown.PixelFormat(), pf32bit);
  EXPECT_EQ(topDown.Width(), 2);
  EXPECT_EQ(topDown.RowOrder(), TBitmapRowOrder::TopDown);
  // Dropping to 24 bits keeps the colours in place: the painted column still reads 10, 20, 30 and
  // the untouched one 0.
  topDown.SetPixelFormat(pf24bit);
  EXPECT_EQ(topDown.BytesPerPixel(), 3);
  EXPECT_EQ(Pixel(topDown, 0, 0)[0], 10);
  EXPECT_EQ(Pixel(topDown, 0, 0)[1], 20);
  EXPECT_EQ(Pixel(topDown, 0, 0)[2], 30);
  EXPECT_EQ(Pixel(topDown, 1, 0)[0], 0);
}

TEST(CRNBitmap, AreaStretch) {
  // 4 x 2 source: columns 0-1 black, 2-3 white; halved it averages pairs.
  TCRNBitmap source(4, 2, pf24bit);
  source.FillRect(2, 0, 4, 2, 255, 255, 255);
  TCRNBitmap target(3, 3, pf24bit);
  Paint(target, 1, 2, 3);
  // The arguments are left, top, width and height, unlike FillRect's four edges. The rectangle
  // covers the pixels (1, 1) and (2, 1), and each is the mean of a 2 x 2 block of the source.
  target.StretchDraw(1, 1, 2, 1, source);
  EXPECT_EQ(Pixel(target, 1, 1)[0], 0);
  EXPECT_EQ(Pixel(target, 2, 1)[0], 255);
  EXPECT_EQ(Pixel(target, 0, 0)[0], 1) << "outside the rectangle nothing changes";
  EXPECT_EQ(Pixel(target, 1, 2)[2], 3);

  // Three source columns into two: the middle one is shared half and half.
  TCRNBitmap three(3, 1, pf24bit);
  three.FillRect(0, 0, 1, 1, 0, 0, 90);
  three.FillRect(1, 0, 2, 1, 0, 0, 30);
  three.FillRect(2, 0, 3, 1, 0, 0, 0);
  TCRNBitmap two(2, 1, pf24bit);
  // Each target pixel covers 1.5 source columns, so the weights are 1 and 0.5. An implementation
  // that picks the nearest column would give 90 or 30 instead of 70.
  two.StretchDraw(0, 0, 2, 1, three);
  EXPECT_EQ(Pixel(two, 0, 0)[0], 70);  // (90 + 0.5 x 30) / 1.5
  EXPECT_EQ(Pixel(two, 1, 0)[0], 10);  // (0.5 x 30 + 0) / 1.5

  // Enlarging a constant picture keeps it constant; a partly visible
  // rectangle is clipped.
  TCRNBitmap small(2, 2, pf24bit);
  Paint(small, 77, 88, 99);
  TCRNBitmap big(5, 5, pf24bit);
  // The rectangle spans columns -3 to 3 and rows 2 to 8, of which columns 0 to 3 and rows 2 to 4
  // are visible. The checks take its first and last visible pixels and the row just above it.
  big.StretchDraw(-3, 2, 7, 7, small);
  EXPECT_EQ(Pixel(big, 0, 2)[0], 77);
  EXPECT_EQ(Pixel(big, 3, 4)[2], 99);
  EXPECT_EQ(Pixel(big, 0, 1)[0], 0);
}

// Follows the workspace's Source bitmap, which stays empty unless the input has to be copied: on
// request, or because its format is not 24-bit.
TEST(ImagePreprocessor, SourceIsCopiedOnlyWhenNeeded) {
  const auto spec = TImagePreprocessSpec::Default();
  TImagePreprocessWorkspace ws;
  TSingleArray tensor;
  TLetterboxInfo lb;
  TPreprocessProfile profile;

  TCRNBitmap rgb24(8, 4, pf24bit);
  Paint(rgb24, 10, 20, 30);
  ASSERT_TRUE(PreprocessBitmapWithSpec(&rgb24, spec, &ws, tensor, lb, profile));
  EXPECT_EQ(ws.Source->Width(), 0) << "a 24-bit bitmap is read in place";

  ws.UseLegacySourceCopy = true;
  ASSERT_TRUE(PreprocessBitmapWithSpec(&rgb24, spec, &ws, tensor, lb, profile));
  EXPECT_EQ(ws.Source->Width(), 8);
  EXPECT_EQ(ws.Source->PixelFormat(), pf24bit);

  // A new workspace, because the Source of the first one already holds the 8-pixel-wide copy and
  // would hide whether this call made its own.
  TImagePreprocessWorkspace fresh;
  TCRNBitmap argb(6, 3, pf32bit);
  Paint(argb, 10, 20, 30);
  ASSERT_TRUE(PreprocessBitmapWithSpec(&argb, spec, &fresh, tensor, lb, profile));
  EXPECT_EQ(fresh.Source->Width(), 6);
  EXPECT_EQ(fresh.Source->PixelFormat(), pf24bit);
  EXPECT_EQ(argb.PixelFormat(), pf32bit) << "the input itself is left alone";
  EXPECT_EQ(tensor[0], 10.0f);                // blue, first pixel
  // The default tensor is planar with blue first, so the red plane starts after two planes of 640
  // x 640 values. The 6 x 3 picture grows by 640 / 6, which makes it 640 x 320.
  EXPECT_EQ(tensor[2 * 640 * 640], 30.0f);    // red
  EXPECT_EQ(lb.ResizedWidth, 640);
  EXPECT_EQ(lb.ResizedHeight, 320);
}

TEST(ImagePreprocessor, FullHdLetterboxTopLeft) {
  TCRNBitmap frame(1920, 1080, pf24bit);
  Paint(frame, 40, 50, 60);
  // The picture shrinks to a third, so source rows 1077 to 1079 become exactly canvas row 359.
  // That last picture row must be pure white, with no padding mixed in.
  frame.FillRect(0, 1077, 1920, 1080, 255, 255, 255);  // a white bottom edge
  auto spec = TImagePreprocessSpec::Default();
  TImagePreprocessWorkspace ws;
  TSingleArray tensor;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  ASSERT_TRUE(PreprocessBitmapWithSpec(&frame, spec, &ws, tensor, lb, profile));
  EXPECT_EQ(lb.ResizedWidth, 640);
  EXPECT_EQ(lb.ResizedHeight, 360);
  // This refers to the workspace's own bitmap, so after the centered call below the same name
  // shows the new picture.
  const TCRNBitmap& canvas = *ws.Letterboxed;
  ASSERT_EQ(canvas.Width(), 640);
  ASSERT_EQ(canvas.Height(), 640);
  EXPECT_EQ(Pixel(canvas, 0, 0)[0], 40);
  EXPECT_EQ(Pixel(canvas, 639, 358)[2], 60);
  EXPECT_EQ(Pixel(canvas, 5, 359)[0], 255);
  // Row 360 is the first one below the picture. The padding value 114 has to fill the rest of the
  // canvas, at both its left and right edge.
  for (int y : {360, 500, 639}) {
    EXPECT_EQ(Pixel(canvas, 0, y)[0], 114) << y;
    EXPECT_EQ(Pixel(canvas, 639, y)[2], 114) << y;
  }
  // Counts the scaled picture alone, without the padding rows. The stride is negative because the
  // canvas is stored bottom-up, so code that walks it must add the signed value.
  EXPECT_EQ(profile.ImagePixelsWritten, 640 * 360);
  EXPECT_EQ(profile.PackedStride, canvas.ScanLine(1) - canvas.ScanLine(0));
  EXPECT_LT(profile.PackedStride, 0);
  EXPECT_EQ(tensor.size(), 3u * 640 * 640);
  EXPECT_EQ(tensor[0], 40.0f);
  EXPECT_EQ(tensor[359 * 640 + 7], 255.0f);
  EXPECT_EQ(tensor[360 * 640], 114.0f);
  // The caller gets the workspace's buffer and no private copy of it.
  EXPECT_TRUE(tensor.SharesWith(ws.TensorWorkspace->Tensor()));

  // Centered: the picture moves down by 140 rows.
  spec.ResizePolicy = irpLetterboxCentered;
  // The free height is 640 - 360 = 280 rows, half of it above the picture. Row 139 is thus the
  // last padding row and row 140 the first picture row.
  ASSERT_TRUE(PreprocessBitmapWithSpec(&frame, spec, &ws, tensor, lb, profile));
  EXPECT_EQ(lb.PadY, 140.0f);
  EXPECT_EQ(Pixel(canvas, 0, 139)[0], 114);
  EXPECT_EQ(Pixel(canvas, 0, 140)[0], 40);
  EXPECT_EQ(tensor[139 * 640], 114.0f);
  EXPECT_EQ(tensor[140 * 640], 40.0f);
}

TEST(ImagePreprocessor, StretchAndSingleRow) {
  // A single-row bitmap: its stride is taken as 3 x width.
  TCRNBitmap row(5, 1, pf24bit);
  // Column x gets red 10x, green 10x + 1 and blue 10x + 2, so a swapped channel or a shifted
  // column shows up as a wrong number.
  for (int x = 0; x < 5; ++x) row.FillRect(x, 0, x + 1, 1, uint8_t(x * 10), uint8_t(x * 10 + 1), uint8_t(x * 10 + 2));
  auto spec = TImagePreprocessSpec::Default();
  // The input size equals the bitmap's, so scaling must return the values exactly. With one row
  // there is no second row to measure the stride from.
  spec.InputWidth = 5;
  spec.InputHeight = 1;
  spec.ResizePolicy = irpStretch;
  spec.ChannelOrder = icoRGB;
  TImagePreprocessWorkspace ws;
  TSingleArray tensor;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  ASSERT_TRUE(PreprocessBitmapWithSpec(&row, spec, &ws, tensor, lb, profile));
  // Stretching has no padding step, so the whole resize time is the scaler's time. The workspace
  // is new, so this call had to create the scaler context.
  EXPECT_EQ(profile.ResizeLetterboxMs, profile.SwsScaleMs);
  EXPECT_TRUE(profile.SwsContextCreated);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(tensor[x], x * 10.0f);           // red
    EXPECT_EQ(tensor[5 + x], x * 10.0f + 1);   // green
    EXPECT_EQ(tensor[10 + x], x * 10.0f + 2);  // blue
  }

  // The same through a letterbox policy (single-row canvas).
  spec.ResizePolicy = irpLetterboxTopLeft;
  ASSERT_TRUE(PreprocessBitmapWithSpec(&row, spec, &ws, tensor, lb, profile));
  // In planes of five values, index 4 is red and index 14 is blue, both of the last column.
  EXPECT_EQ(tensor[4], 40.0f);
  EXPECT_EQ(tensor[14], 42.0f);
}

TEST(ImagePreprocessor, NormalizeModesAndFailures) {
  TCRNBitmap bitmap(40, 20, pf24bit);
  // Blue 0 and red 255 set the smallest and largest tensor value, since the padding value 114 lies
  // between them.
  Paint(bitmap, 0, 128, 255);
  TSingleArray tensor;
  TLetterboxInfo lb;
  TPreprocessProfile profile;
  ASSERT_TRUE(PreprocessBitmap(&bitmap, 32, 32, otlNHWC, icoBGR, nmZeroTo255, tensor, lb, profile));
  EXPECT_EQ(profile.TensorMin, 0.0f);
  EXPECT_EQ(profile.TensorMax, 255.0f);
  EXPECT_EQ(tensor.size(), 32u * 32 * 3);
  // With interleaved channels this is the first value of row 31. The 40 x 20 picture shrinks by
  // 0.8 to 32 x 16, so rows 16 to 31 are padding.
  EXPECT_EQ(tensor[3 * 32 * 31], 114.0f);
  EXPECT_EQ(tensor.UseCount(), 1) << "the tensor outlives the call's workspace";

  ASSERT_TRUE(PreprocessBitmap(&bitmap, 32, 32, otlNHWC, icoBGR, nmZeroToOne, tensor, lb, profile));
  EXPECT_EQ(profile.TensorMin, 0.0f);
  EXPECT_FLOAT_EQ(profile.TensorMax, 1.0f);
  EXPECT_FLOAT_EQ(tensor[3 * 32 * 31], 114.0f / 255.0f);
  EXPECT_EQ(lb.Scale, 0.8f);

  TImagePreprocessWorkspace ws;
  TCRNBitmap empty;
  auto bad = TImagePreprocessSpec::Default();
  // A channel scale that is not finite makes the whole spec invalid, although the bitmap and
  // workspace passed with it are fine.
  bad.ChannelScale[1] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(PreprocessBitmapWithSpec(nullptr, TImagePreprocessSpec::Default(), &ws, tensor, lb, profile));
  EXPECT_FALSE(PreprocessBitmapWithSpec(&empty, TImagePreprocessSpec::Default(), &ws, tensor, lb, profile));
  EXPECT_FALSE(PreprocessBitmapWithSpec(&bitmap, TImagePreprocessSpec::Default(), nullptr, tensor, lb, profile));
  EXPECT_FALSE(PreprocessBitmapWithSpec(&bitmap, bad, &ws, tensor, lb, profile));
  // A refused call clears the profile, so the pixel count of the last successful call does not
  // survive in it.
  EXPECT_EQ(profile.ImagePixelsWritten, 0);
  EXPECT_FALSE(PreprocessBitmapWithWorkspace(&bitmap, 0, 32, otlNCHW, icoBGR, nmZeroTo255, &ws, tensor, lb, profile));
}

TEST(ImagePreprocessor, OrigTargetSizes) {
  TOnnxTensorData tensor;
  // Width comes before height in the values, the reverse of the order in an image tensor's shape.
  ASSERT_TRUE(MakeOrigTargetSizesTensor(1920, 1080, "orig_target_sizes", tensor));
  EXPECT_EQ(tensor.Name, "orig_target_sizes");
  EXPECT_EQ(tensor.ElementType, 7);
  EXPECT_EQ(tensor.Shape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(tensor.Int64Data.Values(), (std::vector<int64_t>{1920, 1080}));
  // The same tensor object is passed again on purpose: a refused size must empty the fields that
  // the successful call filled.
  EXPECT_FALSE(MakeOrigTargetSizesTensor(0, 1080, "orig_target_sizes", tensor));
  EXPECT_EQ(tensor.Name, "");
  EXPECT_EQ(tensor.ElementType, 0);
  EXPECT_TRUE(tensor.Shape.empty());
  EXPECT_TRUE(tensor.Int64Data.empty());
  EXPECT_FALSE(MakeOrigTargetSizesTensor(5, -1, "x", tensor));
}

TEST(ImagePreprocessor, FrameToBitmap) {
  auto frame = crn::av::MakeFrame();
  frame->width = 3;
  frame->height = 2;
  frame->format = AV_PIX_FMT_BGR24;
  ASSERT_EQ(av_frame_get_buffer(frame.get(), 32), 0);
  // Byte i of row y holds 10y + i, so each expected value names its place: the last byte of row 1
  // is 18. Rows are reached through linesize, which may be larger than the 9 bytes used.
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 9; ++i) frame->data[0][y * frame->linesize[0] + i] = static_cast<uint8_t>(10 * y + i);

  TCRNBitmap bitmap(1, 1, pf32bit);  // made 24-bit and frame-sized
  crn::av::SwsContextPtr context;
  const auto before = bitmap.Modifications();
  ASSERT_TRUE(AVFrameToBitmap(frame.get(), &bitmap, context, false));
  EXPECT_EQ(context, nullptr) << "without reuse the variable stays untouched";
  EXPECT_GT(bitmap.Modifications(), before);
  EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
  EXPECT_EQ(bitmap.Width(), 3);
  // Row 0 of the frame is row 0 of the (bottom-up) bitmap.
  EXPECT_EQ(Pixel(bitmap, 0, 0)[0], 0);
  EXPECT_EQ(Pixel(bitmap, 2, 0)[2], 8);
  EXPECT_EQ(Pixel(bitmap, 0, 1)[0], 10);
  EXPECT_EQ(Pixel(bitmap, 2, 1)[2], 18);

  // A YUV frame, top half bright, bottom half dark, with a kept context.
  auto yuv = crn::av::MakeFrame();
  yuv->width = 16;
  yuv->height = 16;
  yuv->format = AV_PIX_FMT_YUV420P;
  ASSERT_EQ(av_frame_get_buffer(yuv.get(), 32), 0);
  for (int y = 0; y < 16; ++y) std::memset(yuv->data[0] + y * yuv->linesize[0], y < 8 ? 200 : 50, 16);
  // In this format the chroma planes have half the height, hence 8 rows. The value 128 is neutral,
  // so the picture is grey and its green byte follows the brightness alone.
  for (int p = 1; p < 3; ++p) std::memset(yuv->data[p], 128, size_t(yuv->linesize[p]) * 8);
  TCRNBitmap picture;
  ASSERT_TRUE(AVFrameToBitmap(yuv.get(), &picture, context, true));
  ASSERT_NE(context, nullptr);
  // The bounds leave room for either luma range: 200 becomes about 214 from limited range and
  // stays 200 from full range. Rows 1 and 14 lie well away from the edge between the halves.
  EXPECT_GT(Pixel(picture, 5, 1)[1], 180);
  EXPECT_LT(Pixel(picture, 5, 14)[1], 60);
  SwsContext* const kept = context.get();
  ASSERT_TRUE(AVFrameToBitmap(yuv.get(), &picture, context, true));
  EXPECT_EQ(context.get(), kept) << "frames of one size and format keep the context";
  // A frame of another size and format may follow with the same context variable, and the bitmap
  // takes on the new size.
  ASSERT_TRUE(AVFrameToBitmap(frame.get(), &picture, context, true));
  EXPECT_EQ(picture.Width(), 3);
  // Cleared so that the last check of this test can show that the refused calls leave no context
  // behind.
  context.reset();

  EXPECT_FALSE(AVFrameToBitmap(nullptr, &picture, context, true));
  EXPECT_FALSE(AVFrameToBitmap(frame.get(), nullptr, context, true));
  frame->format = 9999;
  EXPECT_FALSE(AVFrameToBitmap(frame.get(), &picture, context, true));
  EXPECT_EQ(context, nullptr);
}

TEST(ImagePreprocessor, CommandLineSwitches) {
  struct Case {
    std::vector<std::string> arguments;
    TImagePreprocessBackend backend;
    bool retry;
  };
  // Switch names and backend names ignore case, and other arguments are skipped. An unknown
  // backend, or the switch without a value, leaves the default. The retry switch must match as a
  // whole, so a trailing =1 or a leading space turns it into an ordinary argument.
  const Case cases[] = {
      {{}, ipbFFmpegRaw, false},
      {{"--ai-preprocess-backend=legacy"}, ipbLegacyVclBitmap, false},
      {{"--AI-Preprocess-Backend=BITMAP", "video.mp4"}, ipbLegacyVclBitmap, false},
      {{"--ai-preprocess-legacy-retry"}, ipbFFmpegRaw, true},
      {{"--ai-preprocess-backend=ffmpeg", "--ai-preprocess-backend=bitmap2", "--ai-preprocess-backend"},
       ipbFFmpegRaw, false},
      {{"x", "--ai-preprocess-legacy-retry", "--ai-preprocess-backend=legacy"}, ipbLegacyVclBitmap, true},
      {{"--ai-preprocess-legacy-retry=1", " --ai-preprocess-legacy-retry"}, ipbFFmpegRaw, false},
  };
  for (const auto& c : cases) {
    const auto switches = ParseAiPreprocessSwitches(c.arguments);
    EXPECT_EQ(switches.PreprocessBackend, c.backend);
    EXPECT_EQ(switches.AllowLegacyPreprocessRetry, c.retry);
  }
  // This test program runs without the switches.
  EXPECT_EQ(AiPreprocessSwitches().PreprocessBackend, ipbFFmpegRaw);
  // Both calls hand out the same object, so callers may keep the reference.
  EXPECT_EQ(&AiPreprocessSwitches(), &AiPreprocessSwitches());
}
