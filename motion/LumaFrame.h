#pragma once
// The luma plane the motion detector reads. Decoders hand out frames in
// their own pixel format; plane 0 of the 8-bit planar and semi-planar YUV
// layouts (and GRAY8) is already the luma the detector wants and is read as
// it is. Every other format (10-bit and 16-bit YUV or grey, RGB, palette) is
// converted to GRAY8 at the frame's own size with libswscale.
#include <cstdint>

#include "media/FFmpegHandles.h"

// Whether plane 0 of the format holds one byte of luma per pixel.
bool IsEightBitLumaFormat(int AFormat);

class TLumaFrameConverter {
 public:
  TLumaFrameConverter();
  ~TLumaFrameConverter();
  TLumaFrameConverter(const TLumaFrameConverter&) = delete;
  TLumaFrameConverter& operator=(const TLumaFrameConverter&) = delete;

  // The frame itself when its plane 0 is 8-bit luma; otherwise its GRAY8
  // conversion, owned by the converter and valid until the next call.
  // Null when the frame has no picture or its format cannot be converted.
  const AVFrame* Luma(const AVFrame* AFrame);

  // Frames converted so far (those read as they are do not count).
  int64_t ConvertedFrames() const { return FConverted; }

 private:
  bool Prepare(const AVFrame* AFrame);

  // One conversion context per scan, rebuilt only when the source format,
  // size or colour matrix changes.
  crn::av::SwsContextPtr FSws;
  crn::av::FramePtr FGray;
  int FFormat = -1;
  int FWidth = 0;
  int FHeight = 0;
  int FColorspace = -1;
  // Only plane 0 is converted, read as a grey format of its depth.
  bool FPlaneOnly = false;
  int64_t FConverted = 0;
};
