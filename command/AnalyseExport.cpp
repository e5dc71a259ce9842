#include "command/AnalyseExport.h"

#include <algorithm>
#include <memory>

#include "command/VideoStreamFacts.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/Threading.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectModel.h"

namespace crn {

bool ExportAnalysedEvents(TCRNProject& AProject, const std::vector<std::string>& AFileIds,
                          const std::filesystem::path& ATarget, std::string& AMessage) {
  std::vector<const TCRNProjectFile*> files;
  for (const std::string& id : AFileIds)
    if (const TCRNProjectFile* file = AProject.FindFileById(id)) files.push_back(file);
  if (files.empty()) {
    AMessage = "nothing to export: no file was analysed";
    return false;
  }
  // The first file sets the shape; every other must match it.
  const TVideoStreamFacts reference = ReadVideoStreamFacts(files.front()->SourceFileName);
  std::string misfits;
  int32_t misfitCount = 0;
  for (const TCRNProjectFile* file : files) {
    const TVideoStreamFacts facts =
        file == files.front() ? reference : ReadVideoStreamFacts(file->SourceFileName);
    if (SameStreamShape(reference, facts)) continue;
    ++misfitCount;
    misfits += "\n  " + file->SourceFileName + " (" + StreamShapeText(facts) + ")";
  }
  if (misfitCount > 0) {
    AMessage = Format(
        "not exported: one MP4 holds one codec, picture size and time base, and %d file(s) differ from %s (%s):%s",
        misfitCount, files.front()->SourceFileName, StreamShapeText(reference), misfits);
    return false;
  }

  std::unique_ptr<TCRNExportJob> job = TCRNExportJob::CreateFromProject(&AProject, emAIKept);
  auto& sources = job->Files;
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [&](const std::unique_ptr<TCRNExportSourceFile>& source) {
                                 return !source || std::none_of(AFileIds.begin(), AFileIds.end(),
                                                                [&](const std::string& id) {
                                                                  return SameText(id, source->FileId);
                                                                });
                               }),
                sources.end());
  job->OutputFileName = ATarget.string();
  TaskProgress snapshots;
  TakeExportSnapshots(*job, snapshots);
  snapshots.End();
  TCRNEventReportExporter exporter;
  const std::unique_ptr<TCRNExportResult> result = exporter.Run(job.get());
  if (!result || !result->Success) {
    std::string reason = result ? result->ErrorMessage : std::string();
    if (reason.empty() && result && !result->Errors.empty()) reason = result->Errors.front();
    AMessage = "the export failed: " + (reason.empty() ? std::string("unknown error") : reason);
    return false;
  }
  AMessage = Format("Exported %d kept event(s) in %d clip(s) into %s", result->EventCount, result->IntervalCount,
                    ATarget.string());
  return true;
}

}  // namespace crn
