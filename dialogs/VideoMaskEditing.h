#pragma once
// The one entry of the motion mask editor, used by the window's Edit Mask
// command and the analysis wizard: reads one frame of the video as grey,
// shows the editor over it and hands back the edited mask text with its
// picture.
//
// A frame may be far larger than any screen (8000 x 8000 and more): it is
// read on a worker while the window shows that it is reading and lets the
// user cancel, and it reaches the editor scaled down to what the screen can
// show, so the window never holds a full-size copy.
#include <QImage>
#include <QSize>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace crn {

// One frame as the editor shows it.
struct TVideoMaskFrame {
  QImage Picture;   // 8-bit grey; null when no frame could be read
  QSize FrameSize;  // the video frame's own size, which the mask picture takes
};

// The size a picture of AFrame takes to fit inside ALimit with its aspect
// ratio kept: never larger than AFrame, each side at least 1. An empty
// limit leaves the size as it is.
QSize FitPictureSize(const QSize& AFrame, const QSize& ALimit);

// The frame at AAtMs (the key frame at or before it; 0 is the first frame)
// as 8-bit grey, whatever the decoder's pixel format, scaled down to fit
// ALimit (an empty limit: the frame's own size). A set *AStop ends the read
// with a null picture. Runs on any thread.
TVideoMaskFrame ExtractGrayFrame(const QString& AVideoFileName, int64_t AAtMs, const QSize& ALimit,
                                 const std::atomic<bool>* AStop);
// The frame at the frame's own size; a null image when the video cannot be
// opened or has no frame.
QImage ExtractGrayFrameBitmap(const QString& AVideoFileName, int64_t AAtMs);

// The largest picture the editor can show on AParent's screen (the primary
// screen without a parent), in device pixels.
QSize MaskEditorPictureLimit(const QWidget* AParent);

// Runs ALoad on a worker while the window waits. A read that takes longer
// than a moment shows a modal "Reading a video frame..." box whose Cancel
// (or Escape, or closing it) sets the stop flag ALoad is given. The worker
// is joined before this returns. Nothing when the user cancelled.
using TVideoMaskFrameLoad = std::function<TVideoMaskFrame(const std::atomic<bool>& AStop)>;
std::optional<TVideoMaskFrame> LoadMaskFrame(QWidget* AParent, TVideoMaskFrameLoad ALoad);

// True only when the user confirmed with OK: AMaskData then holds the new
// mask text, *AMaskBitmap the mask picture and *AFrameSize (when given) the
// video frame's own size. The picture has the size of the picture the
// editor showed: the frame's size, or less for a frame larger than the
// screen (the scanner reads a mask picture of any size). On Cancel (of the
// editor or of the frame's read), a closed window or any failure all stay
// as they were; a frame that cannot be read is reported in an error box
// first.
bool EditVideoMotionMask(QWidget* AParent, const QString& AVideoFileName, QImage* AMaskBitmap, int32_t AGridCols,
                         int32_t AGridRows, std::string& AMaskData, int64_t AAtMs, QSize* AFrameSize = nullptr);

}  // namespace crn
