#pragma once
// What a save of the open project does when another window (a second
// program instance on the same file) may have saved it since, and what the
// window says about it. Pure rules: no widgets, no project.
#include <QString>
#include <QStringList>

namespace crn {

// What a save the user asked for (Save, or leaving the project) does.
enum class TCRNSaveStep {
  Nothing,  // no change of this window's own: nothing is written
  Write,    // written over the file, which holds what this window last read or wrote
  Ask,      // the file was saved elsewhere since: the user chooses
};
TCRNSaveStep SaveStepFor(bool AOwnChanges, bool AFileChangedElsewhere);

// The answers to the question about a file saved elsewhere.
enum class TCRNChangedFileChoice { SaveAs, Overwrite, LeaveFile, Cancel };

// How such a save ended.
enum class TCRNSaveOutcome {
  Saved,
  NothingToSave,
  LeftFile,   // the file keeps what the other window saved; this one's changes were not written
  Cancelled,  // the user stopped it: the project stays open with its changes
};

inline constexpr const char* kChangedFileCaption = "Project Changed Elsewhere";
// The question, naming the project file.
QString ChangedFileQuestion(const QString& AProjectFile);
// Its buttons, in the order ChangedFileChoiceOf reads the answer.
QStringList ChangedFileButtons();
// The choice of the button at AIndex; a box closed without one (-1), or any
// other index, cancels.
TCRNChangedFileChoice ChangedFileChoiceOf(int AIndex);

// Said when a project opens that another window has open.
QString OpenElsewhereNotice(const QString& AProjectFile);
// Said once when a background save finds the file saved elsewhere.
QString ChangedElsewhereNotice(const QString& AProjectFile);

}  // namespace crn
