/*
 * Runs the detector end to end on small generated models and synthetic pictures, each a plain
 * background with at most one white square. The tests load a model, let the detector pick its
 * family and input settings, pass in a video frame or bitmap, and compare the box found with the
 * square drawn. Others cover error texts, buffer reuse, fallback between preprocessing paths and
 * recovery from GPU failures. Captured log lines serve as evidence for steps that the results
 * alone do not show. Options that concern loading, such as the preprocessing backend, are set
 * before the load.
 */
#include "ai/YoloXOnnxDetector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/FFmpegHandles.h"
#include "tests/ai/DetectorTestSupport.h"

namespace {
namespace fs = std::filesystem;
using crn::test::DetectorModel;
using crn::test::DirectMLShimFolder;
using crn::test::FakeGpuAdapter;
using crn::test::LogLines;
using crn::test::ScopedEnv;

// The three families share a 160 x 160 input, so the same frames and tolerances suit them all. The
// row count of the RT-DETR model reappears in its log line as 20 queries.
fs::path Yolox160() { return DetectorModel("det-yolox-160.onnx", "yolox --width 160 --height 160 --rows 50"); }
fs::path YoloV8160() { return DetectorModel("det-yolov8-160.onnx", "yolov8 --width 160 --height 160"); }
fs::path RtDetr160() { return DetectorModel("det-rtdetr-160.onnx", "rtdetr --width 160 --height 160 --rows 20"); }

using crn::av::FramePtr;

// A frame of the background grey with a white square at [x0, x1) x [y0, y1).
FramePtr MakeFrame(int w, int h, AVPixelFormat format, TRect square, int background = 60) {
  // The buffer can be allocated only once width, height and format are set, because these decide
  // the plane sizes. Rows are then addressed through linesize, since FFmpeg may pad a row beyond
  // its visible pixels.
  FramePtr frame = crn::av::MakeFrame();
  frame->width = w;
  frame->height = h;
  frame->format = format;
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  // The right and bottom edges are exclusive, so a square of {0, 0, 0, 0} contains no pixel and
  // yields a plain background frame.
  auto inside = [&](int x, int y) { return x >= square.Left && x < square.Right && y >= square.Top && y < square.Bottom; };
  if (format == AV_PIX_FMT_BGR24) {
    for (int y = 0; y < h; ++y) {
      uint8_t* row = frame->data[0] + y * frame->linesize[0];
      for (int x = 0; x < w; ++x) std::memset(row + 3 * x, inside(x, y) ? 255 : background, 3);
    }
  } else {
    for (int y = 0; y < h; ++y) {
      // Luma uses the limited range, where white is 235 and black is 16. The default background of
      // 60 is therefore stored as 76.
      for (int x = 0; x < w; ++x) frame->data[0][y * frame->linesize[0] + x] = inside(x, y) ? 235 : 16 + background;
    }
    // Both chroma planes are filled with 128, which means no colour. Their size is half the frame
    // rounded up, so an odd width of 5 needs 3 chroma samples per row.
    for (int p = 1; p <= 2; ++p) {
      for (int y = 0; y < (h + 1) / 2; ++y) std::memset(frame->data[p] + y * frame->linesize[p], 128, (w + 1) / 2);
    }
  }
  return frame;
}

// Ties a detector to a log that records what its runner reports. The log is declared first, so it
// is built before the detector and destroyed after it, and the callback has a live target during
// the detector's whole lifetime. The second constructor takes a separate runtime, which the
// DirectML tests need.
struct Detector {
  Detector() { detector.Runner().SetOnLog(log.Proc()); }
  explicit Detector(TOnnxRuntimeApi& runtime) : detector(runtime) { detector.Runner().SetOnLog(log.Proc()); }
  LogLines log;
  TYoloXOnnxDetector detector;
};

// Compares the four edges separately, so a failure names the edge that is off. The checks are
// non-fatal, and the text identifies the case inside a loop.
void ExpectNear(const TRect& actual, const TRect& expected, int tolerance, const std::string& what) {
  EXPECT_NEAR(actual.Left, expected.Left, tolerance) << what;
  EXPECT_NEAR(actual.Top, expected.Top, tolerance) << what;
  EXPECT_NEAR(actual.Right, expected.Right, tolerance) << what;
  EXPECT_NEAR(actual.Bottom, expected.Bottom, tolerance) << what;
}

}  // namespace

TEST(YoloXOnnxDetector, Defaults) {
  TYoloXOnnxDetector d;
  EXPECT_EQ(d.InputSize(), 640);
  EXPECT_EQ(d.InputWidth(), 640);
  EXPECT_EQ(d.InputHeight(), 640);
  EXPECT_FLOAT_EQ(d.ConfidenceThreshold(), 0.3f);
  EXPECT_FLOAT_EQ(d.NmsThreshold(), 0.45f);
  EXPECT_EQ(d.ChannelOrder(), icoBGR);
  EXPECT_EQ(d.NormalizeMode(), nmZeroTo255);
  EXPECT_EQ(d.DecodeMode(), ydmAuto);
  EXPECT_EQ(d.PreprocessBackend(), ipbFFmpegRaw);
  EXPECT_FALSE(d.AllowLegacyFrameFallback());
  EXPECT_FALSE(d.ReuseBuffers());
  EXPECT_FALSE(d.Runner().ReuseOutputBuffers());
  EXPECT_EQ(d.RtDetrDirectMLSessionRecycleInferences(), 64);
  EXPECT_EQ(d.AdapterKind(), omakUnknown);
  EXPECT_EQ(d.PreprocessSpec().Description(), TImagePreprocessSpec::Default().Description());
  // The recycle interval has a floor of 1: both 0 and -5 are stored as 1, so recycling cannot be
  // switched off with zero or a negative number.
  d.SetRtDetrDirectMLSessionRecycleInferences(0);
  EXPECT_EQ(d.RtDetrDirectMLSessionRecycleInferences(), 1);
  d.SetRtDetrDirectMLSessionRecycleInferences(-5);
  EXPECT_EQ(d.RtDetrDirectMLSessionRecycleInferences(), 1);
  // The setting is forwarded to the runner at once, without a load.
  d.SetReuseBuffers(true);
  EXPECT_TRUE(d.Runner().ReuseOutputBuffers());

  // Detecting before a load fails in the runner.
  FramePtr frame = MakeFrame(64, 48, AV_PIX_FMT_BGR24, {8, 8, 24, 24});
  std::vector<TObjectDetection> dets;
  EXPECT_FALSE(d.DetectFrame(frame.get(), dets));
  EXPECT_EQ(d.LastError(), "Model is not loaded.");
}

TEST(YoloXOnnxDetector, ModelInputDecidesSizeAndRejectsWhatItCannotRun) {
  // The sizes matter for models that load; the failing cases carry zeros that are not read. A
  // dynamic side, given as -1, falls back to the default of 640, and for 512 x 384 the single
  // input size reports 512, the larger side.
  struct Case {
    const char* name;
    fs::path model;
    bool loads;
    std::string error;
    int width, height, size;
  };
  const Case cases[] = {
      {"fixed 512 x 384", DetectorModel("det-yolox-512x384.onnx", "yolox --width 512 --height 384"), true, "", 512,
       384, 512},
      {"dynamic size and batch", DetectorModel("det-yolox-dynamic.onnx", "yolox --width -1 --height -1 --batch -1"),
       true, "", 640, 640, 640},
      {"batch of two", DetectorModel("det-yolox-batch2.onnx", "yolox --batch 2"), false,
       "Unsupported image model batch 2. This analyzer runs one frame per inference.", 0, 0, 0},
      {"one channel", DetectorModel("det-yolox-gray.onnx", "yolox --channels 1"), false,
       "Unsupported image input shape [1, 1, 64, 64]. Expected 3 channels.", 0, 0, 0},
      {"two image inputs", DetectorModel("det-twoimages.onnx", "twoimages"), false,
       "Model has 2 float32 rank-4 inputs; select the image input explicitly.", 0, 0, 0},
  };
  for (const Case& c : cases) {
    Detector d;
    EXPECT_EQ(d.detector.Load(c.model, false), c.loads) << c.name << ": " << d.detector.LastError();
    if (c.loads) {
      EXPECT_EQ(d.detector.InputWidth(), c.width) << c.name;
      EXPECT_EQ(d.detector.InputHeight(), c.height) << c.name;
      EXPECT_EQ(d.detector.InputSize(), c.size) << c.name;
      EXPECT_EQ(d.detector.PreprocessSpec().InputWidth, c.width) << c.name;
      EXPECT_TRUE(d.detector.LastError().empty()) << c.name;
    } else {
      EXPECT_EQ(d.detector.LastError(), c.error) << c.name;
    }
  }

  Detector unsupported;
  EXPECT_FALSE(unsupported.detector.Load(DetectorModel("det-yolox-86.onnx", "yolox --attrs 86"), false));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // signature text that follows the prefix is left unchecked.
  EXPECT_EQ(unsupported.detector.LastError().rfind("Unsupported ONNX detector format. inputs: images float32 "
                                                   "[1, 3, 64, 64] | outputs: output float32 [1, 1, 86] Add a "
                                                   "model-specific adapter for other formats. Expected official "
                                                   "RT-DETR/RT-DETRv2 signature: ",
                                                   0),
            0u)
      << unsupported.detector.LastError();

  Detector missing;
  EXPECT_FALSE(missing.detector.Load("/nonexistent/model.onnx", false));
  EXPECT_EQ(missing.detector.LastError(), "Model file not found: /nonexistent/model.onnx");
}

TEST(YoloXOnnxDetector, FamilySettings) {
  // Expected settings per family. YOLOX takes raw 0 to 255 values in BGR, so its scale is 1, while
  // the other two take RGB scaled by 1/255. RT-DETR alone stretches the picture to the input size
  // instead of letterboxing it, and the YOLOv8 model alone uses the NHWC layout.
  struct Case {
    fs::path model;
    TOnnxModelAdapterKind kind;
    TImageChannelOrder order;
    TNormalizeMode normalize;
    TImageResizePolicy policy;
    TOnnxTensorLayout layout;
    float scale;
    std::string line;
  };
  const Case cases[] = {
      {Yolox160(), omakYoloX, icoBGR, nmZeroTo255, irpLetterboxTopLeft, otlNCHW, 1.0f,
       "Selected ONNX detector adapter: YOLOX."},
      {YoloV8160(), omakAmdYoloV8, icoRGB, nmZeroToOne, irpLetterboxTopLeft, otlNHWC, 1.0f / 255.0f,
       "Selected ONNX detector adapter: AMD YOLOv8 DFL."},
      {RtDetr160(), omakRtDetr, icoRGB, nmZeroToOne, irpStretch, otlNCHW, 1.0f / 255.0f,
       "Selected ONNX detector adapter: RT-DETR."},
  };
  for (const Case& c : cases) {
    Detector d;
    // Starts from the order opposite to the expected one, so the check below cannot pass on a
    // value the load left untouched.
    d.detector.SetChannelOrder(icoRGB == c.order ? icoBGR : icoRGB);  // a load overwrites both
    ASSERT_TRUE(d.detector.Load(c.model, false)) << d.detector.LastError();
    const TImagePreprocessSpec& spec = d.detector.PreprocessSpec();
    EXPECT_EQ(d.detector.AdapterKind(), c.kind);
    EXPECT_EQ(d.detector.ChannelOrder(), c.order);
    EXPECT_EQ(d.detector.NormalizeMode(), c.normalize);
    EXPECT_EQ(spec.ChannelOrder, c.order);
    EXPECT_EQ(spec.ResizePolicy, c.policy);
    EXPECT_EQ(spec.Layout, c.layout);
    EXPECT_EQ(spec.InputWidth, 160);
    for (int ch = 0; ch < 3; ++ch) {
      // The scale is compared exactly, so the detector has to arrive at the same float as 1.0f /
      // 255.0f.
      EXPECT_EQ(spec.ChannelScale[ch], c.scale);
      EXPECT_EQ(spec.ChannelBias[ch], 0.0f);
    }
    EXPECT_EQ(spec.PaddingR, 114);
    EXPECT_TRUE(d.log.Has(c.line)) << d.log.Text();
    EXPECT_FALSE(d.detector.RtDetrDirectMLSafeModeActive());
  }
  Detector rt;
  ASSERT_TRUE(rt.detector.Load(RtDetr160(), false));
  // RT-DETR has a second input for the original picture size. The order is width first, then
  // height, and swapping them would scale boxes wrongly on frames that are not square.
  EXPECT_TRUE(rt.log.Has("RT-DETR inputs: image \"images\" float32 [1, 3, 160, 160]; original size "
                         "\"orig_target_sizes\" int64 [1, 2] with values [original_width, original_height]."));
}

TEST(YoloXOnnxDetector, FindsTheSquareInFramesOfEveryFamily) {
  // A 640 x 360 frame letterboxed into 160 x 160 shrinks by 4 and fills 90 rows, with padding
  // below. The tolerance of 8 source pixels is thus two input pixels. A square ending at row 360
  // touches the padding at input row 90. The YOLO families clamp to the last pixel, giving 639 and
  // 359, while RT-DETR clamps to the frame size, giving 640 and 360.
  struct Case {
    const char* name;
    fs::path model;
    int width, height;
    AVPixelFormat format;
    TRect square;
    TRect expected;  // clamped into the frame
    int tolerance;
  };
  const Case cases[] = {
      {"YOLOX, YUV", Yolox160(), 640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220}, {100, 120, 200, 220}, 8},
      {"YOLOX, BGR, next to the padding", Yolox160(), 640, 360, AV_PIX_FMT_BGR24, {400, 296, 480, 360},
       {400, 296, 480, 359}, 8},
      {"YOLOX, portrait", Yolox160(), 240, 480, AV_PIX_FMT_BGR24, {200, 40, 240, 120}, {200, 40, 239, 120}, 8},
      {"AMD YOLOv8, YUV", YoloV8160(), 640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220}, {100, 120, 200, 220}, 8},
      {"AMD YOLOv8, next to the padding", YoloV8160(), 640, 360, AV_PIX_FMT_BGR24, {520, 280, 640, 360},
       {520, 280, 639, 359}, 8},
      {"RT-DETR, YUV", RtDetr160(), 640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220}, {100, 120, 200, 220}, 8},
      {"RT-DETR, corner", RtDetr160(), 640, 360, AV_PIX_FMT_BGR24, {560, 300, 640, 360}, {560, 300, 640, 360}, 8},
  };
  for (const Case& c : cases) {
    Detector d;
    ASSERT_TRUE(d.detector.Load(c.model, false)) << c.name << ": " << d.detector.LastError();
    FramePtr frame = MakeFrame(c.width, c.height, c.format, c.square);
    std::vector<TObjectDetection> dets;
    ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << c.name << ": " << d.detector.LastError();
    EXPECT_TRUE(d.detector.LastError().empty());
    ASSERT_EQ(dets.size(), 1u) << c.name;
    EXPECT_EQ(dets[0].ClassId, 0) << c.name;
    EXPECT_EQ(dets[0].ClassName, "person") << c.name;
    // The score has to be well above the default threshold of 0.3, so a detection that barely
    // passes does not count.
    EXPECT_GT(dets[0].Score, 0.8f) << c.name;
    ExpectNear(dets[0].Rect, c.expected, c.tolerance, c.name);
    EXPECT_EQ(d.detector.LastLetterbox().OriginalWidth, c.width) << c.name;
    EXPECT_EQ(d.detector.LastPostprocessStats().DetectionsAfterNms, 1) << c.name;
    EXPECT_GT(d.detector.Runner().LastInferenceProfile().InputElementCount, 0u) << c.name;

    // The same detector on an empty frame finds nothing and succeeds.
    FramePtr empty = MakeFrame(c.width, c.height, c.format, {0, 0, 0, 0});
    // The list still holds the detection from the frame before, so an empty list here also shows
    // that a successful call replaces old results.
    ASSERT_TRUE(d.detector.DetectFrame(empty.get(), dets)) << c.name << ": " << d.detector.LastError();
    EXPECT_TRUE(dets.empty()) << c.name;
  }
}

// With reuse on, stale input or output memory would make a later frame report an earlier square.
// The three squares lie far apart compared with the tolerance of 8, so such a leftover would be
// noticed.
TEST(YoloXOnnxDetector, ReusedBuffersKeepFollowingTheFrames) {
  for (const fs::path& model : {Yolox160(), YoloV8160(), RtDetr160()}) {
    Detector d;
    d.detector.SetReuseBuffers(true);
    ASSERT_TRUE(d.detector.Load(model, false)) << d.detector.LastError();
    EXPECT_TRUE(d.detector.Runner().ReuseOutputBuffers());
    const TRect squares[] = {{40, 40, 120, 120}, {300, 200, 380, 280}, {500, 20, 600, 120}};
    for (const TRect& square : squares) {
      FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, square);
      std::vector<TObjectDetection> dets;
      ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << d.detector.LastError();
      ASSERT_EQ(dets.size(), 1u);
      ExpectNear(dets[0].Rect, square, 8, model.filename().string());
    }
    EXPECT_TRUE(d.detector.Runner().OutputBufferReuseActive());
    // Three frames produce a single preprocessing line. The format is printed as a number, and 0
    // is AV_PIX_FMT_YUV420P.
    EXPECT_EQ(d.log.CountStartingWith("AI preprocessing: backend=FFmpeg raw | source=640x360 format=0 "), 1)
        << d.log.Text();
    // The query summary belongs to RT-DETR, so the other two families must log none. One of the 20
    // queries passes the threshold, which is the square.
    EXPECT_EQ(d.log.CountStartingWith("RT-DETR detections: queries 20; after confidence 0.300: 1; "),
              model == RtDetr160() ? 1 : 0);

    // Telemetry lines come once per load.
    ASSERT_TRUE(d.detector.Load(model, false));
    FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, squares[0]);
    std::vector<TObjectDetection> dets;
    ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets));
    // The log object outlives the second load, so the count goes from 1 to 2 rather than starting
    // again.
    EXPECT_EQ(d.log.CountStartingWith("AI preprocessing: "), 2);
  }
}

TEST(YoloXOnnxDetector, PaddingOnlyFrames) {
  // The background equals the padding value 114, so after resizing the picture cannot be told from
  // padding. The detector treats such a tensor as a preprocessing failure, not as a frame without
  // objects.
  FramePtr grey = MakeFrame(64, 48, AV_PIX_FMT_BGR24, {0, 0, 0, 0}, 114);
  Detector d;
  ASSERT_TRUE(d.detector.Load(Yolox160(), false)) << d.detector.LastError();
  std::vector<TObjectDetection> dets;
  EXPECT_FALSE(d.detector.DetectFrame(grey.get(), dets));
  EXPECT_EQ(d.detector.LastError(), "FFmpeg raw preprocessing produced a padding-only tensor.");
  // Without the fallback, the failure is reported through the error text and not written to the
  // log as well.
  EXPECT_FALSE(d.log.Has(d.detector.LastError()));

  d.detector.SetAllowLegacyFrameFallback(true);
  EXPECT_FALSE(d.detector.DetectFrame(grey.get(), dets));
  EXPECT_TRUE(d.log.Has("Explicit diagnostic legacy retry after FFmpeg raw preprocessing failure: ")) << d.log.Text();
  // The second attempt sees the same grey picture and fails for the same reason, so the error now
  // names the bitmap path, while the reason for the first failure is kept in the log line.
  EXPECT_EQ(d.detector.LastError(), "Legacy bitmap preprocessing produced a padding-only tensor.");

  // A frame the direct path refuses goes through the bitmap path when allowed.
  FramePtr bad = MakeFrame(64, 48, AV_PIX_FMT_BGR24, {8, 8, 24, 24});
  // The frame keeps its size and pixel data; the format alone becomes invalid, -1 being
  // AV_PIX_FMT_NONE. The direct path therefore refuses it before it reads any pixels into a
  // tensor, and the bitmap conversion fails too.
  bad->format = -1;
  EXPECT_FALSE(d.detector.DetectFrame(bad.get(), dets));
  // The prefix ends in "frame=", which tells this retry from the earlier one for the grey frame,
  // so the count is 1 although two retries were logged.
  EXPECT_EQ(d.log.CountStartingWith("Explicit diagnostic legacy retry after FFmpeg raw preprocessing failure: frame="),
            1)
      << d.log.Text();
  EXPECT_EQ(d.detector.LastError(), "Legacy FFmpeg-to-bitmap conversion failed.");
  d.detector.SetAllowLegacyFrameFallback(false);
  EXPECT_FALSE(d.detector.DetectFrame(bad.get(), dets));
  // The row size is read from the frame because FFmpeg chooses its alignment. 64 BGR pixels need
  // 192 bytes, but the allocated row may be longer.
  EXPECT_EQ(d.detector.LastError(), "frame=64x48 format=-1 linesize=[" + std::to_string(bad->linesize[0]) +
                                        ",0,0,0] policy=letterbox top-left: FFmpeg frame 64x48 has invalid pixel "
                                        "format -1.");
}

TEST(YoloXOnnxDetector, LegacyBitmapBackendForFrames) {
  Detector d;
  // The backend is chosen before the load, and frames then take the bitmap path as the normal
  // route, not as a retry after a failure.
  d.detector.SetPreprocessBackend(ipbLegacyVclBitmap);
  ASSERT_TRUE(d.detector.Load(Yolox160(), false)) << d.detector.LastError();
  for (const TRect& square : {TRect{100, 120, 200, 220}, TRect{300, 40, 400, 140}}) {
    FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, square);
    std::vector<TObjectDetection> dets;
    ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << d.detector.LastError();
    ASSERT_EQ(dets.size(), 1u);
    ExpectNear(dets[0].Rect, square, 8, "legacy");
  }
  EXPECT_EQ(d.log.CountStartingWith("AI preprocessing: backend=Legacy VCL/GDI | "), 1) << d.log.Text();
  // Together with the line above, this shows that two frames gave one telemetry line and that no
  // line came from the other backend.
  EXPECT_EQ(d.log.CountStartingWith("AI preprocessing: ") , 1);
  EXPECT_NE(d.log.Text().find("| SwsContext=legacy bitmap path |"), std::string::npos) << d.log.Text();
}

TEST(YoloXOnnxDetector, ExceptionsBecomeErrorTexts) {
  Detector d;
  ASSERT_TRUE(d.detector.Load(Yolox160(), false)) << d.detector.LastError();
  bool thrown = false;
  LogLines lines;
  // This sink replaces the one set up by the fixture. It throws once, in the middle of a
  // detection. The flag is set before the throw because the detector logs the resulting error
  // through the same sink, and a second throw there would spoil the check.
  d.detector.Runner().SetOnLog([&](const std::string& line) {
    lines.Lines.push_back(line);
    if (!thrown && line.rfind("First inference", 0) == 0) {
      thrown = true;
      throw std::runtime_error("log sink broke");
    }
  });
  FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220});
  std::vector<TObjectDetection> dets{TObjectDetection{}};
  EXPECT_FALSE(d.detector.DetectFrame(frame.get(), dets));
  EXPECT_TRUE(dets.empty());
  // The exception does not reach the caller. The call returns false, empties the list, and builds
  // the message from the exception type and its text.
  EXPECT_EQ(d.detector.LastError(), "ONNX inference failed with std::runtime_error: log sink broke");
  EXPECT_TRUE(lines.Has(d.detector.LastError()));
  // The detector still works afterwards.
  EXPECT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << d.detector.LastError();
  EXPECT_EQ(dets.size(), 1u);
}

// RT-DETR on DirectML runs with extra precautions: output buffers are not reused and the session
// is rebuilt after a set number of inferences. The objects are declared in order of dependence, so
// the detector is destroyed before the runtime, and the runtime before the folder its path points
// to.
TEST(YoloXOnnxDetector, RtDetrOnDirectMLRunsInSafeModeAndRecyclesItsSession) {
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  Detector d(runtime);
  d.detector.SetReuseBuffers(true);
  d.detector.SetRtDetrDirectMLSessionRecycleInferences(3);
  ASSERT_TRUE(d.detector.Load(RtDetr160(), true)) << d.detector.LastError();
  EXPECT_EQ(d.detector.Runner().ExecutionProvider(), oepDirectML);
  EXPECT_TRUE(d.detector.RtDetrDirectMLSafeModeActive());
  EXPECT_FALSE(d.detector.Runner().ReuseOutputBuffers());
  // Asking for reuse again after the load must not lift the ban while safe mode is active, so the
  // runner's setting stays off.
  d.detector.SetReuseBuffers(true);
  EXPECT_FALSE(d.detector.Runner().ReuseOutputBuffers());
  EXPECT_TRUE(d.log.Has("RT-DETR DirectML safe mode enabled: reusable ONNX output buffers are disabled; GPU yield is "
                        "20 ms; the DirectML session is recycled every 3 inferences."))
      << d.log.Text();

  FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220});
  std::vector<TObjectDetection> dets;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << d.detector.LastError();
    EXPECT_EQ(dets.size(), 1u);
  }
  // The limit is checked before an inference, not after it. With an interval of 3, frames 1 to 3
  // use the first session, and the fourth call rebuilds the session and then runs, which leaves
  // the new inference count at 1.
  EXPECT_EQ(d.detector.RtDetrDirectMLSessionRecycleCount(), 0);
  ASSERT_TRUE(d.detector.DetectFrame(frame.get(), dets)) << d.detector.LastError();
  EXPECT_EQ(dets.size(), 1u);
  EXPECT_EQ(d.detector.RtDetrDirectMLSessionRecycleCount(), 1);
  EXPECT_EQ(d.detector.Runner().InferenceCount(), 1);
  EXPECT_TRUE(d.log.Has("RT-DETR DirectML safe mode: recycling the GPU session after 3 inferences."));
  EXPECT_TRUE(d.log.Has("RT-DETR DirectML session recycle succeeded; execution provider: DirectML."));
  EXPECT_FALSE(d.detector.DirectMLCpuFallbackActive());
  EXPECT_TRUE(d.detector.RtDetrDirectMLSafeModeActive());
}

// A lost GPU device is handled inside the detection call: the detector drops the GPU session,
// builds a CPU session and runs the same frame again, so the caller sees a normal success.
TEST(YoloXOnnxDetector, RtDetrDirectMLDeviceFailureMovesToTheCpuOnce) {
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  ScopedEnv fail("CRN_SHIM_DML_RUN_ERROR", "DXGI_ERROR_DEVICE_REMOVED (0x887A0005)");
  // Lets the first frame run on the GPU session, so the failure strikes a detector that has
  // already worked.
  ScopedEnv after("CRN_SHIM_DML_RUN_FAIL_AFTER", "1");
  Detector d(runtime);
  d.detector.SetReuseBuffers(true);
  ASSERT_TRUE(d.detector.Load(RtDetr160(), true)) << d.detector.LastError();
  FramePtr first = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220});
  // The second square lies elsewhere, so a box left over from the first frame could not pass for
  // the result of the retry.
  FramePtr second = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, {300, 100, 400, 200});
  std::vector<TObjectDetection> dets;
  ASSERT_TRUE(d.detector.DetectFrame(first.get(), dets)) << d.detector.LastError();
  ASSERT_TRUE(d.detector.DetectFrame(second.get(), dets)) << d.detector.LastError();
  ASSERT_EQ(dets.size(), 1u);
  ExpectNear(dets[0].Rect, {300, 100, 400, 200}, 8, "retried frame");
  EXPECT_TRUE(d.detector.DirectMLCpuFallbackActive());
  // Safe mode belongs to the DirectML session and ends with it. The reuse requested before the
  // load, held back until now, then takes effect.
  EXPECT_FALSE(d.detector.RtDetrDirectMLSafeModeActive());
  EXPECT_EQ(d.detector.Runner().ExecutionProvider(), oepCPU);
  EXPECT_TRUE(d.detector.Runner().ReuseOutputBuffers());  // the CPU session follows ReuseBuffers
  EXPECT_TRUE(d.log.Has("RT-DETR DirectML device failure detected: Run: DXGI_ERROR_DEVICE_REMOVED (0x887A0005) "
                        "Releasing the GPU session, creating a CPU session, and retrying the current frame."))
      << d.log.Text();
  EXPECT_TRUE(d.log.Has("RT-DETR recovery succeeded: CPU session created; retrying the current frame."));
  // A further frame shows that the CPU session stays in use and the detector did not recover for
  // one frame only.
  ASSERT_TRUE(d.detector.DetectFrame(first.get(), dets)) << d.detector.LastError();
  EXPECT_EQ(dets.size(), 1u);
}

// The CPU recovery is limited to RT-DETR. For YOLOX the failed run is returned to the caller with
// the runner's own message, and the provider stays DirectML. The device failure flag lets the
// caller tell a lost device from other errors.
TEST(YoloXOnnxDetector, OtherFamiliesPassDirectMLDeviceFailuresOn) {
  FakeGpuAdapter gpu;
  DirectMLShimFolder shim;
  TOnnxRuntimeApi runtime(shim.Path());
  ScopedEnv fail("CRN_SHIM_DML_RUN_ERROR", "DXGI_ERROR_DEVICE_HUNG");
  Detector d(runtime);
  ASSERT_TRUE(d.detector.Load(Yolox160(), true)) << d.detector.LastError();
  EXPECT_EQ(d.detector.Runner().ExecutionProvider(), oepDirectML);
  EXPECT_FALSE(d.detector.RtDetrDirectMLSafeModeActive());
  FramePtr frame = MakeFrame(640, 360, AV_PIX_FMT_YUV420P, {100, 120, 200, 220});
  std::vector<TObjectDetection> dets;
  EXPECT_FALSE(d.detector.DetectFrame(frame.get(), dets));
  EXPECT_EQ(d.detector.LastError(), "Run: DXGI_ERROR_DEVICE_HUNG");
  EXPECT_TRUE(d.detector.Runner().DirectMLDeviceFailure());
  EXPECT_FALSE(d.detector.DirectMLCpuFallbackActive());
  EXPECT_EQ(d.detector.Runner().ExecutionProvider(), oepDirectML);
}

namespace {

// A bitmap of the background grey with a white square.
std::unique_ptr<TCRNBitmap> MakeBitmap(int w, int h, TBitmapPixelFormat format, TRect square, int background = 60) {
  auto bitmap = std::make_unique<TCRNBitmap>(w, h, format);
  // Both formats keep colour in the first three bytes of a pixel, so one fill serves them and only
  // the step between pixels differs. The fourth byte of a 32-bit pixel is alpha and is set to
  // opaque.
  const int bpp = bitmap->BytesPerPixel();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bitmap->ScanLine(y);
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= square.Left && x < square.Right && y >= square.Top && y < square.Bottom;
      std::memset(row + bpp * x, inside ? 255 : background, 3);
      if (bpp == 4) row[4 * x + 3] = 255;
    }
  }
  // The pixels were written through raw row pointers, so the bitmap is notified once the last row
  // is done.
  bitmap->Modified();
  return bitmap;
}

}  // namespace

TEST(YoloXOnnxDetector, FindsTheSquareInBitmaps) {
  // Bitmaps are tried in both pixel depths and with buffer reuse on and off, since reuse also
  // decides which preprocessing path a bitmap takes.
  struct Case {
    const char* name;
    fs::path model;
    TBitmapPixelFormat format;
    bool reuse;
  };
  const Case cases[] = {
      {"YOLOX, 24-bit", Yolox160(), pf24bit, false},
      {"YOLOX, 32-bit, reused buffers", Yolox160(), pf32bit, true},
      {"AMD YOLOv8", YoloV8160(), pf24bit, true},
      {"RT-DETR", RtDetr160(), pf24bit, false},
  };
  for (const Case& c : cases) {
    Detector d;
    d.detector.SetReuseBuffers(c.reuse);
    ASSERT_TRUE(d.detector.Load(c.model, false)) << c.name << ": " << d.detector.LastError();
    for (const TRect& square : {TRect{100, 120, 200, 220}, TRect{520, 280, 640, 360}}) {
      auto bitmap = MakeBitmap(640, 360, c.format, square);
      std::vector<TObjectDetection> dets;
      ASSERT_TRUE(d.detector.DetectBitmap(*bitmap, dets)) << c.name << ": " << d.detector.LastError();
      ASSERT_EQ(dets.size(), 1u) << c.name;
      // The second square reaches the picture's corner at (640, 360). RT-DETR may report that
      // corner itself, while the YOLO families stop at 639 and 359.
      const TRect expected{square.Left, square.Top, std::min(square.Right, c.model == RtDetr160() ? 640 : 639),
                           std::min(square.Bottom, c.model == RtDetr160() ? 360 : 359)};
      ExpectNear(dets[0].Rect, expected, 8, c.name);
    }
    EXPECT_EQ(d.log.CountStartingWith("AI preprocessing: "), 0) << c.name;  // frames only
  }
}

TEST(YoloXOnnxDetector, PaddingOnlyBitmaps) {
  auto grey = MakeBitmap(64, 48, pf24bit, {0, 0, 0, 0}, 114);
  const std::string switchLine =
      "Direct bitmap preprocessing produced a padding-only tensor; switching this detector to the stable "
      "Source.Assign fallback.";
  std::vector<TObjectDetection> dets;
  {
    Detector d;
    // Reuse selects the direct bitmap path. Its padding-only result makes the detector switch to
    // the older path, which fails on the same grey picture and supplies the error text.
    d.detector.SetReuseBuffers(true);
    ASSERT_TRUE(d.detector.Load(Yolox160(), false));
    EXPECT_FALSE(d.detector.DetectBitmap(*grey, dets));
    EXPECT_EQ(d.detector.LastError(), "Legacy bitmap preprocessing produced a padding-only tensor.");
    EXPECT_FALSE(d.detector.DetectBitmap(*grey, dets));
    EXPECT_EQ(d.log.CountStartingWith(switchLine), 1) << d.log.Text();  // once per detector
    // A picture with real content still succeeds after the switch, so the earlier failures do not
    // leave the detector unusable.
    auto real = MakeBitmap(64, 48, pf24bit, {8, 8, 24, 24});
    EXPECT_TRUE(d.detector.DetectBitmap(*real, dets)) << d.detector.LastError();
  }
  {
    Detector d;
    ASSERT_TRUE(d.detector.Load(Yolox160(), false));
    EXPECT_FALSE(d.detector.DetectBitmap(*grey, dets));
    EXPECT_EQ(d.detector.LastError(), "Legacy bitmap preprocessing produced a padding-only tensor.");
    // With reuse off, the bitmap goes straight to the older path. The error is the same, but there
    // is nothing to switch from and no switch line.
    EXPECT_EQ(d.log.CountStartingWith(switchLine), 0);
    // A bitmap without pixels gets a message of its own, distinct from a picture that merely looks
    // like padding.
    TCRNBitmap empty;
    EXPECT_FALSE(d.detector.DetectBitmap(empty, dets));
    EXPECT_EQ(d.detector.LastError(), "Image preprocessing failed: source pixels were not written into the tensor.");
  }
}
