#pragma once
// The AI-only parity harness ("--ai-parity" or "--ai-only"): the recognition
// pass alone over chosen events of a saved motion result, saved as a new
// result document with a time-stamped log beside it. "--json-roundtrip"
// only loads the document and saves it again.
#include <string>
#include <vector>

class TQZAiMotionAnalyzer;
class TQZMotionAnalysisResult;

// Lines held in memory and written once.
class TAiParityLogger {
 public:
  // Appends the local time as "yyyy-mm-dd hh:nn:ss.zzz" (the locale's time
  // separator in place of the colons), one blank and the message.
  void Add(const std::string& AMessage);
  // A progress handler of the analyzer: "[%5.1f%%] message".
  void Progress(TQZAiMotionAnalyzer* Sender, double AProgress, const std::string& AMessage);
  // Every line ending in CR LF, UTF-8 with a byte-order mark, replacing the
  // file. Raises when it cannot be written (an empty name included).
  void Save(const std::string& AFileName) const;
  const std::vector<std::string>& Lines() const { return FLines; }

 private:
  std::vector<std::string> FLines;
};

// Keeps deep copies of the 1-based events listed (separated by "," or ";"),
// in the order given; raises "Invalid --event-index <part> (valid range
// 1..<n>)." for a part that is not such a number. A blank text keeps all.
void KeepEventsByIndex(TQZMotionAnalysisResult* AResult, const std::string& AText);
// For each time (separated by "," or ";"; non-numbers skipped), a copy of the
// first event containing it, made a zero-length event at that time without
// its detected objects. A blank text keeps all; no match leaves none.
void KeepEventsAtTimestamps(TQZMotionAnalysisResult* AResult, const std::string& AText);

// The mode entry: exit code untouched on success, 2 on failure; the log is
// written beside the output in every case.
bool RunAiParityCommandLine();
