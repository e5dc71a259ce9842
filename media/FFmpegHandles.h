#pragma once
// Owners of the FFmpeg handles that decoding, scaling, resampling and muxing
// keep: each handle has exactly one owner and is released by its own free
// function on every path.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/UniqueHandle.h"

namespace crn::av {

// A muxer's context: its file, when the muxer opened one, is closed before
// the context is freed.
void CloseOutputContext(AVFormatContext* context);

// A demuxer opened with avformat_open_input (closed, not merely freed).
using FormatContextPtr = UniqueHandle<AVFormatContext, avformat_close_input>;
// A muxer made with avformat_alloc_output_context2.
using OutputContextPtr = UniqueHandle<AVFormatContext, CloseOutputContext>;
using CodecContextPtr = UniqueHandle<AVCodecContext, avcodec_free_context>;
using FramePtr = UniqueHandle<AVFrame, av_frame_free>;
using PacketPtr = UniqueHandle<AVPacket, av_packet_free>;
using SwsContextPtr = UniqueHandle<SwsContext, sws_freeContext>;
using SwrContextPtr = UniqueHandle<SwrContext, swr_free>;

inline FramePtr MakeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr MakePacket() { return PacketPtr(av_packet_alloc()); }

}  // namespace crn::av
