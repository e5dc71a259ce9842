#pragma once
// One scaling context kept from picture to picture: the previews, the
// thumbnails and the detector's input all convert through it.
#include "media/FFmpegHandles.h"

namespace crn {
// sws_getCachedContext for a bilinear scale that also reuses a context whose
// flags swscale extended itself, and that refuses pixel-format numbers
// swscale does not know (they trip an assertion inside it). `context` is kept
// when it fits, replaced when it does not, and empty on failure; the result
// is the context it holds. `made`, when given, tells whether a new context
// was set up (the costly part: its filters for these sizes).
SwsContext* GetCachedBilinearContext(crn::av::SwsContextPtr& context, int srcWidth, int srcHeight, int srcFormat,
                                     int dstWidth, int dstHeight, int dstFormat, bool* made = nullptr);
}  // namespace crn

