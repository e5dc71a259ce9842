/*
 * Turns a source video into a small JPEG, in memory or on disk. CreateVideoThumbnail decides
 * whether there is work to do, VideoThumbnailJpeg has one frame decoded and encodes it, and
 * ScaleFrameToBitmap brings that frame to the boxed size in between. Failures go up as false or an
 * empty byte array, and the optional stop flag is handed to the reader and looked at again after
 * encoding.
 */
#include "review/CRNVideoThumbnail.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "media/CachedScaler.h"
#include "media/FFmpegHandles.h"
#include "motion/ThumbnailFrame.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "qtlayer/CRNCountedImage.h"

namespace {

// A null flag means the work cannot be stopped. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool Stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

}  // namespace

QSize ThumbnailTargetSize(int32_t AFrameWidth, int32_t AFrameHeight, int32_t ABoxWidth, int32_t ABoxHeight) {
  int32_t width = 0;
  int32_t height = 0;
  ThumbnailSizeInBox(AFrameWidth, AFrameHeight, ABoxWidth, ABoxHeight, width, height);
  return {width, height};
}

bool ScaleFrameToBitmap(const AVFrame* AFrame, QImage& ABitmap, int32_t ABoxWidth, int32_t ABoxHeight) {
  if (!AFrame || AFrame->width <= 0 || AFrame->height <= 0 || !AFrame->data[0]) return false;
  const QSize size = ThumbnailTargetSize(AFrame->width, AFrame->height, ABoxWidth, ABoxHeight);
  if (size.isEmpty()) return false;
  crn::av::SwsContextPtr scaler;
  if (!crn::GetCachedBilinearContext(scaler, AFrame->width, AFrame->height, AFrame->format, size.width(),
                                     size.height(), AV_PIX_FMT_BGR24))
    return false;
  QImage image = crn::NewCountedImage(size, QImage::Format_BGR888);
  if (image.isNull()) return false;
  uint8_t* const dst[4] = {image.bits(), nullptr, nullptr, nullptr};
  // A row can be longer than three bytes per pixel: QImage normally pads rows to a multiple of
  // four, so 133 pixels take 400 bytes and not 399. Swscale has to be given the real stride or the
  // picture would shear.
  const int dstStride[4] = {static_cast<int>(image.bytesPerLine()), 0, 0, 0};
  const int rows = sws_scale(scaler.get(), AFrame->data, AFrame->linesize, 0, AFrame->height, dst, dstStride);
  if (rows <= 0) return false;
  // Assigned only after success, so a failed call leaves the caller's picture as it was.
  ABitmap = std::move(image);
  return true;
}

QByteArray VideoThumbnailJpeg(const std::string& ASourceFileName, const std::atomic<bool>* AStop) {
  QImage bitmap;
  {
    // The frame is scaled while its reader is alive. The bitmap has its own pixels, so the reader
    // can go before encoding starts.
    TVideoReader reader;  // the default decoder thread count
    reader.SetStopFlag(AStop);
    const AVFrame* frame = ReadThumbnailFrame(reader, ASourceFileName, AStop);
    if (!frame || !ScaleFrameToBitmap(frame, bitmap, kThumbnailBoxWidth, kThumbnailBoxHeight)) return {};
  }

  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(kThumbnailJpegQuality);
  // A stop during encoding throws the finished bytes away; the caller sees the same empty result
  // as for a failure.
  if (!writer.write(bitmap) || Stopped(AStop)) return {};
  return bytes;
}

bool CreateVideoThumbnail(const std::string& ASourceFileName, const std::string& ATargetFileName,
                          const std::atomic<bool>* AStop) {
  std::error_code ec;
  if (ATargetFileName.empty() || !std::filesystem::is_regular_file(ASourceFileName, ec)) return false;
  const std::filesystem::path target(ATargetFileName);
  // An existing target is accepted unread, so a thumbnail is made anew only once the old file is
  // gone.
  if (std::filesystem::exists(target, ec)) return true;
  const QByteArray bytes = VideoThumbnailJpeg(ASourceFileName, AStop);
  if (bytes.isEmpty()) return false;
  try {
    // Written whole under a temporary name, so a half-written JPEG never
    // takes the thumbnail's place.
    crn::WriteFileAtomic(target, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  } catch (const std::system_error&) {
    // Only system errors, file system errors among them, count as a failed write; lack of memory
    // goes on to the caller.
    return false;
  }
  return std::filesystem::exists(target, ec);
}
