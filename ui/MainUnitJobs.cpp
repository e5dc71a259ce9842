// The main window's job commands: the analysis jobs and the exports.
#include <QAction>

#include "review/CRNVideoFileListView.h"
#include "ui/MainUnit.h"

namespace crn {

// Routes the analysis and export actions to the collaborators that carry them out, and hands a
// file's invalidated result on to the file list. The window is the receiver of each connection, so
// the links end with it.
void TMainForm::ConnectJobCommands() {
  connect(C.Action(TCRNAction::AnalyzeProject), &QAction::triggered, this,
          [this] { FAnalysisJobs.actAnalyzeProjectExecute(); });
  connect(C.Action(TCRNAction::AnalyzeSelected), &QAction::triggered, this,
          [this] { FAnalysisJobs.actAnalyzeSelectedExecute(); });
  connect(C.Action(TCRNAction::AiRescan), &QAction::triggered, this, [this] { FAnalysisJobs.actAiRescanExecute(); });
  connect(C.Action(TCRNAction::ExportReport), &QAction::triggered, this,
          [this] { FExportCommands.ExportEventsCommand(); });
  connect(C.Action(TCRNAction::TimelineExportSegment), &QAction::triggered, this,
          [this] { FExportCommands.ExportSelectedSegment(); });
}

// Differs from InvalidateFileRow only in passing true; before the file list is made the call does
// nothing.
void TMainForm::InvalidateFileResult(const std::string& AFileId) {
  if (FFileListView) FFileListView->InvalidateFile(AFileId, true);
}

}  // namespace crn
