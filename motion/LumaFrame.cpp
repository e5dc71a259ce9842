#include "motion/LumaFrame.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

bool IsEightBitLumaFormat(int AFormat) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(AFormat));
  if (!d || d->nb_components < 1) return false;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL |
                  AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER))
    return false;
  const AVComponentDescriptor& y = d->comp[0];
  return y.plane == 0 && y.depth == 8 && y.step == 1 && y.offset == 0 && y.shift == 0;
}

TLumaFrameConverter::TLumaFrameConverter() = default;
TLumaFrameConverter::~TLumaFrameConverter() = default;

namespace {

// libswscale treats GRAY8 as full range and would stretch limited-range luma
// on the way; the detector wants the stored values, only narrowed to 8 bits.
// So YUV and grey sources are declared full range too, which leaves their
// values as they are. RGB and palette pictures give full-range luma.
constexpr int kKeepRange = 1;

// The grey format that reads plane 0 of a deeper YUV layout as it stands,
// when plane 0 holds luma alone in 16-bit words (planar and semi-planar
// 9- to 16-bit YUV, MSB-aligned ones like P010 included): converting that
// one plane spares the chroma planes (and, with the full-range settings
// below, the whole-frame P010 conversion was seen to change luma values;
// the plane alone keeps them). AV_PIX_FMT_NONE for any other layout.
AVPixelFormat LumaPlaneFormat(const AVPixFmtDescriptor* d) {
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT |
                  AV_PIX_FMT_FLAG_BAYER | AV_PIX_FMT_FLAG_HWACCEL))
    return AV_PIX_FMT_NONE;
  const AVComponentDescriptor& y = d->comp[0];
  if (y.plane != 0 || y.step != 2 || y.offset != 0) return AV_PIX_FMT_NONE;
  for (int i = 1; i < d->nb_components; ++i)
    if (d->comp[i].plane == 0) return AV_PIX_FMT_NONE;
  const bool be = (d->flags & AV_PIX_FMT_FLAG_BE) != 0;
  int bits = y.depth;
  if (y.shift > 0) {
    if (y.depth + y.shift != 16) return AV_PIX_FMT_NONE;
    bits = 16;
  }
  switch (bits) {
    case 9: return be ? AV_PIX_FMT_GRAY9BE : AV_PIX_FMT_GRAY9LE;
    case 10: return be ? AV_PIX_FMT_GRAY10BE : AV_PIX_FMT_GRAY10LE;
    case 12: return be ? AV_PIX_FMT_GRAY12BE : AV_PIX_FMT_GRAY12LE;
    case 14: return be ? AV_PIX_FMT_GRAY14BE : AV_PIX_FMT_GRAY14LE;
    case 16: return be ? AV_PIX_FMT_GRAY16BE : AV_PIX_FMT_GRAY16LE;
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace

bool TLumaFrameConverter::Prepare(const AVFrame* AFrame) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(AFrame->format));
  if (!d || (d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return false;
  if (FSws && AFrame->format == FFormat && AFrame->width == FWidth && AFrame->height == FHeight &&
      AFrame->colorspace == FColorspace)
    return true;
  FSws.reset();
  FPlaneOnly = LumaPlaneFormat(d) != AV_PIX_FMT_NONE;
  const AVPixelFormat src = FPlaneOnly ? LumaPlaneFormat(d) : static_cast<AVPixelFormat>(AFrame->format);
  if (!sws_isSupportedInput(src)) return false;
  // The ranges are options of the context, set before it is initialised
  // (setting them afterwards does not undo a range conversion it planned).
  // Same size in and out: no scaling, so the plain point filter.
  FSws.reset(sws_alloc_context());
  if (!FSws) return false;
  SwsContext* ctx = FSws.get();
  if (av_opt_set_int(ctx, "srcw", AFrame->width, 0) < 0 || av_opt_set_int(ctx, "srch", AFrame->height, 0) < 0 ||
      av_opt_set_int(ctx, "src_format", src, 0) < 0 || av_opt_set_int(ctx, "dstw", AFrame->width, 0) < 0 ||
      av_opt_set_int(ctx, "dsth", AFrame->height, 0) < 0 ||
      av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_GRAY8, 0) < 0 ||
      av_opt_set_int(ctx, "sws_flags", SWS_POINT, 0) < 0 || av_opt_set_int(ctx, "src_range", kKeepRange, 0) < 0 ||
      av_opt_set_int(ctx, "dst_range", kKeepRange, 0) < 0 || sws_init_context(ctx, nullptr, nullptr) < 0) {
    FSws.reset();
    return false;
  }
  int colorspace = SWS_CS_DEFAULT;
  if (AFrame->colorspace == AVCOL_SPC_BT709) colorspace = SWS_CS_ITU709;
  if (AFrame->colorspace == AVCOL_SPC_BT2020_NCL || AFrame->colorspace == AVCOL_SPC_BT2020_CL)
    colorspace = SWS_CS_BT2020;
  const int* table = sws_getCoefficients(colorspace);
  sws_setColorspaceDetails(ctx, table, kKeepRange, table, kKeepRange, 0, 1 << 16, 1 << 16);

  FGray = crn::av::MakeFrame();
  if (!FGray) return false;
  FGray->format = AV_PIX_FMT_GRAY8;
  FGray->width = AFrame->width;
  FGray->height = AFrame->height;
  if (av_frame_get_buffer(FGray.get(), 0) < 0) {
    FGray.reset();
    FSws.reset();
    return false;
  }
  FFormat = AFrame->format;
  FWidth = AFrame->width;
  FHeight = AFrame->height;
  FColorspace = AFrame->colorspace;
  return true;
}

const AVFrame* TLumaFrameConverter::Luma(const AVFrame* AFrame) {
  if (!AFrame || !AFrame->data[0] || AFrame->width <= 0 || AFrame->height <= 0) return nullptr;
  if (IsEightBitLumaFormat(AFrame->format)) return AFrame;
  if (!Prepare(AFrame)) return nullptr;
  // The previous conversion may still be referenced elsewhere: write into a
  // buffer of our own.
  if (av_frame_make_writable(FGray.get()) < 0) return nullptr;
  const uint8_t* const plane[4] = {AFrame->data[0], nullptr, nullptr, nullptr};
  const int planeLinesize[4] = {AFrame->linesize[0], 0, 0, 0};
  const int lines = FPlaneOnly ? sws_scale(FSws.get(), plane, planeLinesize, 0, AFrame->height, FGray->data,
                                           FGray->linesize)
                               : sws_scale(FSws.get(), AFrame->data, AFrame->linesize, 0, AFrame->height,
                                           FGray->data, FGray->linesize);
  if (lines != AFrame->height) return nullptr;
  FGray->pts = AFrame->pts;
  FGray->best_effort_timestamp = AFrame->best_effort_timestamp;
  ++FConverted;
  return FGray.get();
}
