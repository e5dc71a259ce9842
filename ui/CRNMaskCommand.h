#pragma once
// The Edit Mask command: the selected video's mask drawn in the mask editor
// over one of its frames and stored as that video's mask override, so its
// next motion scan uses it. The editor starts from the video's own override
// when it fits the detector grid, else from the project mask when that fits,
// else from an empty mask.
#include <QImage>
#include <QString>
#include <cstdint>
#include <string>

#include "ui/CRNWindowServices.h"

class QWidget;
class TCRNProject;
struct TCRNProjectFile;
struct TCRNProjectSettings;

namespace crn {

// True only for a non-empty mask drawn for this grid that the scanner accepts.
bool MaskMatchesGrid(const std::string& AMaskData, int32_t AMaskCols, int32_t AMaskRows, int32_t AGridCols,
                     int32_t AGridRows);
// Cells at half sensitivity (1) and ignored (2) of a mask text; 0 and 0 when
// it is not a JSON array.
void CountMaskCells(const std::string& AMaskData, int32_t& AHalfCount, int32_t& AIgnoredCount);

// The mask the editor starts from and the grid it is drawn on.
struct TCRNStartingMask {
  int32_t Cols = 1;
  int32_t Rows = 1;
  std::string MaskData;
  // The file has a mask override drawn for another grid (or unreadable).
  bool OverrideMismatch = false;
};
// The grid is the file's effective detector grid, each side at least 1.
TCRNStartingMask ChooseStartingMask(const TCRNProjectFile& AFile, const TCRNProjectSettings& AProjectSettings,
                                    const TCRNProjectSettings& AEffectiveSettings);
// The log line of an override that does not fit the grid.
QString MaskMismatchText(const TCRNProjectFile& AFile, int32_t ACols, int32_t ARows);

class TCRNMaskCommand {
 public:
  TCRNMaskCommand(TCRNWindowServices& AServices, QWidget& AWindow);

  // True when the user accepted an edited mask (it is then stored).
  bool EditMaskForVideo(const QString& AVideoFileName);

  // The last accepted edit: its mask picture, video, grid and text.
  const QImage& MaskBitmap() const { return FMaskBitmap; }
  const QString& MaskVideoFileName() const { return FMaskVideoFileName; }
  int32_t MaskGridCols() const { return FMaskGridCols; }
  int32_t MaskGridRows() const { return FMaskGridRows; }
  const std::string& MaskData() const { return FMaskData; }

 private:
  TCRNWindowServices& FServices;
  QWidget& FWindow;
  QImage FMaskBitmap;
  QString FMaskVideoFileName;
  int32_t FMaskGridCols = 0;
  int32_t FMaskGridRows = 0;
  std::string FMaskData;
};

}  // namespace crn
