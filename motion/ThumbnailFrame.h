#pragma once
// The frame a video's thumbnail shows and the size it is drawn at: one rule
// for the window's video list and for the thumbnails the analysis command
// makes, so a project looks the same whichever made its pictures.
#include <atomic>
#include <cstdint>
#include <string>

struct AVFrame;
class TVideoReader;

// The box a thumbnail is scaled into.
inline constexpr int32_t kThumbnailBoxWidth = 176;
inline constexpr int32_t kThumbnailBoxHeight = 100;

// Where the frame is taken: a twentieth of the duration, but no later than
// 500 ms before the end; 0 for videos of 3,000 ms or less.
int64_t ThumbnailSeekTimeMs(int64_t ADurationMs);

// A frame of AFrameWidth x AFrameHeight scaled into the box with its aspect
// ratio kept (small frames are enlarged); 0 x 0 when a size is not positive.
void ThumbnailSizeInBox(int32_t AFrameWidth, int32_t AFrameHeight, int32_t ABoxWidth, int32_t ABoxHeight,
                        int32_t& AOutWidth, int32_t& AOutHeight);

// Opens the file in AReader (set up by the caller: decoder threads, stop
// flag) and decodes the thumbnail's frame, which AReader owns; null when the
// file is not a readable video with a picture, or when AStop is set.
AVFrame* ReadThumbnailFrame(TVideoReader& AReader, const std::string& ASourceFileName, const std::atomic<bool>* AStop);
