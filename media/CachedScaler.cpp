#include "media/CachedScaler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace crn {

SwsContext* GetCachedBilinearContext(crn::av::SwsContextPtr& owned, int srcWidth, int srcHeight, int srcFormat,
                                     int dstWidth, int dstHeight, int dstFormat, bool* made) {
  if (made) *made = false;
  // An unknown format number trips an assertion inside swscale instead of
  // failing, so it is refused here.
  if (sws_isSupportedInput(static_cast<AVPixelFormat>(srcFormat)) <= 0 ||
      sws_isSupportedOutput(static_cast<AVPixelFormat>(dstFormat)) <= 0) {
    owned.reset();
    return nullptr;
  }
  // swscale adds flags of its own while it sets a context up (full chroma
  // interpolation for some RGB conversions), so sws_getCachedContext would
  // refuse the plain request: a context made for these very sizes and
  // formats is kept whatever flags it holds now. The sizes and formats are
  // the ones swscale compares, read back as it keeps them (it keeps some
  // formats under another name: BGR0 as BGRA), so what is kept here is
  // exactly what it would keep itself.
  if (SwsContext* const context = owned.get()) {
    int64_t sw = 0, sh = 0, sf = -1, dw = 0, dh = 0, df = -1, kept = 0;
    if (av_opt_get_int(context, "srcw", 0, &sw) >= 0 && av_opt_get_int(context, "srch", 0, &sh) >= 0 &&
        av_opt_get_int(context, "src_format", 0, &sf) >= 0 && av_opt_get_int(context, "dstw", 0, &dw) >= 0 &&
        av_opt_get_int(context, "dsth", 0, &dh) >= 0 && av_opt_get_int(context, "dst_format", 0, &df) >= 0 &&
        av_opt_get_int(context, "sws_flags", 0, &kept) >= 0 && sw == srcWidth && sh == srcHeight &&
        sf == srcFormat && dw == dstWidth && dh == dstHeight && df == dstFormat && (kept & SWS_BILINEAR))
      return context;
  }
  owned.reset();  // the old one goes first, as sws_getCachedContext does it
  owned.reset(sws_getContext(srcWidth, srcHeight, static_cast<AVPixelFormat>(srcFormat), dstWidth, dstHeight,
                             static_cast<AVPixelFormat>(dstFormat), SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (made) *made = owned != nullptr;
  return owned.get();
}

}  // namespace crn
