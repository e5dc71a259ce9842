/*
 * Looks for a project's missing source videos in a folder the user picks and binds those it finds
 * to their new place. The search runs behind a progress box on copied lists; the project is
 * changed after it has finished, so a cancel or an error leaves it as it was. What became of each
 * video is gathered in lines, which MovedFootageSummary turns into two texts, a shortened one for
 * the message box and a full one for the log.
 */
#include "ui/CRNFindMovedFootage.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <exception>

#include "platform/ProcessorCores.h"
#include "platform/Threading.h"
#include "project/CRNProjectModel.h"
#include "qtlayer/CRNProgressBox.h"
#include "qtlayer/CRNPrompts.h"
#include "review/CRNVideoFileListView.h"
#include "ui/CRNDisplayedResult.h"
#include "ui/CRNProjectCommands.h"

namespace crn {

namespace {

QString Text(const std::string& AValue) { return QString::fromStdString(AValue); }

QString Videos(qsizetype ACount) { return ACount == 1 ? "1 video" : QString::number(ACount) + " videos"; }

// A group of the summary: its heading and its lines, the box's cut at ALimit.
void AddGroup(TCRNMovedFootageSummary& ASummary, const QString& AHeading, const QStringList& ALines, int ALimit) {
  // No lines, no heading: the summary names the groups that have something in them.
  if (ALines.isEmpty()) return;
  ASummary.Text += "\n\n" + AHeading;
  ASummary.Log += "\n" + AHeading;
  // With 12 lines and a limit of 10 the box gets the first 10 and "... and 2 more", while the log
  // gets all 12.
  for (qsizetype i = 0; i < ALines.size(); ++i) {
    if (i < ALimit) ASummary.Text += "\n    " + ALines[i];
    ASummary.Log += "\n    " + ALines[i];
  }
  if (ALines.size() > ALimit)
    ASummary.Text += "\n    ... and " + QString::number(ALines.size() - ALimit) + " more (all are in the log)";
}

}  // namespace

// Works from its arguments alone and touches neither project nor window. Each line lands in one of
// four groups, and the problems form a fifth.
TCRNMovedFootageSummary MovedFootageSummary(const QString& AFolder, const std::vector<TCRNMovedFootageLine>& ALines,
                                            int64_t AFilesSeen, const QStringList& AProblems, int AListLimit) {
  QStringList found, changed, absent, skipped;
  for (const TCRNMovedFootageLine& line : ALines) switch (line.Outcome) {
      // A found video that the project did not take goes to the skipped group, so it counts
      // neither for AnyFound nor in the number found.
      case TCRNMovedSourceOutcome::Found:
        (line.Taken ? found : skipped) << line.Name + "  \u2192  " + line.FileName;
        break;
      case TCRNMovedSourceOutcome::Changed:
        changed << line.Name + "  \u2192  " + line.FileName;
        break;
      case TCRNMovedSourceOutcome::Absent:
        absent << line.Name;
        break;
    }
  TCRNMovedFootageSummary summary;
  summary.AnyFound = !found.isEmpty();
  const qsizetype total = static_cast<qsizetype>(ALines.size());
  const QString files = AFilesSeen == 1 ? "1 file" : QString::number(AFilesSeen) + " files";
  const QString lookedIn = "Looked in " + AFolder + " and its subfolders (" + files + ").";
  QString outcome;
  // With 3 videos missing and 2 taken this reads "Found 2 of 3 videos missing".
  if (found.isEmpty())
    outcome = total == 1 ? "The missing video was not found there; nothing changed."
                         : "None of the " + QString::number(total) + " missing videos was found there; nothing changed.";
  else
    outcome = "Found " + QString::number(found.size()) + " of " + Videos(total) +
              " missing; found videos keep their results at their new place.";
  summary.Text = lookedIn + "\n\n" + outcome;
  summary.Log = "Find Moved Footage: " + lookedIn + " " + outcome;
  AddGroup(summary, "Found:", found, AListLimit);
  AddGroup(summary,
           "Not found: a file of the same name holds other bytes (Locate video... takes it, to be analysed again):",
           changed, AListLimit);
  AddGroup(summary, "Not found:", absent, AListLimit);
  AddGroup(summary, "Found, but left as they are (the project changed meanwhile):", skipped, AListLimit);
  AddGroup(summary, "Folders that could not be read:", AProblems, AListLimit);
  return summary;
}

// Order matters here: collect, search, compare the project, change it, save, rebind the list, and
// report last.
void TCRNProjectCommands::actFindMovedFootageExecute() {
  TCRNProject* project = Project();
  if (!project || FServices.IsBusy() || FSession.OperationRunning()) return;
  // Entries carry a file id and a name, so the files can be looked up afresh after the box instead
  // of being held by pointer.
  const std::vector<TCRNMissingSource> missing = MissingSourcesOf(*project);
  if (missing.empty()) {
    FServices.AppendLog("Find Moved Footage: no video of the project is missing.");
    FServices.UpdateActionStates();
    return;
  }
  QString folder;
  // Where the first missing video was, as near as still exists: a folder
  // renamed or a disk mounted elsewhere is usually beside it.
  QString start = QFileInfo(Text(missing.front().SourceFileName)).absolutePath();
  // Climbs until a folder exists: from /media/old/trip with just /media left it stops at /media.
  // The last test ends the loop at the root, whose parent is itself.
  while (!start.isEmpty() && !QFileInfo(start).isDir() && QFileInfo(start).absolutePath() != start)
    start = QFileInfo(start).absolutePath();
  if (!Prompts().SelectFolder(&FWindow, "Find Moved Footage: the folder the missing videos moved to", start, folder) ||
      folder.isEmpty())
    return;
  // One absolute, tidy form serves the search, the texts and the relative paths below.
  folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  // Read before the search starts, so that the work in the box needs the lists and not the
  // project.
  const std::vector<std::string> taken = TakenSourcesOf(*project);
  TCRNMovedFootageSearch search;
  TaskProgress progress;
  const TCRNProgressBoxTexts texts{"Find Moved Footage",
                                   "Looking for " + Videos(static_cast<qsizetype>(missing.size())) + " in \"" +
                                       folder + "\" and its subfolders...",
                                   "FindMovedFootageProgress"};
  bool finished = false;
  try {
    finished = RunWithProgressBox(&FWindow, texts, progress, [&] {
      search = FindMovedFootage(missing, folder.toStdString(), taken, UsableProcessorCores().Logical, &progress);
    });
  } catch (...) {
    // Whatever was thrown is reported by its text. Nothing has been taken into the project yet, so
    // there is nothing to undo.
    const QString message = "Find Moved Footage failed: " + Text(ExceptionText(std::current_exception()));
    FServices.AppendLog(message);
    Prompts().ShowMessage(&FWindow, TCRNMessageKind::Error, message);
    return;
  }
  // What a cancelled search had found by then is dropped, not taken in part.
  if (!finished) {
    FServices.AppendLog("Find Moved Footage cancelled; nothing changed.");
    return;
  }
  // The box's event loop may have let the project go.
  if (Project() != project) return;
  // The first change to the project. The files returned are the ones really rebound, and they
  // decide below what is saved, reloaded and reported as taken.
  const std::vector<TCRNProjectFile*> moved = TakeMovedSources(*project, missing, search);
  std::vector<TCRNMovedFootageLine> lines;
  // Finds is read with the index of missing, so the search has to give one entry for each missing
  // video, in the same order.
  for (size_t m = 0; m < missing.size(); ++m) {
    TCRNMovedFootageLine line;
    line.Name = Text(FileNamePart(missing[m].SourceFileName));
    // Below the folder the summary names first.
    line.FileName = QDir(folder).relativeFilePath(Text(search.Finds[m].FileName));
    line.Outcome = search.Finds[m].Outcome;
    // The file may have left the project while the box was open; no file for the id means not
    // taken.
    const TCRNProjectFile* file = project->FindFileById(missing[m].FileId);
    line.Taken = file && std::find(moved.begin(), moved.end(), file) != moved.end();
    lines.push_back(std::move(line));
  }
  QStringList problems;
  for (const std::string& problem : search.Problems) problems << Text(problem);
  const TCRNMovedFootageSummary summary = MovedFootageSummary(folder, lines, search.FilesSeen, problems);
  if (!moved.empty()) {
    TCRNProjectFile* selected = FServices.SelectedProjectFile();
    // Read after the move, so the list is rebound by the name the file has now.
    const QString selectedSource = selected ? Text(selected->SourceFileName) : QString();
    RequestSave();
    RebindFileList(selectedSource);
    // The displayed result is loaded again when the selected video is itself among those moved;
    // otherwise the display stays.
    if (selected && std::find(moved.begin(), moved.end(), selected) != moved.end())
      FServices.Displayed().LoadFileResult(selected, false);
  }
  // Log and buttons are brought up to date before the message box, which waits for the user.
  FServices.AppendLog(summary.Log);
  FServices.UpdateActionStates();
  Prompts().ShowMessage(&FWindow, summary.AnyFound ? TCRNMessageKind::Information : TCRNMessageKind::Warning,
                        summary.Text);
}

}  // namespace crn
