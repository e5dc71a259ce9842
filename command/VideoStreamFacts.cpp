/*
 * Opens a file through FFmpeg and copies the codec name, picture size and time base of its best
 * video stream; a file that cannot be opened or has no such stream gives the default facts, with
 * Found false.
 */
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
  // Some containers give no stream or no width until packets are probed. The slower probing runs
  // only then, and the stream is chosen again because probing can add streams.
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

}  // namespace crn
