#pragma once
// --export: the kept events of the files analysed, written into one MP4 by
// the exporter the window uses (packets copied, never re-encoded). Only the
// files that ended well with kept events go in; the others are named as
// left out. One MP4 holds one stream shape, so files that the exporter
// would refuse beside the first are refused before anything is written, by
// the exporter's own rule.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

class TCRNProject;

namespace crn {

// One file of the run, as the export sees it.
struct TAnalyseExportFile {
  std::string FileId;
  std::string Path;
  bool Succeeded = false;  // analysed or reused, not failed or canceled
  int32_t KeptEvents = 0;
};

enum class TAnalyseExportOutcome { Written, NothingToWrite, Refused, Failed, Stopped };

struct TAnalyseExportSummary {
  TAnalyseExportOutcome Outcome = TAnalyseExportOutcome::Failed;
  std::vector<std::string> Notes;  // lines for the user: what was left out, and why
  std::string Message;             // the last word: written, refused (misfits named) or failed
};

// Which files go in, in order, and a note for each left out.
std::vector<TAnalyseExportFile> FilesToExport(const std::vector<TAnalyseExportFile>& AFiles,
                                              std::vector<std::string>& ANotes);

// Writes the export of AFiles' kept events into ATarget. AStop, when set
// while it runs, cancels it: nothing is left at ATarget.
TAnalyseExportSummary ExportAnalysedEvents(TCRNProject& AProject, const std::vector<TAnalyseExportFile>& AFiles,
                                           const std::filesystem::path& ATarget, const std::atomic<bool>& AStop);

}  // namespace crn
