/*
 * Picks the run's files that have something to export, checks that they fit one MP4, and runs the
 * exporter over them while a stop can still cancel it. ExportAnalysedEvents calls FilesToExport
 * first, then the misfit check, and only then builds a job from the project, cuts it down to the
 * picked files and takes the snapshots. The exporter runs on the calling thread while a second
 * thread looks at the stop flag. Each way out sets an outcome and a message, and the notes on
 * left-out files stay in the summary whatever the outcome.
 */
#include "command/AnalyseExport.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/Threading.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectModel.h"

namespace crn {

// Failure is tested before the event count, so a failed file with 5 kept events is noted as
// failed, not as empty. With A (succeeded, 3 events), B (failed, 5) and C (succeeded, 0), A is
// taken and B and C each add a note. Notes are appended to what ANotes already holds.
std::vector<TAnalyseExportFile> FilesToExport(const std::vector<TAnalyseExportFile>& AFiles,
                                              std::vector<std::string>& ANotes) {
  std::vector<TAnalyseExportFile> taken;
  for (const TAnalyseExportFile& file : AFiles) {
    if (!file.Succeeded)
      ANotes.push_back("left out of the export: " + file.Path + " (its analysis failed)");
    else if (file.KeptEvents <= 0)
      ANotes.push_back("left out of the export: " + file.Path + " (no kept events)");
    else
      taken.push_back(file);
  }
  return taken;
}

TAnalyseExportSummary ExportAnalysedEvents(TCRNProject& AProject, const std::vector<TAnalyseExportFile>& AFiles,
                                           const std::filesystem::path& ATarget, const std::atomic<bool>& AStop) {
  TAnalyseExportSummary summary;
  const std::vector<TAnalyseExportFile> files = FilesToExport(AFiles, summary.Notes);
  if (files.empty()) {
    summary.Outcome = TAnalyseExportOutcome::NothingToWrite;
    summary.Message = "Nothing exported: no analysed file has kept events; " + ATarget.string() + " was not written";
    return summary;
  }
  // The exporter's own rule, before anything is written.
  std::vector<std::string> paths;
  for (const TAnalyseExportFile& file : files) paths.push_back(file.Path);
  // The whole list is checked at once, so the message can name each misfit with its reason instead
  // of the first one only.
  const std::vector<TCRNExportMisfit> misfits = ExportStreamMisfits(paths);
  if (!misfits.empty()) {
    std::string list;
    for (const TCRNExportMisfit& misfit : misfits) list += "\n  " + misfit.FileName + " (" + misfit.Reason + ")";
    summary.Outcome = TAnalyseExportOutcome::Refused;
    summary.Message = Format(
        "not exported: one MP4 holds the video of one codec, picture size, pixel format and encoder set-up, "
        "and %d file(s) differ from %s:%s",
        static_cast<int32_t>(misfits.size()), files.front().Path, list);
    return summary;
  }

  // The job comes from the whole project, which can hold files that are not in this run's list.
  // Sources whose FileId matches no picked file, and null entries, are erased before the snapshots
  // are taken, so those see only what stays.
  std::unique_ptr<TCRNExportJob> job = TCRNExportJob::CreateFromProject(&AProject, emAIKept);
  auto& sources = job->Files;
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [&](const std::unique_ptr<TCRNExportSourceFile>& source) {
                                 return !source || std::none_of(files.begin(), files.end(),
                                                                [&](const TAnalyseExportFile& file) {
                                                                  return SameText(file.FileId, source->FileId);
                                                                });
                               }),
                sources.end());
  job->OutputFileName = ATarget.string();
  TaskProgress snapshots;
  TakeExportSnapshots(*job, snapshots);
  snapshots.End();

  // A stop (the signal handler sets AStop) cancels the exporter from beside
  // it; the exporter then leaves no file.
  TCRNEventReportExporter exporter;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::thread watcher([&] {
    std::unique_lock<std::mutex> guard(lock);
    // A signal handler may set an atomic flag but not notify a condition variable, so the flag is
    // polled: a stop is seen after about 50 ms at most. The wait releases the mutex, which lets
    // the main thread set finished.
    while (!finished) {
      if (AStop.load()) {
        exporter.Cancel();
        return;
      }
      done.wait_for(guard, std::chrono::milliseconds(50));
    }
  });
  // Passes on a stop that is already set without depending on when the watcher thread gets to run.
  if (AStop.load()) exporter.Cancel();
  const std::unique_ptr<TCRNExportResult> result = exporter.Run(job.get());
  {
    // Setting finished under the mutex means the watcher cannot test it, miss the notification and
    // then sleep. The join must come before any return below, since the thread uses these locals
    // by reference and destroying a joinable std::thread ends the program.
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
  }
  done.notify_all();
  watcher.join();
  if (AStop.load() || (result && result->Canceled)) {
    summary.Outcome = TAnalyseExportOutcome::Stopped;
    summary.Message = "the export was stopped; " + ATarget.string() + " was not written";
    return summary;
  }
  if (!result || !result->Success) {
    // The exporter's own message comes first, then the first entry of its error list; a null
    // result or one with neither gives "unknown error".
    std::string reason = result ? result->ErrorMessage : std::string();
    if (reason.empty() && result && !result->Errors.empty()) reason = result->Errors.front();
    summary.Outcome = TAnalyseExportOutcome::Failed;
    summary.Message = "the export failed: " + (reason.empty() ? std::string("unknown error") : reason);
    return summary;
  }
  summary.Outcome = TAnalyseExportOutcome::Written;
  summary.Message = Format("Exported %d kept event(s) of %d file(s) in %d clip(s) into %s", result->EventCount,
                           static_cast<int32_t>(files.size()), result->IntervalCount, ATarget.string());
  return summary;
}

}  // namespace crn
