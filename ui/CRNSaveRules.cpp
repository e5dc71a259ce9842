#include "ui/CRNSaveRules.h"

namespace crn {

TCRNSaveStep SaveStepFor(bool AOwnChanges, bool AFileChangedElsewhere) {
  if (!AOwnChanges) return TCRNSaveStep::Nothing;
  return AFileChangedElsewhere ? TCRNSaveStep::Ask : TCRNSaveStep::Write;
}

QString ChangedFileQuestion(const QString& AProjectFile) {
  return "The project file \"" + AProjectFile +
         "\" was saved by another Corvanel window after this window opened it. Saving here would replace what was "
         "saved there with this window's version.\n\nSave this window's version under another name, overwrite the "
         "file, or leave the file as it is (the changes made here are then not saved)?";
}

QStringList ChangedFileButtons() { return {"Save As...", "Overwrite", "Leave File", "Cancel"}; }

TCRNChangedFileChoice ChangedFileChoiceOf(int AIndex) {
  switch (AIndex) {
    case 0: return TCRNChangedFileChoice::SaveAs;
    case 1: return TCRNChangedFileChoice::Overwrite;
    case 2: return TCRNChangedFileChoice::LeaveFile;
    default: return TCRNChangedFileChoice::Cancel;
  }
}

QString OpenElsewhereNotice(const QString& AProjectFile) {
  return "The project \"" + AProjectFile +
         "\" is open in another Corvanel window. It is shown here too; changes made here are saved only once it is "
         "closed there.";
}

QString ChangedElsewhereNotice(const QString& AProjectFile) {
  return "The project file \"" + AProjectFile +
         "\" was saved by another Corvanel window. Changes made here are no longer saved on their own: Save, or "
         "close the project, to choose what becomes of them.";
}

}  // namespace crn
