/*
 * Flattens a motion analysis result into plain rows and renders those rows as JSON or CSV.
 * TakeReportResult fills a file's counts and events. If the stream's time base was not known at
 * that point, ApplyReportTimeBase converts the stored times afterwards. The two renderers only
 * read the rows, and WriteAnalyseReport chooses between them.
 */
#include "command/AnalyseReport.h"

#include <cmath>

#include "motion/QZMotionEvents.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"

namespace crn {

namespace {

// At a time base of 1/90000, 1500 ms become 1500 * 90000 / 1000 = 135000 ticks. A time base
// without positive parts returns the milliseconds unchanged, which ApplyReportTimeBase relies on
// to convert them later. The product is taken in floating point, so it cannot overflow a 64-bit
// integer.
int64_t MsToPts(int64_t AMs, TStreamTimeBase ATimeBase) {
  if (ATimeBase.Num <= 0 || ATimeBase.Den <= 0) return AMs;
  // ms * den / (1000 * num), rounded to the nearest tick.
  const long double ticks = static_cast<long double>(AMs) * ATimeBase.Den / (1000.0L * ATimeBase.Num);
  return static_cast<int64_t>(std::llround(ticks));
}

// The map iterates in name order, so equal counts give the same text whatever order the objects
// were found in.
void WriteCounts(json::Writer& AWriter, const std::map<std::string, int32_t>& ACounts) {
  AWriter.StartObject();
  for (const auto& [name, count] : ACounts) AWriter.Member(name, count);
  AWriter.EndObject();
}

// "person=2;car=1": the classes in one CSV cell.
std::string CountsText(const std::map<std::string, int32_t>& ACounts) {
  std::string text;
  for (const auto& [name, count] : ACounts) {
    if (!text.empty()) text += ';';
    text += name + '=' + std::to_string(count);
  }
  return text;
}

// A cell is quoted only if it holds a comma, a quote or a line break, and inner quotes are
// doubled: a"b,c becomes "a""b,c".
std::string CsvCell(const std::string& AText) {
  if (AText.find_first_of(",\"\r\n") == std::string::npos) return AText;
  std::string quoted = "\"";
  for (char c : AText) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string Seconds(double AValue) { return Format("%.3f", AValue); }

}  // namespace

void TakeReportResult(TAnalyseReportFile& AFile, const TQZMotionAnalysisResult& AResult, TStreamTimeBase ATimeBase) {
  AFile.DurationSeconds = static_cast<double>(AResult.DurationMs) / 1000.0;
  // Counts and lists start afresh, so filling the same entry again replaces the earlier result and
  // does not add to it.
  AFile.MotionEvents = 0;
  AFile.KeptEvents = 0;
  AFile.RejectedEvents = 0;
  AFile.Objects.clear();
  AFile.Events.clear();
  for (const auto& event : AResult.Events()) {
    // Empty slots are skipped before any counting, so MotionEvents equals the number of rows.
    if (!event) continue;
    TAnalyseReportEvent row;
    row.Start = static_cast<double>(event->StartTimeMs) / 1000.0;
    row.End = static_cast<double>(event->EndTimeMs) / 1000.0;
    row.StartPts = MsToPts(event->StartTimeMs, ATimeBase);
    row.EndPts = MsToPts(event->EndTimeMs, ATimeBase);
    row.Status = MotionStatusToString(event->Status);
    // An object without a class name is counted under its numeric class id, so it still shows in
    // the report.
    for (const TQZDetectedObject& object : event->Objects())
      ++row.Classes[object.ClassName.empty() ? std::to_string(object.ClassId) : object.ClassName];
    ++AFile.MotionEvents;
    // Every status other than kept counts as rejected, so kept and rejected add up to
    // MotionEvents. The file's object totals grow from kept events only: two kept events with
    // person=2 and person=1 give person=3, while a rejected event's classes stay in its own row.
    if (event->Status == mesKept) {
      ++AFile.KeptEvents;
      for (const auto& [name, count] : row.Classes) AFile.Objects[name] += count;
    } else {
      ++AFile.RejectedEvents;
    }
    AFile.Events.push_back(std::move(row));
  }
}

// Reads the stored stream times as milliseconds, so it must run at most once per result, and only
// on rows taken without a time base. A second call would scale ticks as if they were milliseconds.
void ApplyReportTimeBase(TAnalyseReportFile& AFile, TStreamTimeBase ATimeBase) {
  for (TAnalyseReportEvent& event : AFile.Events) {
    event.StartPts = MsToPts(event.StartPts, ATimeBase);
    event.EndPts = MsToPts(event.EndPts, ATimeBase);
  }
}

std::string AnalyseReportJson(const std::vector<TAnalyseReportFile>& AFiles) {
  json::Writer w;
  w.StartObject();
  w.Key("files");
  w.StartArray();
  for (const TAnalyseReportFile& file : AFiles) {
    w.StartObject();
    w.Member("path", file.Path);
    w.Member("status", file.Status);
    w.Member("reused", file.Reused);
    w.Member("durationSeconds", file.DurationSeconds);
    w.Member("motionEvents", file.MotionEvents);
    w.Member("keptEvents", file.KeptEvents);
    w.Member("rejectedEvents", file.RejectedEvents);
    w.Key("objects");
    WriteCounts(w, file.Objects);
    w.Member("error", file.Error);
    w.Key("events");
    w.StartArray();
    for (const TAnalyseReportEvent& event : file.Events) {
      w.StartObject();
      w.Member("start", event.Start);
      w.Member("end", event.End);
      w.Member("startPts", event.StartPts);
      w.Member("endPts", event.EndPts);
      w.Member("status", event.Status);
      w.Key("classes");
      WriteCounts(w, event.Classes);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take() + "\n";
}

std::string AnalyseReportCsv(const std::vector<TAnalyseReportFile>& AFiles) {
  std::string text =
      "path,status,reused,durationSeconds,motionEvents,keptEvents,rejectedEvents,objects,error,"
      "eventStart,eventEnd,eventStartPts,eventEndPts,eventStatus,eventClasses\r\n";
  for (const TAnalyseReportFile& file : AFiles) {
    // These nine file columns are repeated on each of the file's event rows, so summing a count
    // over the rows would count it once per event.
    const std::string head = CsvCell(file.Path) + ',' + CsvCell(file.Status) + ',' + (file.Reused ? "true" : "false") +
                             ',' + Seconds(file.DurationSeconds) + ',' + std::to_string(file.MotionEvents) + ',' +
                             std::to_string(file.KeptEvents) + ',' + std::to_string(file.RejectedEvents) + ',' +
                             CsvCell(CountsText(file.Objects)) + ',' + CsvCell(file.Error);
    if (file.Events.empty()) {
      // Six commas leave the six event columns empty, keeping the row at the header's fifteen
      // columns.
      text += head + ",,,,,,\r\n";
      continue;
    }
    for (const TAnalyseReportEvent& event : file.Events)
      text += head + ',' + Seconds(event.Start) + ',' + Seconds(event.End) + ',' + std::to_string(event.StartPts) +
              ',' + std::to_string(event.EndPts) + ',' + event.Status + ',' + CsvCell(CountsText(event.Classes)) +
              "\r\n";
  }
  return text;
}

void WriteAnalyseReport(const std::filesystem::path& AFileName, const std::vector<TAnalyseReportFile>& AFiles) {
  // Anything but the CSV extension, including none, gives JSON.
  const bool csv = SameText(AFileName.extension().string(), ".csv");
  WriteFileAtomic(AFileName, csv ? AnalyseReportCsv(AFiles) : AnalyseReportJson(AFiles));
}

}  // namespace crn
