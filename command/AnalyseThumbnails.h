#pragma once
// The thumbnails the window's video list shows, made by the command so a
// project it analysed opens with them: the same frame (a twentieth into the
// video), scaled into the same 176 x 100 box with its aspect ratio kept, as
// a JPEG of about the same quality, written under the same name. Made
// through FFmpeg's own JPEG encoder: no toolkit, no display.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class TCRNProject;

namespace crn {

// The JPEG of a source's thumbnail; empty when no frame could be taken.
std::string VideoThumbnailJpegBytes(const std::string& ASourceFileName, const std::atomic<bool>* AStop);

// Makes the thumbnails that the files (by id) lack, side by side on up to
// AThreads threads, and records their names in the project (main thread).
// Returns how many were made.
int32_t MakeMissingThumbnails(TCRNProject& AProject, const std::vector<std::string>& AFileIds, int32_t AThreads,
                              const std::atomic<bool>* AStop);

}  // namespace crn
