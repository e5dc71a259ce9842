// The main window's job commands: the analysis jobs and the exports.
#include <QAction>

#include "review/CRNVideoFileListView.h"
#include "ui/MainUnit.h"

namespace crn {

void TMainForm::ConnectJobCommands() {
  connect(C.Action("actAnalyzeProject"), &QAction::triggered, this, [this] { actAnalyzeProjectExecute(); });
  connect(C.Action("actAnalyzeSelected"), &QAction::triggered, this, [this] { actAnalyzeSelectedExecute(); });
  connect(C.Action("actAiRescan"), &QAction::triggered, this, [this] { actAiRescanExecute(); });
  connect(C.Action("actExportReport"), &QAction::triggered, this, [this] { ExportEventsCommand(); });
  connect(C.Action("actTimelineExportSegment"), &QAction::triggered, this, [this] { ExportSelectedSegment(); });
}

void TMainForm::InvalidateFileResult(const std::string& AFileId) {
  if (FFileListView) FFileListView->InvalidateFile(AFileId, true);
}

}  // namespace crn
