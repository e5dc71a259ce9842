/*
 * Takes a video position to an edited motion mask. EditVideoMotionMask asks how large a picture
 * the screen can show, has LoadMaskFrame run ExtractGrayFrame behind a progress box, opens the
 * editor on the result and renders the confirmed text as the mask picture. A failed read comes
 * back as a null picture and a cancel as an empty optional, so the first can be reported and the
 * second passed over in silence.
 */
#include "dialogs/VideoMaskEditing.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "dialogs/CRNDialogLayer.h"
#include "dialogs/VideoMaskEditorForm.h"
#include "media/CachedScaler.h"
#include "motion/LumaFrame.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "qtlayer/CRNProgressBox.h"
#include "qtlayer/CRNPrompts.h"
#include "review/QZVideoMaskEditorGrid.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace crn {

namespace {

// A null flag means that nobody can stop the read. Relaxed order is enough, since the flag
// announces no other data.
bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(std::memory_order_relaxed); }

}  // namespace

// The smaller of the two ratios decides, so both sides fit: 8000 x 6000 into 1920 x 1080 gives
// min(0.24, 0.18) = 0.18 and so 1440 x 1080.
QSize FitPictureSize(const QSize& AFrame, const QSize& ALimit) {
  if (AFrame.width() <= 0 || AFrame.height() <= 0) return AFrame;
  if (ALimit.width() <= 0 || ALimit.height() <= 0) return AFrame;
  if (AFrame.width() <= ALimit.width() && AFrame.height() <= ALimit.height()) return AFrame;
  const double scale = std::min(static_cast<double>(ALimit.width()) / AFrame.width(),
                                static_cast<double>(ALimit.height()) / AFrame.height());
  const int width = static_cast<int>(RoundHalfEven(AFrame.width() * scale));
  const int height = static_cast<int>(RoundHalfEven(AFrame.height() * scale));
  // Rounding can bring a very thin side down to 0: 10000 x 2 into 1000 x 1000 has scale 0.1, and
  // the height of 0.2 becomes 0 and is lifted to 1.
  return QSize(std::clamp(width, 1, ALimit.width()), std::clamp(height, 1, ALimit.height()));
}

TVideoMaskFrame ExtractGrayFrame(const QString& AVideoFileName, int64_t AAtMs, const QSize& ALimit,
                                 const std::atomic<bool>* AStop) {
  TVideoMaskFrame result;
  TVideoReader reader;
  reader.SetStopFlag(AStop);
  reader.SetDecoderThreadCount(1);
  if (!reader.OpenFile(std::filesystem::path(AVideoFileName.toStdString()))) return result;
  // At 0 or below no seek is needed, as a freshly opened reader starts with the first frame.
  if (AAtMs > 0) reader.SeekToTimeMs(AAtMs);
  AVFrame* frame = nullptr;
  double pts = 0;
  if (!reader.ReadFrame(frame, pts) || !frame || Stopped(AStop)) return result;
  // Plane 0 is luma only for 8-bit YUV and grey; 10-bit, RGB, palette and
  // bit-packed frames go through the converter. The picture takes the
  // frame's own size, which may differ from the stream's.
  TLumaFrameConverter converter;
  const AVFrame* luma = converter.Luma(frame);
  if (!luma || luma->width <= 0 || luma->height <= 0 || !luma->data[0] || Stopped(AStop)) return result;
  const QSize frameSize(luma->width, luma->height);
  const QSize pictureSize = FitPictureSize(frameSize, ALimit);
  QImage image(pictureSize, QImage::Format_Grayscale8);
  if (image.isNull()) return result;
  if (pictureSize == frameSize) {
    // Copied row by row because the strides differ: QImage pads each line to a multiple of 4 bytes
    // (641 pixels take 644), and the decoder's line size may be larger than the width.
    for (int y = 0; y < luma->height; ++y)
      std::memcpy(image.scanLine(y), luma->data[0] + static_cast<ptrdiff_t>(y) * luma->linesize[0],
                  static_cast<size_t>(luma->width));
  } else {
    crn::av::SwsContextPtr context;
    SwsContext* sws = GetCachedBilinearContext(context, luma->width, luma->height, AV_PIX_FMT_GRAY8,
                                               pictureSize.width(), pictureSize.height(), AV_PIX_FMT_GRAY8);
    if (!sws) return result;
    const uint8_t* const source[4] = {luma->data[0], nullptr, nullptr, nullptr};
    const int sourceStride[4] = {luma->linesize[0], 0, 0, 0};
    uint8_t* const target[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int targetStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
    // sws_scale returns the number of rows it wrote. With fewer than asked for, the rest of the
    // image would be uninitialised memory, so the picture is dropped.
    if (sws_scale(sws, source, sourceStride, 0, luma->height, target, targetStride) != pictureSize.height())
      return result;
  }
  // Both fields are set only here, so a picture that is not null comes with its frame size.
  result.Picture = std::move(image);
  result.FrameSize = frameSize;
  return result;
}

QImage ExtractGrayFrameBitmap(const QString& AVideoFileName, int64_t AAtMs) {
  return ExtractGrayFrame(AVideoFileName, AAtMs, QSize(), nullptr).Picture;
}

QSize MaskEditorPictureLimit(const QWidget* AParent) {
  const QScreen* screen = AParent && AParent->screen() ? AParent->screen() : QGuiApplication::primaryScreen();
  // An empty size means no limit to FitPictureSize, so the frame then keeps its own size.
  if (!screen) return QSize();
  // Qt gives the geometry in logical pixels: 1920 x 1040 at a ratio of 1.5 becomes 2880 x 1560.
  return (QSizeF(screen->availableGeometry().size()) * screen->devicePixelRatio()).toSize();
}

std::optional<TVideoMaskFrame> LoadMaskFrame(QWidget* AParent, TVideoMaskFrameLoad ALoad) {
  TaskProgress progress;
  TVideoMaskFrame frame;
  const TCRNProgressBoxTexts texts{"Motion Mask", "Reading a video frame...", "MaskFrameProgress"};
  // The worker writes frame through the reference, and it is read only after the box has returned
  // and the worker has been joined.
  if (!RunWithProgressBox(AParent, texts, progress, [&] { frame = ALoad(progress.StopFlag()); }))
    return std::nullopt;
  return frame;
}

bool EditVideoMotionMask(QWidget* AParent, const QString& AVideoFileName, QImage* AMaskBitmap, int32_t AGridCols,
                         int32_t AGridRows, std::string& AMaskData, int64_t AAtMs, QSize* AFrameSize) {
  if (!AMaskBitmap) return false;
  const QSize limit = MaskEditorPictureLimit(AParent);
  std::optional<TVideoMaskFrame> frame = LoadMaskFrame(AParent, [AVideoFileName, AAtMs, limit](const std::atomic<bool>& AStop) {
    return ExtractGrayFrame(AVideoFileName, AAtMs, limit, &AStop);
  });
  if (!frame) return false;
  if (frame->Picture.isNull()) {
    Prompts().ShowMessage(AParent, TCRNMessageKind::Error, "Could not extract a video frame for mask editing.");
    return false;
  }
  TVideoMaskEditorValue value;
  // Only the picture is moved out; the frame's FrameSize stays valid for the end of the function.
  value.Frame = std::move(frame->Picture);
  value.GridCols = AGridCols > 0 ? AGridCols : 1;
  value.GridRows = AGridRows > 0 ? AGridRows : 1;
  value.MaskData = AMaskData;
  const std::optional<TVideoMaskEditorValue> edited = Dialogs().Show<TVideoMaskEditorForm>(AParent, value);
  // The caller's mask text, picture and size are written only below this point, which is what
  // leaves them untouched on Cancel.
  if (!edited) return false;
  // The answer's text is read the way the form reads it, so the text and
  // the picture handed back always agree.
  TVideoMaskEditorGrid grid(value.GridCols, value.GridRows);
  grid.LoadMaskData(edited->MaskData);
  AMaskData = grid.SaveMaskData();
  // At the shown picture's size: a full-size picture of a huge frame would
  // hold the window for a second and hundreds of megabytes for nothing.
  *AMaskBitmap = RenderMaskBitmap(grid, value.Frame.width(), value.Frame.height());
  if (AFrameSize) *AFrameSize = frame->FrameSize;
  return true;
}

}  // namespace crn
