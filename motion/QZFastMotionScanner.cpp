/*
 * Scans a time range of a video for motion, either in one pass or cut into as many as four
 * segments that run on their own threads. Analyze picks the way; the parallel path probes the
 * file, gives each segment a child scanner with copied settings, waits for the workers and joins
 * their events and samples into one result. Children share the parent's cancel flag, and
 * FProgressLock guards the lists of children and of their progress. The detector mask comes from
 * JSON text if there is some, otherwise from a bitmap.
 */
#include "motion/QZFastMotionScanner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "motion/QZMotionRangeScan.h"
#include "motion/VideoReader.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/Threading.h"

namespace {

// Strips spaces and control characters at both ends. The cast to unsigned keeps bytes of 128 and
// above, as in UTF-8 text, from counting as negative and being cut. The result points into the
// caller's text.
std::string_view TrimText(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

int32_t TQZMaskBitmap::ChannelSum(int32_t AX, int32_t AY) const {
  // A negative coordinate wraps to a huge index here, which does no harm because the range test
  // comes before the first read. A pixel outside the picture gives 0, the same as black.
  const size_t i = (static_cast<size_t>(AY) * static_cast<size_t>(Width) + static_cast<size_t>(AX)) * 3;
  if (AX < 0 || AY < 0 || AX >= Width || AY >= Height || i + 2 >= Rgb.size()) return 0;
  return Rgb[i] + Rgb[i + 1] + Rgb[i + 2];
}

// Reads a flat JSON array of cell states, row by row, into ACells. It returns true only if the
// array has exactly one value of 0, 1 or 2 per grid cell; on failure ACells is empty and AMessage
// says why.
bool ParseDetectorMaskJson(const std::string& AText, int32_t ACols, int32_t ARows,
                           std::vector<TQZMotionCoreCellMask>& ACells, std::string& AMessage) {
  ACells.clear();
  AMessage.clear();
  // Multiplied in 64 bits so that a huge grid cannot overflow before it is tested. Two negative
  // sizes would give a positive product, hence the separate sign tests.
  const int64_t count = static_cast<int64_t>(ACols) * ARows;
  if (ACols <= 0 || ARows <= 0 || count > std::numeric_limits<int32_t>::max()) {
    AMessage = crn::Format("Detector mask grid %dx%d is invalid. Analysis stopped.", ACols, ARows);
    return false;
  }
  std::optional<crn::json::Value> value = crn::json::Parse(TrimText(AText));
  if (!value || !value->IsArray()) {
    AMessage = "Detector mask JSON is invalid. Analysis stopped.";
    return false;
  }
  const auto& elements = value->elements;
  if (static_cast<int64_t>(elements.size()) != count) {
    AMessage = crn::Format("Detector mask has %d values; detector grid %dx%d requires %d. Analysis stopped.",
                           static_cast<int64_t>(elements.size()), ACols, ARows, count);
    return false;
  }
  ACells.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < elements.size(); ++i) {
    std::optional<int64_t> state = crn::json::ParseIntegerText(elements[i].text);
    if (!state || *state < 0 || *state > 2) {
      AMessage = crn::Format("Detector mask cell %d has invalid state \"%s\". Analysis stopped.",
                             static_cast<int64_t>(i), elements[i].text);
      // Drops the cells filled so far, so a caller can't pick up half a mask.
      ACells.clear();
      return false;
    }
    ACells[i] = static_cast<TQZMotionCoreCellMask>(*state);
  }
  return true;
}

// The flag is held by shared pointer so that segment scanners can swap their own for the parent's.
TQZFastMotionScanner::TQZFastMotionScanner() : FCanceled(std::make_shared<std::atomic<bool>>(false)) {}

TQZFastMotionScanner::~TQZFastMotionScanner() = default;

void TQZFastMotionScanner::SetMaskBitmap(const TQZMaskBitmap* AValue) {
  if (AValue)
    FMaskBitmap = *AValue;
  else
    FMaskBitmap = TQZMaskBitmap{};
}

// Overwrites these six settings together and leaves the others, such as grid, mask and time range,
// as they are. Values set by hand before the call are lost, so adjust single settings afterwards.
// A profile without a case of its own gets the default set.
void TQZFastMotionScanner::ApplyProfile(TQZMotionProfile AProfile) {
  switch (AProfile) {
    case mpMaximumSensitivity:
      FSensitivity = 25;
      FMinObjectAreaPercent = 0.1;
      FMinEventDurationMs = 300;
      FEventMergeGapMs = 1200;
      FWeatherNoiseReduction = wnrOff;
      FGlobalSceneChangeThreshold = 90.0;
      break;
    case mpOutdoorWindy:
      FSensitivity = 50;
      FMinObjectAreaPercent = 0.75;
      FMinEventDurationMs = 900;
      FEventMergeGapMs = 1500;
      FWeatherNoiseReduction = wnrStrong;
      FGlobalSceneChangeThreshold = 65.0;
      break;
    case mpLargeObjectsOnly:
      FSensitivity = 65;
      FMinObjectAreaPercent = 1.5;
      FMinEventDurationMs = 1000;
      FEventMergeGapMs = 1500;
      FWeatherNoiseReduction = wnrNormal;
      FGlobalSceneChangeThreshold = 70.0;
      break;
    default:
      FSensitivity = 40;
      FMinObjectAreaPercent = 0.25;
      FMinEventDurationMs = 500;
      FEventMergeGapMs = 1000;
      FWeatherNoiseReduction = wnrNormal;
      FGlobalSceneChangeThreshold = 80.0;
      break;
  }
}

void TQZFastMotionScanner::DoProgress(double AProgress, const std::string& AMessage) {
  if (OnProgress) OnProgress(this, std::clamp(AProgress, 0.0, 1.0), AMessage);
}

// Sets the flag before looking at the children: one created later takes over the same flag and so
// is stopped too. The list is copied under the lock and walked outside it; the copied shared
// pointers keep the children alive even if AnalyzeParallel withdraws them meanwhile.
void TQZFastMotionScanner::Cancel() {
  FCanceled->store(true);
  std::vector<std::shared_ptr<TQZFastMotionScanner>> segments;
  {
    std::lock_guard<std::mutex> g(FProgressLock);
    segments = FSegmentScanners;
  }
  for (const auto& s : segments) s->Cancel();
}

std::unique_ptr<TQZMotionAnalysisResult> TQZFastMotionScanner::Analyze() {
  // The cancel flag outlives the scan it stopped by no more than this call,
  // and one that arrived before the call still stops it.
  struct ClearCancelOnExit {
    // Cleared on exceptions too. The return value is built before this destructor runs, so the
    // scan's last look at Canceled still sees the flag set.
    std::atomic<bool>& Flag;
    ~ClearCancelOnExit() { Flag.store(false); }
  } clearCancel{*FCanceled};
  if (FMaxParallelSegments < 2) return AnalyzeRange(FStartTimeMs, FEndTimeMs);
  return AnalyzeParallel();
}

// Replaces the detector's mask. JSON text wins over the bitmap; blank text falls through to it,
// but faulty text or a grid that doesn't match throws std::invalid_argument after reporting the
// message as progress. With neither source the detector stays unmasked.
void TQZFastMotionScanner::ApplyDetectorMask(TQZMotionDetectionCore& ADetector) {
  ADetector.ClearMask();
  auto fail = [this](const std::string& message) {
    DoProgress(0, message);
    throw std::invalid_argument(message);
  };
  auto tryApplyJsonMask = [&]() -> bool {
    if (TrimText(FMaskData).empty()) return false;
    // The stored grid size is compared only when both numbers are set; otherwise the count of
    // values alone has to match the detector.
    if (FMaskGridCols > 0 && FMaskGridRows > 0 &&
        (FMaskGridCols != ADetector.Cols() || FMaskGridRows != ADetector.Rows()))
      fail(crn::Format("Detector mask grid %dx%d does not match detector grid %dx%d. Analysis stopped.",
                       FMaskGridCols, FMaskGridRows, ADetector.Cols(), ADetector.Rows()));
    std::vector<TQZMotionCoreCellMask> cells;
    std::string message;
    if (!ParseDetectorMaskJson(FMaskData, ADetector.Cols(), ADetector.Rows(), cells, message)) fail(message);
    const int32_t cols = ADetector.Cols();
    // Cells are stored row by row: with 16 columns, index 35 is column 3 of row 2.
    for (size_t i = 0; i < cells.size(); ++i)
      ADetector.SetCellMask(static_cast<int32_t>(i % cols), static_cast<int32_t>(i / cols), cells[i]);
    return true;
  };

  if (tryApplyJsonMask()) {
    DoProgress(0, crn::Format("Detector mask source: JSON grid %dx%d.", ADetector.Cols(), ADetector.Rows()));
    return;
  }
  if (FMaskBitmap.IsEmpty()) return;
  DoProgress(0, crn::Format("Detector mask source: bitmap %dx%d.", FMaskBitmap.Width, FMaskBitmap.Height));
  const int32_t W = FMaskBitmap.Width, H = FMaskBitmap.Height;
  const int32_t cols = ADetector.Cols(), rows = ADetector.Rows();
  // Maps a grid cell to its rectangle of bitmap pixels and judges it by samples. Both edges use
  // the same formula, so neighbouring cells meet without gap or overlap when the bitmap is at
  // least as large as the grid: with W = 100 and 16 columns, column 3 covers x from 18 up to but
  // not including 25.
  auto classify = [&](int32_t col, int32_t row) {
    int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(col) * W / cols);
    int32_t x1 = static_cast<int32_t>(static_cast<int64_t>(col + 1) * W / cols);
    int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(row) * H / rows);
    int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(row + 1) * H / rows);
    x0 = std::clamp(x0, 0, W - 1);
    // A bitmap coarser than the grid can give an empty span, which is widened to one pixel: with W
    // = 8 and 16 columns, column 2 has both edges at 1 and becomes 1 to 2.
    x1 = std::clamp(std::max(x1, x0 + 1), 1, W);
    y0 = std::clamp(y0, 0, H - 1);
    y1 = std::clamp(std::max(y1, y0 + 1), 1, H);
    // Bounds the work on large bitmaps: a cell 80 pixels wide is read every 10th pixel, and no
    // axis takes more than 15 samples.
    const int32_t stepX = std::max((x1 - x0) / 8, 1), stepY = std::max((y1 - y0) / 8, 1);
    bool dark = false, grey = false;
    for (int32_t y = y0; y < y1; y += stepY)
      for (int32_t x = x0; x < x1; x += stepX) {
        const int32_t s = FMaskBitmap.ChannelSum(x, y);
        // The limits are for the sum of three channels, so they stand for averages of 96 and 192.
        // A pixel of 128, 128, 128 sums to 384 and counts as grey.
        if (s < 288)
          dark = true;
        else if (s < 576)
          grey = true;
      }
    // One dark sample disables the whole cell, however many grey or light ones it has; one grey
    // sample is enough for half.
    return dark ? mcmDisabled : grey ? mcmHalf : mcmNone;
  };
  for (int32_t row = 0; row < rows; ++row)
    for (int32_t col = 0; col < cols; ++col) ADetector.SetCellMask(col, row, classify(col, row));
}

std::unique_ptr<TQZMotionAnalysisResult> TQZFastMotionScanner::AnalyzeRange(int64_t AStartMs, int64_t AEndMs) {
  return TQZMotionRangeScan(*this, AStartMs, AEndMs).Run();
}

// Copies the settings one by one, so a new setting that affects a scan must be added here too, or
// segments will run with its default. OnProgress is not copied; the caller sets it.
std::shared_ptr<TQZFastMotionScanner> TQZFastMotionScanner::CreateSegmentScanner(int64_t AStartMs, int64_t AEndMs) {
  auto s = std::make_shared<TQZFastMotionScanner>();
  s->FFileName = FFileName;
  s->FAnalysisFPS = FAnalysisFPS;
  s->FSensitivity = FSensitivity;
  s->FMinObjectAreaPercent = FMinObjectAreaPercent;
  s->FMinMotionScore = FMinMotionScore;
  s->FMinEventDurationMs = FMinEventDurationMs;
  s->FEventMergeGapMs = FEventMergeGapMs;
  s->FLearnFrames = FLearnFrames;
  s->FLearnDelta = FLearnDelta;
  s->FGridCols = FGridCols;
  s->FGridRows = FGridRows;
  s->FUseLogScaling = FUseLogScaling;
  s->FAutoSensitivity = FAutoSensitivity;
  s->FSigmaFactor = FSigmaFactor;
  s->FWeatherNoiseReduction = FWeatherNoiseReduction;
  s->FGlobalSceneChangeThreshold = FGlobalSceneChangeThreshold;
  s->FDecoderThreadCount = FDecoderThreadCount;
  s->FEnableMotionProfiler = FEnableMotionProfiler;
  s->FMotionBackend = FMotionBackend;
  s->FSkipNonReferenceFrames = FSkipNonReferenceFrames;
  s->FBenchmarkFrameLimit = FBenchmarkFrameLimit;
  s->FMaskGridCols = FMaskGridCols;
  s->FMaskGridRows = FMaskGridRows;
  s->FMaskData = FMaskData;
  if (!FMaskBitmap.IsEmpty()) s->FMaskBitmap = FMaskBitmap;
  s->FStartTimeMs = AStartMs;
  s->FEndTimeMs = AEndMs;
  // Keeps a child from splitting its own range again.
  s->FMaxParallelSegments = 1;
  // Same flag object as the parent's, so one store stops the parent and its segments alike.
  s->FCanceled = FCanceled;
  s->FIsSegment = true;
  return s;
}

// Runs on the worker threads as the children's progress handler. It stores the sender's progress
// and reports the mean over the segments: with four at 1.0, 0.5, 0.5 and 0.0 the overall figure is
// 50.0%. A sender not in the list changes no entry and is reported without a segment number.
void TQZFastMotionScanner::SegmentProgress(TQZFastMotionScanner* Sender, double AProgress,
                                           const std::string& AMessage) {
  double p = std::clamp(AProgress, 0.0, 1.0);
  int64_t index = -1;
  int64_t segments = 1;
  {
    std::lock_guard<std::mutex> g(FProgressLock);
    for (size_t i = 0; i < FSegmentScanners.size(); ++i)
      if (FSegmentScanners[i].get() == Sender) index = static_cast<int64_t>(i);
    if (index >= 0 && static_cast<size_t>(index) < FSegmentProgress.size())
      FSegmentProgress[static_cast<size_t>(index)] = p;
    if (!FSegmentProgress.empty()) {
      double sum = 0;
      for (double v : FSegmentProgress) sum += v;
      p = std::clamp(sum / static_cast<double>(FSegmentProgress.size()), 0.0, 1.0);
    }
    segments = std::max<int64_t>(static_cast<int64_t>(FSegmentScanners.size()), 1);
  }
  // Raised outside the lock: the handler may take locks of its own or wait
  // on the main thread.
  if (index >= 0)
    DoProgress(p, crn::Format("%.1f%% | segment %d/%d | %s", p * 100, index + 1, segments, AMessage));
  else
    DoProgress(p, crn::Format("%.1f%% | %s", p * 100, AMessage));
}

// Body of a segment's thread. An exception must not leave it, so a failure becomes an otherwise
// empty result carrying the message, which AnalyzeParallel then merges like the others.
void TQZMotionSegmentWorker::Execute() {
  try {
    FResult = FScanner->AnalyzeRange(FScanner->FStartTimeMs, FScanner->FEndTimeMs);
  } catch (const std::exception& e) {
    FResult = std::make_unique<TQZMotionAnalysisResult>();
    FResult->FileName = FScanner->FFileName;
    FResult->ErrorMessage = e.what();
  } catch (...) {
    FResult = std::make_unique<TQZMotionAnalysisResult>();
    FResult->FileName = FScanner->FFileName;
    FResult->ErrorMessage = "Unknown error.";
  }
}

// Splits the range, scans the parts at the same time and merges them. A file that can't be opened
// gives a result with ErrorMessage set, not an exception.
std::unique_ptr<TQZMotionAnalysisResult> TQZFastMotionScanner::AnalyzeParallel() {
  crn::Stopwatch watch = crn::Stopwatch::StartNew();
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  result->FileName = FFileName;
  result->MaskGridCols = FMaskGridCols;
  result->MaskGridRows = FMaskGridRows;
  result->MaskData = FMaskData;

  int64_t duration = 0;
  {
    // This reader serves just to learn size, length and rate; it is gone before the segments
    // start.
    TVideoReader reader;
    reader.SetDecoderThreadCount(FDecoderThreadCount);
    if (FFileName.empty() || !reader.OpenFile(std::filesystem::path(FFileName))) {
      result->ErrorMessage = "Could not open video file.";
      return result;
    }
    result->Width = reader.Width();
    result->Height = reader.Height();
    result->DurationMs = reader.DurationMs();
    result->StreamStartMs = reader.StartTimeMs();
    result->FrameRate = reader.FrameRate();
    duration = reader.DurationMs();
  }

  // The segments share the recording's own span on the stream's clock, which
  // a recorder may start far from 0.
  const int64_t fileEnd = result->StreamEndMs();
  const int64_t start = std::max(result->StreamStartMs, FStartTimeMs);
  // An end of 0, or one not after the start, means "to the end of the file". From 10000 to 0 in a
  // stream running from 0 to 60000 ms, the length is 50000.
  const bool openEnded = FEndTimeMs <= std::max<int64_t>(0, FStartTimeMs);
  const int64_t end = openEnded ? fileEnd : std::min(FEndTimeMs, fileEnd);
  const int64_t length = std::max<int64_t>(0, end - start);
  const int32_t n = std::clamp(FMaxParallelSegments, 1, 4);
  // A child whose span is a millisecond or less would have its end at its
  // start, which means "to the end of the file", and scan everything after
  // it twice: such a short range is scanned as one.
  bool spansTooShort = false;
  for (int32_t i = 0; i < n; ++i)
    if (length * (i + 1) / n - length * i / n <= 1) spansTooShort = true;
  // Without a known length there is nothing to divide. The single pass gets the caller's own
  // times, not the clamped ones, and its result replaces the one begun here.
  if (duration <= 0 || length <= 0 || n == 1 || spansTooShort) return AnalyzeRange(FStartTimeMs, FEndTimeMs);

  DoProgress(0, crn::Format("Parallel scan: %d segments x %d decoder threads, source %.2f fps, analysis %.2f fps.", n,
                            FDecoderThreadCount, result->FrameRate, FAnalysisFPS));

  // The children own the scanners and the workers hold plain pointers to them, so children is
  // declared first and destroyed last.
  std::vector<std::shared_ptr<TQZFastMotionScanner>> children;
  std::vector<std::unique_ptr<TQZMotionSegmentWorker>> workers;
  // Withdraws the children from Cancel's view on every way out, before
  // they are freed.
  struct Withdraw {
    TQZFastMotionScanner& Self;
    ~Withdraw() {
      std::lock_guard<std::mutex> g(Self.FProgressLock);
      Self.FSegmentScanners.clear();
      Self.FSegmentProgress.clear();
    }
  } withdraw{*this};
  {
    std::lock_guard<std::mutex> g(FProgressLock);
    // Sized for the full number of segments before a thread starts, so those that have not
    // reported yet count as 0 in the mean.
    FSegmentProgress.assign(static_cast<size_t>(n), 0.0);
  }
  for (int32_t i = 0; i < n; ++i) {
    const bool last = i == n - 1;
    // Multiplying before dividing makes each segment begin where the one before ends, with no
    // remainder lost: a length of 10000 in three parts gives 0, 3333 and 6666 as offsets, and the
    // first two children end at 3332 and 6665.
    const int64_t segStart = start + length * i / n;
    const int64_t segEnd = last ? end : start + length * (i + 1) / n;
    // The last segment runs to the range's own end: the end of the file for
    // an open range. The others stop a millisecond before the seam, so a
    // frame exactly at the seam belongs to the next segment.
    const int64_t childEnd = last ? (openEnded ? 0 : FEndTimeMs) : std::max(segStart, segEnd - 1);
    std::shared_ptr<TQZFastMotionScanner> child = CreateSegmentScanner(segStart, childEnd);
    child->OnProgress = [this](TQZFastMotionScanner* Sender, double AProgress, const std::string& AMessage) {
      SegmentProgress(Sender, AProgress, AMessage);
    };
    // The plain pointer stays valid after the move below, which hands over ownership without
    // moving the scanner itself.
    workers.push_back(std::make_unique<TQZMotionSegmentWorker>(child.get()));
    children.push_back(std::move(child));
  }
  {
    // Must come before the threads start, since SegmentProgress finds its sender in this list. A
    // Cancel that came earlier is not lost, as the children already share the flag.
    std::lock_guard<std::mutex> g(FProgressLock);
    FSegmentScanners = children;
  }
  {
    // Declared after the workers and children: on any way out the threads
    // are joined before what they use is freed.
    crn::TaskGroup tasks;
    for (auto& worker : workers) tasks.Start([w = worker.get()] { w->Execute(); });
    // Once this returns the workers are done, so their results can be read without a lock.
    tasks.WaitAll();
  }

  const double rate = result->FrameRate;
  // Going through the workers in segment order keeps the earlier parts of the recording first.
  for (auto& worker : workers) {
    TQZMotionAnalysisResult* segment = worker->AnalysisResult();
    if (!segment) continue;
    result->DecodedFrameCount += segment->DecodedFrameCount;
    result->AnalyzedFrameCount += segment->AnalyzedFrameCount;
    // The earliest segment's error is the one kept; events and samples of the other segments are
    // still merged.
    if (result->ErrorMessage.empty() && !segment->ErrorMessage.empty()) result->ErrorMessage = segment->ErrorMessage;
    for (auto& event : segment->Events()) {
      if (rate > 0) {
        // Recomputed from the time so that indexes count from one origin across segments: 12000 ms
        // at 25 fps is frame 300. Without a known rate the segment's own index stays.
        event->StartFrameIndex = crn::RoundHalfEven(static_cast<double>(event->StartTimeMs) * rate / 1000.0);
        event->EndFrameIndex = crn::RoundHalfEven(static_cast<double>(event->EndTimeMs) * rate / 1000.0);
      }
      result->Events().push_back(std::move(event));
    }
    // The entries were moved from above, so the emptied ones are removed.
    segment->Events().clear();
    for (TQZMotionSample sample : segment->Samples()) {
      if (rate > 0) sample.FrameIndex = crn::RoundHalfEven(static_cast<double>(sample.TimeMs) * rate / 1000.0);
      result->AddSample(sample);
    }
  }
  // Halves of an event cut at a seam join here before they are judged.
  MergeNearbyEvents(&result->Events(), FEventMergeGapMs);
  // These filters must follow the merge. With a minimum of 500 ms, parts of 300 and 400 ms on
  // either side of a seam would each be too short alone.
  RemoveShortEvents(&result->Events(), FMinEventDurationMs);
  RemoveLowScoreEvents(&result->Events(), FMinMotionScore);

  result->ProcessingTimeMs = watch.ElapsedMilliseconds();
  // Rates use the wall time of the whole parallel run, not the sum of the segments' times: 3000
  // decoded frames in 2000 ms give 1500 fps. A run under a millisecond leaves the rates unset.
  if (result->ProcessingTimeMs > 0) {
    const double seconds = static_cast<double>(result->ProcessingTimeMs) / 1000.0;
    result->ProcessingFps = static_cast<double>(result->DecodedFrameCount) / seconds;
    if (result->DurationMs > 0) result->RealtimeSpeed = (static_cast<double>(result->DurationMs) / 1000.0) / seconds;
  }
  // Replaces a segment's own error, while the events and samples gathered so far stay in the
  // result.
  if (Canceled()) result->ErrorMessage = "Canceled.";
  DoProgress(1, crn::Format("Finished. Events: %d, processing %.1f fps, realtime x%.1f",
                            static_cast<int64_t>(result->Events().size()), result->ProcessingFps,
                            result->RealtimeSpeed));
  return result;
}
