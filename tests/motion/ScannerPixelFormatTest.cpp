// The scan reads every pixel format a decoder hands out: the same scene
// stored as 8-bit and 10-bit YUV, RGB, palette and 16-bit grey gives the
// same events, and every back-end gives bit-identical samples per format.
#include <gtest/gtest.h>

#include <cstdlib>

#include "motion/LumaFrame.h"
#include "motion/QZFastMotionScanner.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::VideoFixture;

namespace {

// A still grey scene in which a lighter box moves from 2 s to 4 s, then rests.
constexpr const char* kScene =
    "-filter_complex \"color=c=0x404040:s=192x108:r=25:d=6[bg];color=c=0x787878:s=24x24:r=25[box];"
    "[bg][box]overlay=x='if(lt(t,2),10,if(lt(t,4),10+(t-2)*70,150))':y=40:shortest=1\" ";

struct Format {
  const char* file;
  const char* encode;
  bool converted;  // plane 0 is not 8-bit luma
};

const Format kFormats[] = {
    {"pixfmt-yuv420p.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", false},
    {"pixfmt-nv12.mkv", "-c:v rawvideo -pix_fmt nv12", false},
    {"pixfmt-yuv420p10le.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le", true},
    {"pixfmt-rgb24.mkv", "-c:v png -pix_fmt rgb24", true},
    {"pixfmt-bgr0.mkv", "-c:v ffv1 -pix_fmt bgr0", true},
    {"pixfmt-pal8.mkv", "-c:v png -pix_fmt pal8", true},
    {"pixfmt-gray16le.mkv", "-c:v ffv1 -pix_fmt gray16le", true},
};

std::unique_ptr<TQZMotionAnalysisResult> Scan(const fs::path& clip, TQZMotionBackend backend) {
  TQZFastMotionScanner s;
  s.SetFileName(clip.string());
  s.SetMotionBackend(backend);
  return s.Analyze();
}

}  // namespace

TEST(ScannerPixelFormats, EveryFormatGivesTheSameEventsOnEveryBackend) {
  fs::path reference = VideoFixture(kFormats[0].file, kScene + std::string(kFormats[0].encode));
  ASSERT_FALSE(reference.empty());
  auto expected = Scan(reference, mbScalarReference);
  ASSERT_EQ(expected->ErrorMessage, "");
  ASSERT_EQ(expected->Events().size(), 1u);

  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.file);
    fs::path clip = VideoFixture(f.file, kScene + std::string(f.encode));
    ASSERT_FALSE(clip.empty());
    auto scalar = Scan(clip, mbScalarReference);
    ASSERT_EQ(scalar->ErrorMessage, "");
    ASSERT_EQ(scalar->Events().size(), 1u);
    // Within one analysed frame (200 ms at the default rate) of the 8-bit clip.
    EXPECT_LE(std::llabs(scalar->Events()[0]->StartTimeMs - expected->Events()[0]->StartTimeMs), 200);
    EXPECT_LE(std::llabs(scalar->Events()[0]->EndTimeMs - expected->Events()[0]->EndTimeMs), 200);

    for (TQZMotionBackend backend : {mbScalarOptimized, mbSSE41, mbNativeSSE2, mbNativeAVX2, mbAuto}) {
      SCOPED_TRACE(MotionBackendName(backend));
      auto r = Scan(clip, backend);
      ASSERT_EQ(r->ErrorMessage, "");
      ASSERT_EQ(r->Samples().size(), scalar->Samples().size());
      for (size_t i = 0; i < r->Samples().size(); ++i) {
        const TQZMotionSample& a = r->Samples()[i];
        const TQZMotionSample& b = scalar->Samples()[i];
        ASSERT_TRUE(a.TimeMs == b.TimeMs && a.HasMotion == b.HasMotion && a.MotionScore == b.MotionScore &&
                    a.AreaPercent == b.AreaPercent)
            << "sample " << i;
      }
    }
  }
}

TEST(ScannerPixelFormats, EightBitLumaLayoutsAreReadWithoutConversion) {
  struct Case {
    AVPixelFormat format;
    bool direct;
  } cases[] = {
      {AV_PIX_FMT_YUV420P, true},    {AV_PIX_FMT_YUVJ422P, true},    {AV_PIX_FMT_YUV444P, true},
      {AV_PIX_FMT_NV12, true},       {AV_PIX_FMT_NV21, true},        {AV_PIX_FMT_GRAY8, true},
      {AV_PIX_FMT_YUV420P10LE, false}, {AV_PIX_FMT_P010LE, false},    {AV_PIX_FMT_RGB24, false},
      {AV_PIX_FMT_BGR0, false},      {AV_PIX_FMT_PAL8, false},       {AV_PIX_FMT_GRAY16LE, false},
      {AV_PIX_FMT_YUYV422, false},   {AV_PIX_FMT_NONE, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEightBitLumaFormat(c.format), c.direct) << c.format;
}

// A 10-bit picture's luma, converted, is the 8-bit luma of the same values
// (limited range kept), and an 8-bit frame passes through untouched.
TEST(ScannerPixelFormats, ConvertsTenBitLumaToTheSameEightBitValues) {
  AVFrame* ten = av_frame_alloc();
  ten->format = AV_PIX_FMT_YUV420P10LE;
  ten->width = 8;
  ten->height = 2;
  ten->color_range = AVCOL_RANGE_MPEG;
  ASSERT_EQ(av_frame_get_buffer(ten, 0), 0);
  for (int y = 0; y < 2; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(ten->data[0] + y * ten->linesize[0]);
    for (int x = 0; x < 8; ++x) row[x] = static_cast<uint16_t>((16 + x * 20) << 2);
  }
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < 1; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(ten->data[p] + y * ten->linesize[p]);
      for (int x = 0; x < 4; ++x) row[x] = 512;
    }
  TLumaFrameConverter converter;
  const AVFrame* gray = converter.Luma(ten);
  ASSERT_NE(gray, nullptr);
  EXPECT_EQ(gray->format, AV_PIX_FMT_GRAY8);
  EXPECT_EQ(gray->width, 8);
  for (int x = 0; x < 8; ++x) EXPECT_NEAR(gray->data[0][gray->linesize[0] + x], 16 + x * 20, 1) << x;
  EXPECT_EQ(converter.ConvertedFrames(), 1);

  AVFrame* eight = av_frame_alloc();
  eight->format = AV_PIX_FMT_NV12;
  eight->width = 8;
  eight->height = 2;
  ASSERT_EQ(av_frame_get_buffer(eight, 0), 0);
  EXPECT_EQ(converter.Luma(eight), eight);
  EXPECT_EQ(converter.ConvertedFrames(), 1);
  EXPECT_EQ(converter.Luma(nullptr), nullptr);

  // P010 keeps its 10 bits at the top of each word.
  AVFrame* p010 = av_frame_alloc();
  p010->format = AV_PIX_FMT_P010LE;
  p010->width = 8;
  p010->height = 2;
  ASSERT_EQ(av_frame_get_buffer(p010, 0), 0);
  for (int y = 0; y < 2; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(p010->data[0] + y * p010->linesize[0]);
    for (int x = 0; x < 8; ++x) row[x] = static_cast<uint16_t>((16 + x * 20) << 8);
  }
  gray = converter.Luma(p010);
  ASSERT_NE(gray, nullptr);
  for (int x = 0; x < 8; ++x) EXPECT_NEAR(gray->data[0][x], 16 + x * 20, 1) << x;
  EXPECT_EQ(converter.ConvertedFrames(), 2);
  av_frame_free(&p010);
  av_frame_free(&ten);
  av_frame_free(&eight);
}
