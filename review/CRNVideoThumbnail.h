#pragma once
// Thumbnails of source videos: one frame a short way into the video, scaled
// into a 176 x 100 box with its aspect ratio kept and saved as a JPEG of
// quality 82. Runs on worker threads: nothing here touches a widget.
#include <QByteArray>
#include <QImage>

#include <atomic>
#include <cstdint>
#include <string>

#include "motion/ThumbnailFrame.h"

struct AVFrame;

inline constexpr int32_t kThumbnailJpegQuality = 82;

// The size of a frame scaled into the box with its aspect ratio kept (small
// frames are enlarged); 0 x 0 when a size is not positive.
QSize ThumbnailTargetSize(int32_t AFrameWidth, int32_t AFrameHeight, int32_t ABoxWidth, int32_t ABoxHeight);

// Scales a decoded frame into the box as a 24-bit picture; false for a
// missing or empty frame or a format swscale cannot read.
bool ScaleFrameToBitmap(const AVFrame* AFrame, QImage& ABitmap, int32_t ABoxWidth, int32_t ABoxHeight);

// The thumbnail JPEG of a source: the frame ThumbnailSeekTimeMs picks,
// scaled into the box, at quality 82. Empty when there is no frame to take
// or a set stop flag ended the work. Never throws for a bad video.
QByteArray VideoThumbnailJpeg(const std::string& ASourceFileName, const std::atomic<bool>* AStop = nullptr);

// Makes the thumbnail JPEG of a source unless the target already exists.
// True when the target exists afterwards. A set stop flag ends the work
// early (false). Never throws for a bad video; may throw for lack of memory.
bool CreateVideoThumbnail(const std::string& ASourceFileName, const std::string& ATargetFileName,
                          const std::atomic<bool>* AStop = nullptr);
