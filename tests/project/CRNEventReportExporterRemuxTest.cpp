// The export runner end to end on real clips: packets copied into one MP4
// and checked with ffprobe and a full decode by the ffmpeg command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/FileLock.h"
#include "platform/Json.h"
#include "platform/Numbers.h"
#include "platform/Sha256.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNEventReportExporter.h"
#include "project/CRNProjectModel.h"
#include "tests/common/Fixtures.h"

extern "C" {
#include <libavutil/error.h>
}

namespace fs = std::filesystem;
using crn::test::ScratchDir;
using crn::test::VideoFixture;

namespace {

std::string Quote(const std::filesystem::path& p) {
  std::string s = "'";
  for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// 10 s clips, one key frame per second, with an audio stream the export must drop.
const char* const kClipArgs =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -f lavfi -i sine=frequency=440:duration=10 "
    "-c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest";

fs::path ClipWithoutBFrames() { return VideoFixture("export-gop25-nob.mp4", std::string(kClipArgs) + " -bf 0"); }
fs::path ClipWithBFrames() { return VideoFixture("export-gop25-bf2.mp4", std::string(kClipArgs) + " -bf 2"); }

// Same encoder set-up as ClipWithoutBFrames, other picture content, in a
// container with another time base (Matroska: 1/1000).
fs::path OtherContentMatroska() {
  return VideoFixture("export-gop25-nob-other.mkv",
                      "-f lavfi -i testsrc=size=320x240:rate=25:duration=6 -c:v libx264 -preset veryfast -g 25 "
                      "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -bf 0");
}

fs::path SmallerClip() {
  return VideoFixture("export-gop25-160x120.mp4",
                      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -c:v libx264 -preset veryfast -g 25 "
                      "-keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -bf 0");
}

// A phone-style clip: the picture is stored sideways and a display matrix
// turns it (the ffmpeg command writes the matrix only when copying streams).
fs::path RotatedClip() {
  const fs::path upright = ClipWithoutBFrames();
  if (upright.empty()) return {};
  return VideoFixture("export-rotated-90.mp4",
                      "-i " + Quote(upright) + " -t 3 -map 0:v -c copy -metadata:s:v:0 rotate=90");
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct ProbePacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
  bool key = false;
};

// Video packets in file (decode) order, in the stream's time base.
std::vector<ProbePacket> ProbePackets(const fs::path& file) {
  std::vector<ProbePacket> packets;
  std::istringstream lines(
      Capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,duration,flags "
              "-of csv=p=0 " +
              Quote(file)));
  std::string line;
  while (std::getline(lines, line)) {
    ProbePacket p;
    char flags[16] = {};
    long long pts = 0, dts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld,%lld,%15s", &pts, &dts, &duration, flags) != 4) continue;
    p.pts = pts;
    p.dts = dts;
    p.duration = duration;
    p.key = flags[0] == 'K';
    packets.push_back(p);
  }
  return packets;
}

int64_t TimeBaseDenominator(const fs::path& file) {
  std::string tb =
      Capture("ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 " + Quote(file));
  size_t slash = tb.find('/');
  return slash == std::string::npos ? 0 : std::stoll(tb.substr(slash + 1));
}

std::string StreamTypes(const fs::path& file) {
  std::string types = Capture("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quote(file));
  types.erase(std::remove(types.begin(), types.end(), '\n'), types.end());
  return types;
}

// How many packets the export copies for [startMs, endMs] of the source: from
// the last key frame at or before the start, in decode order, up to the first
// packet that lies beyond the end.
size_t ExpectedPacketCount(const std::vector<ProbePacket>& source, int64_t tbDen, int64_t startMs, int64_t endMs) {
  const int64_t start = startMs * tbDen / 1000;
  const int64_t end = endMs * tbDen / 1000;
  size_t from = 0;
  for (size_t i = 0; i < source.size(); ++i)
    if (source[i].key && source[i].pts <= start) from = i;
  size_t count = 0;
  for (size_t i = from; i < source.size(); ++i) {
    if (count > 0 && source[i].pts > end) break;
    ++count;
  }
  return count;
}

TCRNExportInterval Manual(const fs::path& source, int64_t startMs, int64_t endMs, const std::string& name = "") {
  TCRNExportInterval interval;
  interval.SourceFileName = source.string();
  interval.SourceDisplayName = name.empty() ? source.filename().string() : name;
  interval.StartTimeMs = startMs;
  interval.EndTimeMs = endMs;
  interval.EventCount = 1;
  return interval;
}

std::unique_ptr<TCRNExportJob> ManualJob(const fs::path& output, std::vector<TCRNExportInterval> intervals) {
  auto job = std::make_unique<TCRNExportJob>();
  job->OutputFileName = output.string();
  job->MergeIntervals = false;
  job->ManualIntervals = std::move(intervals);
  return job;
}

bool DecodesCleanly(const fs::path& file) {
  std::string errors = Capture("ffmpeg -nostdin -v error -xerror -i " + Quote(file) + " -f null - 2>&1; echo rc=$?");
  return errors == "rc=0\n";
}

std::vector<fs::path> FolderEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Records what the handlers receive.
struct Recorder {
  std::vector<std::string> log;
  std::vector<std::pair<int, std::string>> progress;
  void Attach(TCRNEventReportExporter& exporter) {
    exporter.SetOnLog([this](TCRNEventReportExporter*, const std::string& m) { log.push_back(m); });
    exporter.SetOnProgress(
        [this](TCRNEventReportExporter*, int32_t p, const std::string& m) { progress.emplace_back(p, m); });
  }
};

void CheckContinuousOutput(const fs::path& out) {
  EXPECT_EQ(StreamTypes(out), "video");
  const std::vector<ProbePacket> packets = ProbePackets(out);
  ASSERT_FALSE(packets.empty());
  EXPECT_TRUE(packets.front().key);
  for (size_t i = 1; i < packets.size(); ++i)
    ASSERT_GT(packets[i].dts, packets[i - 1].dts) << "decode times must rise at packet " << i;
  EXPECT_TRUE(DecodesCleanly(out));
}

}  // namespace

// Two intervals of one source, laid end to end, for sources with and without
// B-frames. The second interval starts mid-GOP, so its copy begins at the key
// frame before it.
TEST(EventReportExportRemux, CopiesIntervalsFromKeyFramesEndToEnd) {
  for (const fs::path& source : {ClipWithoutBFrames(), ClipWithBFrames()}) {
    SCOPED_TRACE(source.filename().string());
    ASSERT_FALSE(source.empty());
    ScratchDir dir;
    const fs::path out = dir / "report.mp4";
    auto job = ManualJob(out, {Manual(source, 1000, 2960), Manual(source, 5500, 6300)});
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(job.get());
    ASSERT_TRUE(result->Success) << result->ErrorMessage;
    EXPECT_FALSE(result->Canceled);
    EXPECT_TRUE(result->Errors.empty());
    EXPECT_EQ(result->IntervalCount, 2);
    EXPECT_EQ(result->EventCount, 2);
    EXPECT_EQ(result->TotalDurationMs, 1960 + 800);
    EXPECT_EQ(result->OutputFileName, out.string());
    EXPECT_EQ(result->ExportEngine, "FFmpeg libraries lossless MP4 remux");
    ASSERT_EQ(result->OperationSummaries.size(), 3u);
    EXPECT_EQ(result->OperationSummaries[0],
              "FFmpeg library muxer: MP4, video-only, packet remux, no external process, no re-encode.");
    EXPECT_EQ(result->OperationSummaries[2], "Interval 2/2 remuxed: " + source.filename().string() + " | 5500-6300 ms");

    CheckContinuousOutput(out);
    const std::vector<ProbePacket> src = ProbePackets(source);
    const int64_t den = TimeBaseDenominator(source);
    const size_t first = ExpectedPacketCount(src, den, 1000, 2960);
    const size_t second = ExpectedPacketCount(src, den, 5500, 6300);
    const std::vector<ProbePacket> packets = ProbePackets(out);
    ASSERT_EQ(packets.size(), first + second);
    // The second interval begins with the key frame found before 5.5 s.
    EXPECT_TRUE(packets[first].key);
    // Decoding starts at 0; presentation after the source's reorder delay
    // (none without B-frames), and the clip lasts as long as what was copied.
    const int64_t outDen = TimeBaseDenominator(out);
    ASSERT_EQ(outDen, den);
    EXPECT_EQ(packets.front().dts, 0);
    int64_t minPts = packets.front().pts;
    for (const ProbePacket& p : packets) minPts = std::min(minPts, p.pts);
    EXPECT_EQ(minPts, src.front().pts - src.front().dts);
    const double seconds = std::stod(
        Capture("ffprobe -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 " + Quote(out)));
    const double expected = static_cast<double>(first + second) / 25.0;
    EXPECT_NEAR(seconds, expected, 0.2) << "out time base 1/" << outDen;
  }
}

// The same clips in containers that seek by time stamp (MPEG-TS) or leave
// decode times unset (Matroska), copied without re-encoding.
fs::path Remuxed(const fs::path& source, const std::string& name) {
  if (source.empty()) return {};
  return VideoFixture(name, "-i " + Quote(source) + " -map 0:v -c copy");
}

struct FrameCounts {
  int64_t packets = -1;
  int64_t frames = -1;
};

FrameCounts CountFrames(const fs::path& file) {
  FrameCounts counts;
  const std::string text = Capture(
      "ffprobe -v error -select_streams v:0 -count_frames -count_packets -show_entries "
      "stream=nb_read_packets,nb_read_frames -of default=nw=1 " +
      Quote(file));
  long long value = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::sscanf(line.c_str(), "nb_read_frames=%lld", &value) == 1) counts.frames = value;
    if (std::sscanf(line.c_str(), "nb_read_packets=%lld", &value) == 1) counts.packets = value;
  }
  return counts;
}

// Sources in MPEG-TS and Matroska, with and without B-frames, two intervals
// each that start inside a group of pictures: every interval begins with a
// key frame at or before its start, so every packet decodes, and decode
// times rise throughout.
TEST(EventReportExportRemux, TransportStreamAndMatroskaSourcesStartAtKeyFrames) {
  const fs::path plain = ClipWithoutBFrames();
  const fs::path withB = ClipWithBFrames();
  const std::vector<fs::path> sources = {
      Remuxed(plain, "export-gop25-nob.ts"), Remuxed(withB, "export-gop25-bf2.ts"),
      Remuxed(plain, "export-gop25-nob.mkv"), Remuxed(withB, "export-gop25-bf2.mkv")};
  for (const fs::path& source : sources) {
    ASSERT_FALSE(source.empty());
    SCOPED_TRACE(source.filename().string());
    // Interval times are stream times, which start at 1.4 s in MPEG-TS.
    const int64_t startMs = source.extension() == ".ts" ? 1400 : 0;
    ScratchDir dir;
    const fs::path out = dir / "report.mp4";
    auto job = ManualJob(out, {Manual(source, startMs + 3300, startMs + 4600),  //
                               Manual(source, startMs + 6500, startMs + 7200)});
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(job.get());
    ASSERT_TRUE(result->Success) << result->ErrorMessage;
    CheckContinuousOutput(out);
    const FrameCounts counts = CountFrames(out);
    EXPECT_EQ(counts.frames, counts.packets);
    // Both intervals whole: at least their own frames, at 25 per second.
    EXPECT_GE(counts.packets, (1300 + 700) * 25 / 1000);
  }
}

// Packets of a Matroska source (time base 1/1000) and an MP4 source joined in
// one output: both rescaled into the output's time base, decode times rising
// across the join, no gap beyond one frame.
TEST(EventReportExportRemux, RescalesSourcesOfOtherTimeBases) {
  const fs::path mkv = OtherContentMatroska();
  const fs::path mp4 = ClipWithoutBFrames();
  ASSERT_FALSE(mkv.empty());
  ASSERT_FALSE(mp4.empty());
  ScratchDir dir;
  const fs::path out = dir / "joined.mp4";
  auto job = ManualJob(out, {Manual(mkv, 0, 1900), Manual(mp4, 3000, 3900)});
  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  ASSERT_TRUE(result->Success) << result->ErrorMessage;
  CheckContinuousOutput(out);
  const std::vector<ProbePacket> packets = ProbePackets(out);
  const size_t first = ExpectedPacketCount(ProbePackets(mkv), 1000, 0, 1900);
  const size_t second = ExpectedPacketCount(ProbePackets(mp4), TimeBaseDenominator(mp4), 3000, 3900);
  ASSERT_EQ(packets.size(), first + second);
  const int64_t den = TimeBaseDenominator(out);
  const int64_t frame = den / 25;
  // The join: the second source's first packet follows the last of the first
  // one by exactly one frame.
  EXPECT_NEAR(static_cast<double>(packets[first].dts - packets[first - 1].dts), static_cast<double>(frame), 1.0);
  EXPECT_EQ(packets.front().dts, 0);
}

TEST(EventReportExportRemux, KeepsTheSourceRotation) {
  const fs::path source = RotatedClip();
  ASSERT_FALSE(source.empty());
  const std::string probe =
      "ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of default=nw=1 ";
  const std::string sourceRotation = Capture(probe + Quote(source));
  ASSERT_EQ(sourceRotation, "rotation=90\n");
  ScratchDir dir;
  const fs::path out = dir / "rotated.mp4";
  auto job = ManualJob(out, {Manual(source, 0, 1000)});
  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  ASSERT_TRUE(result->Success) << result->ErrorMessage;
  EXPECT_EQ(Capture(probe + Quote(out)), sourceRotation);
}

// A second source of another picture size cannot follow the first: the
// export fails with the incompatibility text, and neither a partial MP4 nor a
// temporary remains; a file that was at the target keeps its content.
TEST(EventReportExportRemux, RefusesIncompatibleSecondSourceAndLeavesNoFile) {
  const fs::path first = ClipWithoutBFrames();
  const fs::path other = SmallerClip();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(other.empty());
  ScratchDir dir;
  const fs::path out = dir / "report.mp4";
  crn::WriteFileAtomic(out, "an older report");
  auto job = ManualJob(out, {Manual(first, 0, 1500), Manual(other, 0, 1500, "Small camera")});
  TCRNEventReportExporter exporter;
  Recorder recorder;
  recorder.Attach(exporter);
  auto result = exporter.Run(job.get());
  EXPECT_FALSE(result->Success);
  EXPECT_FALSE(result->Canceled);
  const std::string incompatible =
      "Source stream is not compatible with the current lossless MP4 output: Small camera. One MP4 holds only "
      "videos of the same codec, resolution and time base: export this video on its own (Export Events, Export "
      "from: Current video).";
  EXPECT_EQ(result->ErrorMessage, incompatible);
  EXPECT_EQ(result->Errors, (std::vector<std::string>{incompatible, "Lossless MP4 remux failed."}));
  EXPECT_NE(std::find(recorder.log.begin(), recorder.log.end(), "Export error: " + incompatible), recorder.log.end());
  EXPECT_EQ(crn::ReadFileBytes(out), "an older report");
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<fs::path>{"report.mp4"});
}

// Text in a video's name, and a FIFO in a video's place (which would hold a
// plain open until a writer came): both fail at once with the source's name.
TEST(EventReportExportRemux, UnreadableSourceFailsWithItsName) {
  ScratchDir dir;
  const fs::path text = dir / "not-a-video.mp4";
  crn::WriteFileAtomic(text, "plain text, not a video");
  const fs::path fifo = dir / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& bogus : {text, fifo}) {
    auto job = ManualJob(dir / "out.mp4", {Manual(bogus, 0, 1000)});
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(job.get());
    EXPECT_FALSE(result->Success) << bogus;
    EXPECT_EQ(result->ErrorMessage, "Could not open source video through FFmpeg libraries: " + bogus.string());
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
  }
}

// The handlers run on the main thread while Run works on a worker; a Stop
// pressed while the second of three intervals starts ends the export with
// one cancel text and no file.
TEST(EventReportExportRemux, CancelDuringRemuxFromTheMainThread) {
  const fs::path source = ClipWithoutBFrames();
  ASSERT_FALSE(source.empty());
  ScratchDir dir;
  const fs::path out = dir / "report.mp4";
  auto job = ManualJob(out, {Manual(source, 0, 1000), Manual(source, 3000, 4000), Manual(source, 6000, 7000)});
  job->WriteManifest = true;
  job->ManifestFileName = (dir / "report.manifest.json").string();

  crn::RunLoopDispatcher dispatcher;
  TCRNEventReportExporter exporter(&dispatcher);
  Recorder recorder;
  std::atomic<bool> handlersOnMain{true};
  exporter.SetOnLog([&](TCRNEventReportExporter* sender, const std::string& m) {
    handlersOnMain = handlersOnMain && dispatcher.IsMainThread() && sender == &exporter;
    recorder.log.push_back(m);
  });
  exporter.SetOnProgress([&](TCRNEventReportExporter*, int32_t p, const std::string& m) {
    handlersOnMain = handlersOnMain && dispatcher.IsMainThread();
    recorder.progress.emplace_back(p, m);
    if (m == "Remux interval 2/3") exporter.Cancel();
  });

  std::unique_ptr<TCRNExportResult> result;
  std::atomic<bool> done{false};
  crn::TaskGroup tasks;
  tasks.Start([&] {
    result = exporter.Run(job.get());
    done = true;
  });
  ASSERT_TRUE(dispatcher.RunUntil([&] { return done.load(); }, std::chrono::seconds(60)));
  tasks.WaitAll();

  EXPECT_TRUE(handlersOnMain);
  EXPECT_TRUE(result->Canceled);
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->Errors, std::vector<std::string>{"Event report export canceled."});
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<fs::path>{"report.manifest.json"});
  const auto manifest = crn::json::Parse(crn::ReadFileBytes(dir / "report.manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->GetBool("canceled"), true);
  EXPECT_EQ(manifest->GetBool("success", true), false);
}

TEST(EventReportExportRemux, CancelBeforeRunIsHonoured) {
  const fs::path source = ClipWithoutBFrames();
  ASSERT_FALSE(source.empty());
  ScratchDir dir;
  auto job = ManualJob(dir / "report.mp4", {Manual(source, 0, 1000)});
  TCRNEventReportExporter exporter;
  exporter.Cancel();
  auto result = exporter.Run(job.get());
  EXPECT_TRUE(result->Canceled);
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->Errors, std::vector<std::string>{"Event report export canceled."});
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());
}

// Progress and log of a successful run, with a manifest, on names outside
// ASCII; three intervals report 0, 0, 30, 60 and 100, one interval 0, 0, 100.
TEST(EventReportExportRemux, ReportsProgressLogAndManifest) {
  const fs::path clip = ClipWithoutBFrames();
  ASSERT_FALSE(clip.empty());
  ScratchDir dir;
  const fs::path source = dir / "Garten Süd ☂.mp4";
  fs::copy_file(clip, source);
  const fs::path out = dir / "Berichte/Bericht ü.mp4";
  const fs::path manifestFile = dir / "Berichte/Bericht ü.manifest.json";

  for (int intervals : {3, 1}) {
    SCOPED_TRACE(intervals);
    std::vector<TCRNExportInterval> list{Manual(source, 0, 900, "Garten Süd ☂")};
    if (intervals == 3) {
      list.push_back(Manual(source, 8000, 8500, "Garten Süd ☂"));
      list.push_back(Manual(source, 4000, 4200, "Garten Süd ☂"));
    }
    auto job = ManualJob(out, list);
    job->MergeIntervals = true;
    job->WriteManifest = true;
    job->ManifestFileName = manifestFile.string();
    job->ProjectId = "P-1";
    TCRNEventReportExporter exporter;
    Recorder recorder;
    recorder.Attach(exporter);
    auto result = exporter.Run(job.get());
    ASSERT_TRUE(result->Success) << result->ErrorMessage;
    EXPECT_TRUE(fs::exists(out));

    std::vector<std::pair<int, std::string>> expected{{0, "Collecting report events..."}};
    for (int i = 0; i < intervals; ++i)
      expected.emplace_back(i * 90 / intervals,
                            "Remux interval " + std::to_string(i + 1) + "/" + std::to_string(intervals));
    expected.emplace_back(100, "Export finished.");
    EXPECT_EQ(recorder.progress, expected);
    ASSERT_EQ(recorder.log.size(), 3u);
    EXPECT_EQ(recorder.log[0], "Event report export started: MovingObjects -> " + out.string());
    EXPECT_EQ(recorder.log[1],
              "Export engine: FFmpeg libraries, lossless MP4 remux. No external ffmpeg.exe and no software H.264 "
              "encoding.");
    EXPECT_EQ(recorder.log[2],
              crn::Format("Export intervals: %d from %d event(s), pre/post-roll 2000/2000 ms.", intervals, intervals));

    const std::string bytes = crn::ReadFileBytes(manifestFile);
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    const auto manifest = crn::json::Parse(bytes);
    ASSERT_TRUE(manifest.has_value());
    std::vector<std::string> keys;
    for (const auto& member : manifest->members) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion",
                                              "projectId",
                                              "projectFileName",
                                              "createdAtUtc",
                                              "exportMode",
                                              "motionIntensityFilterEnabled",
                                              "motionIntensityThresholdPercent",
                                              "preRollMs",
                                              "postRollMs",
                                              "mergeGapMs",
                                              "success",
                                              "canceled",
                                              "outputFileName",
                                              "manifestFileName",
                                              "tempPath",
                                              "concatListFileName",
                                              "exportEngine",
                                              "lossless",
                                              "externalProcess",
                                              "videoOnly",
                                              "intervalCount",
                                              "eventCount",
                                              "errorMessage",
                                              "sourceFiles",
                                              "intervals",
                                              "warnings",
                                              "errors",
                                              "operationSummaries",
                                              "clipFiles"}));
    EXPECT_EQ(manifest->GetString("outputFileName"), out.string());
    EXPECT_EQ(manifest->GetBool("success"), true);
    const crn::json::Value* items = manifest->Find("intervals");
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(items->elements.size(), static_cast<size_t>(intervals));
    // Merged and sorted: the 4000 ms interval comes before the 8000 ms one.
    const crn::json::Value& last = items->elements.back();
    EXPECT_EQ(last.GetInt64("startTimeMs"), intervals == 3 ? 8000 : 0);
    EXPECT_EQ(last.GetInt64("durationMs"), last.GetInt64("endTimeMs") - last.GetInt64("startTimeMs"));
    EXPECT_EQ(last.GetString("sourceDisplayName"), "Garten Süd ☂");
    EXPECT_EQ(manifest->Find("operationSummaries")->elements.size(), static_cast<size_t>(intervals) + 1);
  }
}

TEST(EventReportExportRemux, EmptyOutputNameGivesOnlyItsError) {
  TCRNExportJob job;
  job.ManualIntervals.push_back(Manual(ClipWithoutBFrames(), 0, 1000));
  job.WriteManifest = true;
  ScratchDir dir;
  job.ManifestFileName = (dir / "m.json").string();
  job.ReportsPath = (dir / "reports").string();
  TCRNEventReportExporter exporter;
  Recorder recorder;
  recorder.Attach(exporter);
  auto result = exporter.Run(&job);
  EXPECT_EQ(result->Errors, std::vector<std::string>{"Export failed: output MP4 file name is empty."});
  EXPECT_EQ(recorder.log, std::vector<std::string>{"Export error: Export failed: output MP4 file name is empty."});
  EXPECT_TRUE(recorder.progress.empty());
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());

  auto none = exporter.Run(nullptr);
  EXPECT_EQ(none->ErrorMessage, "Export failed: no project is open.");
}

// Nothing to export: the error and, when asked for, a manifest that says so.
TEST(EventReportExportRemux, NoMatchingIntervalWritesFailureManifest) {
  ScratchDir dir;
  auto job = ManualJob(dir / "out.mp4", {Manual(ClipWithoutBFrames(), 5000, 5000)});
  job->WriteManifest = true;
  job->ManifestFileName = (dir / "out.manifest.json").string();
  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->ErrorMessage, "No segments matched the selected export options.");
  EXPECT_EQ(result->ManifestFileName, job->ManifestFileName);
  const auto manifest = crn::json::Parse(crn::ReadFileBytes(dir / "out.manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->GetBool("success", true), false);
  EXPECT_TRUE(manifest->Find("intervals")->elements.empty());
  EXPECT_EQ(manifest->GetString("errorMessage"), "No segments matched the selected export options.");
  EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

// A manifest that cannot be written (its folder would have to be made
// inside a file, which even root cannot do) is reported like any other
// export failure, through the log and the errors, on a worker thread too;
// the finished MP4 stays.
TEST(EventReportExportRemux, UnwritableManifestIsAnErrorNotAnAbort) {
  const fs::path clip = ClipWithoutBFrames();
  ASSERT_FALSE(clip.empty());
  ScratchDir dir;
  crn::WriteFileAtomic(dir / "not-a-folder", "a file");
  auto job = ManualJob(dir / "out.mp4", {Manual(clip, 1000, 2000)});
  job->WriteManifest = true;
  job->ManifestFileName = (dir / "not-a-folder" / "out.manifest.json").string();
  TCRNEventReportExporter exporter;
  Recorder recorder;
  recorder.Attach(exporter);
  std::unique_ptr<TCRNExportResult> result;
  std::thread worker([&] { result = exporter.Run(job.get()); });
  worker.join();
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->Success);
  ASSERT_EQ(result->Errors.size(), 1u);
  EXPECT_EQ(result->ErrorMessage, result->Errors[0]);
  EXPECT_EQ(result->Errors[0].rfind("Could not write the export manifest: ", 0), 0u) << result->Errors[0];
  EXPECT_NE(std::find(recorder.log.begin(), recorder.log.end(), "Export error: " + result->Errors[0]),
            recorder.log.end());
  EXPECT_TRUE(DecodesCleanly(dir / "out.mp4"));
}

// Exporting over one of the job's own sources would destroy it.
TEST(EventReportExportRemux, RefusesToOverwriteItsOwnSource) {
  ScratchDir dir;
  const fs::path source = dir / "camera.mp4";
  fs::copy_file(ClipWithoutBFrames(), source);
  const std::string before = crn::Sha256Hex(crn::ReadFileBytes(source));
  auto job = ManualJob(source, {Manual(source, 0, 1000)});
  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->ErrorMessage, "Export failed: the output MP4 file is one of the source videos: " + source.string());
  EXPECT_EQ(crn::Sha256Hex(crn::ReadFileBytes(source)), before);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<fs::path>{"camera.mp4"});
}

// The project's folders are made and written into only through its folder
// rule: a Reports or Cache folder that is a link leading outside stops the
// export before anything is written, one leading inside is used.
TEST(EventReportExportRemux, ProjectFoldersLeadingOutsideStopTheExport) {
  const fs::path clip = ClipWithoutBFrames();
  ASSERT_FALSE(clip.empty());
  ScratchDir dir;
  const fs::path root = dir / "project";
  const fs::path outside = dir / "outside";
  const struct {
    const char* what;
    const char* link;    // the folder made a link
    const char* target;  // where it leads
    bool outputInReports;
    const char* refused;  // the folder the error names; empty when the export runs
  } cases[] = {
      {"Cache leads outside", "Cache", "../outside", false, "Cache"},
      {"Reports leads outside", "Reports", "../outside", false, "Reports"},
      {"the MP4 in Reports, which leads outside", "Reports", "../outside", true, "Reports"},
      {"Reports leads into the project", "Reports", "Results", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::create_directories(root / "Results");
    fs::create_directories(outside);
    crn::WriteFileAtomic(outside / "kept.txt", "kept");
    fs::create_directory_symlink(c.target, root / c.link);
    const fs::path output = c.outputInReports ? root / "Reports" / "out.mp4" : dir / "out.mp4";
    fs::remove(output);
    auto job = ManualJob(output, {Manual(clip, 1000, 2000)});
    job->ProjectRoot = root.string();
    job->ReportsPath = (root / "Reports").string();
    job->CachePath = (root / "Cache" / "event-report-1").string();
    job->ManifestFileName = (root / "Reports" / "out.manifest.json").string();
    job->WriteManifest = true;
    TCRNEventReportExporter exporter;
    auto result = exporter.Run(job.get());
    EXPECT_EQ(FolderEntries(outside), std::vector<fs::path>{"kept.txt"});
    if (*c.refused) {
      EXPECT_FALSE(result->Success);
      EXPECT_EQ(result->ErrorMessage, "Cannot write into folder '" + (root / c.refused).string() +
                                          "': it leads outside the project");
      EXPECT_FALSE(fs::exists(dir / "out.mp4"));
      continue;
    }
    ASSERT_TRUE(result->Success) << result->ErrorMessage;
    EXPECT_TRUE(DecodesCleanly(root / "Results" / "out.mp4"));
    EXPECT_TRUE(fs::is_regular_file(root / "Results" / "out.manifest.json"));
    EXPECT_TRUE(fs::is_directory(root / "Cache" / "event-report-1"));
  }
}

// From a project with saved results to the MP4 and its manifest: the job made
// by CreateFromProject, a source whose result file is damaged skipped with a
// warning, the kept event of the other exported with the project's padding.
TEST(EventReportExportRemux, ExportsTheSavedEventsOfAProject) {
  const fs::path clip = ClipWithoutBFrames();
  ASSERT_FALSE(clip.empty());
  ScratchDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  TCRNProject project;
  project.SetProjectId("20260301080509042-E2E001");
  project.Settings().ExportPreRollMs = 500;
  project.Settings().ExportPostRollMs = 500;
  const fs::path yard = dir / "yard.mp4";
  fs::copy_file(clip, yard);
  const fs::path broken = dir / "broken.mp4";
  fs::copy_file(clip, broken);
  TCRNProjectFile* a = project.AddOrUpdateFile(yard.string());
  a->DurationMs = 10000;
  TCRNProjectFile* b = project.AddOrUpdateFile(broken.string());

  TQZMotionAnalysisResult saved;
  saved.SourceFileId = a->FileId;
  saved.DurationMs = 10000;
  const std::string signature = ComputeLegacyRecognitionSignature(project.GetEffectiveSettingsForFile(a));
  for (auto [start, end, status] : {std::tuple{2000, 3000, mesKept}, std::tuple{6000, 7000, mesAIRejected}}) {
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = start;
    event->EndTimeMs = end;
    event->Status = status;
    event->RecognitionComplete = true;
    event->RecognitionSettingsSignature = signature;
    saved.Events().push_back(std::move(event));
  }
  saved.SaveToJson(project.ResolveProjectFileName(a->ResultJsonFileName));
  crn::WriteFileAtomic(project.ResolveProjectFileName(b->ResultJsonFileName), "{ broken");

  auto job = TCRNExportJob::CreateFromProject(&project, emAIKept);
  ASSERT_EQ(job->Files.size(), 2u);
  // Nothing is read as the job is made; the snapshots are taken after.
  EXPECT_EQ(job->Files[0]->Snapshot, nullptr);
  crn::TaskProgress progress;
  ASSERT_TRUE(TakeExportSnapshots(*job, progress));
  EXPECT_EQ(progress.Permille(), 1000);
  ASSERT_NE(job->Files[0]->Snapshot, nullptr);
  EXPECT_EQ(job->Files[0]->Snapshot->Events.size(), 2u);
  EXPECT_EQ(job->Files[1]->Snapshot, nullptr);
  EXPECT_TRUE(job->Files[1]->SnapshotFailed);
  EXPECT_FALSE(job->Files[1]->LastError.empty());
  job->WriteManifest = true;

  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  ASSERT_TRUE(result->Success) << result->ErrorMessage;
  EXPECT_EQ(result->IntervalCount, 1);
  EXPECT_EQ(result->EventCount, 1);
  EXPECT_EQ(result->TotalDurationMs, 2000);
  ASSERT_EQ(result->Warnings.size(), 1u);
  EXPECT_EQ(result->Warnings[0].rfind("Could not load result JSON for broken.mp4: ", 0), 0u) << result->Warnings[0];
  EXPECT_TRUE(fs::is_directory(job->CachePath));
  CheckContinuousOutput(job->OutputFileName);
  // 1500-3500 ms, from the key frame at 1000 ms.
  EXPECT_EQ(ProbePackets(job->OutputFileName).size(),
            ExpectedPacketCount(ProbePackets(yard), TimeBaseDenominator(yard), 1500, 3500));

  const auto manifest = crn::json::Parse(crn::ReadFileBytes(job->ManifestFileName));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->GetString("exportMode"), "AIKept");
  EXPECT_EQ(manifest->GetString("projectId"), "20260301080509042-E2E001");
  const crn::json::Value* sources = manifest->Find("sourceFiles");
  ASSERT_EQ(sources->elements.size(), 2u);
  EXPECT_EQ(sources->elements[0].GetString("status"), "added");
  EXPECT_EQ(sources->elements[1].GetString("lastError"), job->Files[1]->LastError);
  const crn::json::Value& interval = manifest->Find("intervals")->elements.at(0);
  EXPECT_EQ(interval.GetString("eventRefs"), "1:2000-3000");
  EXPECT_EQ(interval.GetInt64("startTimeMs"), 1500);
  EXPECT_EQ(interval.GetInt64("endTimeMs"), 3500);
  EXPECT_EQ(manifest->Find("warnings")->elements.size(), 1u);
}

// Intervals that go back and forth between two sources, and backwards in
// each: every interval still starts at the key frame before it and holds
// exactly its packets, however the sources are kept open between them.
TEST(EventReportExportRemux, IntervalsAlternatingBetweenSourcesAndBackwards) {
  const fs::path mp4 = ClipWithoutBFrames();
  const fs::path mkv = OtherContentMatroska();
  ASSERT_FALSE(mp4.empty());
  ASSERT_FALSE(mkv.empty());
  struct TPart {
    fs::path Source;
    int64_t StartMs, EndMs;
  };
  const std::vector<TPart> parts = {
      {mp4, 5500, 6300}, {mkv, 2100, 3000}, {mp4, 1000, 1960}, {mkv, 500, 1200}, {mp4, 8200, 9000}};
  std::vector<TCRNExportInterval> intervals;
  for (const TPart& part : parts) intervals.push_back(Manual(part.Source, part.StartMs, part.EndMs));
  ScratchDir dir;
  const fs::path out = dir / "alternating.mp4";
  auto job = ManualJob(out, intervals);
  TCRNEventReportExporter exporter;
  auto result = exporter.Run(job.get());
  ASSERT_TRUE(result->Success) << result->ErrorMessage;
  CheckContinuousOutput(out);
  const std::vector<ProbePacket> packets = ProbePackets(out);
  size_t at = 0;
  for (const TPart& part : parts) {
    SCOPED_TRACE(part.Source.filename().string() + " " + std::to_string(part.StartMs));
    ASSERT_LT(at, packets.size());
    EXPECT_TRUE(packets[at].key);
    at += ExpectedPacketCount(ProbePackets(part.Source), TimeBaseDenominator(part.Source), part.StartMs, part.EndMs);
  }
  EXPECT_EQ(packets.size(), at);
  EXPECT_EQ(FolderEntries(dir.Path()), std::vector<fs::path>{"alternating.mp4"});
}

// The file being written is owned by a lock while the export runs; what a
// killed export left beside a target (a temporary whose lock no one holds)
// is tidied by the next export into that folder, while a temporary another
// running export owns, and one nobody can vouch for, stay.
TEST(EventReportExportRemux, OwnsItsTemporaryAndTidiesAbandonedOnes) {
  const fs::path source = ClipWithoutBFrames();
  ASSERT_FALSE(source.empty());
  ScratchDir dir;
  const fs::path out = dir / "report.mp4";
  const std::string guid = "{0123ABCD-0000-4000-8000-00000000000A}";
  const fs::path abandoned = dir / ("report.mp4" + guid + ".tmp");
  const fs::path running = dir / ("other.mp4" + std::string("{0123ABCD-0000-4000-8000-00000000000B}") + ".tmp");
  const fs::path unowned = dir / ("old.mp4" + std::string("{0123ABCD-0000-4000-8000-00000000000C}") + ".tmp");
  for (const fs::path& file : {abandoned, running, unowned}) crn::WriteFileAtomic(file, "partial video");
  crn::WriteFileAtomic(fs::path(abandoned.native() + ".lock"), "");
  crn::ExclusiveFileLock runningLock;
  std::error_code ec;
  ASSERT_EQ(runningLock.TryLock(fs::path(running.native() + ".lock"), ec), crn::ExclusiveFileLock::TOutcome::Locked);

  auto job = ManualJob(out, {Manual(source, 0, 1000), Manual(source, 3000, 4000)});
  TCRNEventReportExporter exporter;
  std::vector<fs::path> ownedWhileRunning;
  exporter.SetOnProgress([&](TCRNEventReportExporter*, int32_t, const std::string& m) {
    if (m != "Remux interval 2/2") return;
    for (const fs::path& entry : FolderEntries(dir.Path())) {
      const std::string name = entry.string();
      if (name.rfind("report.mp4{", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".lock") continue;
      crn::ExclusiveFileLock probe;
      if (probe.TryLock(dir / entry, ec) == crn::ExclusiveFileLock::TOutcome::Busy) ownedWhileRunning.push_back(entry);
    }
  });
  auto result = exporter.Run(job.get());
  ASSERT_TRUE(result->Success) << result->ErrorMessage;
  ASSERT_EQ(ownedWhileRunning.size(), 1u);
  EXPECT_EQ(FolderEntries(dir.Path()),
            (std::vector<fs::path>{unowned.filename(), running.filename(),
                                   fs::path(running.filename().native() + ".lock"), "report.mp4"}));
}

// A write the file system refuses (here a file size limit, as a full disk
// would) is told in the system's words with the file the user chose, and
// leaves neither the MP4 nor its temporary.
TEST(EventReportExportRemux, RefusedWriteNamesTheTargetAndTheReason) {
  const fs::path source = ClipWithoutBFrames();
  ASSERT_FALSE(source.empty());
  ScratchDir dir;
  const fs::path out = dir / "report.mp4";
  auto job = ManualJob(out, {Manual(source, 0, 9000)});
  TCRNEventReportExporter exporter;
  std::unique_ptr<TCRNExportResult> result;
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    result = exporter.Run(job.get());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
  }
  EXPECT_FALSE(result->Success);
  ASSERT_FALSE(result->Errors.empty());
  const std::string& error = result->ErrorMessage;
  EXPECT_NE(error.find(": " + out.string() + ": " + std::strerror(EFBIG) + " (FFmpeg error " +
                       std::to_string(AVERROR(EFBIG)) + ")."),
            std::string::npos)
      << error;
  EXPECT_EQ(result->Errors.back(), "Lossless MP4 remux failed.");
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());
}
