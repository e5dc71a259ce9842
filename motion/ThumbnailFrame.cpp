/*
 * Picks and decodes the picture that stands for a video, and fits its size into a box; the seek
 * time comes from the duration the reader knows only once the file is open.
 */
#include "motion/ThumbnailFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "motion/VideoReader.h"
#include "platform/Numbers.h"

namespace {

// Checked only between steps; a read in progress ends early only through the flag the reader
// itself was given.
bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(std::memory_order_relaxed); }

}  // namespace

int64_t ThumbnailSeekTimeMs(int64_t ADurationMs) {
  if (ADurationMs <= 3000) return 0;
  return std::max<int64_t>(0, std::min(ADurationMs / 20, ADurationMs - 500));
}

void ThumbnailSizeInBox(int32_t AFrameWidth, int32_t AFrameHeight, int32_t ABoxWidth, int32_t ABoxHeight,
                        int32_t& AOutWidth, int32_t& AOutHeight) {
  AOutWidth = AOutHeight = 0;
  if (AFrameWidth <= 0 || AFrameHeight <= 0 || ABoxWidth <= 0 || ABoxHeight <= 0) return;
  // The tighter side decides: 1920 x 1080 in 176 x 100 takes 176/1920, giving 176 x 99.
  const double scale =
      std::min(static_cast<double>(ABoxWidth) / AFrameWidth, static_cast<double>(ABoxHeight) / AFrameHeight);
  if (!(scale > 0)) return;
  // At least 1, since a very long, thin frame could round to 0.
  AOutWidth = std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(AFrameWidth * scale)));
  AOutHeight = std::max<int32_t>(1, static_cast<int32_t>(crn::RoundHalfEven(AFrameHeight * scale)));
}

AVFrame* ReadThumbnailFrame(TVideoReader& AReader, const std::string& ASourceFileName, const std::atomic<bool>* AStop) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(ASourceFileName, error)) return nullptr;
  if (!AReader.OpenFile(ASourceFileName) || Stopped(AStop)) return nullptr;
  const int64_t seekMs = ThumbnailSeekTimeMs(AReader.DurationMs());
  if (seekMs > 0)
    AReader.SeekToTimeMs(AReader.StartTimeMs() + seekMs);  // frame times run on the stream's clock
  else
    AReader.SeekToStart();
  AVFrame* frame = nullptr;
  double ptsSec = 0;
  // After a seek this is the frame decoded at the landing, so it may lie before seekMs.
  if (!AReader.ReadFrame(frame, ptsSec) || Stopped(AStop) || !frame || frame->width <= 0 || frame->height <= 0)
    return nullptr;
  return frame;
}
