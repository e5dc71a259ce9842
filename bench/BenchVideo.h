#pragma once
// Shared by the decoding and scanning benchmarks: a 1080p H.264 clip made
// once with the ffmpeg command beside the build's test fixtures, and a bare
// libavcodec decode loop to measure the engine's loops against.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "media/FFmpegHandles.h"
#include "platform/Folders.h"
#include "platform/Guid.h"

namespace crn::bench {

// A clip made once by the ffmpeg command into the program's temporary
// folder: AFfmpegArgs are its inputs and encoder options, the output name
// is added. Made under a temporary name and moved into place, so a run that
// was killed half-way never leaves a broken clip behind; empty when ffmpeg
// failed.
inline std::filesystem::path ClipMadeOnce(const std::string& AName, const std::string& AFfmpegArgs) {
  namespace fs = std::filesystem;
  const fs::path clip = crn::PrivateTempFolder() / AName;
  if (fs::exists(clip)) return clip;
  const fs::path temp = crn::PrivateTempFolder() / (".part-" + crn::NewGuidText().substr(1, 8) + "-" + AName);
  const std::string command = "ffmpeg -nostdin -y -hide_banner -loglevel error " + AFfmpegArgs + " '" + temp.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  fs::rename(temp, clip);
  return clip;
}

// A clip of testsrc2 at the given size and length, 25 fps, with temporal
// noise like a camera's and a key frame every 2 s, made once beside the
// build's test fixtures.
inline std::filesystem::path CameraLikeClip(const std::string& name, const std::string& size, int seconds,
                                            const std::string& extraArgs = "") {
  namespace fs = std::filesystem;
  const fs::path dir = crn::ProgramFolder().parent_path() / "fixtures";
  const fs::path clip = dir / name;
  if (fs::exists(clip)) return clip;
  fs::create_directories(dir);
  const fs::path temp = dir / (".part-" + crn::NewGuidText().substr(1, 8) + "-" + name);
  const std::string cmd = "ffmpeg -nostdin -y -hide_banner -loglevel error -f lavfi -i testsrc2=size=" + size +
                          ":rate=25:duration=" + std::to_string(seconds) +
                          " -vf noise=alls=6:allf=t -c:v libx264 -preset veryfast -crf 23 -g 50 -pix_fmt yuv420p " + extraArgs + " '" +
                          temp.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not make " + clip.string());
  fs::rename(temp, clip);
  return clip;
}

// 60 s of 1920x1080 with moving content.
inline std::filesystem::path Clip1080p() { return CameraLikeClip("bench-1080p-60s.mp4", "1920x1080", 60); }

// The same 1080p content with I and P pictures only, as many IP cameras
// send it: nothing a decoder could leave out.
inline std::filesystem::path Clip1080pNoB() {
  return CameraLikeClip("bench-1080p-60s-nob.mp4", "1920x1080", 60, "-bf 0");
}

// 10 s of 3840x2160: where decoding is slowest and every analysed frame
// moves the most bytes.
inline std::filesystem::path Clip4K() { return CameraLikeClip("bench-4k-10s.mp4", "3840x2160", 10); }

// Decodes every frame of the best video stream with the given decoder
// thread count (0: automatic), the plain way; returns the frame count. With
// skipNonReference the decoder leaves out every picture no other picture
// references: the floor for a scan that needs only some pictures.
inline int64_t BareDecodeFrames(const std::filesystem::path& file, int threads, bool skipNonReference = false) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return -1;
  crn::av::FormatContextPtr fmt(raw);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) return -1;
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0) return -1;
  crn::av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(ctx.get(), fmt->streams[index]->codecpar);
  ctx->thread_count = threads;
  if (skipNonReference) ctx->skip_frame = AVDISCARD_NONREF;
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return -1;
  crn::av::PacketPtr pkt = crn::av::MakePacket();
  crn::av::FramePtr frame = crn::av::MakeFrame();
  int64_t frames = 0;
  while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
    if (pkt->stream_index == index) {
      avcodec_send_packet(ctx.get(), pkt.get());
      while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) ++frames;
    }
    av_packet_unref(pkt.get());
  }
  avcodec_send_packet(ctx.get(), nullptr);
  while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) ++frames;
  return frames;
}

}  // namespace crn::bench
