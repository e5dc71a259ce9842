#include "media/CachedScaler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace crn {

SwsContext* GetCachedBilinearContext(crn::av::SwsContextPtr& owned, int srcWidth, int srcHeight, int srcFormat,
                                     int dstWidth, int dstHeight, int dstFormat) {
  // An unknown format number trips an assertion inside swscale instead of
  // failing, so it is refused here.
  if (sws_isSupportedInput(static_cast<AVPixelFormat>(srcFormat)) <= 0 ||
      sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFormat)) <= 0) {
    owned.reset();
    return nullptr;
  }
  SwsContext* const context = owned.get();
  // swscale adds flags of its own while it sets a context up (full chroma
  // interpolation for some RGB conversions) and may then refuse to reuse the
  // context for the plain request: a context made for these very sizes and
  // formats is asked for with the flags it keeps.
  int64_t flags = SWS_BILINEAR;
  if (context) {
    int64_t sw = 0, sh = 0, sf = -1, dw = 0, dh = 0, df = -1, kept = 0;
    if (av_opt_get_int(context, "srcw", 0, &sw) >= 0 && av_opt_get_int(context, "srch", 0, &sh) >= 0 &&
        av_opt_get_int(context, "src_format", 0, &sf) >= 0 && av_opt_get_int(context, "dstw", 0, &dw) >= 0 &&
        av_opt_get_int(context, "dsth", 0, &dh) >= 0 && av_opt_get_int(context, "dst_format", 0, &df) >= 0 &&
        av_opt_get_int(context, "sws_flags", 0, &kept) >= 0 && sw == srcWidth && sh == srcHeight &&
        sf == srcFormat && dw == dstWidth && dh == dstHeight && df == dstFormat && (kept & SWS_BILINEAR))
      flags = kept;
  }
  // sws_getCachedContext frees a context it does not reuse.
  owned.reset(sws_getCachedContext(owned.release(), srcWidth, srcHeight, static_cast<AVPixelFormat>(srcFormat),
                                   dstWidth, dstHeight, static_cast<AVPixelFormat>(dstFormat), static_cast<int>(flags),
                                   nullptr, nullptr, nullptr));
  return owned.get();
}

}  // namespace crn
