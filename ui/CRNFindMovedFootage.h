#pragma once
// Find Moved Footage: the window's one step for a project whose videos are
// missing. The user names a folder; every missing video is looked for in it
// and below by its bytes (project/CRNMovedFootage.h), off the main thread
// behind the progress box; found ones take their new paths with their
// results, and a summary names what was found and what was not.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "project/CRNMovedFootage.h"

namespace crn {

// One missing video in the summary.
struct TCRNMovedFootageLine {
  QString Name;      // its file name
  QString FileName;  // found: its new path; changed: the file of its name (both below the folder searched)
  TCRNMovedSourceOutcome Outcome = TCRNMovedSourceOutcome::Absent;
  bool Taken = true;  // found, and its entry took the path (false: changed meanwhile)
};

struct TCRNMovedFootageSummary {
  QString Text;  // for the box: each group's list cut at the limit
  QString Log;   // for the log: every line
  bool AnyFound = false;
};

// The summary of a search of AFolder (AFilesSeen files in it and below).
TCRNMovedFootageSummary MovedFootageSummary(const QString& AFolder, const std::vector<TCRNMovedFootageLine>& ALines,
                                            int64_t AFilesSeen, const QStringList& AProblems, int AListLimit = 12);

}  // namespace crn
