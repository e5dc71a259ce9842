#include "dialogs/VideoMaskEditing.h"

#include <cstring>
#include <filesystem>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "motion/LumaFrame.h"
#include "motion/VideoReader.h"
#include "qtlayer/CRNPrompts.h"
#include "review/QZVideoMaskEditorGrid.h"

namespace crn {

QImage ExtractGrayFrameBitmap(const QString& AVideoFileName, int64_t AAtMs) {
  TVideoReader reader;
  if (!reader.OpenFile(std::filesystem::path(AVideoFileName.toStdString()))) return {};
  if (AAtMs > 0) reader.SeekToTimeMs(AAtMs);
  AVFrame* frame = nullptr;
  double pts = 0;
  if (!reader.ReadFrame(frame, pts) || !frame) return {};
  // Plane 0 is luma only for 8-bit YUV and grey; 10-bit, RGB, palette and
  // bit-packed frames go through the converter. The picture takes the
  // frame's own size, which may differ from the stream's.
  TLumaFrameConverter converter;
  const AVFrame* luma = converter.Luma(frame);
  if (!luma || luma->width <= 0 || luma->height <= 0 || !luma->data[0]) return {};
  QImage image(luma->width, luma->height, QImage::Format_Grayscale8);
  if (image.isNull()) return {};
  for (int y = 0; y < luma->height; ++y)
    std::memcpy(image.scanLine(y), luma->data[0] + static_cast<ptrdiff_t>(y) * luma->linesize[0],
                static_cast<size_t>(luma->width));
  return image;
}

bool EditVideoMotionMask(QWidget* AParent, const QString& AVideoFileName, QImage* AMaskBitmap, int32_t AGridCols,
                         int32_t AGridRows, std::string& AMaskData, int64_t AAtMs) {
  if (!AMaskBitmap) return false;
  TVideoMaskEditorValue value;
  value.Frame = ExtractGrayFrameBitmap(AVideoFileName, AAtMs);
  if (value.Frame.isNull()) {
    Prompts().ShowMessage(AParent, TCRNMessageKind::Error, "Could not extract a video frame for mask editing.");
    return false;
  }
  value.GridCols = AGridCols > 0 ? AGridCols : 1;
  value.GridRows = AGridRows > 0 ? AGridRows : 1;
  value.MaskData = AMaskData;
  const std::optional<TVideoMaskEditorValue> edited = Dialogs().Show<TVideoMaskEditorForm>(AParent, value);
  if (!edited) return false;
  // The answer's text is read the way the form reads it, so the text and
  // the picture handed back always agree.
  TVideoMaskEditorGrid grid(value.GridCols, value.GridRows);
  grid.LoadMaskData(edited->MaskData);
  AMaskData = grid.SaveMaskData();
  *AMaskBitmap = RenderMaskBitmap(grid, value.Frame.width(), value.Frame.height());
  return true;
}

}  // namespace crn
