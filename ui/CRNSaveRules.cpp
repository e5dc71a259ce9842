/*
 * Decides what saving a project has to do and words the questions and notices around it.
 * SaveStepFor picks the step, SaveQuestionFor turns an asking step into a caption, a text, button
 * captions and matching choices, and ChoiceOf maps the pressed button's index back to a choice.
 * Separate questions cover renaming and parts that can no longer be saved, and the notices only
 * report a state or an outcome. No file is read or written here; the caller acts on the answers.
 */
#include "ui/CRNSaveRules.h"

namespace crn {

// The order of the tests is the rule: without own changes there is nothing to save, even if the
// file is read-only or was changed elsewhere. A file that is both read-only and changed elsewhere
// gives AskReadOnly, whose question offers no Overwrite.
TCRNSaveStep SaveStepFor(bool ownChanges, bool fileChangedElsewhere, bool fileReadOnly) {
  if (!ownChanges) return TCRNSaveStep::Nothing;
  // Overwriting is no way out while the file cannot be written from here.
  if (fileReadOnly) return TCRNSaveStep::AskReadOnly;
  return fileChangedElsewhere ? TCRNSaveStep::Ask : TCRNSaveStep::Write;
}

// The index counts buttons in the order they were listed. One that matches no button, such as -1,
// becomes Cancel, so an unclear answer never picks an overwrite.
TCRNChangedFileChoice TCRNSaveQuestion::ChoiceOf(int index) const {
  return index >= 0 && static_cast<size_t>(index) < Choices.size() ? Choices[static_cast<size_t>(index)]
                                                                   : TCRNChangedFileChoice::Cancel;
}

// Looks the position up because it differs by question: 3 when a changed file can be overwritten,
// 2 when the file is read-only, 1 when renaming. It is -1 if a question has no Cancel.
int TCRNSaveQuestion::CancelButton() const {
  for (size_t i = 0; i < Choices.size(); ++i)
    if (Choices[i] == TCRNChangedFileChoice::Cancel) return static_cast<int>(i);
  return -1;
}

// Any step other than AskReadOnly gets the changed-file question, so call this only for the two
// asking steps. The read-only texts ignore changedBy, and the changed-file text ignores reason and
// why.
TCRNSaveQuestion SaveQuestionFor(TCRNSaveStep step, const QString& projectFile, TCRNChangedBy changedBy,
                                 TProjectReadOnly reason, const QString& why) {
  using C = TCRNChangedFileChoice;
  // In each question the list of button captions and the list of choices must have the same length
  // and order, because ChoiceOf uses the button's index on the choices. The cause in why is set
  // between a colon and a full stop, so it should be a phrase without its own closing stop.
  if (step == TCRNSaveStep::AskReadOnly && reason != TProjectReadOnly::OpenElsewhere)
    return {kReadOnlyCaption,
            "The project file \"" + projectFile + "\" is read-only here: " + why +
                ". This window cannot save its changes there.\n\nSave this window's version under another name, in a "
                "folder you can write to, or leave the file as it is (the changes made here are then not saved)?",
            {"Save As...", "Leave File", "Cancel"},
            {C::SaveAs, C::LeaveFile, C::Cancel}};
  if (step == TCRNSaveStep::AskReadOnly)
    return {kOpenElsewhereCaption,
            "The project file \"" + projectFile +
                "\" is open in another Corvanel window, so this window cannot save its changes there.\n\nSave this "
                "window's version under another name, or leave the file as it is (the changes made here are then "
                "not saved)?",
            {"Save As...", "Leave File", "Cancel"},
            {C::SaveAs, C::LeaveFile, C::Cancel}};
  // Both variants begin with the quote that closes the file name, which the text below opens.
  const QString what =
      changedBy == TCRNChangedBy::AnotherWindow
          ? "\" was saved by another Corvanel window after this window opened it. Saving here would replace what "
            "was saved there with this window's version."
          : "\" has changed on disk since this window opened or last saved it. Saving here would replace what it "
            "holds now with this window's version.";
  // The only question here that offers Overwrite. Its text says what would be replaced, so the
  // wording above and this button belong together.
  return {kChangedFileCaption,
          "The project file \"" + projectFile + what +
              "\n\nSave this window's version under another name, "
              "overwrite the file, or leave the file as it is (the changes made here are then not saved)?",
          {"Save As...", "Overwrite", "Leave File", "Cancel"},
          {C::SaveAs, C::Overwrite, C::LeaveFile, C::Cancel}};
}

// Offers no Leave File: cancelling already leaves both the project and its file as they were. As
// in SaveQuestionFor, why is used only when the file is not open elsewhere.
TCRNSaveQuestion RenameQuestionFor(const QString& projectFile, const QString& newName, TProjectReadOnly reason,
                                   const QString& why) {
  using C = TCRNChangedFileChoice;
  const QString cannot = reason == TProjectReadOnly::OpenElsewhere
                             ? "\" is open in another Corvanel window, so this window cannot rename it."
                             : "\" is read-only here: " + why + ". This window cannot rename it.";
  return {kRenameReadOnlyCaption,
          "The project file \"" + projectFile + cannot + "\n\nSave the project as \"" + newName +
              "\" under another file name, in a folder you can write to (the old file is left as it is), or "
              "cancel (nothing changes)?",
          {"Save As...", "Cancel"},
          {C::SaveAs, C::Cancel}};
}

QString RenamedBesideNotice(const QString& newFile, const QString& oldFile) {
  return "The renamed project was saved as \"" + newFile + "\". The old project file \"" + oldFile +
         "\" was left as it is: there are two project files now.";
}

namespace {

// The names quoted, one per line; a long list ends in how many more there are.
QString NameList(const QStringList& names, const QStringList& causes = {}) {
  // With 15 names, 12 are listed and the last line reads "and 3 more"; exactly 12 get no such
  // line. This keeps the message box from growing with the project.
  constexpr int kShown = 12;
  QStringList lines;
  // Causes are paired with names by position. A shorter or empty list of causes leaves the
  // remaining names without one.
  for (int i = 0; i < names.size() && i < kShown; ++i)
    lines << "  \"" + names[i] + "\"" + (i < causes.size() ? ": " + causes[i] : QString());
  if (names.size() > kShown) lines << QString("  and %1 more").arg(names.size() - kShown);
  return lines.join('\n');
}

}  // namespace

// Overwrite is left out, since the listed parts are gone from the only place that held them and
// neither choice can bring them back. Save As keeps the rest.
TCRNSaveQuestion LostEntriesQuestion(const QString& projectFile, const QStringList& lost) {
  using C = TCRNChangedFileChoice;
  return {kFileRewrittenCaption,
          "The project file \"" + projectFile +
              "\" was changed by another program after this window opened it. It no longer holds these parts of "
              "the project, which were kept only there, so they cannot be saved:\n" +
              NameList(lost) +
              "\n\nSave everything else under another name (the changed file is left as it is), or leave the file as "
              "it is (the changes made here are then not saved)?",
          {"Save As...", "Leave File", "Cancel"},
          {C::SaveAs, C::LeaveFile, C::Cancel}};
}

// Names the changed file twice, to tell where the parts were lost and that this file was not
// touched.
QString NotCarriedNotice(const QString& savedFile, const QString& changedFile, const QStringList& lost) {
  return "The project was saved as \"" + savedFile + "\" without these parts, which \"" + changedFile +
         "\" no longer holds since another program changed it:\n" + NameList(lost) + "\n\"" + changedFile +
         "\" was left as the other program wrote it.";
}

// SaveWithout is a choice of its own, because accepting it drops the listed parts from the
// project. Only the button follows the number of names: one gives "Save Without It", three give
// "Save Without Them".
TCRNSaveQuestion DamagedPartsQuestion(const QString& heldIn, const QStringList& names, const QStringList& causes) {
  using C = TCRNChangedFileChoice;
  return {kDamagedPartsCaption,
          "These parts of the project, kept in the project file \"" + heldIn +
              "\", can no longer be read as they were saved (their data there is damaged, or was written over), so "
              "they cannot be saved:\n" +
              NameList(names, causes) +
              "\n\nSave the project without them (they are no longer part of it then), or cancel (nothing is "
              "saved)?",
          {names.size() == 1 ? "Save Without It" : "Save Without Them", "Cancel"},
          {C::SaveWithout, C::Cancel}};
}

QString SavedWithoutDamagedNotice(const QString& savedFile, const QString& heldIn, const QStringList& names) {
  return "The project was saved as \"" + savedFile + "\" without these parts, which could no longer be read from \"" +
         heldIn + "\":\n" + NameList(names);
}

QString OpenElsewhereNotice(const QString& AProjectFile) {
  return "The project \"" + AProjectFile +
         "\" is open in another Corvanel window. It is shown here too; changes made here are saved only once it is "
         "closed there.";
}

// A file open in another window has its own wording, and why is ignored for it. Otherwise why
// stands before a full stop, as in the questions above.
QString ReadOnlyNotice(const QString& projectFile, TProjectReadOnly reason, const QString& why) {
  if (reason == TProjectReadOnly::OpenElsewhere) return OpenElsewhereNotice(projectFile);
  return "The project \"" + projectFile + "\" was opened read-only: " + why +
         ". It is shown here; changes made here can be kept only under another name (Project > Save Project, then "
         "Save As...).";
}

// The parentheses around the conditional are needed: + binds tighter than ?:, so without them the
// joined text would become part of the condition.
QString ChangedElsewhereNotice(const QString& AProjectFile, TCRNChangedBy changedBy) {
  return "The project file \"" + AProjectFile +
         (changedBy == TCRNChangedBy::AnotherWindow ? "\" was saved by another Corvanel window."
                                                    : "\" has changed on disk since this window opened or saved it.") +
         " Changes made here are no longer saved on their own: choose Save Project, or close the project, to decide "
         "what becomes of them.";
}

QString OpenElsewhereSaveNotice(const QString& projectFile) {
  return "The project \"" + projectFile +
         "\" is open in another Corvanel window, so the changes made here are not saved to it. To keep them as a "
         "project of their own, choose Project > Rename Project... here. Or close the project in the other window, "
         "then choose Project > Save Project here.";
}

// Chooses by reason just as ReadOnlyNotice does, but here a comma follows why, so a closing stop
// in it would break the sentence.
QString ReadOnlySaveNotice(const QString& projectFile, TProjectReadOnly reason, const QString& why) {
  if (reason == TProjectReadOnly::OpenElsewhere) return OpenElsewhereSaveNotice(projectFile);
  return "The project \"" + projectFile + "\" is read-only here: " + why +
         ", so the changes made here are not saved to it. To keep them, choose Project > Save Project here and save "
         "them under another name, in a folder you can write to.";
}

}  // namespace crn
