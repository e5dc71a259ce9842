#pragma once
// Shared by the export benchmarks: eighty 2 s intervals of 1080p video (ten
// from each of eight copies of the camera-like clip) as an export job, and
// two yardsticks over the same intervals, each MP4 written durably the way an
// export writes its own: FFmpeg's plain copy loop in the libraries (each
// source opened and probed once, a backward seek per interval, packets
// copied up to the interval's end: the least a packet-copy export can do),
// and the ffmpeg command's (its concat demuxer with in and out points).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchVideo.h"
#include "media/FFmpegHandles.h"
#include "platform/TextFiles.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectIds.h"

namespace crn::bench {

inline constexpr int kExportClipCount = 8;

// Eight 60 s 1080p files: copies of the camera-like clip under names of
// their own, so each is a source (and a project file) of its own.
inline const std::vector<std::filesystem::path>& EightClips() {
  namespace fs = std::filesystem;
  static const std::vector<fs::path> clips = [] {
    const fs::path base = Clip1080p();
    std::vector<fs::path> result;
    for (int i = 0; i < kExportClipCount; ++i) {
      const fs::path copy = base.parent_path() / ("bench-1080p-60s-copy" + std::to_string(i) + ".mp4");
      if (!fs::exists(copy)) fs::copy_file(base, copy);
      result.push_back(copy);
    }
    return result;
  }();
  return clips;
}

// Every 6 s of each clip, 2 s long: 80 intervals.
inline std::unique_ptr<TCRNExportJob> EightyIntervalJob(const std::filesystem::path& AOutput) {
  auto job = std::make_unique<TCRNExportJob>();
  job->Mode = emAllMotion;
  job->MergeIntervals = false;
  job->OutputFileName = AOutput.string();
  int order = 0;
  for (const std::filesystem::path& clip : EightClips()) {
    for (int64_t start = 1000; start + 2000 <= 60000; start += 6000) {
      TCRNExportInterval i;
      i.SourceOrder = order;
      i.SourceFileName = clip.string();
      i.SourceFileId = ComputeProjectFileId(clip);
      i.SourceDisplayName = clip.filename().string();
      i.EventCount = 1;
      i.EventStartTimeMs = i.StartTimeMs = start;
      i.EventEndTimeMs = i.EndTimeMs = start + 2000;
      job->ManualIntervals.push_back(i);
    }
    ++order;
  }
  return job;
}

// Runs the export on a thread of its own, as the window's export job does
// (the program never exports on its main thread).
inline std::unique_ptr<TCRNExportResult> RunExportOnWorker(const TCRNExportJob& AJob) {
  TCRNEventReportExporter exporter;
  std::unique_ptr<TCRNExportResult> result;
  std::thread([&] { result = exporter.Run(&AJob); }).join();
  return result;
}

// The job's intervals copied into AOutput the plain way, as FFmpeg's remux
// example does it; false when a step failed.
inline bool FfmpegRemuxLoop(const TCRNExportJob& AJob, const std::filesystem::path& AOutput) {
  namespace fs = std::filesystem;
  const fs::path temporary = fs::path(AOutput.native() + ".part.mp4");
  AVFormatContext* rawOut = nullptr;
  if (avformat_alloc_output_context2(&rawOut, nullptr, "mp4", temporary.c_str()) < 0) return false;
  crn::av::OutputContextPtr out(rawOut);
  AVStream* outStream = nullptr;
  crn::av::FormatContextPtr in;
  std::string openName;
  int index = -1;
  int64_t next = 0;
  crn::av::PacketPtr packet = crn::av::MakePacket();
  for (const TCRNExportInterval& interval : AJob.ManualIntervals) {
    if (interval.SourceFileName != openName) {
      AVFormatContext* raw = nullptr;
      in.reset();
      if (avformat_open_input(&raw, interval.SourceFileName.c_str(), nullptr, nullptr) < 0) return false;
      in.reset(raw);
      if (avformat_find_stream_info(in.get(), nullptr) < 0) return false;
      index = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
      if (index < 0) return false;
      openName = interval.SourceFileName;
    }
    const AVStream* inStream = in->streams[index];
    if (outStream == nullptr) {
      outStream = avformat_new_stream(out.get(), nullptr);
      if (outStream == nullptr || avcodec_parameters_copy(outStream->codecpar, inStream->codecpar) < 0) return false;
      outStream->codecpar->codec_tag = 0;
      outStream->time_base = inStream->time_base;
      if (avio_open(&out->pb, temporary.c_str(), AVIO_FLAG_WRITE) < 0) return false;
      if (avformat_write_header(out.get(), nullptr) < 0) return false;
    }
    const AVRational tbIn = inStream->time_base;
    const AVRational tbOut = outStream->time_base;
    const int64_t start = av_rescale_q(interval.StartTimeMs, AVRational{1, 1000}, tbIn);
    const int64_t end = av_rescale_q(interval.EndTimeMs, AVRational{1, 1000}, tbIn);
    if (av_seek_frame(in.get(), index, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    int64_t first = AV_NOPTS_VALUE;
    int64_t reached = next;
    while (av_read_frame(in.get(), packet.get()) >= 0) {
      AVPacket* p = packet.get();
      if (p->stream_index != index) {
        av_packet_unref(p);
        continue;
      }
      if (first != AV_NOPTS_VALUE && p->pts > end) {
        av_packet_unref(p);
        break;
      }
      if (first == AV_NOPTS_VALUE) first = p->dts;
      p->pts = av_rescale_q(p->pts - first, tbIn, tbOut) + next;
      p->dts = av_rescale_q(p->dts - first, tbIn, tbOut) + next;
      p->duration = av_rescale_q(p->duration, tbIn, tbOut);
      p->stream_index = outStream->index;
      p->pos = -1;
      reached = std::max(reached, std::max(p->pts, p->dts) + std::max<int64_t>(1, p->duration));
      if (av_interleaved_write_frame(out.get(), p) < 0) return false;
    }
    next = reached;
  }
  if (outStream == nullptr || av_write_trailer(out.get()) < 0 || avio_closep(&out->pb) < 0) return false;
  out.reset();
  ReplaceFileDurably(temporary, AOutput);
  return true;
}

// The job's intervals copied by the ffmpeg command into AOutput (video only,
// no re-encode), then moved into place durably; false when ffmpeg failed.
inline bool FfmpegCopyLoop(const TCRNExportJob& AJob, const std::filesystem::path& AOutput) {
  namespace fs = std::filesystem;
  const fs::path list = fs::path(AOutput.native() + ".concat.txt");
  const fs::path temporary = fs::path(AOutput.native() + ".part.mp4");
  {
    std::ofstream out(list);
    out << "ffconcat version 1.0\n";
    for (const TCRNExportInterval& i : AJob.ManualIntervals) {
      out << "file '" << i.SourceFileName << "'\n";
      out << "inpoint " << i.StartTimeMs / 1000.0 << "\n";
      out << "outpoint " << i.EndTimeMs / 1000.0 << "\n";
    }
  }
  const std::string command = "ffmpeg -nostdin -y -hide_banner -loglevel error -f concat -safe 0 -i '" +
                              list.string() + "' -map 0:v:0 -c copy -f mp4 '" + temporary.string() + "'";
  const bool ok = std::system(command.c_str()) == 0;
  std::error_code ec;
  fs::remove(list, ec);
  if (!ok) {
    fs::remove(temporary, ec);
    return false;
  }
  ReplaceFileDurably(temporary, AOutput);
  return true;
}

}  // namespace crn::bench
