#pragma once
// The one entry of the motion mask editor, used by the window's Edit Mask
// command and the analysis wizard: reads one frame of the video as grey,
// shows the editor over it and hands back the edited mask text with its
// picture.
#include <QImage>
#include <QString>
#include <cstdint>
#include <string>

class QWidget;

namespace crn {

// The frame at AAtMs (the key frame at or before it; 0 is the first frame)
// as 8-bit grey at the frame's own size, whatever the decoder's pixel
// format. A null image when the video cannot be opened or has no frame.
QImage ExtractGrayFrameBitmap(const QString& AVideoFileName, int64_t AAtMs);

// True only when the user confirmed with OK: AMaskData then holds the new
// mask text and *AMaskBitmap the mask picture at the frame's size. On
// Cancel, a closed window or any failure both stay as they were; a frame
// that cannot be read is reported in an error box first.
bool EditVideoMotionMask(QWidget* AParent, const QString& AVideoFileName, QImage* AMaskBitmap, int32_t AGridCols,
                         int32_t AGridRows, std::string& AMaskData, int64_t AAtMs);

}  // namespace crn
