/*
 * Runs the recognition pass by itself on a saved motion result, so that its output can be compared
 * without repeating the motion pass. RunAiParityCommandLine reads the options, then RunParity
 * loads the document, narrows its events, configures the analyzer, analyzes in place and saves the
 * same result object under the output name. Both filters replace the event list with copies, and
 * the index filter has to run before the time filter. Log lines gather in one TAiParityLogger that
 * the entry function owns, so a failure is appended to the lines already there before they are
 * written.
 */
#include "diagnostics/AiParityHarness.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include "ai/QZAiMotionAnalyzer.h"
#include "diagnostics/DiagnosticFrame.h"
#include "motion/QZMotionEvents.h"
#include "platform/Folders.h"
#include "platform/Json.h"
#include "platform/Numbers.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kFailExitCode = 2;

std::string TrimBlanks(const std::string& AText) {
  const auto first = AText.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const auto last = AText.find_last_not_of(" \t\r\n");
  return AText.substr(first, last - first + 1);
}

// Empty parts are kept: "1,,3" gives "1", "" and "3", and an empty text gives one empty part.
// Blanks around a part stay too, so callers trim before parsing.
std::vector<std::string> SplitList(const std::string& AText) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : AText) {
    if (c == ',' || c == ';') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// The time separator of the user's locale: what follows the hour in its
// time format, ":" when that cannot be told.
std::string UserTimeSeparator() {
  // A separate locale object reads the user's setting without changing the locale of the process.
  // The format text belongs to that object and is therefore copied before the object is freed.
  locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!user) return ":";
  const std::string format = ::nl_langinfo_l(T_FMT, user);
  ::freelocale(user);
  // With "%H:%M:%S" the hour is found at 0 and the character at 2 is ":"; with "%I.%M" it is ".".
  // A format such as "%T" names no hour, and one such as "%H%M" has another field right behind it,
  // so both end in the default.
  for (const char* hour : {"%H", "%I", "%k", "%l"}) {
    const auto at = format.find(hour);
    if (at != std::string::npos && at + 2 < format.size() && format[at + 2] != '%') {
      return std::string(1, format[at + 2]);
    }
  }
  return ":";
}

std::string LocalTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the second cannot roll over between the
  // two.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const std::string sep = UserTimeSeparator();
  return crn::Format("%04d-%02d-%02d %02d%s%02d%s%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, sep, local.tm_min, sep, local.tm_sec, static_cast<int>(millis));
}

// Replaces the last extension only: "clip.ai-parity.json" with ".log" becomes
// "clip.ai-parity.log". An empty name stays empty, since replace_extension would otherwise turn it
// into a file called ".log".
std::string ReplaceExtension(const std::string& AFileName, const std::string& AExtension) {
  if (AFileName.empty()) return std::string();
  return fs::path(AFileName).replace_extension(AExtension).string();
}

std::string TrueFalse(bool AValue) { return AValue ? "True" : "False"; }

struct ParityOptions {
  std::string Input;
  std::string Output;
  std::string Log;
  std::string Model;
  std::string EventIndex;
  std::string PtsMs;
  int32_t Workers = 2;
  std::string TrackerHighPercent;
};

// The order matters: the output name may be derived from the input, and the log name is derived
// from the final output name.
ParityOptions ReadOptions() {
  ParityOptions o;
  o.Input = GetParityOption("--input");
  o.Output = GetParityOption("--output");
  if (o.Output.empty()) o.Output = ReplaceExtension(o.Input, ".ai-parity.json");
  o.Log = ReplaceExtension(o.Output, ".log");
  // An output that already ends in ".log" would be overwritten by its own
  // log: the log then goes beside it under one more extension.
  if (!o.Log.empty() && o.Log == o.Output) o.Log = o.Output + ".log";
  o.Model = GetParityOption("--model");
  if (o.Model.empty()) o.Model = (crn::DefaultModelSearchFolder() / "Models" / "yolox_m.onnx").string();
  o.EventIndex = GetParityOption("--event-index");
  o.PtsMs = GetParityOption("--pts-ms");
  // Text that is no integer leaves the default of 2. Numbers are clamped while still 64 bits wide,
  // so 0 becomes 1 and a huge value becomes 4 instead of wrapping when narrowed.
  const auto workers = crn::json::ParseIntegerText(GetParityOption("--ai-workers"));
  if (workers) o.Workers = static_cast<int32_t>(std::clamp<int64_t>(*workers, 1, 4));
  o.TrackerHighPercent = GetParityOption("--tracker-high-percent");
  return o;
}

// Raises on failure and leaves the reporting to the caller. ALogSaved becomes true only once the
// log has been written here, which tells the caller not to write it again.
void RunParity(const ParityOptions& AOptions, bool ARoundTrip, TAiParityLogger& ALogger, bool& ALogSaved) {
  Check(!AOptions.Input.empty() && fs::is_regular_file(AOptions.Input),
        "AI-only input JSON not found: " + AOptions.Input);
  std::unique_ptr<TQZMotionAnalysisResult> result = TQZMotionAnalysisResult::LoadFromJson(AOptions.Input);
  if (ARoundTrip) {
    result->SaveToJson(AOptions.Output);
    ALogger.Add(crn::Format("JSON roundtrip: %s -> %s", AOptions.Input, AOptions.Output));
    ALogger.Save(AOptions.Log);
    ALogSaved = true;
    return;
  }
  // Indexes count the events as loaded, so they are resolved before the time filter renumbers the
  // list. The times are then searched only among the events kept here.
  KeepEventsByIndex(result.get(), AOptions.EventIndex);
  KeepEventsAtTimestamps(result.get(), AOptions.PtsMs);
  // Also stops a document that was loaded without events.
  Check(!result->Events().empty(), "No motion events matched --pts-ms.");

  TQZAiMotionAnalyzer analyzer;
  analyzer.SetModelPath(AOptions.Model);
  analyzer.SetUseDirectML(!HasSwitch("--cpu"));
  analyzer.SetInputSize(640);
  analyzer.SetReuseAiBuffers(!HasSwitch("--no-reuse-ai-buffers"));
  analyzer.SetReuseSwsContext(HasSwitch("--reuse-sws-context"));
  analyzer.SetWorkerCount(AOptions.Workers);
  // A blank option leaves the analyzer's own threshold. Otherwise the percentage becomes a
  // fraction: 55 gives 0.55, 150 is held to 0.99, and text that is no integer counts as 40.
  if (!TrimBlanks(AOptions.TrackerHighPercent).empty()) {
    const auto percent = crn::json::ParseIntegerText(AOptions.TrackerHighPercent);
    analyzer.SetTrackerHighConfidence(static_cast<float>(std::clamp<int64_t>(percent.value_or(40), 1, 99)) / 100.0f);
  }
  // The time filter has made each event zero-length at the requested time. Without padding and
  // with a single frame, sampling stays at that time instead of spreading around it.
  if (!TrimBlanks(AOptions.PtsMs).empty()) {
    analyzer.SetSamplePaddingMs(0);
    analyzer.SetMaxFramesPerEvent(1);
  }
  analyzer.SetOnProgress([&ALogger](TQZAiMotionAnalyzer* ASender, double AProgress, const std::string& AMessage) {
    ALogger.Progress(ASender, AProgress, AMessage);
  });

  // The buffer, worker and threshold values are read back from the analyzer, so the line shows
  // what it holds, not what was typed. Written before the pass, it is also in the log of a failed
  // one.
  ALogger.Add(crn::Format(
      "AI-only start | source=%s | events=%d | event-index=%s | pts=%s | reuse-buffers=%s | reuse-sws=%s | "
      "workers=%d | tracker-high=%s",
      result->FileName, result->Events().size(), AOptions.EventIndex, AOptions.PtsMs,
      TrueFalse(analyzer.ReuseAiBuffers()), TrueFalse(analyzer.ReuseSwsContext()), analyzer.WorkerCount(),
      FormatReportDecimal("%.2f", analyzer.TrackerHighConfidence())));
  if (!analyzer.Analyze(result.get())) {
    // A pass that ends before its first frame leaves the result's message
    // empty and says why in its own failure reason.
    const std::string reason = !result->ErrorMessage.empty()         ? result->ErrorMessage
                               : !analyzer.FailureReason().empty() ? analyzer.FailureReason()
                                                                   : "the AI pass gave no reason.";
    Check(false, "AI-only analysis failed: " + reason);
  }
  // Reached only after a successful pass, so a failed one does not replace an earlier output.
  result->SaveToJson(AOptions.Output);
  ALogger.Add("AI-only result: " + AOptions.Output);
}

}  // namespace

void TAiParityLogger::Add(const std::string& AMessage) { FLines.push_back(LocalTimeStamp() + " " + AMessage); }

void TAiParityLogger::Progress(TQZAiMotionAnalyzer*, double AProgress, const std::string& AMessage) {
  // Progress arrives as a fraction: 0.5 is logged as "[ 50.0%]", and the fixed width keeps the
  // messages aligned.
  Add("[" + FormatReportDecimal("%5.1f", AProgress * 100.0) + "%] " + AMessage);
}

void TAiParityLogger::Save(const std::string& AFileName) const {
  if (AFileName.empty()) throw crn::DiagnosticException("Cannot write the AI-only log: no log file name.");
  WriteReportLines(AFileName, FLines);
}

// Copies are made because an index may repeat: "3,1,3" yields three events, two of them separate
// copies of the third. The list is replaced only after the last part has passed, so an invalid
// part leaves the result as it was.
void KeepEventsByIndex(TQZMotionAnalysisResult* AResult, const std::string& AText) {
  if (TrimBlanks(AText).empty()) return;
  const int64_t count = static_cast<int64_t>(AResult->Events().size());
  TQZMotionEventList kept;
  for (const std::string& part : SplitList(AText)) {
    const auto index = crn::json::ParseIntegerText(TrimBlanks(part));
    Check(index && *index >= 1 && *index <= count,
          crn::Format("Invalid --event-index %s (valid range 1..%d).", part, count));
    auto copy = std::make_unique<TQZMotionEvent>();
    copy->AssignFrom(AResult->Events()[static_cast<std::size_t>(*index - 1)].get());
    kept.push_back(std::move(copy));
  }
  AResult->Events() = std::move(kept);
}

void KeepEventsAtTimestamps(TQZMotionAnalysisResult* AResult, const std::string& AText) {
  if (TrimBlanks(AText).empty()) return;
  TQZMotionEventList kept;
  for (const std::string& part : SplitList(AText)) {
    const auto time = crn::json::ParseIntegerText(TrimBlanks(part));
    if (!time) continue;
    for (const auto& event : AResult->Events()) {
      // Both ends are inclusive: an event from 1000 to 2000 contains the time 2000. The break
      // below ends the search at the first match, so overlapping events give one copy per time.
      if (event->StartTimeMs > *time || event->EndTimeMs < *time) continue;
      auto copy = std::make_unique<TQZMotionEvent>();
      copy->AssignFrom(event.get());
      copy->StartTimeMs = *time;
      copy->EndTimeMs = *time;
      // Earlier detections are dropped together with their flags and counts, so the copy does not
      // carry recognition results from the loaded document into the new pass.
      copy->Objects().clear();
      copy->HasAIObjects = false;
      copy->HasAIDetections = false;
      copy->AIDetectionCount = 0;
      copy->AIMovingObjectCount = 0;
      kept.push_back(std::move(copy));
      break;
    }
  }
  AResult->Events() = std::move(kept);
}

// Returns false when the command line does not ask for this mode. True means the mode was handled,
// even if it failed; the exit code tells the difference. The round trip wins when it is combined
// with the other switches.
bool RunAiParityCommandLine() {
  const bool roundTrip = HasSwitch("--json-roundtrip");
  if (!roundTrip && !HasSwitch("--ai-only") && !HasSwitch("--ai-parity")) return false;
  const ParityOptions options = ReadOptions();
  TAiParityLogger logger;
  bool logSaved = false;
  std::string failure;
  if (!RunCatchingFailure([&] { RunParity(options, roundTrip, logger, logSaved); }, failure)) {
    logger.Add("ERROR: " + failure);
    SetExitCode(kFailExitCode);
  }
  // The round trip has normally written its log already; a pass over the events, or a failure
  // before that point, is logged here.
  if (!logSaved) logger.Save(options.Log);
  return true;
}
