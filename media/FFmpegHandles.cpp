/*
 * Frees a muxer's context, first closing its file unless the format has none of its own.
 */
#include "media/FFmpegHandles.h"

namespace crn::av {

void CloseOutputContext(AVFormatContext* context) {
  if (context->pb != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&context->pb);
  avformat_free_context(context);
}

}  // namespace crn::av
