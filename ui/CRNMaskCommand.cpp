/*
 * Lets the user draw a motion mask for one video and stores the result as that file's override.
 * The starting mask is chosen by trying the file's override and then the project's mask against
 * the file's effective grid. It goes to a modal editor as a copy, so a cancelled edit changes
 * nothing. After an accepted edit the result is first kept in the command's own fields, then the
 * file is looked up again by its id and the mask saved to it.
 */
#include "ui/CRNMaskCommand.h"

#include <QFileInfo>
#include <vector>

#include "dialogs/VideoMaskEditing.h"
#include "motion/QZFastMotionScanner.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "project/CRNProjectModel.h"

namespace crn {

bool MaskMatchesGrid(const std::string& AMaskData, int32_t AMaskCols, int32_t AMaskRows, int32_t AGridCols,
                     int32_t AGridRows) {
  // An empty text or a different grid size is turned away before the JSON is parsed at all.
  if (AMaskData.empty() || AMaskCols != AGridCols || AMaskRows != AGridRows) return false;
  std::vector<TQZMotionCoreCellMask> cells;
  std::string message;
  // The parsed cells and the message are dropped; the parser runs here just for its verdict on the
  // text.
  return ParseDetectorMaskJson(AMaskData, AGridCols, AGridRows, cells, message);
}

void CountMaskCells(const std::string& AMaskData, int32_t& AHalfCount, int32_t& AIgnoredCount) {
  AHalfCount = 0;
  AIgnoredCount = 0;
  const std::optional<json::Value> value = json::Parse(AMaskData);
  if (!value || !value->IsArray()) return;
  for (const json::Value& element : value->elements) {
    // An element that is not an integer counts as state 0, so [0,1,2,2] gives one half cell and
    // two ignored ones.
    const int64_t state = json::ParseIntegerText(element.text).value_or(0);
    if (state == 1) ++AHalfCount;
    if (state == 2) ++AIgnoredCount;
  }
}

TCRNStartingMask ChooseStartingMask(const TCRNProjectFile& AFile, const TCRNProjectSettings& AProjectSettings,
                                    const TCRNProjectSettings& AEffectiveSettings) {
  TCRNStartingMask start;
  // A grid side of zero or less becomes 1, so the editor is not handed an empty grid.
  start.Cols = AEffectiveSettings.GridCols > 0 ? AEffectiveSettings.GridCols : 1;
  start.Rows = AEffectiveSettings.GridRows > 0 ? AEffectiveSettings.GridRows : 1;
  const TCRNProjectFileOverrides& o = AFile.Overrides;
  if (o.HasMaskOverride) {
    if (MaskMatchesGrid(o.MaskData, o.MaskGridCols, o.MaskGridRows, start.Cols, start.Rows)) {
      start.MaskData = o.MaskData;
      return start;
    }
    // With an 8x6 override and a 16x12 grid this flag is set and the search goes on to the project
    // mask.
    start.OverrideMismatch = true;
  }
  const TCRNProjectSettings& p = AProjectSettings;
  // The project mask has to fit the file's effective grid, not the project's own, so a file with
  // its own grid size can reject it. MaskData then stays empty.
  if (MaskMatchesGrid(p.MaskData, p.MaskGridCols, p.MaskGridRows, start.Cols, start.Rows)) start.MaskData = p.MaskData;
  return start;
}

QString MaskMismatchText(const TCRNProjectFile& AFile, int32_t ACols, int32_t ARows) {
  return QString::fromStdString(Format(
      "File mask override for %s does not match the current %dx%d detector grid. The editor starts from the "
      "project mask.",
      AFile.DisplayName, ACols, ARows));
}

TCRNMaskCommand::TCRNMaskCommand(TCRNWindowServices& AServices, QWidget& AWindow)
    : FServices(AServices), FWindow(AWindow) {}

bool TCRNMaskCommand::EditMaskForVideo(const QString& AVideoFileName) {
  // A running job holds the project: its files are not edited meanwhile.
  if (AVideoFileName.isEmpty() || FServices.IsBusy()) return false;
  TCRNProjectFile* file = FServices.ProjectRoutes().AddVideoFileToProject(AVideoFileName);
  TCRNProject* project = FServices.CurrentProject();
  if (!project || !file) return false;

  const TCRNStartingMask start =
      ChooseStartingMask(*file, project->Settings(), project->GetEffectiveSettingsForFile(file));
  if (start.OverrideMismatch) FServices.AppendLog(MaskMismatchText(*file, start.Cols, start.Rows));
  // The editor's nested event loop may replace the project or its files:
  // nothing read above is used after it without being looked up again.
  const std::string fileId = file->FileId;
  // The mask and the picture are edited as local copies, so the fields keep the last accepted edit
  // when the user cancels.
  std::string mask = start.MaskData;
  QImage picture = FMaskBitmap;
  QSize frameSize;
  if (!EditVideoMotionMask(&FWindow, AVideoFileName, &picture, start.Cols, start.Rows, mask, 0, &frameSize))
    return false;

  FMaskBitmap = picture;
  FMaskVideoFileName = AVideoFileName;
  FMaskGridCols = start.Cols;
  FMaskGridRows = start.Rows;
  FMaskData = mask;
  int32_t half = 0, ignored = 0;
  CountMaskCells(mask, half, ignored);
  FServices.AppendLog(QString::fromStdString(
      Format("Mask prepared: %s | frame %dx%d | grid %dx%d | disabled %d | half %d | json %d chars",
             QFileInfo(AVideoFileName).fileName().toStdString(), frameSize.width(), frameSize.height(),
             start.Cols, start.Rows, ignored, half, static_cast<int>(mask.size()))));

  // The id was copied before the editor opened, so it stays usable even if the old file pointer
  // does not.
  project = FServices.CurrentProject();
  file = project ? project->FindFileById(fileId) : nullptr;
  if (!file) {
    FServices.AppendLog("The video left the project while its mask was edited; the mask was not stored.");
    // The answer is still true, because the user accepted the edit and the fields above hold it.
    return true;
  }
  FServices.ProjectRoutes().SaveFileMaskOverride(file, QString::fromStdString(mask), start.Cols, start.Rows);
  return true;
}

}  // namespace crn
