/*
 * Runs one stage of the video and detection path over many sampled frames and reports how the
 * process's memory moves, in some modes also comparing two ways of doing the same work. The
 * command line gives the video, mode and iteration count; the mode picks a row of kVariants, and
 * SingleSoak opens, iterates and finishes by that row. Report lines and counters belong to the
 * caller, so they survive a run that ends in a failed Check. The closing memory figures are taken
 * after the run's resources are gone. The sampling, tracking and box comparison functions outside
 * the class keep no state of their own.
 */
#include "diagnostics/AiNativeVideoSoak.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "ai/AiGuardedFrameReader.h"
#include "ai/CRNBitmap.h"
#include "ai/FFmpegImagePreprocessor.h"
#include "ai/ImagePreprocessor.h"
#include "ai/OnnxRuntimeApi.h"
#include "ai/QZAiMotionAnalyzer.h"
#include "ai/YoloXOnnxDetector.h"
#include "diagnostics/AiParallelDirectMLSoak.h"
#include "diagnostics/AiReaderRecycleTest.h"
#include "diagnostics/DiagnosticFrame.h"
#include "motion/VideoReader.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"

namespace {

namespace fs = std::filesystem;
using crn::Format;

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 9;
// Limits the pixel and tensor comparisons to the first 24 samples of a run; parity-ffmpeg compares
// its detections on every iteration regardless.
constexpr int32_t kParityFrames = 24;
// Iterations between two memory lines in the report.
constexpr int32_t kMemoryLineEvery = 50;
constexpr std::string_view kSwitch = "--ai-native-video-soak";
constexpr std::string_view kUiSwitch = "--ai-native-video-soak-ui";

bool StartsText(std::string_view APrefix, std::string_view AText) {
  return AText.size() >= APrefix.size() && crn::SameText(APrefix, AText.substr(0, APrefix.size()));
}

std::string Lower(std::string AText) {
  for (char& c : AText) c = crn::AsciiLower(c);
  return AText;
}

std::string TrimBlanks(const std::string& AText) {
  const auto first = AText.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here: substr with npos as its start would throw std::out_of_range.
  if (first == std::string::npos) return std::string();
  return AText.substr(first, AText.find_last_not_of(" \t\r\n") - first + 1);
}

std::string DefaultSoakModel() { return (crn::DefaultModelSearchFolder() / "Models" / "yolov8m.onnx").string(); }

// Frame times arrive in seconds; the tracker, the recorded events and the report lines take whole
// milliseconds.
int64_t RoundedMs(double ASeconds) { return crn::RoundHalfEven(ASeconds * 1000.0); }

enum class Work { Decode, LegacySws, ReuseSws, Preprocess, PreprocessFFmpeg, Detect, Tracking, ParityFFmpeg };

// One row per mode name. Kind selects the work and the resources it needs, while the two flags
// vary how frames are picked and how the model is loaded.
struct SoakVariant {
  const char* Name;
  Work Kind;
  // True samples in bursts of close frames (ClusterSampleTimeMs), false spreads the samples evenly
  // over the video.
  bool Cluster;
  // Passed to the detector's Load, so it matters only to the kinds that create a detector.
  bool DirectML;
};

// Names must be in lower case, since the requested mode is lowered and then compared exactly.
// parity-ffmpeg has DirectML off because its second detector is loaded with false too, which
// leaves the preprocess backend as the difference between the two.
const SoakVariant kVariants[] = {
    {"decode", Work::Decode, false, false},
    {"decode-cluster", Work::Decode, true, false},
    {"legacy-sws", Work::LegacySws, false, false},
    {"reuse-sws", Work::ReuseSws, false, false},
    {"preprocess", Work::Preprocess, false, false},
    {"preprocess-cluster", Work::Preprocess, true, false},
    {"preprocess-ffmpeg", Work::PreprocessFFmpeg, false, false},
    {"directml", Work::Detect, false, true},
    {"cpu", Work::Detect, false, false},
    {"tracking", Work::Tracking, false, true},
    {"parity-ffmpeg", Work::ParityFFmpeg, true, false},
};

// Totals of one run, created by the caller of SingleSoak so that the trailer can print them after
// a failure as well.
struct SoakCounters {
  int32_t ParitySamples = 0;
  int32_t PreprocessParitySamples = 0;
  // Counted as the frames go by; whether a count above zero fails the run depends on the mode and
  // is decided in Finish.
  int32_t PaddingOnlyFrames = 0;
  int32_t RtDetrDmlRecycleCount = 0;
  int32_t DetectionParityFrames = 0;
  TStableDetectionCounters Stable;
  // The largest difference seen between the raw and legacy tensor means. It is reported for
  // reading and has no limit that would fail a run.
  double MaximumTensorMeanDelta = 0;
};

// Compares bit for bit, with no tolerance: 0.0 and -0.0 count as different, and NaNs with the same
// bits as equal. The size test for zero keeps memcmp away from the data pointers of empty arrays.
bool SameTensor(const TSingleArray& A, const TSingleArray& B) {
  return A.size() == B.size() && (A.size() == 0 || std::memcmp(A.data(), B.data(), A.size() * sizeof(float)) == 0);
}

// The context holder lives for this call alone, so nothing carries over to the next frame. The
// reuse-sws mode passes a holder that is kept for the whole run, and true instead of false.
bool ConvertWithNewContext(const AVFrame* AFrame, TCRNBitmap& ABitmap) {
  crn::av::SwsContextPtr unused;
  return AVFrameToBitmap(AFrame, &ABitmap, unused, false);
}

// The size, layout, channel order and value range are fixed here for both workspaces, so a
// difference between their tensors comes from the workspace and not from the settings. Open fills
// FFmpegSpec with the matching values.
bool PreprocessForSoak(const TCRNBitmap& ABitmap, TImagePreprocessWorkspace& AWorkspace, TSingleArray& ATensor,
                       TPreprocessProfile& AProfile) {
  TLetterboxInfo letterbox;
  return PreprocessBitmapWithWorkspace(&ABitmap, 640, 640, otlNHWC, icoRGB, nmZeroToOne, &AWorkspace, ATensor,
                                       letterbox, AProfile);
}

// What a single soak creates for its run; freed together when the run ends.
struct SoakResources {
  TVideoReader Reader;
  std::unique_ptr<TCRNBitmap> Bitmap;
  // Takes the reference conversion that Bitmap, or the tensor made from it, is compared with.
  std::unique_ptr<TCRNBitmap> SecondBitmap;
  // Kept across iterations in reuse-sws, where reusing it is the very thing under test.
  crn::av::SwsContextPtr CachedContext;
  std::unique_ptr<TImagePreprocessWorkspace> DirectWorkspace;
  std::unique_ptr<TImagePreprocessWorkspace> LegacyWorkspace;
  std::unique_ptr<TFFmpegImagePreprocessWorkspace> FFmpegWorkspace;
  TImagePreprocessSpec FFmpegSpec;
  std::unique_ptr<TYoloXOnnxDetector> Detector;
  std::unique_ptr<TYoloXOnnxDetector> LegacyDetector;
  // Keeps its events until the run ends, so memory in the tracking mode includes the history
  // gathered so far.
  TSoakTracking Tracking;
};

// Runs one variant from opening to the final checks. It stores references to the video name,
// variant, counters and lines, so those must outlive the call of Run. The code after a Check
// relies on a failed one having thrown.
class SingleSoak {
 public:
  SingleSoak(const std::string& AVideo, const SoakVariant& AVariant, int32_t AIterations, int64_t ARecycle,
             SoakCounters& ACounters, std::vector<std::string>& ALines)
      : FVideo(AVideo), FVariant(AVariant), FIterations(AIterations), FRecycle(ARecycle), FCounters(ACounters),
        FLines(ALines) {}

  void Run() {
    // Local to Run, so that readers, bitmaps and detectors are destroyed before the caller
    // measures memory for the trailer.
    SoakResources r;
    try {
      Open(r);
      for (int32_t m = 1; m <= FIterations; ++m) Iterate(r, m);
      Finish(r);
    } catch (...) {
      // A failed iteration never reaches Finish, so the count is taken here while the detector
      // still exists. If Finish itself threw, it is taken twice, which does no harm because it is
      // assigned and not added.
      TakeRecycleCount(r);
      throw;
    }
  }

 private:
  void TakeRecycleCount(const SoakResources& r) {
    if (r.Detector) FCounters.RtDetrDmlRecycleCount = r.Detector->RtDetrDirectMLSessionRecycleCount();
  }

  void Open(SoakResources& r) {
    Check(r.Reader.OpenFile(FVideo), "Could not open native-video test reader.");
    FDurationMs = r.Reader.DurationMs();
    // Sample times are fractions of the duration, and the clustered ones are capped at the
    // duration minus 1, which would be negative for zero.
    Check(FDurationMs >= 1, "Test video duration is unavailable.");
    FLines.push_back("AfterOpenPrivateMB=" + std::to_string(CaptureProcessMemory().PrivateMb));

    const Work kind = FVariant.Kind;
    // What a kind needs is created once here and reused by its iterations, so that growth during
    // the loop is not the cost of setting up.
    if (kind == Work::LegacySws || kind == Work::ReuseSws || kind == Work::Preprocess) {
      r.Bitmap = std::make_unique<TCRNBitmap>();
      // legacy-sws compares nothing and therefore gets no second bitmap.
      if (kind != Work::LegacySws) r.SecondBitmap = std::make_unique<TCRNBitmap>();
      if (kind == Work::Preprocess) {
        r.DirectWorkspace = std::make_unique<TImagePreprocessWorkspace>();
        r.LegacyWorkspace = std::make_unique<TImagePreprocessWorkspace>();
        // The two workspaces differ in this flag alone; the comparison in ConvertAndCompare shows
        // whether it changes the tensor.
        r.LegacyWorkspace->UseLegacySourceCopy = true;
      }
    } else if (kind == Work::PreprocessFFmpeg) {
      r.FFmpegWorkspace = std::make_unique<TFFmpegImagePreprocessWorkspace>();
      r.FFmpegSpec = TImagePreprocessSpec::Default();
      r.FFmpegSpec.InputWidth = 640;
      r.FFmpegSpec.InputHeight = 640;
      r.FFmpegSpec.Layout = otlNHWC;
      r.FFmpegSpec.ChannelOrder = icoRGB;
      // Maps bytes to the range zero to one: 0 gives 0, 255 gives 1.
      r.FFmpegSpec.ChannelScale = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};
    } else if (kind == Work::Detect || kind == Work::Tracking || kind == Work::ParityFFmpeg) {
      const std::string model = GetCommandLineOption("--model", DefaultSoakModel());
      r.Detector = std::make_unique<TYoloXOnnxDetector>();
      ConfigureSoakDetector(*r.Detector);
      // Zero, the default of the option, leaves the detector's own recycle setting as it is.
      if (FRecycle > 0) r.Detector->SetRtDetrDirectMLSessionRecycleInferences(FRecycle);
      Check(r.Detector->Load(model, FVariant.DirectML), "Detector load failed: " + r.Detector->LastError());
      FLines.push_back("Model=" + model);
      FLines.push_back("Provider=" + ExecutionProviderToText(r.Detector->Runner().ExecutionProvider()));
      FLines.push_back("Backend=" + ImagePreprocessBackendToText(r.Detector->PreprocessBackend()));
      if (kind == Work::ParityFFmpeg) {
        r.LegacyDetector = std::make_unique<TYoloXOnnxDetector>();
        ConfigureSoakDetector(*r.LegacyDetector);
        // Must follow ConfigureSoakDetector, which sets the raw FFmpeg backend; in the other order
        // both detectors would preprocess alike and the comparison would prove nothing.
        r.LegacyDetector->SetPreprocessBackend(ipbLegacyVclBitmap);
        Check(r.LegacyDetector->Load(model, false),
              "Legacy parity detector load failed: " + r.LegacyDetector->LastError());
        FLines.push_back("ParityBackend=" + ImagePreprocessBackendToText(r.LegacyDetector->PreprocessBackend()));
      }
      FLines.push_back("AfterModelLoadPrivateMB=" + std::to_string(CaptureProcessMemory().PrivateMb));
    }
  }

  // One sample: pick a time, read the frame there, do the variant's work on it and now and then
  // note the memory. m counts from 1, as the sample time functions expect.
  void Iterate(SoakResources& r, int32_t m) {
    const int64_t target = FVariant.Cluster ? ClusterSampleTimeMs(FDurationMs, FIterations, m)
                                            : EvenSampleTimeMs(FDurationMs, FIterations, m);
    AVFrame* frame = nullptr;
    double seconds = 0;
    Check(ReadFrameAt(&r.Reader, target, frame, seconds), Format("Read failed at iteration %d, target %d ms.", m, target));

    switch (FVariant.Kind) {
      case Work::Decode:
        break;
      case Work::LegacySws:
      case Work::ReuseSws:
      case Work::Preprocess:
        ConvertAndCompare(r, frame, m);
        break;
      case Work::PreprocessFFmpeg:
        PreprocessRawFrame(r, frame, m);
        break;
      case Work::Detect:
      case Work::Tracking:
      case Work::ParityFFmpeg:
        Detect(r, frame, seconds, m);
        break;
    }

    // With 120 iterations, lines appear at 50, 100 and 120: the last one is written even when it
    // is no multiple of 50.
    if (m % kMemoryLineEvery == 0 || m == FIterations) {
      const TProcessMemorySnapshot s = CaptureProcessMemory();
      // ptsMS is the time ReadFrameAt gave back for the frame, printed beside the requested
      // targetMS so that the two can be compared.
      FLines.push_back(Format("Iteration=%d targetMS=%d ptsMS=%d privateMB=%d workingSetMB=%d GDI=%s USER=%s handles=%d",
                              m, target, RoundedMs(seconds), s.PrivateMb, s.WorkingSetMb, WindowObjectCountText(),
                              WindowObjectCountText(), s.HandleCount));
    }
  }

  // Serves three modes. The frame is converted to a bitmap, with the kept context in reuse-sws and
  // a new one otherwise; preprocess then goes on to make a tensor from it. Both comparisons stop
  // after kParityFrames samples, and the later iterations run the tested path alone.
  void ConvertAndCompare(SoakResources& r, const AVFrame* AFrame, int32_t m) {
    const bool cached = FVariant.Kind == Work::ReuseSws;
    const bool converted = cached ? AVFrameToBitmap(AFrame, r.Bitmap.get(), r.CachedContext, true)
                                  : ConvertWithNewContext(AFrame, *r.Bitmap);
    Check(converted, Format("Frame conversion failed at iteration %d.", m));
    if (cached && FCounters.ParitySamples < kParityFrames) {
      Check(ConvertWithNewContext(AFrame, *r.SecondBitmap), Format("Legacy parity conversion failed at iteration %d.", m));
      Check(SameBitmapPixels(r.Bitmap.get(), r.SecondBitmap.get()),
            Format("Cached/legacy BGR mismatch at iteration %d.", m));
      ++FCounters.ParitySamples;
    }
    // The two conversion modes are done here. The workspaces used below exist only for preprocess.
    if (FVariant.Kind != Work::Preprocess) return;

    const bool compare = FCounters.PreprocessParitySamples < kParityFrames;
    TSingleArray legacyTensor;
    TPreprocessProfile legacyProfile;
    if (compare) {
      Check(ConvertWithNewContext(AFrame, *r.SecondBitmap),
            Format("Preprocess parity conversion failed at iteration %d.", m));
      Check(PreprocessForSoak(*r.SecondBitmap, *r.LegacyWorkspace, legacyTensor, legacyProfile),
            Format("Legacy preprocess parity failed at iteration %d.", m));
    }
    TSingleArray directTensor;
    TPreprocessProfile directProfile;
    Check(PreprocessForSoak(*r.Bitmap, *r.DirectWorkspace, directTensor, directProfile),
          Format("Image preprocessing failed at iteration %d.", m));
    if (directProfile.TensorLooksLikePadding) ++FCounters.PaddingOnlyFrames;
    // Beyond the compared samples legacyTensor is still empty, so going on would report a mismatch
    // that is none.
    if (!compare) return;
    // Both tensors come from conversions of the same frame and must be identical; the message
    // carries ranges and pixel counts to show which side is off.
    Check(SameTensor(directTensor, legacyTensor),
          Format("Direct/legacy preprocess mismatch at iteration %d: direct %.3f..%.3f non-padding %d; legacy "
                 "%.3f..%.3f non-padding %d.",
                 m, directProfile.TensorMin, directProfile.TensorMax, directProfile.ImagePixelsDifferentFromPadding,
                 legacyProfile.TensorMin, legacyProfile.TensorMax, legacyProfile.ImagePixelsDifferentFromPadding));
    ++FCounters.PreprocessParitySamples;
  }

  // Goes from the decoded frame to the tensor without a bitmap between them.
  void PreprocessRawFrame(SoakResources& r, const AVFrame* AFrame, int32_t m) {
    TLetterboxInfo letterbox;
    TPreprocessProfile profile;
    std::string error;
    Check(PreprocessFFmpegFrame(AFrame, r.FFmpegSpec, r.FFmpegWorkspace.get(), letterbox, profile, error),
          Format("FFmpeg raw preprocessing failed at iteration %d: %s", m, error));
    if (profile.TensorLooksLikePadding) ++FCounters.PaddingOnlyFrames;
    // The settings and timings are described once, from the first frame, so that the report stays
    // short on long runs.
    if (m != 1) return;
    FLines.push_back(Format(
        "RawPreprocess=%s resized=%dx%d stride=%d range=%.5g..%.5g mean=%.5g luma=%.2f swsMS=%d tensorMS=%d "
        "totalMS=%d",
        r.FFmpegSpec.Description(), letterbox.ResizedWidth, letterbox.ResizedHeight, profile.PackedStride,
        profile.TensorMin, profile.TensorMax, profile.TensorMean, profile.ContentLuma, profile.SwsScaleMs,
        profile.TensorFillMs, profile.TotalMs));
  }

  // The first detection call is shared by the directml, cpu, tracking and parity modes. Tracking
  // passes the result on and stops; parity runs the second detector on the same frame and compares
  // geometry, tensors and boxes in that order.
  void Detect(SoakResources& r, const AVFrame* AFrame, double ASeconds, int32_t m) {
    std::vector<TObjectDetection> detections;
    Check(r.Detector->DetectFrame(AFrame, detections),
          Format("Detector failed at iteration %d: %s", m, r.Detector->LastError()));
    if (FVariant.Kind == Work::Tracking) {
      r.Tracking.Track(m, detections, ASeconds, AFrame);
      return;
    }
    if (FVariant.Kind != Work::ParityFFmpeg) return;

    std::vector<TObjectDetection> legacy;
    Check(r.LegacyDetector->DetectFrame(AFrame, legacy),
          Format("Legacy parity detector failed at iteration %d: %s", m, r.LegacyDetector->LastError()));
    const TLetterboxInfo& a = r.Detector->LastLetterbox();
    const TLetterboxInfo& b = r.LegacyDetector->LastLetterbox();
    // Sizes must agree exactly and padding to within 0.001. This comes before the boxes are
    // compared, since a different letterbox would shift them and look like a detection fault.
    Check(a.OriginalWidth == b.OriginalWidth && a.OriginalHeight == b.OriginalHeight &&
              a.ResizedWidth == b.ResizedWidth && a.ResizedHeight == b.ResizedHeight &&
              std::fabs(a.PadX - b.PadX) <= 0.001 && std::fabs(a.PadY - b.PadY) <= 0.001,
          Format("Raw/legacy letterbox geometry mismatch at iteration %d.", m));
    const TPreprocessProfile& pa = r.Detector->LastPreprocessProfile();
    const TPreprocessProfile& pb = r.LegacyDetector->LastPreprocessProfile();
    // Here one padding-only tensor ends the run at once, unlike the preprocess modes, which count
    // such frames.
    Check(!pa.TensorLooksLikePadding && !pb.TensorLooksLikePadding,
          Format("Raw/legacy padding-only tensor at iteration %d.", m));
    FCounters.MaximumTensorMeanDelta =
        std::max(FCounters.MaximumTensorMeanDelta, std::fabs(static_cast<double>(pa.TensorMean) - pb.TensorMean));
    // Run both ways, so that a detection missing from either side is found. One stable object seen
    // by both detectors therefore adds 2 to the Stable counter.
    CompareStableDetections(detections, legacy, FCounters.Stable);
    CompareStableDetections(legacy, detections, FCounters.Stable);
    ++FCounters.DetectionParityFrames;
  }

  // Checks that make sense only over the whole run. The recycle count is taken first because the
  // first check reads it.
  void Finish(SoakResources& r) {
    TakeRecycleCount(r);
    // A recycle is expected only when the limit lies below the iteration count and an RT-DETR
    // model really runs on DirectML. A limit of 100 in 300 iterations must show at least one; a
    // limit of 300 need not.
    if (FRecycle > 0 && FRecycle < FIterations && r.Detector && r.Detector->AdapterKind() == omakRtDetr &&
        r.Detector->Runner().ExecutionProvider() == oepDirectML && FCounters.RtDetrDmlRecycleCount == 0) {
      Check(false, "Requested RT-DETR DirectML session recycle did not occur.");
    }
    // The plain preprocess mode is not failed by padding-only frames; its count just appears in
    // the trailer.
    if (FVariant.Kind == Work::PreprocessFFmpeg || (FVariant.Kind == Work::Preprocess && FVariant.Cluster)) {
      Check(FCounters.PaddingOnlyFrames == 0,
            Format("Padding-only preprocessing detected in %d frame(s).", FCounters.PaddingOnlyFrames));
    }
    if (FVariant.Kind == Work::ParityFFmpeg) {
      // Without this, a run that found nothing stable would pass the next check with zero missing.
      Check(FCounters.Stable.Stable > 0, "Detection parity run found no stable detections to compare.");
      Check(FCounters.Stable.Missing == 0, Format("%d of %d stable raw/legacy detections had no class/IoU match.",
                                                  FCounters.Stable.Missing, FCounters.Stable.Stable));
    }
  }

  const std::string& FVideo;
  const SoakVariant& FVariant;
  const int32_t FIterations;
  const int64_t FRecycle;
  SoakCounters& FCounters;
  std::vector<std::string>& FLines;
  // Set by Open and read by Iterate for the sample times; Open has made sure that it is at least
  // 1.
  int64_t FDurationMs = 0;
};

// Compares exactly and gives null for an unknown name. The pointer leads into the static table, so
// it stays valid for the run.
const SoakVariant* FindVariant(const std::string& AMode) {
  for (const SoakVariant& v : kVariants) {
    if (AMode == v.Name) return &v;
  }
  return nullptr;
}

void AppendTrailer(const SoakCounters& c, const TProcessMemorySnapshot& AFirst, std::vector<std::string>& ALines) {
  // Must be taken after the soak has freed its resources, or the growth figure would include what
  // the run still held.
  const TProcessMemorySnapshot last = CaptureProcessMemory();
  ALines.push_back("ParitySamples=" + std::to_string(c.ParitySamples));
  ALines.push_back("PreprocessParitySamples=" + std::to_string(c.PreprocessParitySamples));
  ALines.push_back("PaddingOnlyFrames=" + std::to_string(c.PaddingOnlyFrames));
  ALines.push_back(Format("RtDetrDmlRecycleCount=%d", c.RtDetrDmlRecycleCount));
  ALines.push_back("DetectionParityFrames=" + std::to_string(c.DetectionParityFrames));
  ALines.push_back("StableDetectionsCompared=" + std::to_string(c.Stable.Stable));
  ALines.push_back("MissingStableDetections=" + std::to_string(c.Stable.Missing));
  ALines.push_back("BorderlineStableDetectionsIoU050To065=" + std::to_string(c.Stable.Borderline));
  ALines.push_back("MissingStableDetectionsAt075=" + std::to_string(c.Stable.MissingAt075));
  ALines.push_back("MissingStableDetectionsAt090=" + std::to_string(c.Stable.MissingAt090));
  ALines.push_back("HighestMissingDetectionScore=" + FormatReportDecimal("%.6f", c.Stable.HighestMissingScore));
  ALines.push_back("BestIoUForHighestMissingDetection=" +
                   FormatReportDecimal("%.6f", c.Stable.BestIoUForHighestMissing));
  // With nothing compared the minimum still has its starting value, so 0 is printed in its place.
  ALines.push_back("MinimumMatchedDetectionIoU=" +
                   FormatReportDecimal("%.6f", c.Stable.Stable == 0 ? 0.0 : c.Stable.MinimumMatchedIoU));
  ALines.push_back("MaximumTensorMeanDelta=" + FormatReportDecimal("%.6f", c.MaximumTensorMeanDelta));
  ALines.push_back("AfterFreePrivateMB=" + std::to_string(last.PrivateMb));
  ALines.push_back("AfterFreeGDI=" + WindowObjectCountText());
  // Signed subtraction, so a process that ended smaller than it began shows a negative growth.
  ALines.push_back("GrowthAfterFreeMB=" +
                   std::to_string(static_cast<int64_t>(last.PrivateMb) - static_cast<int64_t>(AFirst.PrivateMb)));
}

}  // namespace

// Fixed text that keeps the GDI and USER fields present in the report lines.
std::string WindowObjectCountText() { return "unavailable"; }

// The settings shared by the soak detectors, applied before Load. A caller that wants another
// preprocess backend sets it afterwards.
void ConfigureSoakDetector(TYoloXOnnxDetector& ADetector) {
  ADetector.SetInputSize(640);
  ADetector.SetConfidenceThreshold(0.4f);
  ADetector.SetNmsThreshold(0.45f);
  ADetector.SetReuseBuffers(true);
  ADetector.SetPreprocessBackend(ipbFFmpegRaw);
}

// Feeds one frame's detections to the current tracker and stores them in the current event.
// AIteration counts from 1, and AFrame must not be null because its size is read.
void TSoakTracking::Track(int32_t AIteration, const std::vector<TObjectDetection>& ADetections, double AFrameSeconds,
                          const AVFrame* AFrame) {
  // A new tracker and event begin at iterations 1, 25, 49 and so on, so track history restarts
  // every 24 frames; 300 iterations leave 13 events. The null test covers a first call with
  // another number.
  if ((AIteration - 1) % 24 == 0 || !FTracker) {
    FTracker = std::make_unique<TByteTracker>();
    FEvents.push_back(std::make_unique<TQZMotionEvent>());
  }
  TQZAIFrameDetections* frame = FEvents.back()->AddAIFrame(RoundedMs(AFrameSeconds), AFrame->width, AFrame->height);
  TrackFrameDetections(FTracker.get(), ADetections, RoundedMs(AFrameSeconds), frame);
}

// Dividing by one more than the count keeps the samples off both ends: 60000 ms with 5 iterations
// gives 10000 for the first and 50000 for the last. Multiplying first avoids losing the remainder
// early.
int64_t EvenSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration) {
  return AIteration * ADurationMs / (AIterations + 1);
}

namespace {
// Places 24 samples as three bursts of eight: 200 ms between neighbours, 12000 ms between burst
// starts. Iteration 10 has k = 9, the second frame of the second burst, which gives 12200; the
// largest offset is 25400.
int64_t ClusterOffsetMs(int64_t AIteration) {
  const int64_t k = (AIteration - 1) % 24;
  return (k / 8) * 12000 + (k % 8) * 200;
}
}  // namespace

int64_t ClusterSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration) {
  const int64_t c = (AIteration - 1) / 24;
  // Rounded up, so an incomplete last cluster still gets a start of its own: 25 iterations make 2
  // clusters.
  const int64_t clusters = (AIterations + 23) / 24;
  const int64_t base = ADurationMs * (c + 1) / (clusters + 1);
  // With 300000 ms and 48 iterations the bases are 100000 and 200000, and iteration 34 lands at
  // 212200. In a short video the cap makes several samples fall on the same last millisecond.
  return std::min(base + ClusterOffsetMs(AIteration), ADurationMs - 1);
}

// Interleaves the workers so that no two are aimed at the same fraction of the video. AWorker
// counts from 0. Three workers with 2 iterations over 70000 ms take 10000, 20000 and 30000 first,
// then 40000, 50000 and 60000. With one worker this equals EvenSampleTimeMs.
int64_t WorkerEvenSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration, int64_t AWorker,
                               int64_t AWorkers) {
  return (AWorkers * (AIteration - 1) + AWorker + 1) * ADurationMs / (AWorkers * AIterations + 1);
}

int64_t WorkerClusterSampleTimeMs(int64_t ADurationMs, int64_t AIterations, int64_t AIteration, int64_t AWorker,
                                  int64_t AWorkers) {
  const int64_t c = (AIteration - 1) / 24;
  const int64_t clusters = (AIterations + 23) / 24;
  // The workers' cluster starts are interleaved in the same way: in 200000 ms, three workers with
  // 24 iterations each start at 50000, 100000 and 150000.
  const int64_t base = ADurationMs * (AWorkers * c + AWorker + 1) / (AWorkers * clusters + 1);
  return std::min(base + ClusterOffsetMs(AIteration), ADurationMs - 1);
}

// Hands the detections to the tracker and stores them with their track ids in AFrame; without a
// tracker or a frame it does nothing. input, ids and ADetections share one index, so the first
// loop must not leave out a detection.
void TrackFrameDetections(TByteTracker* ATracker, const std::vector<TObjectDetection>& ADetections,
                          int64_t AFrameTimeMs, TQZAIFrameDetections* AFrame) {
  if (!ATracker || !AFrame) return;
  std::vector<TByteTrackDetection> input;
  input.reserve(ADetections.size());
  for (const TObjectDetection& d : ADetections) {
    TByteTrackDetection t;
    t.ClassId = d.ClassId;
    t.ClassName = d.ClassName;
    t.Score = d.Score;
    t.Rect = TRectF{static_cast<float>(d.Rect.Left), static_cast<float>(d.Rect.Top), static_cast<float>(d.Rect.Right),
                    static_cast<float>(d.Rect.Bottom)};
    input.push_back(t);
  }
  // A detection for which the tracker returns no assignment keeps the id -1 and is still stored.
  std::vector<int32_t> ids(input.size(), -1);
  for (const TByteTrackAssignment& a : ATracker->Update(input, AFrameTimeMs)) {
    if (a.DetectionIndex >= 0 && static_cast<std::size_t>(a.DetectionIndex) < ids.size()) {
      ids[static_cast<std::size_t>(a.DetectionIndex)] = a.TrackId;
    }
  }
  for (std::size_t i = 0; i < input.size(); ++i) {
    const TRectF& rect = input[i].Rect;
    // Invalid boxes and those 1000000 or more wide or high are not stored, though the tracker has
    // already seen them.
    if (!IsValidRectF(rect) || rect.Right - rect.Left >= 1000000 || rect.Bottom - rect.Top >= 1000000) continue;
    TQZDetectedObject object = TQZAiMotionAnalyzer::MakeDetectedObject(ADetections[i], AFrameTimeMs);
    object.TrackId = ids[i];
    AFrame->Detections().push_back(object);
  }
}

// Overlap divided by union. Boxes (0,0)-(10,10) and (5,0)-(15,10) overlap by 50 of 150, which
// gives 0.333. The differences are taken in 64 bits so that extreme coordinates do not overflow.
double RectIoU(const TRect& A, const TRect& B) {
  // Without the floor at zero, boxes apart in both directions would have two negative sides, whose
  // product is a positive overlap.
  const double w = std::max<int64_t>(0, int64_t{std::min(A.Right, B.Right)} - std::max(A.Left, B.Left));
  const double h = std::max<int64_t>(0, int64_t{std::min(A.Bottom, B.Bottom)} - std::max(A.Top, B.Top));
  const double intersection = w * h;
  const auto area = [](const TRect& r) {
    return static_cast<double>(std::max<int64_t>(0, int64_t{r.Right} - r.Left)) *
           static_cast<double>(std::max<int64_t>(0, int64_t{r.Bottom} - r.Top));
  };
  const double united = area(A) + area(B) - intersection;
  // Two empty boxes have no union; they give 0 instead of a division by zero.
  return united > 0 ? intersection / united : 0.0;
}

// Looks in ACandidates for the best match of each reference scoring 0.75 or more and adds the
// outcome to ACounters, which keep growing over calls. Candidates count at any score, so one that
// merely dropped in score still matches, and one candidate may serve several references.
void CompareStableDetections(const std::vector<TObjectDetection>& AReference,
                             const std::vector<TObjectDetection>& ACandidates, TStableDetectionCounters& ACounters) {
  for (const TObjectDetection& reference : AReference) {
    if (reference.Score < 0.75f) continue;
    ++ACounters.Stable;
    double best = 0;
    for (const TObjectDetection& candidate : ACandidates) {
      if (candidate.ClassId == reference.ClassId) best = std::max(best, RectIoU(reference.Rect, candidate.Rect));
    }
    // best stays 0 when no candidate has the same class, so that case counts as missing too.
    if (best < 0.5) {
      ++ACounters.Missing;
      ++ACounters.MissingAt075;
      if (reference.Score >= 0.9f) ++ACounters.MissingAt090;
      // Keeps the IoU together with the score it belongs to; of equal scores the first is kept.
      if (reference.Score > ACounters.HighestMissingScore) {
        ACounters.HighestMissingScore = reference.Score;
        ACounters.BestIoUForHighestMissing = best;
      }
    } else {
      ACounters.MinimumMatchedIoU = std::min(ACounters.MinimumMatchedIoU, best);
      // Borderline matches are a part of the matched ones: an IoU of 0.6 counts here and is not
      // missing.
      if (best < 0.65) ++ACounters.Borderline;
    }
  }
}

// Accepts either switch, with the video as the next argument or after "=", and stops at the first
// one found. It returns true even without a video; the empty name is then refused by the soak, so
// the user gets a report.
bool ParseAiNativeVideoSoakSwitch(std::string& AVideo) {
  AVideo.clear();
  const auto& arguments = CommandLineArguments();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (crn::SameText(kSwitch, argument) || crn::SameText(kUiSwitch, argument)) {
      if (i + 1 < arguments.size()) AVideo = arguments[i + 1];
      return true;
    }
    for (const std::string_view name : {kSwitch, kUiSwitch}) {
      const std::string prefix = std::string(name) + "=";
      if (StartsText(prefix, argument)) {
        AVideo = argument.substr(prefix.size());
        return true;
      }
    }
  }
  return false;
}

// Parsing the switch does not tell which of the two names was used, so the window form is asked
// for separately here.
bool IsAiNativeVideoSoakUiRequested() {
  const std::string prefix = std::string(kUiSwitch) + "=";
  const auto& arguments = CommandLineArguments();
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (crn::SameText(kUiSwitch, arguments[i]) || StartsText(prefix, arguments[i])) return true;
  }
  return false;
}

bool RunAiNativeVideoMemorySoak(const std::string& AVideo, const std::string& AMode, int32_t AIterations,
                                std::string& AReport) {
  // The two parallel modes go to their own soak before anything is set up here; they are therefore
  // absent from the table and from the list of modes in the error text.
  if (crn::SameText(AMode, "directml-3") || crn::SameText(AMode, "tracking-3")) {
    const std::string model = GetCommandLineOption("--model", DefaultSoakModel());
    return RunAiParallelDirectMLSoak(AVideo, model, AIterations, crn::SameText(AMode, "tracking-3"), AReport);
  }
  // Text that is no integer counts as 0, which leaves the detector's own setting in place.
  const int64_t recycle =
      crn::json::ParseIntegerText(GetCommandLineOption("--dml-recycle-inferences", "0")).value_or(0);
  // The starting point for the growth figure, taken before the video or a model is opened.
  const TProcessMemorySnapshot first = CaptureProcessMemory();
  std::vector<std::string> lines;
  SoakCounters counters;
  std::string failure;
  const bool passed = RunCatchingFailure(
      [&] {
        Check(!AVideo.empty() && fs::is_regular_file(AVideo), "Test video is missing: " + AVideo);
        Check(AIterations >= 1 && AIterations <= 5000, Format("Invalid iteration count: %d.", AIterations));
        const std::string mode = Lower(TrimBlanks(AMode));
        const SoakVariant* variant = FindVariant(mode);
        Check(variant != nullptr,
              "Mode must be decode, legacy-sws, reuse-sws, preprocess, preprocess-cluster, preprocess-ffmpeg, "
              "parity-ffmpeg, directml, cpu or tracking.");
        // Written after the argument checks, so a report on bad arguments holds just the trailer,
        // the status and the reason.
        lines.push_back("AI native video memory soak");
        lines.push_back("Source=" + AVideo);
        lines.push_back("Mode=" + mode);
        lines.push_back("Iterations=" + std::to_string(AIterations));
        lines.push_back("BeforePrivateMB=" + std::to_string(first.PrivateMb));
        lines.push_back("BeforeGDI=" + WindowObjectCountText());
        SingleSoak(AVideo, *variant, AIterations, recycle, counters, lines).Run();
      },
      failure);
  // Appended on failure as well, with whatever the counters had reached.
  AppendTrailer(counters, first, lines);
  lines.push_back(passed ? "Status=PASSED" : "Status=FAILED");
  if (!passed) lines.push_back(failure);
  AReport.clear();
  for (const std::string& line : lines) AReport += line + "\r\n";
  return passed;
}

// Returns whether the switch was present, not whether the soak passed: the result is in the exit
// code, 0 or 9, and in the written report.
bool RunAiNativeVideoSoakCommandLine() {
  std::string video;
  if (!ParseAiNativeVideoSoakSwitch(video)) return false;
  const std::string mode = Lower(GetCommandLineOption("--mode", "decode"));
  const int32_t iterations = [] {
    const auto n = crn::json::ParseIntegerText(GetCommandLineOption("--iterations", "300"));
    // Text that is no integer, or one beyond 32 bits, falls back to 300. A value such as 0 or 9000
    // is passed on and refused by the soak's own range check.
    return (n && *n >= INT32_MIN && *n <= INT32_MAX) ? static_cast<int32_t>(*n) : 300;
  }();
  const fs::path reportPath = DiagnosticReportPath("AiNativeVideoSoak-" + mode);
  std::string report;
  const bool passed = RunAiNativeVideoMemorySoak(video, mode, iterations, report);
  SetExitCode(passed ? kPassExitCode : kFailExitCode);
  WriteReportMessage(reportPath, report);
  return true;
}
