#pragma once
// Shared by the export benchmarks: eighty 2 s intervals of 1080p video (ten
// from each of eight copies of the camera-like clip) as an export job, and
// the same intervals copied by the ffmpeg command's own copy loop (its
// concat demuxer with in and out points, stream copy), its MP4 written
// durably the way an export writes its own, as the yardstick.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchVideo.h"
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
