/*
 * Checks that one TVideoReader kept open across twelve seeks agrees in time and pixels with a
 * second reader built anew for each target. RunAiReaderRecycleTestCommandLine looks for the
 * switch, has RunLinesReport run the samples, then sets the exit code and writes the report.
 * Inside RunSamples a broken expectation throws from Check, which ends the run at that sample but
 * keeps the lines gathered so far. The memory readings go into the report for information and
 * decide nothing.
 */
#include "diagnostics/AiReaderRecycleTest.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "ai/AiGuardedFrameReader.h"
#include "ai/CRNBitmap.h"
#include "ai/ImagePreprocessor.h"
#include "diagnostics/DiagnosticFrame.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"

namespace {

constexpr int32_t kPassExitCode = 0;
constexpr int32_t kFailExitCode = 8;
constexpr int32_t kSamples = 12;
constexpr std::string_view kSwitch = "--ai-reader-recycle-test";

// Both readers' times pass through here, so they are compared in whole milliseconds; a tie goes to
// the even number, 12.5 giving 12 and 13.5 giving 14.
int64_t RoundedMs(double ASeconds) { return crn::RoundHalfEven(ASeconds * 1000.0); }

// Draws the frame into the bitmap with a scaling context made for this one
// call, so neither reader profits from a context the other left behind.
bool ConvertFresh(const AVFrame* AFrame, TCRNBitmap& ABitmap) {
  crn::av::SwsContextPtr unused;
  return AVFrameToBitmap(AFrame, &ABitmap, unused, false);
}

void RunSamples(const std::string& AVideo, std::vector<std::string>& ALines) {
  Check(!AVideo.empty() && std::filesystem::is_regular_file(AVideo), "Test video is missing: " + AVideo);
  TVideoReader continuous;
  Check(continuous.OpenFile(AVideo), "Could not open continuous test reader.");
  const int64_t duration = continuous.DurationMs();
  Check(duration >= 1, "Test video duration is unavailable.");

  TCRNBitmap continuousBitmap;
  TCRNBitmap freshBitmap;
  const TProcessMemorySnapshot before = CaptureProcessMemory();
  ALines.push_back("AI reader recycle parity test");
  ALines.push_back("Source=" + AVideo);
  ALines.push_back("Samples=" + std::to_string(kSamples));
  ALines.push_back("BeforePrivateMB=" + std::to_string(before.PrivateMb));

  std::unique_ptr<TVideoReader> fresh;
  for (int32_t i = 0; i < kSamples; ++i) {
    // The divisor is kSamples + 1, which keeps the last target short of the end: a 13000 ms video
    // is sampled at 1000, 2000 and so on up to 12000. Raising kSamples alone would move targets to
    // the end and past it.
    const int64_t target = (i + 1) * duration / 13;
    AVFrame* frame = nullptr;
    double continuousSeconds = 0;
    Check(ReadFrameAt(&continuous, target, frame, continuousSeconds),
          crn::Format("Continuous reader failed at target %d ms.", target));
    Check(ConvertFresh(frame, continuousBitmap), crn::Format("Continuous frame conversion failed at target %d ms.", target));

    // Dropping the old reader first matters: make_unique runs before the assignment, so without
    // the reset two per-sample readers would be alive at once.
    fresh.reset();
    fresh = std::make_unique<TVideoReader>();
    Check(fresh->OpenFile(AVideo), crn::Format("Fresh reader open failed at target %d ms.", target));
    double freshSeconds = 0;
    Check(ReadFrameAt(fresh.get(), target, frame, freshSeconds),
          crn::Format("Fresh reader failed at target %d ms.", target));
    Check(ConvertFresh(frame, freshBitmap), crn::Format("Fresh frame conversion failed at target %d ms.", target));

    const int64_t continuousMs = RoundedMs(continuousSeconds);
    const int64_t freshMs = RoundedMs(freshSeconds);
    Check(continuousMs == freshMs, crn::Format("PTS mismatch at target %d ms: continuous %d, fresh %d.", target,
                                               continuousMs, freshMs));
    Check(SameBitmapPixels(&continuousBitmap, &freshBitmap), crn::Format("BGR pixel mismatch at target %d ms.", target));
    ALines.push_back(crn::Format("Sample=%d targetMS=%d ptsMS=%d privateMB=%d", i + 1, target, continuousMs,
                                 CaptureProcessMemory().PrivateMb));
  }
  // The last fresh reader and the continuous one are still open here, so whatever they hold is
  // part of the growth.
  const TProcessMemorySnapshot after = CaptureProcessMemory();
  ALines.push_back("AfterPrivateMB=" + std::to_string(after.PrivateMb));
  ALines.push_back("GrowthMB=" + std::to_string(static_cast<int64_t>(after.PrivateMb) - static_cast<int64_t>(before.PrivateMb)));
  ALines.push_back("Status=PASSED");
}

}  // namespace

bool SameBitmapPixels(const TCRNBitmap* A, const TCRNBitmap* B) {
  if (!A || !B || A->Width() != B->Width() || A->Height() != B->Height()) return false;
  if (A->PixelFormat() != pf24bit || B->PixelFormat() != pf24bit) return false;
  // Three bytes per pixel, which holds only because of the pf24bit test above; a row 5 pixels wide
  // compares 15 bytes.
  const std::size_t rowBytes = static_cast<std::size_t>(A->Width()) * 3;
  for (int32_t y = 0; y < A->Height(); ++y) {
    if (std::memcmp(A->ScanLine(y), B->ScanLine(y), rowBytes) != 0) return false;
  }
  return true;
}

bool ParseAiReaderRecycleTestSwitch(std::string& AVideo) {
  AVideo.clear();
  const auto& arguments = CommandLineArguments();
  const std::string withEquals = std::string(kSwitch) + "=";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (crn::SameText(kSwitch, argument)) {
      // With no path after the switch AVideo stays empty but the result is still true, so the mode
      // runs and fails in RunSamples with a report.
      if (i + 1 < arguments.size()) AVideo = arguments[i + 1];
      return true;
    }
    if (argument.size() >= withEquals.size() &&
        crn::SameText(withEquals, std::string_view(argument).substr(0, withEquals.size()))) {
      AVideo = argument.substr(withEquals.size());
      return true;
    }
  }
  return false;
}

bool RunAiReaderRecycleParityTest(const std::string& AVideo, std::string& AReport) {
  return RunLinesReport([&](std::vector<std::string>& ALines) { RunSamples(AVideo, ALines); }, AReport);
}

bool RunAiReaderRecycleTestCommandLine() {
  std::string video;
  if (!ParseAiReaderRecycleTestSwitch(video)) return false;
  const std::filesystem::path reportPath = DiagnosticReportPath("AiReaderRecycleTests");
  std::string report;
  const bool passed = RunAiReaderRecycleParityTest(video, report);
  SetExitCode(passed ? kPassExitCode : kFailExitCode);
  WriteReportMessage(reportPath, report);
  return true;
}
