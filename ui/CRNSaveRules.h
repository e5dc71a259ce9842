#pragma once
// What a save of the open project does when another window (a second
// program instance on the same file) has it open or may have saved it
// since, or the file is read-only here, and what the window says about it.
// Pure rules: no widgets, no project.
#include <QString>
#include <QStringList>
#include <vector>

#include "project/CRNProjectLocks.h"

namespace crn {

// What a save the user asked for (Save, or leaving the project) does.
enum class TCRNSaveStep {
  Nothing,          // no change of this window's own: nothing is written
  Write,            // written over the file, which holds what this window last read or wrote
  Ask,              // the file was saved elsewhere since: the user chooses
  AskReadOnly  // the file cannot be written from here (another window has it open, it is read-only): the user chooses
};
TCRNSaveStep SaveStepFor(bool ownChanges, bool fileChangedElsewhere, bool fileReadOnly);

// The answers to a question about such a file.
enum class TCRNChangedFileChoice { SaveAs, Overwrite, LeaveFile, Cancel, SaveWithout };

// Who changed the project file since this window read or wrote it: another
// Corvanel window (a second instance that had it open while this one did
// not hold its lock), or a writer the program cannot know (anything else:
// while this window holds the lock, no other window saves there).
enum class TCRNChangedBy { AnotherWindow, Unknown };

// How such a save ended.
enum class TCRNSaveOutcome {
  Saved,
  NothingToSave,
  LeftFile,   // the file keeps what the other window has; this one's changes were not written
  Cancelled,  // the user stopped it: the project stays open with its changes
};

// The question a save step asks (Ask, AskReadOnly), shown as a warning.
struct TCRNSaveQuestion {
  QString Caption;
  QString Text;
  QStringList Buttons;
  std::vector<TCRNChangedFileChoice> Choices;  // the one of each button
  // The choice of the button at index; a box closed without one (-1), or
  // any other index, cancels.
  TCRNChangedFileChoice ChoiceOf(int index) const;
  // The button of Cancel, the one answer that changes nothing: Escape and
  // the box's close give it, whatever its place.
  int CancelButton() const;
};
inline constexpr const char* kChangedFileCaption = "Project Changed Elsewhere";
inline constexpr const char* kOpenElsewhereCaption = "Project Open Elsewhere";
inline constexpr const char* kReadOnlyCaption = "Project Read-Only";
// The question of a step that asks, naming the project file; for Ask, the
// writer only where it is known; for AskReadOnly, why it cannot be written
// (a clause, ProjectReadOnlyWhy): Save As..., Leave File or Cancel.
TCRNSaveQuestion SaveQuestionFor(TCRNSaveStep step, const QString& projectFile, TCRNChangedBy changedBy,
                                 TProjectReadOnly reason = TProjectReadOnly::OpenElsewhere, const QString& why = {});

// The question of a rename when the project file cannot be written from
// here (why: a clause): the renamed project can only be saved as another
// file, and the old one stays as it is. Save As... or Cancel.
inline constexpr const char* kRenameReadOnlyCaption = "Rename Project";
TCRNSaveQuestion RenameQuestionFor(const QString& projectFile, const QString& newName, TProjectReadOnly reason,
                                   const QString& why);
// Said once a rename left the old project file beside the new one.
QString RenamedBesideNotice(const QString& newFile, const QString& oldFile);

// The question of a save when another program rewrote the project file
// in place and it no longer holds the parts of the project in lost (names
// as the archive has them), which only it held: Save As..., Leave File or
// Cancel, never overwriting what the other program wrote.
inline constexpr const char* kFileRewrittenCaption = "Project File Changed";
TCRNSaveQuestion LostEntriesQuestion(const QString& projectFile, const QStringList& lost);
// Said once the rest was saved as savedFile without the parts in lost.
QString NotCarriedNotice(const QString& savedFile, const QString& changedFile, const QStringList& lost);

// The question of a save that could not carry parts of the project whose
// data in heldIn (the project file they were kept in) is damaged or no
// longer theirs, each named with its cause. Save Without It (Them) writes
// the save without them; Cancel (Escape, the box's close) writes nothing.
inline constexpr const char* kDamagedPartsCaption = "Project File Damaged";
TCRNSaveQuestion DamagedPartsQuestion(const QString& heldIn, const QStringList& names, const QStringList& causes);
// Said once the project was saved as savedFile without the parts in names.
QString SavedWithoutDamagedNotice(const QString& savedFile, const QString& heldIn, const QStringList& names);

// Said when a project opens that another window has open.
QString OpenElsewhereNotice(const QString& AProjectFile);
// Said when a project opens read-only, for any reason (why: a clause).
QString ReadOnlyNotice(const QString& projectFile, TProjectReadOnly reason, const QString& why);
// Said once when a background save finds the file changed elsewhere.
QString ChangedElsewhereNotice(const QString& AProjectFile, TCRNChangedBy changedBy);
// Said once when a background save finds the file open in another window.
QString OpenElsewhereSaveNotice(const QString& projectFile);
// Said once when a background save finds the file read-only here, for any
// reason.
QString ReadOnlySaveNotice(const QString& projectFile, TProjectReadOnly reason, const QString& why);
// The window title's mark of a project open read-only.
inline constexpr const char* kReadOnlyTitleMark = " (read-only)";

}  // namespace crn
