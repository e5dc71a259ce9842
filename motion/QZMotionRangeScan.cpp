#include "motion/QZMotionRangeScan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "platform/Numbers.h"

TQZMotionRangeScan::TQZMotionRangeScan(TQZFastMotionScanner& AScanner, int64_t AStartMs, int64_t AEndMs)
    : FScanner(AScanner),
      FResult(std::make_unique<TQZMotionAnalysisResult>()),
      FStart(std::max<int64_t>(0, AStartMs)),
      FEnd(AEndMs),
      FWholeScan(crn::Stopwatch::StartNew()),
      FProgressWatch(crn::Stopwatch::StartNew()),
      FProfiler(AScanner.FEnableMotionProfiler),
      FDecodeProfiler(AScanner.FEnableMotionProfiler) {
  FResult->FileName = FScanner.FFileName;
  FResult->MaskGridCols = FScanner.FMaskGridCols;
  FResult->MaskGridRows = FScanner.FMaskGridRows;
  FResult->MaskData = FScanner.FMaskData;
  FScanner.FLastProfilerReport.clear();
}

std::unique_ptr<TQZMotionAnalysisResult> TQZMotionRangeScan::Run() {
  if (!OpenSource()) return std::move(FResult);
  try {
    SeekToPreRoll();
    PrepareDetector();
    ScanFrames();
    FinishEvents();
  } catch (const std::exception& e) {
    FResult->ErrorMessage = e.what();
    FOpenEvent.reset();
  } catch (...) {
    FResult->ErrorMessage = "Unknown error.";
    FOpenEvent.reset();
  }
  Complete();
  return std::move(FResult);
}

bool TQZMotionRangeScan::OpenSource() {
  if (FScanner.FFileName.empty()) {
    FResult->ErrorMessage = "FileName is empty.";
    return false;
  }
  FReader.SetDecoderThreadCount(FScanner.FDecoderThreadCount);
  if (!FReader.OpenFile(std::filesystem::path(FScanner.FFileName))) {
    FResult->ErrorMessage = "Could not open video file.";
    return false;
  }
  // Below the source rate most pictures are never analysed; those that no
  // other picture needs are left undecoded. Set before the pre-roll seek:
  // the reader follows the due pictures from the first frame it delivers.
  const double fps = FScanner.FAnalysisFPS;
  if (FScanner.FSkipNonReferenceFrames && fps > 0 && (FReader.FrameRate() <= 0 || fps < FReader.FrameRate()))
    FReader.SetSkipInterval(1000.0 / fps);
  return true;
}

void TQZMotionRangeScan::SeekToPreRoll() {
  FResult->Width = FReader.Width();
  FResult->Height = FReader.Height();
  FResult->DurationMs = FReader.DurationMs();
  FResult->StreamStartMs = FReader.StartTimeMs();
  FResult->FrameRate = FReader.FrameRate();
  // An open range reads to the last frame: the stated length may fall short
  // of it. Its end only scales the progress.
  FOpenEnded = FStart >= FEnd;
  if (FOpenEnded) FEnd = FResult->StreamEndMs();

  // A range from the first picture on needs no pre-roll, wherever the
  // stream's clock starts.
  int64_t preRollMs = 0;
  if (FStart > FResult->StreamStartMs) {
    preRollMs = 1000;
    if (FScanner.FAnalysisFPS > 0 && FScanner.FLearnFrames > 0)
      preRollMs = std::max<int64_t>(
          1000, static_cast<int64_t>(std::ceil((static_cast<double>(FScanner.FLearnFrames) + 2) * 1000.0 /
                                               FScanner.FAnalysisFPS)));
  }
  // A freshly opened reader already stands at the start.
  const int64_t seekMs = std::max<int64_t>(0, FStart - preRollMs);
  if (seekMs > 0) FReader.SeekToTimeMs(seekMs);
}

void TQZMotionRangeScan::PrepareDetector() {
  const int32_t cols = std::max(FScanner.FGridCols, 1), rows = std::max(FScanner.FGridRows, 1);
  FScanner.DoProgress(0, crn::Format("Video opened. Source %.2f fps, analysis %.2f fps, grid %dx%d, decoder threads %d.",
                                     FReader.FrameRate(), FScanner.FAnalysisFPS, cols, rows,
                                     FReader.DecoderThreadCount()));

  FDetector = std::make_unique<TQZMotionDetectionCore>(cols, rows);
  FDetector->SetMotionBackend(FScanner.FMotionBackend);
  FDetector->SetProfiler(&FProfiler);
  FDetector->SetSize(FReader.Width(), FReader.Height());
  FDetector->SetGlobalSensitivity(std::clamp(FScanner.FSensitivity, 1, 100));
  FDetector->SetMinActiveCells(1);
  FScanner.ApplyDetectorMask(*FDetector);

  int32_t disabledCells = 0, halfCells = 0;
  for (int32_t i = 0; i < cols * rows; ++i) {
    const TQZMotionCoreCellMask m = FDetector->GetCell(i).MaskState;
    if (m == mcmDisabled) ++disabledCells;
    if (m == mcmHalf) ++halfCells;
  }
  FScanner.DoProgress(0, crn::Format("Detector mask: %d disabled, %d half-sensitivity cells of %d.", disabledCells,
                                     halfCells, cols * rows));
  FScanner.DoProgress(0, "Motion detector backend: " + MotionBackendName(FScanner.FMotionBackend));
  if (FScanner.FAnalysisFPS > 0) FIntervalMs = 1000.0 / FScanner.FAnalysisFPS;
}

void TQZMotionRangeScan::ScanFrames() {
  // The analysis runs here, beside the decoder: a frame analysed while the
  // decoder's threads go on with the next ones, instead of stalling them.
  std::thread decoder([this] { DecodeFrames(); });
  struct JoinDecoder {
    TQZFrameHandover& Handover;
    std::thread& Thread;
    ~JoinDecoder() {
      Handover.Stop();
      Thread.join();
    }
  } join{FHandover, decoder};

  TQZHandedFrame item;
  while (!FScanner.Canceled() && FHandover.Pop(item)) {
    struct ReleaseItem {
      TQZFrameHandover& Handover;
      TQZHandedFrame& Item;
      ~ReleaseItem() { Handover.Release(Item); }
    } release{FHandover, item};
    FLastTakenDecoded = item.Decoded;
    AnalyzeFrame(item);
  }
}

void TQZMotionRangeScan::DecodeFrames() {
  const int64_t limit = FScanner.FBenchmarkFrameLimit;
  int64_t selected = 0;
  int64_t lastSelectedMs = -1;
  try {
    while (!FScanner.Canceled()) {
      if (limit > 0 && FDecoded >= limit) break;
      AVFrame* frame = nullptr;
      double ptsSec = 0;
      FDecodeProfiler.StartStage(mpsDecode);
      const bool got = FReader.ReadFrame(frame, ptsSec);
      FDecodeProfiler.StopStage(mpsDecode, 0);
      // Pictures left undecoded count where they would have come out: they
      // move the frame count, the latest time and the range's end as ever
      // (none of them was due for analysis).
      bool ended = false;
      for (const int64_t skippedMs : FReader.SkippedTimesMs()) {
        if (limit > 0 && FDecoded >= limit) {
          ended = true;
          break;
        }
        ++FDecoded;
        ++FSkipped;
        FLatestMs = std::max(FLatestMs, skippedMs);
        if (!FOpenEnded && FEnd > 0 && skippedMs > FEnd) {
          ended = true;
          break;
        }
      }
      if (ended || !got || (limit > 0 && FDecoded >= limit)) break;

      ++FDecoded;
      int64_t t = crn::RoundHalfEven(ptsSec * 1000.0);
      if (t < 0) t = FDecoded;  // the frame count stands in for a missing time
      FLatestMs = std::max(FLatestMs, t);
      if (!FOpenEnded && FEnd > 0 && t > FEnd) break;

      // Frames between analysis times cost nothing beyond decoding.
      if (FIntervalMs > 0 && selected > 0 && static_cast<double>(t - lastSelectedMs) < FIntervalMs) continue;
      lastSelectedMs = t;
      ++selected;
      if (!FHandover.Push(frame, t, FDecoded)) break;
    }
  } catch (...) {
    FDecodeFailure = std::current_exception();
  }
  FHandover.Finish();
}

void TQZMotionRangeScan::AnalyzeFrame(const TQZHandedFrame& AItem) {
  ++FAnalysed;
  const AVFrame* frame = AItem.Frame;
  const AVFrame* luma = frame;
  if (!IsEightBitLumaFormat(frame->format)) {
    FProfiler.StartStage(mpsFramePreprocessing);
    luma = FConverter.Luma(frame);
    FProfiler.StopStage(mpsFramePreprocessing,
                        luma ? static_cast<uint64_t>(luma->width) * static_cast<uint64_t>(luma->height) : 0);
  }
  if (FDetector->AcceptsFrame(luma)) ++FUsable;
  FLastFormat = frame->format;
  const TQZMotionCoreStats stats = FDetector->AnalyzeFrame(luma);

  // Pre-roll frames train the detector and decide nothing; they count
  // among the learning frames.
  if (FStart > 0 && AItem.TimeMs < FStart) return;
  if (FScanner.FLearnFrames > 0 && FAnalysed <= FScanner.FLearnFrames) return;
  Decide(AItem.TimeMs, AItem.Decoded, stats);
}

void TQZMotionRangeScan::Decide(int64_t ATimeMs, int64_t ADecoded, const TQZMotionCoreStats& AStats) {
  FProfiler.StartStage(mpsResultGeneration);
  bool motion = AStats.ValidFrame && AStats.HasMotion && AStats.AreaPercent >= FScanner.FMinObjectAreaPercent &&
                AStats.MotionScore >= FScanner.FMinMotionScore;
  if (FScanner.FGlobalSceneChangeThreshold > 0 && AStats.AreaPercent >= FScanner.FGlobalSceneChangeThreshold)
    motion = false;

  TQZMotionSample sample;
  sample.TimeMs = ATimeMs;
  sample.FrameIndex = ADecoded;
  sample.HasMotion = motion;
  sample.MotionScore = AStats.MotionScore;
  sample.AreaPercent = AStats.AreaPercent;
  FResult->AddSample(sample);

  if (motion) {
    ++FMotionSamples;
    FLastMotionMs = ATimeMs;
    OpenOrExtendEvent(ATimeMs, ADecoded, AStats);
  } else if (FOpenEvent && FLastMotionMs >= 0 && ATimeMs - FLastMotionMs > FScanner.FEventMergeGapMs) {
    CloseEvent();
  }
  FProfiler.StopStage(mpsResultGeneration, 0);

  if (FProgressWatch.ElapsedMilliseconds() >= 250) {
    const int64_t from = std::max(FStart, FResult->StreamStartMs);
    const double p = FEnd > from ? std::clamp(static_cast<double>(ATimeMs - from) / static_cast<double>(FEnd - from),
                                              0.0, 1.0)
                                 : 0.0;
    FScanner.DoProgress(p, crn::Format("%.1f%% | decoded: %d, analyzed: %d, motion samples: %d", p * 100, ADecoded,
                                       FAnalysed, FMotionSamples));
    FProgressWatch.Start();
  }
}

void TQZMotionRangeScan::OpenOrExtendEvent(int64_t ATimeMs, int64_t ADecoded, const TQZMotionCoreStats& AStats) {
  if (!FOpenEvent) {
    FOpenEvent = std::make_unique<TQZMotionEvent>();
    FOpenEvent->StartTimeMs = ATimeMs;
    FOpenEvent->EndTimeMs = ATimeMs;
    FOpenEvent->StartFrameIndex = ADecoded;
    FOpenEvent->EndFrameIndex = ADecoded;
    FOpenEvent->MotionScore = AStats.MotionScore;
    FOpenEvent->AreaPercent = AStats.AreaPercent;
    return;
  }
  FOpenEvent->EndTimeMs = ATimeMs;
  FOpenEvent->EndFrameIndex = ADecoded;
  FOpenEvent->MotionScore = std::max(FOpenEvent->MotionScore, AStats.MotionScore);
  FOpenEvent->AreaPercent = std::max(FOpenEvent->AreaPercent, AStats.AreaPercent);
}

void TQZMotionRangeScan::CloseEvent() {
  if (!FOpenEvent) return;
  // A segment keeps every event: its half of an event cut at a seam may be
  // short on its own, and the parent judges the merged events.
  if (!FScanner.FIsSegment && FOpenEvent->DurationMs() < FScanner.FMinEventDurationMs) {
    FOpenEvent.reset();
    return;
  }
  FOpenEvent->Status = mesKept;
  TQZMotionEvent* kept = FOpenEvent.get();
  FResult->Events().push_back(std::move(FOpenEvent));
  if (FScanner.OnEventFound) FScanner.OnEventFound(&FScanner, *kept);
}

void TQZMotionRangeScan::FinishEvents() {
  if (FDecodeFailure) std::rethrow_exception(FDecodeFailure);
  CloseEvent();
  // Frames that were decoded but none of which the detector could read
  // would otherwise pass for a video without motion.
  if (FAnalysed > 0 && FUsable == 0 && !FScanner.Canceled()) {
    const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(FLastFormat));
    throw std::runtime_error(crn::Format("No decoded frame could be analysed (pixel format %s, %dx%d).",
                                         format ? format : "unknown", FReader.Width(), FReader.Height()));
  }
  MergeNearbyEvents(&FResult->Events(), FScanner.FEventMergeGapMs);
  if (!FScanner.FIsSegment) {
    RemoveShortEvents(&FResult->Events(), FScanner.FMinEventDurationMs);
    RemoveLowScoreEvents(&FResult->Events(), FScanner.FMinMotionScore);
  }
  if (FScanner.Canceled()) FResult->ErrorMessage = "Canceled.";
  FScanner.DoProgress(1, crn::Format("Finished. Events: %d", static_cast<int64_t>(FResult->Events().size())));
}

void TQZMotionRangeScan::Complete() {
  // A cancel stops the scan at the frame in hand: frames the decoder had
  // read ahead of it were never part of it.
  if (FScanner.Canceled()) FDecoded = FLastTakenDecoded;
  FResult->ProcessingTimeMs = FWholeScan.ElapsedMilliseconds();
  FResult->DecodedFrameCount = FDecoded;
  FResult->AnalyzedFrameCount = FAnalysed;
  // A length, from the first picture to the last; the stated one may be short.
  FResult->DurationMs = std::max(FResult->DurationMs, FLatestMs - FResult->StreamStartMs);
  if (FResult->ProcessingTimeMs > 0) {
    const double seconds = static_cast<double>(FResult->ProcessingTimeMs) / 1000.0;
    FResult->ProcessingFps = static_cast<double>(FResult->DecodedFrameCount) / seconds;
    if (FResult->DurationMs > 0) FResult->RealtimeSpeed = (static_cast<double>(FResult->DurationMs) / 1000.0) / seconds;
  }
  if (FProfiler.Enabled()) {
    FProfiler.Absorb(FDecodeProfiler);
    FProfiler.CountPictures(std::max<int64_t>(0, FDecoded - FSkipped), FSkipped);
    FScanner.FLastProfilerReport = FProfiler.Report();
    FScanner.DoProgress(1, FScanner.FLastProfilerReport);
  }
}
