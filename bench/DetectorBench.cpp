// Per-frame cost of the detector's stages on 640 x 640 models of each family:
// preprocessing a 1920 x 1080 YUV frame, the runtime's Run (reusable output
// buffers, steady state), decoding the outputs, and the whole DetectFrame.
// The models are the tiny generated test models, so Run here is far cheaper
// than with a real network; the stages around it are what this measures.
//
// The models are made with tests/ai/make_detector_models.py, found through
// CORVANEL_SOURCE_DIR or two folders above the program (build/bin).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "ai/AmdYoloV8Postprocessor.h"
#include "ai/FFmpegImagePreprocessor.h"
#include "ai/ImagePreprocessor.h"
#include "ai/RtDetrPostprocessor.h"
#include "ai/YoloXOnnxDetector.h"
#include "ai/YoloXPostprocessor.h"
#include "media/FFmpegHandles.h"
#include "platform/Folders.h"

namespace {
namespace fs = std::filesystem;

// Times the detector stage by stage on one fixed frame, for three model families. The family
// number arrives as the benchmark argument, is cast back to this enum and indexes the name and
// argument tables, so their order must match it. A detector is loaded on first use and then shared
// by the benchmarks. Each stage benchmark prepares its input before its loop, so that only the
// stage itself is timed.
enum Family { kYoloX, kYoloV8, kRtDetr };

fs::path SourceDir() {
  if (const char* dir = std::getenv("CORVANEL_SOURCE_DIR")) return dir;
  return crn::ProgramFolder().parent_path().parent_path();
}

fs::path Model(Family family) {
  static const char* const names[] = {"bench-yolox-640.onnx", "bench-yolov8-640.onnx", "bench-rtdetr-640.onnx"};
  static const char* const args[] = {"yolox --width 640 --height 640 --rows 8400",
                                     "yolov8 --width 640 --height 640", "rtdetr --width 640 --height 640 --rows 300"};
  const fs::path path = crn::PrivateTempFolder() / names[family];
  // An existing file is used as it is, so a change to the generator script or to these arguments
  // shows only once the old file is gone.
  if (!fs::exists(path)) {
    const std::string cmd = "/usr/bin/python3 '" + (SourceDir() / "tests/ai/make_detector_models.py").string() +
                            "' '" + path.string() + "' " + args[family];
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return path;
}

// A 1920 x 1080 YUV 4:2:0 frame with a bright square.
AVFrame* TestFrame() {
  // Built once on the first call and owned by this static, so callers borrow the pointer and must
  // not free it.
  static crn::av::FramePtr frame = [] {
    crn::av::FramePtr f = crn::av::MakeFrame();
    f->width = 1920;
    f->height = 1080;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f.get(), 0);
    for (int y = 0; y < 1080; ++y) {
      for (int x = 0; x < 1920; ++x) {
        // Luma is 235 inside the 300 x 300 square and 40 to 103 elsewhere: x = 100, y = 0 gives 40
        // + 36 = 76. Rows are found through linesize, which can exceed the width.
        f->data[0][y * f->linesize[0] + x] = (x >= 600 && x < 900 && y >= 300 && y < 600) ? 235 : 40 + (x + y) % 64;
      }
    }
    // Both chroma planes are half size each way, 960 x 540, and 128 throughout means no colour.
    for (int p = 1; p <= 2; ++p) {
      for (int y = 0; y < 540; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, 960);
    }
    return f;
  }();
  return frame.get();
}

// One loaded detector per family, with reusable buffers, after a first detection.
TYoloXOnnxDetector& LoadedDetector(Family family) {
  static std::map<Family, std::unique_ptr<TYoloXOnnxDetector>> detectors;
  auto& slot = detectors[family];
  if (!slot) {
    slot = std::make_unique<TYoloXOnnxDetector>();
    slot->SetReuseBuffers(true);
    if (!slot->Load(Model(family), false)) {
      std::fprintf(stderr, "cannot load %s: %s\n", Model(family).c_str(), slot->LastError().c_str());
      std::abort();
    }
    std::vector<TObjectDetection> dets;
    // The result is dropped: this call keeps first-run costs out of the timed loops.
    slot->DetectFrame(TestFrame(), dets);
  }
  return *slot;
}

// The detector is fetched before the loop, so loading is not timed, and the workspace lives across
// iterations.
void BM_Preprocess(benchmark::State& state) {
  TYoloXOnnxDetector& detector = LoadedDetector(static_cast<Family>(state.range(0)));
  TFFmpegImagePreprocessWorkspace workspace;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  std::string error;
  for (auto _ : state) {
    if (!PreprocessFFmpegFrame(TestFrame(), detector.PreprocessSpec(), &workspace, letterbox, profile, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(workspace.Tensor().data());
  }
}

// The inputs the detector hands to the runner for one preprocessed frame.
std::vector<TOnnxTensorData> Inputs(TYoloXOnnxDetector& detector, Family family, const TSingleArray& tensor) {
  const TOnnxModelDescriptor& d = detector.Runner().ModelDescriptor();
  std::vector<TOnnxTensorData> inputs(d.Inputs.size());
  inputs[static_cast<size_t>(d.ImageInputIndex)] = TOnnxTensorData::FromFloat32(
      d.Inputs[static_cast<size_t>(d.ImageInputIndex)].Name, detector.PreprocessSpec().TensorShape(), tensor);
  if (family == kRtDetr) {
    TOnnxTensorData sizes;
    MakeOrigTargetSizesTensor(1920, 1080, "orig_target_sizes", sizes);
    // With two inputs the other one is 1 - index: an image at 0 puts the sizes at 1, an image at 1
    // puts them at 0. The model must have exactly these two.
    inputs[1 - static_cast<size_t>(d.ImageInputIndex)] = sizes;
  }
  return inputs;
}

void BM_Run(benchmark::State& state) {
  const Family family = static_cast<Family>(state.range(0));
  TYoloXOnnxDetector& detector = LoadedDetector(family);
  TFFmpegImagePreprocessWorkspace workspace;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  std::string error;
  PreprocessFFmpegFrame(TestFrame(), detector.PreprocessSpec(), &workspace, letterbox, profile, error);
  // Made once, so the loop times the runner alone; the workspace is declared earlier and so
  // outlives these inputs.
  const std::vector<TOnnxTensorData> inputs = Inputs(detector, family, workspace.Tensor());
  // Declared outside the loop so that each run is handed the previous outputs and can reuse them.
  std::vector<TOnnxTensorData> outputs;
  for (auto _ : state) {
    if (!detector.Runner().RunTensorsAllOutputs(inputs, outputs)) {
      state.SkipWithError(detector.Runner().LastError().c_str());
      break;
    }
  }
}

void BM_Decode(benchmark::State& state) {
  const Family family = static_cast<Family>(state.range(0));
  TYoloXOnnxDetector& detector = LoadedDetector(family);
  TFFmpegImagePreprocessWorkspace workspace;
  TLetterboxInfo letterbox;
  TPreprocessProfile profile;
  std::string error;
  PreprocessFFmpegFrame(TestFrame(), detector.PreprocessSpec(), &workspace, letterbox, profile, error);
  std::vector<TOnnxTensorData> outputs;
  // One run supplies the outputs, and each pass decodes these same tensors again.
  detector.Runner().RunTensorsAllOutputs(Inputs(detector, family, workspace.Tensor()), outputs);
  std::vector<TObjectDetection> dets;
  TYoloXPostprocessStats stats;
  for (auto _ : state) {
    bool ok = false;
    if (family == kYoloX) {
      ok = TYoloXPostprocessor::Decode(std::span<const float>(outputs[0].Data.data(), outputs[0].Data.size()),
                                       outputs[0].Shape, letterbox, 0.3f, 0.45f, ydmAuto, dets, stats);
    } else if (family == kYoloV8) {
      ok = DecodeAmdYoloV8Outputs(outputs, letterbox, 0.3f, 0.45f, dets, stats, error);
    } else {
      // This family takes the original frame size in place of the letterbox, and no second
      // threshold; the size must match the one given in Inputs.
      ok = DecodeRtDetrOutputs(outputs, 1920, 1080, 0.3f, dets, stats, error);
    }
    // The frame holds one square, so one detection is expected. The check also needs the decoders
    // to replace dets, since a list that grew would hold 2 on the second pass.
    if (!ok || dets.size() != 1) {
      state.SkipWithError("decode did not find the square");
      break;
    }
  }
}

void BM_DetectFrame(benchmark::State& state) {
  TYoloXOnnxDetector& detector = LoadedDetector(static_cast<Family>(state.range(0)));
  std::vector<TObjectDetection> dets;
  for (auto _ : state) {
    if (!detector.DetectFrame(TestFrame(), dets) || dets.size() != 1) {
      state.SkipWithError(detector.LastError().c_str());
      break;
    }
  }
}

void Families(benchmark::internal::Benchmark* b) {
  b->ArgNames({"family"});
  // The enum values become the integer arguments that the benchmarks read with state.range(0),
  // giving one run per family.
  for (int f : {kYoloX, kYoloV8, kRtDetr}) b->Arg(f);
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_Preprocess)->Apply(Families);
BENCHMARK(BM_Run)->Apply(Families);
BENCHMARK(BM_Decode)->Apply(Families);
BENCHMARK(BM_DetectFrame)->Apply(Families);

BENCHMARK_MAIN();
