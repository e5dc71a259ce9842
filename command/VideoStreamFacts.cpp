#include "command/VideoStreamFacts.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>

#include "media/FFmpegHandles.h"
#include "media/FFmpegLog.h"
#include "media/SourceFile.h"
#include "platform/Numbers.h"

namespace crn {

TVideoStreamFacts ReadVideoStreamFacts(const std::filesystem::path& AFileName) {
  TVideoStreamFacts facts;
  std::unique_ptr<av::TSourceFile> source;
  std::unique_ptr<av::TFFmpegLogFile> logName;
  // Declared after what it reads through, so it is closed first.
  av::FormatContextPtr format(av::OpenSourceInput(AFileName, {}, source, logName));
  if (!format) return facts;
  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0 || format->streams[index]->codecpar->width <= 0) {
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return facts;
    index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  }
  if (index < 0) return facts;
  const AVStream* stream = format->streams[index];
  facts.Found = true;
  facts.Codec = avcodec_get_name(stream->codecpar->codec_id);
  facts.Width = stream->codecpar->width;
  facts.Height = stream->codecpar->height;
  facts.TimeBase = {stream->time_base.num, stream->time_base.den};
  return facts;
}

bool SameStreamShape(const TVideoStreamFacts& A, const TVideoStreamFacts& B) {
  return A.Found && B.Found && A.Codec == B.Codec && A.Width == B.Width && A.Height == B.Height &&
         static_cast<int64_t>(A.TimeBase.Num) * B.TimeBase.Den == static_cast<int64_t>(B.TimeBase.Num) * A.TimeBase.Den;
}

std::string StreamShapeText(const TVideoStreamFacts& AFacts) {
  if (!AFacts.Found) return "no readable video stream";
  return Format("%s %dx%d %d/%d", AFacts.Codec, AFacts.Width, AFacts.Height, AFacts.TimeBase.Num, AFacts.TimeBase.Den);
}

}  // namespace crn
