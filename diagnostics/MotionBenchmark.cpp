/*
 * Times the motion scanner on one video and writes the figures as a text report. The command-line
 * entry reads the options, may take a mask from an earlier result file, and scans through
 * RunBenchmarkScan, which measures time, processor load and memory. The result is then checked for
 * order, compared exactly with a second scan by the reference backend when asked, and compared by
 * event overlap with a saved baseline when one is given. Report lines gather in one list that
 * outlives the try block, so a late failure still saves what was measured.
 */
#include "diagnostics/MotionBenchmark.h"

#include <cstdio>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "diagnostics/DiagnosticFrame.h"
#include "motion/QZFastMotionScanner.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/ProcessCounters.h"
#include "platform/ProcessorCores.h"
#include "platform/TextCase.h"

namespace {
namespace fs = std::filesystem;

std::string AsciiLowerText(std::string text) {
  for (char& c : text) c = crn::AsciiLower(c);
  return text;
}

// Length in UTF-16 code units, as the mask's character count has always been
// reported.
int64_t Utf16Length(const std::string& text) {
  // The two bytes of "é" (C3 A9) count 1, because A9 is a continuation byte. A four-byte character
  // starting with F0 counts 2.
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;  // one per lead byte
    if (c >= 0xF0) ++n;           // a character outside the basic plane is two units
  }
  return n;
}

// Options convert through their text; a text that does not convert, or an
// integer outside 32 bits, takes the default.
int32_t IntOption(const char* AName, int32_t ADefault) {
  // An absent option yields the default's own text, which parses back to the default. An oversized
  // number is not clamped: "--segments=3000000000" gives the default 1, not the maximum 4.
  const auto n = crn::json::ParseIntegerText(GetBenchmarkOption(AName, std::to_string(ADefault)));
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return ADefault;
  return static_cast<int32_t>(*n);
}

int64_t Int64Option(const char* AName, int64_t ADefault) {
  const auto n = crn::json::ParseIntegerText(GetBenchmarkOption(AName, std::to_string(ADefault)));
  return n ? *n : ADefault;
}

// "." is the separator whatever the locale.
double DoubleOption(const char* AName, double ADefault) {
  const std::string text = GetBenchmarkOption(AName, std::string());
  // An absent option and an empty value both end here.
  if (text.empty()) return ADefault;
  const auto n = crn::json::ParseNumberText(text);
  return n ? *n : ADefault;
}

const char* BoolText(bool AValue) { return AValue ? "True" : "False"; }

// Can throw for the folder or the file. On the success path the entry's handler catches that, adds
// the failure lines and calls this a second time; an error from that second call leaves the entry.
void SaveBenchmarkReport(const fs::path& APath, const std::vector<std::string>& ALines) {
  // A bare file name is written into the current folder, with no folder to make.
  if (APath.has_parent_path()) fs::create_directories(APath.parent_path());
  WriteReportLines(APath, ALines);
}

std::unique_ptr<TQZMotionAnalysisResult> LoadResult(const std::string& AFileName) {
  return TQZMotionAnalysisResult::LoadFromJson(AFileName);
}

}  // namespace

// Printed in the report and, in lower case, part of the default report name:
// "motion-benchmark-linux64.txt".
std::string BenchmarkArchitectureName() { return "Linux64"; }

// Case does not matter. Any other text, a misspelt name included, selects mbAuto just as "auto"
// does, and the report's Backend line is made from the value returned here.
TQZMotionBackend ParseMotionBackend(const std::string& AText) {
  const std::string t = AsciiLowerText(AText);
  if (t == "reference") return mbScalarReference;
  if (t == "optimized") return mbScalarOptimized;
  if (t == "sse41") return mbSSE41;
  if (t == "sse2") return mbNativeSSE2;
  if (t == "avx2") return mbNativeAVX2;
  return mbAuto;
}

// User plus system time of all threads of the process, in units of 100 ns: 1.5 seconds gives
// 15,000,000. A failed reading gives 0.
uint64_t ProcessCpuTime() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto units = [](const timeval& t) {
    return uint64_t(t.tv_sec) * 10'000'000ull + uint64_t(t.tv_usec) * 10ull;
  };
  return units(usage.ru_utime) + units(usage.ru_stime);
}

uint64_t PeakWorkingSetBytes() {
  const int64_t peak = crn::ReadProcessCounters().peakResidentBytes;
  // A negative counter would turn into a huge number in the unsigned cast, so anything not above 0
  // becomes 0.
  return peak > 0 ? uint64_t(peak) : 0;
}

int32_t LogicalProcessorCount() { return crn::UsableProcessorCores().Logical; }

// Each call builds its own scanner, so the measured scan and the reference scan share no scanner
// settings. Most numbers are forced into range again here for callers other than the command line;
// the frame limit, analysis rate and learn frames pass through as given.
std::unique_ptr<TQZMotionAnalysisResult> RunBenchmarkScan(
    const std::string& AFileName, int64_t AFrameLimit, double AAnalysisFPS, TQZMotionBackend ABackend,
    int32_t ASegments, int32_t ADecoderThreads, int32_t ALearnFrames, int32_t ASensitivity, int32_t AGridCols,
    int32_t AGridRows, int32_t AMinEventDurationMs, int32_t AEventMergeGapMs, const std::string& AMaskData,
    int32_t AMaskGridCols, int32_t AMaskGridRows, TMotionBenchmarkMeasurement& AMeasurement) {
  AMeasurement = TMotionBenchmarkMeasurement();
  TQZFastMotionScanner scanner;
  scanner.SetFileName(AFileName);
  scanner.SetAnalysisFPS(AAnalysisFPS);
  scanner.SetSensitivity(std::clamp(ASensitivity, 1, 100));
  scanner.SetGridCols(std::max(AGridCols, 1));
  scanner.SetGridRows(std::max(AGridRows, 1));
  scanner.SetLearnFrames(ALearnFrames);
  scanner.SetMinEventDurationMs(std::max(AMinEventDurationMs, 0));
  scanner.SetEventMergeGapMs(std::max(AEventMergeGapMs, 0));
  scanner.SetMaskData(AMaskData);
  scanner.SetMaskGridCols(std::max(AMaskGridCols, 1));
  scanner.SetMaskGridRows(std::max(AMaskGridRows, 1));
  scanner.SetMaxParallelSegments(std::clamp(ASegments, 1, 4));
  scanner.SetDecoderThreadCount(std::max(ADecoderThreads, 0));
  scanner.SetMotionBackend(ABackend);
  scanner.SetBenchmarkFrameLimit(AFrameLimit);
  scanner.SetEnableMotionProfiler(true);

  // Only Analyze lies between the readings, so setting up the scanner is not measured. The steady
  // clock is not moved by changes to the system time.
  const uint64_t cpuBefore = ProcessCpuTime();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TQZMotionAnalysisResult> result = scanner.Analyze();
  const auto wall = std::chrono::steady_clock::now() - started;
  const uint64_t cpuAfter = ProcessCpuTime();

  AMeasurement.WallMs = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  // Whole milliseconds are kept, so a scan shorter than 1 ms has WallMs 0 and the division is
  // skipped.
  if (AMeasurement.WallMs > 0) {
    // 10,000 units make one millisecond. With 8000 ms of processor time in 2000 ms of wall time on
    // 8 logical processors, the result is 8000 x 100 / 2000 / 8 = 50 percent of the whole machine.
    const double cpuMs = double(uint64_t(cpuAfter - cpuBefore)) / 10000.0;
    AMeasurement.CpuPercent = cpuMs * 100.0 / double(AMeasurement.WallMs) / double(LogicalProcessorCount());
  }
  AMeasurement.PeakWorkingSet = PeakWorkingSetBytes();
  AMeasurement.ProfileReport = scanner.LastProfilerReport();
  return result;
}

// Checks the order inside one result, without a second one to compare. ADetails is set on every
// path, and a reported index is zero-based and names the later entry of a bad pair. Empty lists
// pass.
bool ValidateResultTimeline(const TQZMotionAnalysisResult* AResult, std::string& ADetails) {
  if (!AResult) {
    ADetails = "nil result";
    return false;
  }
  const auto& samples = AResult->Samples();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Times must rise strictly, while frame indexes below may repeat. Times of 0, 40, 40 fail at
    // index 2.
    if (samples[i - 1].TimeMs >= samples[i].TimeMs) {
      ADetails = crn::Format("sample timestamps are not strictly increasing at %d", int64_t(i));
      return false;
    }
    if (samples[i].FrameIndex < samples[i - 1].FrameIndex) {
      ADetails = crn::Format("sample frame indexes move backwards at %d", int64_t(i));
      return false;
    }
  }
  const auto& events = AResult->Events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    // An event that ends at the moment it starts is accepted.
    if (events[i]->EndTimeMs < events[i]->StartTimeMs) {
      ADetails = crn::Format("event has a negative duration at %d", int64_t(i));
      return false;
    }
    // Only the start times are ordered; events may overlap or start together.
    if (i > 0 && events[i]->StartTimeMs < events[i - 1]->StartTimeMs) {
      ADetails = crn::Format("events are not ordered at %d", int64_t(i));
      return false;
    }
  }
  ADetails = "sample/event timeline is ordered without duplicate timestamps";
  return true;
}

// Demands exact equality, scores included, with no tolerance. Two scans that carry the same error
// message and equal lists count as the same. ADetails stays empty on success, and the caller fills
// in its own wording.
bool SameAnalysisResults(const TQZMotionAnalysisResult* AReference, const TQZMotionAnalysisResult* ACandidate,
                         std::string& ADetails) {
  ADetails.clear();
  if (!AReference || !ACandidate) {
    ADetails = "nil result";
    return false;
  }
  if (AReference->ErrorMessage != ACandidate->ErrorMessage) {
    ADetails = "different error messages";
    return false;
  }
  const auto& rs = AReference->Samples();
  const auto& cs = ACandidate->Samples();
  // The sizes are compared before any element, because the loops below use one index for both
  // lists.
  if (rs.size() != cs.size()) {
    ADetails = "different sample counts";
    return false;
  }
  const auto& re = AReference->Events();
  const auto& ce = ACandidate->Events();
  if (re.size() != ce.size()) {
    ADetails = "different event counts";
    return false;
  }
  for (std::size_t i = 0; i < rs.size(); ++i) {
    // Exact comparison: a NaN never equals, so it shows as a mismatch.
    if (rs[i].TimeMs != cs[i].TimeMs || rs[i].FrameIndex != cs[i].FrameIndex || rs[i].HasMotion != cs[i].HasMotion ||
        !(rs[i].MotionScore == cs[i].MotionScore) || !(rs[i].AreaPercent == cs[i].AreaPercent)) {
      ADetails = crn::Format("sample mismatch at %d", int64_t(i));
      return false;
    }
  }
  for (std::size_t i = 0; i < re.size(); ++i) {
    const TQZMotionEvent& a = *re[i];
    const TQZMotionEvent& b = *ce[i];
    if (a.StartTimeMs != b.StartTimeMs || a.EndTimeMs != b.EndTimeMs || a.StartFrameIndex != b.StartFrameIndex ||
        a.EndFrameIndex != b.EndFrameIndex || !(a.MotionScore == b.MotionScore) ||
        !(a.AreaPercent == b.AreaPercent)) {
      ADetails = crn::Format("event mismatch at %d", int64_t(i));
      return false;
    }
  }
  return true;
}

// Events from 1000 to 3000 and from 2000 to 5000 share 3000 - 2000 = 1000 ms. Events that lie
// apart give a negative difference, which becomes 0.
int64_t EventOverlapMs(const TQZMotionEvent& A, const TQZMotionEvent& B) {
  return std::max<int64_t>(0, std::min(A.EndTimeMs, B.EndTimeMs) - std::max(A.StartTimeMs, B.StartTimeMs));
}

double EventIoU(const TQZMotionEvent& A, const TQZMotionEvent& B) {
  // The span runs from the earlier start to the later end. For 1000 to 3000 and 2000 to 5000 it is
  // 4000 ms, so the ratio is 1000 / 4000 = 0.25. For events that lie apart it includes the gap,
  // but the overlap is 0 there anyway.
  const int64_t span = std::max(A.EndTimeMs, B.EndTimeMs) - std::min(A.StartTimeMs, B.StartTimeMs);
  // Two zero-length events at the same moment have no span to divide by; identical ones count as a
  // full match.
  if (span <= 0) return (A.StartTimeMs == B.StartTimeMs && A.EndTimeMs == B.EndTimeMs) ? 1.0 : 0.0;
  return double(EventOverlapMs(A, B)) / double(span);
}

namespace {
// Events of AEvents whose best overlap with any of AOthers reaches the threshold.
int64_t CountMatched(const TQZMotionEventList& AEvents, const TQZMotionEventList& AOthers, double AThreshold) {
  // Matches are not one to one: a single long event in AOthers can match several in AEvents, so
  // the counts for the two directions may differ. At threshold 0 every event matches, even against
  // an empty list, because the best value starts at 0.
  int64_t matched = 0;
  for (const auto& e : AEvents) {
    double best = 0;
    for (const auto& o : AOthers) best = std::max(best, EventIoU(*e, *o));
    if (best >= AThreshold) ++matched;
  }
  return matched;
}
}  // namespace

void AppendEventComparison(const TQZMotionAnalysisResult& ABaseline, const TQZMotionAnalysisResult& ACandidate,
                           double AIoUThreshold, std::vector<std::string>& ALines) {
  const int64_t baselineEvents = int64_t(ABaseline.Events().size());
  const int64_t candidateEvents = int64_t(ACandidate.Events().size());
  const int64_t baselineSamples = int64_t(ABaseline.Samples().size());
  const int64_t candidateSamples = int64_t(ACandidate.Samples().size());
  const int64_t matchedBaseline = CountMatched(ABaseline.Events(), ACandidate.Events(), AIoUThreshold);
  const int64_t matchedCandidate = CountMatched(ACandidate.Events(), ABaseline.Events(), AIoUThreshold);
  // Precision is the matched share of the candidate's events, recall that of the baseline's. With
  // 5 candidate events, 4 baseline events and 3 matched on each side, they are 0.6 and 0.75. Two
  // empty lists agree fully and give 1; if only one list is empty, both values are 0.
  const double precision = candidateEvents > 0 ? double(matchedCandidate) / double(candidateEvents)
                                               : (baselineEvents == 0 ? 1.0 : 0.0);
  const double recall = baselineEvents > 0 ? double(matchedBaseline) / double(baselineEvents)
                                           : (candidateEvents == 0 ? 1.0 : 0.0);
  ALines.push_back("ComparisonIoUThreshold=" + FormatReportDecimal("%.3f", AIoUThreshold));
  ALines.push_back(crn::Format("BaselineSamples=%d", baselineSamples));
  ALines.push_back(crn::Format("CandidateSamples=%d", candidateSamples));
  ALines.push_back(crn::Format("SampleCountDelta=%d", candidateSamples - baselineSamples));
  ALines.push_back(crn::Format("BaselineEvents=%d", baselineEvents));
  ALines.push_back(crn::Format("CandidateEvents=%d", candidateEvents));
  ALines.push_back(crn::Format("EventCountDelta=%d", candidateEvents - baselineEvents));
  ALines.push_back(crn::Format("MatchedBaselineEvents=%d", matchedBaseline));
  ALines.push_back(crn::Format("MatchedCandidateEvents=%d", matchedCandidate));
  ALines.push_back("EventPrecision=" + FormatReportDecimal("%.6f", precision));
  ALines.push_back("EventRecall=" + FormatReportDecimal("%.6f", recall));
}

bool RunMotionBenchmarkCommandLine() {
  if (!HasBenchmarkOption("motion-benchmark")) return false;

  // The file may be given as "--input=clip.mp4" or directly as "--motion-benchmark=clip.mp4";
  // "--input" wins. With neither, the text is empty and the file check below fails.
  const std::string input = GetBenchmarkOption("input", GetBenchmarkOption("motion-benchmark", std::string()));
  const fs::path output = GetBenchmarkOption(
      "output",
      (crn::ProgramFolder() / ("motion-benchmark-" + AsciiLowerText(BenchmarkArchitectureName()) + ".txt")).string());
  const int64_t frameLimit = Int64Option("frames", 500);
  const double analysisFps = DoubleOption("analysis-fps", 0);
  const TQZMotionBackend backend = ParseMotionBackend(GetBenchmarkOption("backend", "auto"));
  // Limits are applied here as well as in RunBenchmarkScan because the report prints these
  // variables: "--segments=9" is both run and reported as 4.
  const int32_t segments = std::clamp(IntOption("segments", 1), 1, 4);
  const int32_t decoderThreads = std::max(IntOption("decoder-threads", 2), 0);
  const int32_t learnFrames = std::max(IntOption("learn-frames", 0), 0);
  const int32_t sensitivity = std::clamp(IntOption("sensitivity", 40), 1, 100);
  const int32_t gridCols = std::max(IntOption("grid-cols", 16), 1);
  const int32_t gridRows = std::max(IntOption("grid-rows", 9), 1);
  const int32_t minEventMs = std::max(IntOption("min-event-ms", 500), 0);
  const int32_t mergeGapMs = std::max(IntOption("merge-gap-ms", 1000), 0);
  const std::string resultJson = GetBenchmarkOption("result-json", std::string());
  const std::string compareJson = GetBenchmarkOption("compare-json", std::string());
  // The baseline file is also the default mask source, so the new scan is masked like the one it
  // is compared with.
  const std::string maskFromJson = GetBenchmarkOption("mask-from-json", compareJson);
  const double eventIoU = std::clamp(DoubleOption("event-iou", 0.5), 0.0, 1.0);
  const bool verify = HasBenchmarkOption("verify");

  std::string maskText;
  // The analysis grid stands in for the mask grid unless the mask source states a size above 0.
  int32_t maskCols = gridCols;
  int32_t maskRows = gridRows;

  // The outcome is only reported; a False does not stop the scan.
  const bool kernelSelfTest = SelfTestMotionBackends();
  std::vector<std::string> lines;
  try {
    // With an error code the file checks return false instead of throwing, so a bad path gets the
    // messages worded here.
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) {
      throw crn::FileNotFoundException("Benchmark input does not exist: " + input);
    }
    if (!maskFromJson.empty()) {
      // Checked before the scan, so a missing mask source costs no scanning time. This also covers
      // a missing baseline when no separate mask source is named.
      if (!fs::is_regular_file(maskFromJson, ec)) {
        throw crn::FileNotFoundException("Mask source JSON does not exist: " + maskFromJson);
      }
      const std::unique_ptr<TQZMotionAnalysisResult> maskSource = LoadResult(maskFromJson);
      maskText = maskSource->MaskData;
      if (maskSource->MaskGridCols > 0) maskCols = maskSource->MaskGridCols;
      if (maskSource->MaskGridRows > 0) maskRows = maskSource->MaskGridRows;
    }

    TMotionBenchmarkMeasurement measurement;
    const std::unique_ptr<TQZMotionAnalysisResult> result =
        RunBenchmarkScan(input, frameLimit, analysisFps, backend, segments, decoderThreads, learnFrames, sensitivity,
                         gridCols, gridRows, minEventMs, mergeGapMs, maskText, maskCols, maskRows, measurement);

    std::string timelineDetails;
    const bool timelineValid = ValidateResultTimeline(result.get(), timelineDetails);

    // Stays False when no verification was asked for; the details text "not requested" tells that
    // apart from a real mismatch.
    bool correct = false;
    std::string correctnessDetails = "not requested";
    TMotionBenchmarkMeasurement referenceMeasurement;
    std::unique_ptr<TQZMotionAnalysisResult> reference;
    if (verify) {
      // Same settings as the measured scan except for the backend. The first measurement is
      // complete by now, so this scan adds nothing to its figures.
      reference = RunBenchmarkScan(input, frameLimit, analysisFps, mbScalarReference, segments, decoderThreads,
                                   learnFrames, sensitivity, gridCols, gridRows, minEventMs, mergeGapMs, maskText,
                                   maskCols, maskRows, referenceMeasurement);
      correct = SameAnalysisResults(reference.get(), result.get(), correctnessDetails);
      if (correct) correctnessDetails = "all samples and events are identical";
    }

    lines.push_back("Motion Detector Benchmark");
    lines.push_back("Architecture=" + BenchmarkArchitectureName());
    lines.push_back("Backend=" + MotionBackendName(backend));
    lines.push_back(crn::Format("Segments=%d", segments));
    lines.push_back(crn::Format("DecoderThreadsPerSegment=%d", decoderThreads));
    lines.push_back(crn::Format("LearnFrames=%d", learnFrames));
    lines.push_back(crn::Format("Sensitivity=%d", sensitivity));
    lines.push_back(crn::Format("Grid=%dx%d", gridCols, gridRows));
    lines.push_back(crn::Format("MinEventDurationMs=%d", minEventMs));
    lines.push_back(crn::Format("EventMergeGapMs=%d", mergeGapMs));
    lines.push_back(crn::Format("MaskChars=%d", Utf16Length(maskText)));
    lines.push_back("Input=" + input);
    lines.push_back(crn::Format("Resolution=%dx%d", result->Width, result->Height));
    lines.push_back(crn::Format("FrameLimit=%d", frameLimit));
    lines.push_back(crn::Format("DecodedFrames=%d", result->DecodedFrameCount));
    lines.push_back(crn::Format("AnalyzedFrames=%d", result->AnalyzedFrameCount));
    lines.push_back(crn::Format("Samples=%d", int64_t(result->Samples().size())));
    lines.push_back(crn::Format("Events=%d", int64_t(result->Events().size())));
    lines.push_back(crn::Format("WallTimeMs=%d", measurement.WallMs));
    // The rate counts decoded frames, not analyzed ones: 500 frames in 2500 ms give 200.000. A
    // wall time of 0 leaves the line out.
    if (measurement.WallMs > 0) {
      lines.push_back("FPS=" + FormatReportDecimal("%.3f", double(result->DecodedFrameCount) /
                                                               (double(measurement.WallMs) / 1000.0)));
    }
    lines.push_back("CPUPercentNormalized=" + FormatReportDecimal("%.2f", measurement.CpuPercent));
    lines.push_back("PeakWorkingSetMiB=" + FormatReportDecimal("%.3f", double(measurement.PeakWorkingSet) / 1048576.0));
    lines.push_back(std::string("KernelSelfTest=") + BoolText(kernelSelfTest));
    lines.push_back(std::string("TimelineValidation=") + BoolText(timelineValid));
    lines.push_back("TimelineDetails=" + timelineDetails);
    lines.push_back(std::string("CorrectnessVerification=") + BoolText(correct));
    lines.push_back("CorrectnessDetails=" + correctnessDetails);
    if (verify) {
      lines.push_back(crn::Format("ReferenceWallTimeMs=%d", referenceMeasurement.WallMs));
      if (referenceMeasurement.WallMs > 0) {
        lines.push_back("ReferenceFPS=" +
                        FormatReportDecimal("%.3f", double(reference->DecodedFrameCount) /
                                                        (double(referenceMeasurement.WallMs) / 1000.0)));
      }
      if (measurement.WallMs > 0) {
        // A value above 1 means the chosen backend was faster: 6000 ms for the reference against
        // 2000 ms gives 3.000x.
        lines.push_back("SpeedupVsReference=" +
                        FormatReportDecimal("%.3f", double(referenceMeasurement.WallMs) / double(measurement.WallMs)) +
                        "x");
      }
    }
    // The handler below looks for a line that is exactly "Error=", so this prefix and that test
    // must change together. An error the scan itself reported makes the line longer and is left as
    // it is.
    lines.push_back("Error=" + result->ErrorMessage);

    if (!compareJson.empty()) {
      // Fails here mainly when a separate mask source was named; the scan is already done by then,
      // and its lines are kept.
      if (!fs::is_regular_file(compareJson, ec)) {
        throw crn::FileNotFoundException("Comparison JSON does not exist: " + compareJson);
      }
      const std::unique_ptr<TQZMotionAnalysisResult> baseline = LoadResult(compareJson);
      AppendEventComparison(*baseline, *result, eventIoU, lines);
    }

    if (!resultJson.empty()) {
      const fs::path resultPath = resultJson;
      if (resultPath.has_parent_path()) fs::create_directories(resultPath.parent_path());
      // The folder must exist before the save, and the report names the file only once the save
      // has returned.
      result->SaveToJson(resultJson);
      lines.push_back("ResultJson=" + resultJson);
    }

    // An empty line sets the profiler text apart from the values above.
    lines.emplace_back();
    // One entry; its own line ends are already CR LF, and the file adds the last.
    std::string profile = measurement.ProfileReport;
    while (!profile.empty() && (profile.back() == '\n' || profile.back() == '\r')) profile.pop_back();
    lines.push_back(profile);

    SaveBenchmarkReport(output, lines);
  } catch (const std::exception& error) {
    const std::string failure = crn::FailureText(error);
    // A failure after the scan (a baseline or result file) leaves the
    // measured lines; their error line then tells it too.
    for (std::string& line : lines)
      if (line == "Error=") line += failure;
    lines.push_back("Motion Detector Benchmark FAILED");
    // Must be the last line added, because the message to stderr takes lines.back().
    lines.push_back(failure);
    // The exit code stays 0, so the failure is also told where a caller sees it.
    std::fprintf(stderr, "Corvanel: %s\n", lines.back().c_str());
    // Outside the try block, so an error here leaves the entry.
    SaveBenchmarkReport(output, lines);
  }
  // True after a failure as well, because the switch was present and no later mode may run.
  return true;
}
