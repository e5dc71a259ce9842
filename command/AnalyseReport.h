#pragma once
// The analysis command's report: one entry per file with its status, what
// the motion scan and recognition found, and its events, written as JSON
// ({"files": [...]}) or as CSV (one row per event, one row for a file
// without events).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class TQZMotionAnalysisResult;

namespace crn {

struct TAnalyseReportEvent {
  double Start = 0;  // seconds on the stream's clock
  double End = 0;
  int64_t StartPts = 0;  // in the video stream's time base
  int64_t EndPts = 0;
  std::string Status;                    // "kept", "rejected", "ai_rejected", "low_motion_rejected"
  std::map<std::string, int32_t> Classes;  // class name -> objects
};

struct TAnalyseReportFile {
  std::string Path;
  std::string Status;  // the project's status word
  bool Reused = false;
  double DurationSeconds = 0;
  int32_t MotionEvents = 0;
  int32_t KeptEvents = 0;
  int32_t RejectedEvents = 0;
  std::map<std::string, int32_t> Objects;  // over the kept events
  std::string Error;
  std::vector<TAnalyseReportEvent> Events;
};

// A stream's time base, for the events' stream times; {0, 0} when unknown
// (the times are then given in milliseconds).
struct TStreamTimeBase {
  int32_t Num = 0;
  int32_t Den = 0;
};

// The counts and events of a result into AFile (its path, status, reuse
// and error are the caller's).
void TakeReportResult(TAnalyseReportFile& AFile, const TQZMotionAnalysisResult& AResult, TStreamTimeBase ATimeBase);
// The stream times of AFile's events, taken with no time base (in
// milliseconds), in ATimeBase's ticks instead.
void ApplyReportTimeBase(TAnalyseReportFile& AFile, TStreamTimeBase ATimeBase);

std::string AnalyseReportJson(const std::vector<TAnalyseReportFile>& AFiles);
std::string AnalyseReportCsv(const std::vector<TAnalyseReportFile>& AFiles);
// The JSON or CSV by the file's extension, replacing the file atomically.
// Throws std::system_error naming the file.
void WriteAnalyseReport(const std::filesystem::path& AFileName, const std::vector<TAnalyseReportFile>& AFiles);

}  // namespace crn
