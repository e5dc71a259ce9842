/*
 * Builds the clips, hand-made motion results and scripted detectors that let an analyzer run
 * without a real model. A StubAnalyzer joins the parts: its analyzer gets detectors from the
 * StubDetectors factory, each StubDetector reads its script from that shared owner frame by frame
 * and records back into it, and progress ends up in ProgressLines. Recorded times, settings and
 * lines sit behind mutexes because several workers may report at once. The script fields have no
 * lock, so a test sets them before it starts a pass.
 */
#include "tests/ai/QZAiMotionAnalyzerTestSupport.h"

#include <stdexcept>

#include "tests/ai/DetectorTestSupport.h"
#include "tests/common/Fixtures.h"

namespace crn::test {
namespace fs = std::filesystem;

namespace {

// Left edge of the square in pixels, with t in seconds. WalkingSquareX repeats these branches in
// C++, so a change to one has to be made in the other, or the stub's boxes leave the drawn square.
const char* kWalkX = "if(lt(t,1),20,if(lt(t,3),20+(t-1)*100,if(lt(t,6),220,if(lt(t,8),220-(t-6)*100,20))))";

std::string WalkArgs(int fps) {
  // Used three times: both inputs run at this rate, and as -g it limits a group of pictures to one
  // second of frames, 25 at 25 fps and 5 at 5 fps.
  const std::string rate = std::to_string(fps);
  // The single quotes around the x expression keep its commas from being read as filter
  // separators.
  return "-f lavfi -i color=c=black:s=320x240:r=" + rate + ":d=12 -f lavfi -i color=c=white:s=40x40:r=" + rate +
         ":d=12 -filter_complex \"[0][1]overlay=x='" + kWalkX +
         "':y=100:shortest=1\" -c:v libx264 -preset ultrafast -g " + rate + " -pix_fmt yuv420p";
}

class StubDetector : public TAiObjectDetector {
 public:
  explicit StubDetector(StubDetectors& owner) : FOwner(owner) {}

  void Configure(const TAiDetectorSettings& settings) override {
    FSettings = settings;
    FOwner.RecordSettings(settings);
  }
  bool Load(const fs::path&, bool) override {
    if (FOwner.LoadFails) {
      FError = "stub model refused";
      return false;
    }
    if (FSettings.OnLog) FSettings.OnLog("stub session ready.");
    return true;
  }
  bool DetectFrame(const AVFrame*, int64_t timeMs, std::vector<TObjectDetection>& detections) override {
    detections.clear();
    // Recorded before any scripted trouble, so DetectTimes also holds the frames that failed,
    // threw or canceled.
    FOwner.Record(timeMs);
    // Canceling does not end this call: the frame is still answered below unless a failure is
    // scripted too.
    if (FOwner.CancelFromMs >= 0 && timeMs >= FOwner.CancelFromMs) {
      if (FOwner.CancelTarget != nullptr) FOwner.CancelTarget->Cancel();
      if (FOwner.CancelFlag != nullptr) FOwner.CancelFlag->store(true);
    }
    // TakeTrouble stands last because it can use up the single trouble of TroubleOnce; asked
    // first, a frame before the threshold would spend it.
    if (FOwner.FailFromMs >= 0 && timeMs >= FOwner.FailFromMs && FOwner.TakeTrouble()) {
      FError = "stub failure";
      return false;
    }
    if (FOwner.ThrowFromMs >= 0 && timeMs >= FOwner.ThrowFromMs && FOwner.TakeTrouble()) {
      throw std::runtime_error("stub exploded");
    }
    FPostprocess.DecodeModeUsed = ydmAlreadyDecoded;
    if (FOwner.Objects) detections = FOwner.Objects(timeMs);
    return true;
  }
  int32_t InputWidth() const override { return FSettings.InputSize; }
  int32_t InputHeight() const override { return FSettings.InputSize; }
  TOnnxModelAdapterKind AdapterKind() const override { return omakYoloX; }
  TOnnxTensorLayout ImageLayout() const override { return otlNCHW; }
  const std::string& LastError() const override { return FError; }
  const TLetterboxInfo& LastLetterbox() const override { return FLetterbox; }
  const TPreprocessProfile& LastPreprocessProfile() const override { return FPreprocess; }
  const TYoloXPostprocessStats& LastPostprocessStats() const override { return FPostprocess; }
  const TInferenceProfile* LastInferenceProfile() const override { return nullptr; }

 private:
  StubDetectors& FOwner;
  TAiDetectorSettings FSettings;
  std::string FError;
  TLetterboxInfo FLetterbox;
  TPreprocessProfile FPreprocess;
  TYoloXPostprocessStats FPostprocess;
};

TObjectDetection Person(double left, double top) {
  TObjectDetection d;
  d.ClassId = 0;
  d.ClassName = "person";
  d.Score = 0.9f;
  // Right and bottom are built from the truncated left and top, so the box stays 40x40 at
  // fractional positions: 143.6 gives 143 to 183.
  d.Rect = TRect{int32_t(left), int32_t(top), int32_t(left) + 40, int32_t(top) + 40};
  return d;
}

}  // namespace

fs::path WalkingSquareClip() { return VideoFixture("recognition-walk-25fps.mp4", WalkArgs(25)); }

fs::path WalkingSquareClip5Fps() { return VideoFixture("recognition-walk-5fps.mp4", WalkArgs(5)); }

double WalkingSquareX(int64_t timeMs) {
  // At 6500 ms t is 6.5, so the walk back gives 220 - 0.5 * 100 = 170.
  const double t = timeMs / 1000.0;
  if (t < 1) return 20;
  if (t < 3) return 20 + (t - 1) * 100;
  if (t < 6) return 220;
  if (t < 8) return 220 - (t - 6) * 100;
  return 20;
}

fs::path AppearingSquareClip() {
  return VideoFixture("recognition-appear-25fps.mp4",
                      "-f lavfi -i color=c=black:s=320x240:r=25:d=6 -f lavfi -i color=c=white:s=40x40:r=25:d=6 "
                      "-filter_complex \"[0][1]overlay=x=140:y=100:enable='gte(t,2)':shortest=1\" "
                      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

fs::path SquareModel() { return SquareDetectorModel(); }

std::unique_ptr<TQZMotionAnalysisResult> MakeResult(const fs::path& clip,
                                                    const std::vector<std::pair<int64_t, int64_t>>& events,
                                                    int64_t durationMs) {
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->FileName = clip.string();
  result->DurationMs = durationMs;
  result->FrameRate = 25;
  result->Width = 320;
  result->Height = 240;
  for (const auto& [start, end] : events) {
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = start;
    event->EndTimeMs = end;
    event->Status = mesUnknown;
    result->Events().push_back(std::move(event));
  }
  return result;
}

TQZAiProgressEvent ProgressLines::Sink() {
  // The callback keeps a pointer to this object, which must therefore outlive every call to it.
  return [this](TQZAiMotionAnalyzer*, double progress, const std::string& line) {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.emplace_back(progress, line);
  };
}

std::vector<std::string> ProgressLines::Lines() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<std::string> lines;
  for (const auto& [progress, line] : FLines) lines.push_back(line);
  return lines;
}

std::vector<double> ProgressLines::Values() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<double> values;
  for (const auto& [progress, line] : FLines) values.push_back(progress);
  return values;
}

bool ProgressLines::Has(const std::string& line) const {
  // Lines() takes the lock and returns a copy. Holding FLock here as well would deadlock, since
  // std::mutex is not recursive.
  for (const std::string& l : Lines()) {
    if (l == line) return true;
  }
  return false;
}

std::vector<std::string> ProgressLines::Starting(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& l : Lines()) {
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  }
  return found;
}

int ProgressLines::IndexOf(const std::string& prefix) const {
  const std::vector<std::string> lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return int(i);
  }
  return -1;
}

std::string ProgressLines::Text() const {
  std::string text;
  for (const std::string& l : Lines()) text += l + "\n";
  return text;
}

const std::vector<std::pair<int64_t, int64_t>>& WalkEvents() {
  static const std::vector<std::pair<int64_t, int64_t>> events = {
      {1200, 2800}, {3800, 5200}, {6200, 7800}, {9000, 11000}};
  return events;
}

std::unique_ptr<TQZMotionAnalysisResult> WalkResultWithWeakEvent() {
  auto result = MakeResult(WalkingSquareClip(), WalkEvents());
  auto weak = std::make_unique<TQZMotionEvent>();
  weak->StartTimeMs = 5300;
  weak->EndTimeMs = 5400;
  weak->Status = mesLowMotionRejected;
  weak->AddAIFrame(5300, 1, 1);
  // Lands at index 2, which leaves the walk events at 0, 1, 3 and 4.
  result->Events().insert(result->Events().begin() + 2, std::move(weak));
  return result;
}

// The factory and the sink point into the stubs and lines members. Those are declared before the
// analyzer and so are destroyed after it; keep that order.
StubAnalyzer::StubAnalyzer(int32_t workers) {
  analyzer.SetModelPath(SquareModel());
  analyzer.SetWorkerCount(workers);
  analyzer.SetDetectorFactory(stubs.Factory());
  analyzer.SetOnProgress(lines.Sink());
  stubs.Objects = WalkingPerson;
}

TAiDetectorFactory StubDetectors::Factory() {
  return [this]() -> std::unique_ptr<TAiObjectDetector> {
    FCreated.fetch_add(1);
    return std::make_unique<StubDetector>(*this);
  };
}

std::vector<int64_t> StubDetectors::DetectTimes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDetectTimes;
}

TAiDetectorSettings StubDetectors::LastSettings() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FLastSettings;
}

// Without TroubleOnce the answer is true each time and the flag stays unset. With it, the atomic
// exchange returns false to exactly one caller, even when two workers arrive together.
bool StubDetectors::TakeTrouble() { return !TroubleOnce || !FTroubleTaken.exchange(true); }

void StubDetectors::Record(int64_t timeMs) {
  std::lock_guard<std::mutex> lock(FLock);
  FDetectTimes.push_back(timeMs);
}

void StubDetectors::RecordSettings(const TAiDetectorSettings& settings) {
  std::lock_guard<std::mutex> lock(FLock);
  // With several detectors, the last Configure call wins.
  FLastSettings = settings;
}

std::vector<TObjectDetection> WalkingPerson(int64_t timeMs) { return {Person(WalkingSquareX(timeMs), 100)}; }

std::vector<TObjectDetection> StandingPerson(int64_t) { return {Person(140, 100)}; }

}  // namespace crn::test
