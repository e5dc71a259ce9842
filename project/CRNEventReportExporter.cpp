/*
 * Turns the events of saved analysis results into time intervals and copies the video packets of
 * those intervals, without re-encoding, into one MP4 with a JSON manifest beside it. A job is
 * filled from the project, and TakeExportSnapshots then reads its results. Run builds the
 * intervals, remuxes them one after another and writes the manifest last; Preview stops after the
 * intervals. RemuxState carries the output and the time stamp at which the next interval begins.
 * Cancel sets a flag under a lock, which the loops and FFmpeg's blocking reads keep asking for.
 */
#include "project/CRNEventReportExporter.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "media/DecodeTimeline.h"
#include "media/FFmpegHandles.h"
#include "media/FFmpegLog.h"
#include "media/SourceFile.h"
#include "media/StreamSeek.h"
#include "platform/Dispatcher.h"
#include "platform/Guid.h"
#include "platform/Json.h"
#include "platform/LockedTemporary.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "project/CRNVideoFacts.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNAnalysisWorkflow.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectIds.h"
#include "project/CRNSettingRanges.h"
#include "project/CRNWorkspaceNames.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRunGapMs = 1000;  // AI frames further apart start a new run

const char* const kCanceledText = "Event report export canceled.";
// Far longer than any group of pictures (two minutes at 25 frames per second):
// a stream that shows no key packet for this long marks none.
constexpr int kMaxPacketsBeforeKey = 3000;

// Clamps in 64 bits before narrowing, so a value beyond 32 bits lands on a limit instead of
// wrapping: 5,000,000,000 gives high. low must not exceed high.
int32_t Clamp32(int64_t value, int32_t low, int32_t high) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, low, high));
}

// A folder, an empty name and a check that fails all count as no file; the error code overload
// keeps a failed check from throwing.
bool FileExists(const std::string& name) {
  if (name.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(name), ec);
}

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Local time to the second, in a form that fits file names. localtime_r fills the caller's own
// structure, so threads share no buffer.
std::string LocalTimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

std::string CombinePath(const std::string& folder, const std::string& name) {
  return crn::JoinPath(folder, name).string();
}

// True when both names exist and are the same file (hard links and symbolic
// links included).
bool IsSameExistingFile(const std::string& a, const std::string& b) {
  // A comparison that fails, as when a name cannot be looked up, counts as different files. An
  // output that does not exist yet therefore passes the check in Run.
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  bool same = fs::equivalent(fs::path(a), fs::path(b), ec);
  return !ec && same;
}

// Sorts by source, then start, and folds ranges of one source whose gap is at
// most AGapMs into the earlier one.
void MergeIntervals(std::vector<TCRNExportInterval>& list, int32_t gapMs) {
  // Merging compares neighbours only, so the list must be ordered by source and start first. The
  // stable sort keeps ranges with equal starts in the order they were added.
  std::stable_sort(list.begin(), list.end(), [](const TCRNExportInterval& a, const TCRNExportInterval& b) {
    if (a.SourceOrder != b.SourceOrder) return a.SourceOrder < b.SourceOrder;
    return a.StartTimeMs < b.StartTimeMs;
  });
  size_t i = 0;
  // The size test comes first because size() - 1 would wrap round for an empty list.
  while (list.size() > 1 && i < list.size() - 1) {
    TCRNExportInterval& a = list[i];
    const TCRNExportInterval& b = list[i + 1];
    // With a gap of 500 ms, 1000-3000 and 3400-5000 join to 1000-5000, since 3400 is not above
    // 3500; a second range starting at 3501 stays separate.
    if (a.SourceOrder == b.SourceOrder && b.StartTimeMs <= a.EndTimeMs + gapMs) {
      // The later range may lie wholly inside the earlier one, so the larger end wins. The start
      // needs no update because the list is sorted.
      a.EndTimeMs = std::max(a.EndTimeMs, b.EndTimeMs);
      a.EventEndTimeMs = std::max(a.EventEndTimeMs, b.EventEndTimeMs);
      // The counts are plain sums: two runs of one event that merge here give an interval count of
      // 2, while the result's own EventCount took that event once.
      a.EventCount += b.EventCount;
      a.DetectionCount += b.DetectionCount;
      a.MovingObjectCount += b.MovingObjectCount;
      a.MovingObservationCount += b.MovingObservationCount;
      if (!b.EventRefs.empty()) a.EventRefs += "; " + b.EventRefs;
      // The index stays where it is, so the grown range is compared with its new neighbour and a
      // chain of close ranges folds into one.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

// Called after merging, so joined ranges are measured once. The duration is added to what the
// result holds, so this expects a fresh result and one call for each.
void CountFinalIntervals(const std::vector<TCRNExportInterval>& list, TCRNExportResult& result) {
  result.IntervalCount = static_cast<int32_t>(list.size());
  for (const TCRNExportInterval& interval : list) result.TotalDurationMs += interval.EndTimeMs - interval.StartTimeMs;
}

// ---- FFmpeg ownership -------------------------------------------------------

// An opened source. The file it reads through and the name on FFmpeg's
// messages outlive the format context (members go in reverse order).
struct InputContext {
  std::unique_ptr<crn::av::TSourceFile> Source;
  std::unique_ptr<crn::av::TFFmpegLogFile> LogName;
  crn::av::FormatContextPtr Format;
  AVFormatContext* get() const { return Format.get(); }
  AVFormatContext* operator->() const { return Format.get(); }
};

// Opens a source the way every reader does (a regular file only, the probe
// bounded, Stop answered inside FFmpeg's reads) and finds its best video
// stream; false with the message.
bool OpenSource(const std::string& fileName, AVIOInterruptCB interrupt, InputContext& input, int& streamIndex,
                AVStream*& stream, std::string& message) {
  input = InputContext();
  streamIndex = -1;
  stream = nullptr;
  crn::av::InstallFFmpegLog();
  AVFormatContext* raw = crn::av::OpenSourceInput(fileName, interrupt, input.Source, input.LogName);
  if (raw == nullptr) {
    message = crn::Format("Could not open source video through FFmpeg libraries: %s", fileName);
    return false;
  }
  // Ownership passes to input at once; each return below then leaves the context to be closed with
  // it.
  input.Format.reset(raw);
  const crn::av::TFFmpegLogScope logScope(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) {
    message = crn::Format("Could not read source stream info: %s", fileName);
    return false;
  }
  // Asking for the decoder makes FFmpeg pass over streams it has no decoder for, although the copy
  // itself decodes nothing.
  const AVCodec* decoder = nullptr;
  streamIndex = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  // The index is checked against the stream count before it is used. A negative index is FFmpeg's
  // error code and leaves stream null for the test below.
  if (streamIndex >= 0 && static_cast<unsigned>(streamIndex) < input->nb_streams) stream = input->streams[streamIndex];
  if (streamIndex < 0 || stream == nullptr || stream->codecpar == nullptr) {
    message = crn::Format("No video stream found for export: %s", fileName);
    return false;
  }
  return true;
}

// Whether packets of the two streams can follow each other in one MP4 track:
// same codec, picture size, pixel format, aspect and decoder set-up bytes.
bool SameCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->codec_type != b->codec_type || a->codec_id != b->codec_id || a->width != b->width || a->height != b->height ||
      a->format != b->format || a->sample_aspect_ratio.num != b->sample_aspect_ratio.num ||
      a->sample_aspect_ratio.den != b->sample_aspect_ratio.den || a->extradata_size != b->extradata_size)
    return false;
  // The sizes are equal by now. For codecs such as H.264 these bytes can hold the parameter sets,
  // and the track is set up with those of its first source; packets made under different ones
  // could not be decoded correctly with them.
  if (a->extradata_size > 0)
    return a->extradata != nullptr && b->extradata != nullptr &&
           std::memcmp(a->extradata, b->extradata, static_cast<size_t>(a->extradata_size)) == 0;
  return true;
}

// Stream-level side data (the display matrix that carries a phone clip's
// rotation, HDR metadata, ...). Before FFmpeg 6.1 it lives on the stream, not
// in the codec parameters, so avcodec_parameters_copy does not take it along.
bool CopyStreamSideData(const AVStream* source, AVStream* target) {
#if LIBAVCODEC_VERSION_INT < AV_VERSION_INT(60, 31, 0)
  // FFmpeg allocates each copy inside the target stream, which then owns it, so the source may be
  // closed later. False means that an allocation failed; items copied before it stay with the
  // target.
  for (int k = 0; k < source->nb_side_data; ++k) {
    const AVPacketSideData& item = source->side_data[k];
    uint8_t* copy = av_stream_new_side_data(target, item.type, item.size);
    if (copy == nullptr) return false;
    std::memcpy(copy, item.data, item.size);
  }
#else
  (void)source;
  (void)target;
#endif
  return true;
}

// A failed write of the output in the system's words, with the file the
// user chose: "No space left on device" says more than the number.
std::string WriteFailureText(const std::string& what, const std::string& target, int error) {
  return crn::Format("%s: %s: %s (FFmpeg error %d).", what, target, crn::av::FFmpegErrorText(error), error);
}

}  // namespace

// ---- Which files one MP4 can hold ---------------------------------------------

namespace {

// How B's stream differs from A's in what SameCodecParameters compares.
std::string CodecDifferenceText(const AVCodecParameters* a, const AVCodecParameters* b) {
  // Meant for a pair that SameCodecParameters has refused, with neither pointer null. Only the
  // first difference is named: a file that differs in both codec and picture size is reported by
  // codec. The last return is reached when nothing but the set-up bytes is left to differ.
  if (a->codec_id != b->codec_id || a->codec_type != b->codec_type)
    return crn::Format("codec %s, not %s", avcodec_get_name(b->codec_id), avcodec_get_name(a->codec_id));
  if (a->width != b->width || a->height != b->height)
    return crn::Format("picture %dx%d, not %dx%d", b->width, b->height, a->width, a->height);
  if (a->format != b->format) {
    // FFmpeg gives null for a pixel format it does not know, such as the unset value -1; the text
    // then says "unknown".
    const char* theirs = av_get_pix_fmt_name(static_cast<AVPixelFormat>(b->format));
    const char* ours = av_get_pix_fmt_name(static_cast<AVPixelFormat>(a->format));
    return crn::Format("pixel format %s, not %s", theirs ? theirs : "unknown", ours ? ours : "unknown");
  }
  if (a->sample_aspect_ratio.num != b->sample_aspect_ratio.num ||
      a->sample_aspect_ratio.den != b->sample_aspect_ratio.den)
    return crn::Format("pixel aspect %d:%d, not %d:%d", b->sample_aspect_ratio.num, b->sample_aspect_ratio.den,
                       a->sample_aspect_ratio.num, a->sample_aspect_ratio.den);
  return "other encoder settings (the decoder's set-up bytes differ)";
}

}  // namespace

// Measures every later file against the first, which stays open throughout, while the others are
// closed after their turn. If the first cannot be opened there is nothing to compare with, so it
// is the only one reported. An empty answer means that no misfit was found.
std::vector<TCRNExportMisfit> ExportStreamMisfits(const std::vector<std::string>& AFiles) {
  std::vector<TCRNExportMisfit> misfits;
  if (AFiles.empty()) return misfits;
  // No callback is set, so these opens cannot be cancelled through FFmpeg.
  const AVIOInterruptCB noStop{};
  InputContext first;
  int firstIndex = -1;
  AVStream* firstStream = nullptr;
  std::string message;
  if (!OpenSource(AFiles.front(), noStop, first, firstIndex, firstStream, message)) {
    misfits.push_back({AFiles.front(), message});
    return misfits;
  }
  for (size_t i = 1; i < AFiles.size(); ++i) {
    InputContext input;
    int index = -1;
    AVStream* stream = nullptr;
    if (!OpenSource(AFiles[i], noStop, input, index, stream, message)) {
      misfits.push_back({AFiles[i], message});
    } else if (!SameCodecParameters(firstStream->codecpar, stream->codecpar)) {
      misfits.push_back({AFiles[i], CodecDifferenceText(firstStream->codecpar, stream->codecpar)});
    }
  }
  return misfits;
}

// ---- Modes and event tests ----------------------------------------------------

int32_t ClampExportRollMs(int64_t AMs) {
  return Clamp32(AMs, kSettingRanges.RollMs.Minimum, kSettingRanges.RollMs.Maximum);
}

// These words go into the manifest's exportMode, so changing one changes what readers of the
// manifest find. A value outside the enumeration reads as AllMotion.
std::string ExportModeToText(TCRNExportMode AMode) {
  switch (AMode) {
    case emAllMotion:
      return "AllMotion";
    case emMovingObjects:
      return "MovingObjects";
    case emObjectClasses:
      return "ObjectClasses";
    case emOrangeOnly:
      return "OrangeOnly";
    case emAIKept:
      return "AIKept";
    case emMotionOnlyFallback:
      return "MotionOnlyFallback";
  }
  return "AllMotion";
}

namespace {

// The event as a snapshot of it alone: the export's tests have one form.
template <typename TTest>
bool TestEvent(const TQZMotionEvent* AEvent, const TTest& ATest) {
  if (AEvent == nullptr) return false;
  // The snapshot lives only for this call, so the test must not keep references into it. A null
  // event has already answered false, and front() relies on AddEvent having put the event in.
  TCRNExportSnapshot one;
  one.AddEvent(*AEvent, 1);
  return ATest(one, one.Events.front());
}

}  // namespace

bool EventHasMovingObject(const TQZMotionEvent* AEvent) { return TestEvent(AEvent, ExportEventHasMovingObject); }

// The lambda brings in the class list, since TestEvent hands over only the snapshot and the event.
bool EventHasMovingObjectOfClass(const TQZMotionEvent* AEvent, const std::vector<int32_t>& AClassIds) {
  return TestEvent(AEvent, [&](const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AOne) {
    return ExportEventHasMovingObjectOfClass(ASnapshot, AOne, AClassIds);
  });
}

bool EventMatchesExportMode(const TQZMotionEvent* AEvent, TCRNExportMode AMode, const std::vector<int32_t>& AClassIds) {
  return TestEvent(AEvent, [&](const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AOne) {
    return ExportEventMatchesMode(ASnapshot, AOne, AMode, AClassIds);
  });
}

// The two motion modes look only at length, so an event of no length fails and a rejected one
// passes; BuildIntervals drops rejected events separately when FilterBySelection is set. The other
// modes require a kept event, and two of them share the moving-object test.
bool ExportEventMatchesMode(const TCRNExportSnapshot& ASnapshot, const TCRNExportEvent& AEvent, TCRNExportMode AMode,
                            const std::vector<int32_t>& AClassIds) {
  switch (AMode) {
    case emAllMotion:
    case emMotionOnlyFallback:
      return AEvent.EndTimeMs > AEvent.StartTimeMs;
    case emMovingObjects:
    case emOrangeOnly:
      return AEvent.Status == mesKept && ExportEventHasMovingObject(ASnapshot, AEvent);
    case emObjectClasses:
      return AEvent.Status == mesKept && ExportEventHasMovingObjectOfClass(ASnapshot, AEvent, AClassIds);
    case emAIKept:
      return AEvent.Status == mesKept;
  }
  return false;
}

// ---- Job --------------------------------------------------------------------

namespace {

// Where `folder` lies below the job's project folder ("" for that folder
// itself); none for a job without a project or a folder elsewhere.
std::optional<fs::path> BelowProject(const TCRNExportJob& AJob, const fs::path& folder) {
  // Works on the text of the paths and follows no links. With a root of /p, /p/Reports gives
  // "Reports", /p itself gives an empty path, and /q gives "../q", whose first part marks it as
  // outside. Callers must tell the empty path from no value: the first is inside the project.
  if (AJob.ProjectRoot.empty() || folder.empty()) return std::nullopt;
  const fs::path relative = folder.lexically_relative(AJob.ProjectRoot);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative == "." ? fs::path() : relative;
}

}  // namespace

// The base starts empty and the assignment fills it, so both ways of copying follow one rule.
TCRNExportSourceList::TCRNExportSourceList(const TCRNExportSourceList& AOther) : vector() { *this = AOther; }

// The list owns its entries through unique pointers, so each source is copied into a new object.
// Null slots are kept, because an entry's position becomes its SourceOrder. The self-assignment
// test matters: clear() would otherwise empty the list about to be read.
TCRNExportSourceList& TCRNExportSourceList::operator=(const TCRNExportSourceList& AOther) {
  if (this == &AOther) return *this;
  clear();
  reserve(AOther.size());
  for (const auto& source : AOther)
    push_back(source ? std::make_unique<TCRNExportSourceFile>(*source) : nullptr);
  return *this;
}

TCRNExportJob::TCRNExportJob() : CreatedAtUtc(UtcNowIso8601()) {}
TCRNExportJob::~TCRNExportJob() = default;

// Copies what the export needs into the job, so the later steps work from the job and not from the
// project's live fields. A null project still gives a job, holding only the mode and the selection
// filter, with no output name; Run refuses such a job with an error.
std::unique_ptr<TCRNExportJob> TCRNExportJob::CreateFromProject(TCRNProject* AProject, TCRNExportMode AMode) {
  auto job = std::make_unique<TCRNExportJob>();
  job->FilterBySelection = true;
  job->Mode = AMode;
  if (AProject == nullptr) return job;

  job->ProjectId = AProject->ProjectId();
  job->ProjectFileName = AProject->ProjectJsonFileName().string();
  job->ProjectRoot = AProject->ProjectRoot().string();
  job->ReportsPath = AProject->ReportsPath().string();
  // One stamp serves the MP4, the manifest and the cache folder, so the names of one export match
  // even if the clock moves on between these lines.
  const std::string baseName = "event-report-" + LocalTimeStamp();
  job->CachePath = CombinePath(AProject->CachePath().string(), baseName);
  job->OutputFileName = CombinePath(job->ReportsPath, baseName + ".mp4");
  job->ManifestFileName = CombinePath(job->ReportsPath, baseName + ".manifest.json");
  job->ConcatListFileName = CombinePath(job->CachePath, "concat.txt");

  const TCRNProjectSettings& settings = AProject->Settings();
  // These project-wide values are for the log and the manifest. The padding of an interval comes
  // from the values of its source, set below.
  job->PreRollMs = ClampExportRollMs(settings.ExportPreRollMs);
  job->PostRollMs = ClampExportRollMs(settings.ExportPostRollMs);
  job->MotionIntensityThresholdPercent = kSettingRanges.MotionIntensityThresholdPercent.Clamp(settings.MotionIntensityThresholdPercent);

  for (const auto& file : AProject->Files()) {
    if (!file) continue;
    auto source = std::make_unique<TCRNExportSourceFile>();
    source->FileId = file->FileId;
    source->SourceFileName = file->SourceFileName;
    source->DisplayName = file->DisplayName;
    source->ResultJsonFileName = AProject->ResolveProjectFileName(file->ResultJsonFileName).string();
    source->Status = file->Status;
    source->StatusText = ProjectFileStatusToText(file->Status);
    source->LastError = file->LastError;
    crn::CopyVideoFacts(*source, *file);
    {
      // The settings with the file's own overrides applied, so two videos in one export can have
      // different thresholds and roll times. The recognition check is taken from the same
      // settings, to compare with the signatures stored in the result.
      const TCRNProjectSettings effective = AProject->GetEffectiveSettingsForFile(file.get());
      source->MotionIntensityThresholdPercent = effective.MotionIntensityThresholdPercent;
      source->PreRollMs = ClampExportRollMs(effective.ExportPreRollMs);
      source->PostRollMs = ClampExportRollMs(effective.ExportPostRollMs);
      source->Recognition = CurrentRecognitionCheck(effective);
    }
    source->SourceChanged = file->SourceChanged;
    source->RecognitionNeedsUpdate = file->RecognitionNeedsUpdate;
    // Prepares the read without keeping the result here; TakeExportSnapshots performs it and
    // clears this field. A source whose field is null is not pending.
    source->ResultRead = PrepareFileResultRead(*AProject, *file);
    job->Files.push_back(std::move(source));
  }
  return job;
}

// Without CurrentVideoOnly every source is in scope. Otherwise the ids are compared without regard
// to case, as BuildIntervals does.
bool ExportSourceInScope(const TCRNExportJob& AJob, const TCRNExportSourceFile& ASource) {
  return !AJob.CurrentVideoOnly || crn::SameText(ASource.FileId, AJob.SelectedFileId);
}

// Tells whether TakeExportSnapshots has work left. Once that has run to its end this is false for
// the same scope, because each source it handled has lost its ResultRead, even one that failed.
bool ExportSnapshotsPending(const TCRNExportJob& AJob) {
  return std::any_of(AJob.Files.begin(), AJob.Files.end(), [&AJob](const auto& source) {
    return source && source->ResultRead && ExportSourceInScope(AJob, *source);
  });
}

// Reads the pending results one by one and keeps only a snapshot of each. False means stopped, not
// failed: a source that cannot be read is marked and the loop goes on. After a stop the finished
// sources keep their snapshots and the rest are still pending, so another call carries on from
// there.
bool TakeExportSnapshots(TCRNExportJob& AJob, crn::TaskProgress& AProgress) {
  std::vector<TCRNExportSourceFile*> pending;
  for (const auto& source : AJob.Files)
    if (source && source->ResultRead && ExportSourceInScope(AJob, *source)) pending.push_back(source.get());
  const uint64_t count = pending.size();
  for (uint64_t i = 0; i < count; ++i) {
    AProgress.Report(i, count);
    if (AProgress.StopRequested()) return false;
    TCRNExportSourceFile* source = pending[i];
    try {
      std::unique_ptr<TQZMotionAnalysisResult> result = ReadFileResult(*source->ResultRead, &AProgress.StopFlag()).Result;
      if (AProgress.StopRequested()) return false;
      // The stop flag is tested again after the copy because a stop may cut it short. Returning
      // before ResultRead is cleared leaves the source pending, so a later call takes its snapshot
      // afresh.
      if (result) source->Snapshot = TCRNExportSnapshot::Take(*result, &AProgress.StopFlag());
      if (AProgress.StopRequested()) return false;
    } catch (const std::exception& e) {
      // BuildIntervals turns this text into a warning for the one source. Without SnapshotFailed
      // it would take the missing snapshot as not read yet and load the result file itself.
      source->LastError = e.what();
      source->Snapshot.reset();
      source->SnapshotFailed = true;
    }
    source->ResultRead.reset();
  }
  AProgress.Report(count, count);
  return !AProgress.StopRequested();
}

// ---- Exporter ---------------------------------------------------------------

TCRNEventReportExporter::TCRNEventReportExporter(crn::Dispatcher* ADispatcher) : FDispatcher(ADispatcher) {}

// Only sets the flag and waits for nothing. A Run on another thread still uses this object, so it
// must have returned before the exporter is destroyed.
TCRNEventReportExporter::~TCRNEventReportExporter() { Cancel(); }

// Takes effect at the next check: between sources while collecting, between packets while copying,
// and inside a blocking FFmpeg read through its interrupt callback.
void TCRNEventReportExporter::Cancel() {
  std::lock_guard<std::mutex> lock(FCancelLock);
  FCanceled = true;
}

bool TCRNEventReportExporter::IsCanceled() const {
  std::lock_guard<std::mutex> lock(FCancelLock);
  return FCanceled;
}

// With a dispatcher the handler is called through it, otherwise directly on the calling thread.
// The message is captured by value, and the handler is tested again inside because it may have
// been cleared before the call gets its turn.
void TCRNEventReportExporter::NotifyLog(const std::string& AMessage) {
  if (AMessage.empty() || !FOnLog) return;
  auto deliver = [this, AMessage] {
    if (FOnLog) FOnLog(this, AMessage);
  };
  if (FDispatcher != nullptr)
    FDispatcher->Synchronize(deliver);
  else
    deliver();
}

// Delivered by the same route as the log, with the percentage held to 0..100 first.
void TCRNEventReportExporter::NotifyProgress(int32_t AProgress, const std::string& AMessage) {
  if (!FOnProgress) return;
  const int32_t progress = std::clamp<int32_t>(AProgress, 0, 100);
  auto deliver = [this, progress, AMessage] {
    if (FOnProgress) FOnProgress(this, progress, AMessage);
  };
  if (FDispatcher != nullptr)
    FDispatcher->Synchronize(deliver);
  else
    deliver();
}

// A warning leaves success alone: the export goes on and the text ends up in the manifest. With a
// null result it is only logged.
void TCRNEventReportExporter::AddWarning(TCRNExportResult* AResult, const std::string& AText) {
  if (AResult != nullptr) AResult->Warnings.push_back(AText);
  NotifyLog(crn::Format("Export warning: %s", AText));
}

void TCRNEventReportExporter::AddError(TCRNExportResult* AResult, const std::string& AText) {
  if (AResult != nullptr) {
    // The first error stays the headline and later ones only join the list. A precise message from
    // the remux is therefore not hidden by the general "Lossless MP4 remux failed." that Run adds
    // after it. Success is not touched here.
    if (AResult->ErrorMessage.empty()) AResult->ErrorMessage = AText;
    if (!AText.empty()) AResult->Errors.push_back(AText);
  }
  NotifyLog(crn::Format("Export error: %s", AText));
}

// Fills the list either from the job's manual intervals, which pass none of the event filters, or
// from the events of each source in scope. A source that cannot be used costs a warning and is
// skipped. On cancel it returns early with an unmerged, uncounted list, so the caller must ask
// IsCanceled before using it.
void TCRNEventReportExporter::BuildIntervals(const TCRNExportJob* AJob, std::vector<TCRNExportInterval>* AIntervals,
                                             TCRNExportResult& AResult) {
  if (AJob == nullptr || AIntervals == nullptr) return;
  std::vector<TCRNExportInterval>& list = *AIntervals;

  if (!AJob->ManualIntervals.empty()) {
    for (const TCRNExportInterval& interval : AJob->ManualIntervals) {
      // An empty or reversed range is dropped without a warning.
      if (interval.EndTimeMs <= interval.StartTimeMs) continue;
      // The id is computed again from the file as it is now. A mismatch stops the whole export,
      // unlike a changed source in the event path, which is only skipped. An interval without an
      // id is not checked.
      if (!interval.SourceFileId.empty() &&
          !FileIdNamesState(interval.SourceFileId, ComputeProjectFileId(interval.SourceFileName)))
        throw std::runtime_error(
            "The source changed after selection. Run Motion Scan before exporting saved intervals.");
      list.push_back(interval);
      // An interval saved without a count still stands for one event.
      AResult.EventCount += std::max(1, interval.EventCount);
    }
    if (AJob->MergeIntervals) MergeIntervals(list, AJob->MergeGapMs);
    CountFinalIntervals(list, AResult);
    return;
  }

  for (size_t i = 0; i < AJob->Files.size(); ++i) {
    if (IsCanceled()) return;
    const TCRNExportSourceFile* source = AJob->Files[i].get();
    if (source == nullptr) continue;
    if (AJob->CurrentVideoOnly && !crn::SameText(source->FileId, AJob->SelectedFileId)) continue;
    if (!FileExists(source->SourceFileName)) {
      AddWarning(&AResult, crn::Format("Source video missing; skipped: %s", source->DisplayName));
      continue;
    }

    std::shared_ptr<const TCRNExportSnapshot> result = source->Snapshot;
    try {
      // Thrown only to reach the handler below, so a failed snapshot and a failed load give the
      // same kind of warning.
      if (result == nullptr && source->SnapshotFailed) throw std::runtime_error(source->LastError);
      if (result == nullptr) {
        // The result is read here only for as long as its snapshot takes.
        const std::unique_ptr<TQZMotionAnalysisResult> loaded =
            LoadWorkspaceResult(source->ResultJsonFileName);
        if (loaded) result = TCRNExportSnapshot::Take(*loaded);
      }
      // A missing result and one made from another state of the video are treated alike: without a
      // matching id the saved times may point at the wrong pictures.
      if (result == nullptr || !SourceFileIdMatches(result->SourceFileId, source->SourceFileName, source->FileId,
                                                    source->SourceChanged)) {
        AddWarning(&AResult, source->DisplayName +
                                 ": the source changed. Saved intervals cannot be verified against this video. "
                                 "Run Motion Scan before export.");
        continue;
      }
      if (!result->ErrorMessage.empty()) {
        AddWarning(&AResult, source->DisplayName + ": no completed saved result is available.");
        continue;
      }
    } catch (const std::exception& e) {
      AddWarning(&AResult, crn::Format("Could not load result JSON for %s: %s", source->DisplayName, e.what()));
      continue;
    }

    // The project's length is preferred and the result's stands in for it. If neither is known
    // this is 0, and the ends are not cut below.
    const int64_t durationMs = source->DurationMs > 0 ? source->DurationMs : result->DurationMs;
    // The position in the job, so the sort puts clips in the order of the job's files.
    const int32_t sourceOrder = static_cast<int32_t>(i);
    const int32_t intensityLimit = kSettingRanges.MotionIntensityThresholdPercent.Clamp(source->MotionIntensityThresholdPercent);
    // These modes cut an event down to the stretches with counted objects; the others take it
    // whole.
    const bool fromRuns = AJob->Mode == emMovingObjects || AJob->Mode == emObjectClasses || AJob->Mode == emOrangeOnly;

    for (const TCRNExportEvent& event : result->Events) {
      if (AJob->FilterBySelection && (event.Status == mesRejected || event.Status == mesLowMotionRejected)) continue;
      if (!ExportEventMatchesResultFilter(*result, event, AJob->ResultFilter, source->MotionIntensityThresholdPercent,
                                          AJob->ObjectClassId))
        continue;
      if (!ExportEventMatchesMode(*result, event, AJob->Mode, AJob->ObjectClassIds)) continue;
      // The limit itself is excluded, as the "peak motion intensity >" log line says: with a limit
      // of 20, a peak of 20 is left out and one of 21 stays.
      if (AJob->FilterByMotionIntensity && !(event.PeakIntensityPercent > intensityLimit)) continue;

      // Counts for the warnings at the end, taken for each event that passed the filters, even if
      // it yields no interval. An event with a signature is checked against the source's current
      // settings; one without falls back on the flag kept for the whole file.
      if (!event.RecognitionComplete) {
        ++AResult.PreliminaryCount;
      } else if (const std::string& signature = result->SignatureOf(event);
                 signature.empty() ? source->RecognitionNeedsUpdate : !source->Recognition.IsCurrent(signature)) {
        ++AResult.PreviousRecognitionCount;
      }

      // Returns whether the range was handed over (it may still be dropped
      // when padding leaves nothing of it inside the video).
      auto addInterval = [&](int64_t startMs, int64_t endMs, int32_t detections, int32_t movingObjects,
                             int32_t movingObservations, const std::string& label) {
        TCRNExportInterval interval;
        interval.SourceOrder = sourceOrder;
        interval.SourceFileId = source->FileId;
        interval.SourceFileName = source->SourceFileName;
        interval.SourceDisplayName = source->DisplayName;
        interval.ResultJsonFileName = source->ResultJsonFileName;
        // Number and unpadded times, for example "3:500-2000", with "@moving-1" added for the
        // first run of that event. MergeIntervals joins such references with semicolons.
        interval.EventRefs = crn::Format("%d:%d-%d", event.Number, event.StartTimeMs, event.EndTimeMs);
        if (!label.empty()) interval.EventRefs += "@" + label;
        interval.EventCount = 1;
        interval.EventStartTimeMs = startMs;
        interval.EventEndTimeMs = endMs;
        // An event at 500-2000 ms with 1000 ms before and 2000 ms after becomes 0-4000: the start
        // would be -500 and is held at 0. The event's own times are kept beside the padded ones.
        interval.StartTimeMs = std::max<int64_t>(0, startMs - source->PreRollMs);
        // A run of a single frame has equal start and end; the extra millisecond gives it a length
        // even when no roll is set.
        interval.EndTimeMs = std::max(startMs + 1, endMs) + source->PostRollMs;
        // Event times run on the stream's clock, where the recording ends at its start plus its length.
        if (durationMs > 0) interval.EndTimeMs = std::min(result->StreamStartMs + durationMs, interval.EndTimeMs);
        interval.DetectionCount = detections;
        interval.MovingObjectCount = movingObjects;
        interval.MovingObservationCount = movingObservations;
        // Nothing is left when the padded start lies at or past the end of the recording.
        if (interval.EndTimeMs > interval.StartTimeMs) list.push_back(std::move(interval));
      };

      if (!fromRuns) {
        addInterval(event.StartTimeMs, event.EndTimeMs, event.AIDetectionCount, event.AIMovingObjectCount,
                    event.AIMovingObservationCount, std::string());
        ++AResult.EventCount;
        continue;
      }

      // Runs of AI frames with counted (moving, and in class mode listed)
      // detections; frames without one neither extend nor break a run. The
      // snapshot keeps only moving detections, in frame order: those of one
      // frame follow each other (two frames of the same time count as one,
      // which changes nothing of a run).
      int64_t runStart = -1;
      int64_t runEnd = -1;
      int32_t runDetections = 0;
      int32_t runNumber = 0;
      std::vector<int32_t> trackIds;
      // Call only with a run open. The same number is passed as detections and as moving
      // observations because each counted detection is a moving one; objects are counted by
      // distinct track.
      auto closeRun = [&] {
        ++runNumber;
        addInterval(runStart, runEnd, runDetections, static_cast<int32_t>(trackIds.size()), runDetections,
                    crn::Format("moving-%d", runNumber));
        runStart = -1;
        runDetections = 0;
        trackIds.clear();
      };
      const std::span<const TCRNExportMovingDetection> moving = result->MovingOf(event);
      for (size_t k = 0; k < moving.size();) {
        const int64_t frameTimeMs = moving[k].FrameTimeMs;
        size_t next = k;
        while (next < moving.size() && moving[next].FrameTimeMs == frameTimeMs) ++next;
        const std::span<const TCRNExportMovingDetection> frame = moving.subspan(k, next - k);
        k = next;
        auto counted = [&](const TCRNExportMovingDetection& d) {
          return AJob->Mode != emObjectClasses || Contains(AJob->ObjectClassIds, d.ClassId);
        };
        const auto n = static_cast<int32_t>(std::count_if(frame.begin(), frame.end(), counted));
        // Skipping before runEnd is touched means the gap is measured between counted frames, so a
        // stretch of frames with only unlisted classes can still split a run.
        if (n == 0) continue;
        // Counted frames at 1000, 1800, 2800 and 3900 ms give two runs: the step of exactly 1000
        // stays within the first, which is 1000-2800, and the step of 1100 opens the second at
        // 3900.
        if (runStart >= 0 && frameTimeMs - runEnd > kRunGapMs) closeRun();
        // A detection whose track number is below 1 adds to the detections but not to the objects,
        // so a run can have detections and no objects.
        for (const TCRNExportMovingDetection& d : frame)
          if (counted(d) && d.TrackId >= 1 && !Contains(trackIds, d.TrackId)) trackIds.push_back(d.TrackId);
        if (runStart < 0) runStart = frameTimeMs;
        runEnd = frameTimeMs;
        runDetections += n;
      }
      // The last run has no later frame to close it.
      if (runStart >= 0) closeRun();
      // An event counts once however many runs it gave, and not at all if it gave none.
      if (runNumber > 0) ++AResult.EventCount;
    }
  }

  // Padding can make the runs of one event, or neighbouring events, overlap. Merging joins them,
  // so that footage is not copied twice; with merging off each range is exported on its own.
  if (AJob->MergeIntervals) MergeIntervals(list, AJob->MergeGapMs);
  CountFinalIntervals(list, AResult);
  // Said once for the whole list rather than for each event. Both kinds are exported all the same.
  if (AResult.PreliminaryCount > 0)
    AddWarning(&AResult, "Preliminary motion clips are included. They have not been checked by Ai Scan.");
  if (AResult.PreviousRecognitionCount > 0)
    AddWarning(&AResult, "Saved AI results from previous recognition settings are included.");
}

// Runs the same selection as Run but opens no video and writes no file, so its counts are those of
// an export started with the same job and files. Nothing usable gives a failed result with advice,
// and an exception becomes its message. Warnings are still logged.
std::unique_ptr<TCRNExportResult> TCRNEventReportExporter::Preview(const TCRNExportJob* AJob) {
  auto result = std::make_unique<TCRNExportResult>();
  std::vector<TCRNExportInterval> intervals;
  try {
    BuildIntervals(AJob, &intervals, *result);
    result->Success = result->IntervalCount > 0;
    if (!result->Success)
      result->ErrorMessage =
          "No clips match the current Motion threshold and object filters, or the source is unavailable/changed. "
          "Adjust the selection, choose another export mode, or locate the original video.";
  } catch (const std::exception& e) {
    result->Success = false;
    result->ErrorMessage = e.what();
  }
  return result;
}

// Gives a result in each case, with Success set only after the MP4 is in place. The refusals
// before collecting leave no manifest; once collecting has finished, the manifest is asked for
// whether the export was cancelled, empty, failed or finished.
std::unique_ptr<TCRNExportResult> TCRNEventReportExporter::Run(const TCRNExportJob* AJob) {
  // The cancel flag is deliberately not cleared here: a Stop pressed before
  // the worker got going must still stop the export.
  auto result = std::make_unique<TCRNExportResult>();
  std::vector<TCRNExportInterval> intervals;
  if (AJob == nullptr) {
    AddError(result.get(), "Export failed: no project is open.");
    return result;
  }
  result->OutputFileName = AJob->OutputFileName;
  result->ManifestFileName = AJob->ManifestFileName;
  result->ConcatListFileName.clear();
  result->TempPath = AJob->CachePath;
  result->ExportEngine = "FFmpeg libraries lossless MP4 remux";
  result->ExportMode = AJob->Mode;
  if (AJob->OutputFileName.empty()) {
    AddError(result.get(), "Export failed: output MP4 file name is empty.");
    return result;
  }
  // Writing over a video that the export reads would destroy it.
  auto isOutput = [&](const std::string& name) { return IsSameExistingFile(AJob->OutputFileName, name); };
  // Checks every source of the job, even those outside the chosen scope. The comparison is by file
  // and not by name, so an output that is a link to a source is refused as well.
  bool outputIsSource = std::any_of(AJob->ManualIntervals.begin(), AJob->ManualIntervals.end(),
                                    [&](const TCRNExportInterval& i) { return isOutput(i.SourceFileName); }) ||
                        std::any_of(AJob->Files.begin(), AJob->Files.end(),
                                    [&](const auto& f) { return f && isOutput(f->SourceFileName); });
  if (outputIsSource) {
    AddError(result.get(),
             crn::Format("Export failed: the output MP4 file is one of the source videos: %s", AJob->OutputFileName));
    return result;
  }

  {
    // A folder of the project (its Reports and Cache, the MP4's folder when
    // it lies there) is made only through the project's folder rule: one
    // that leads outside stops the export before anything is written. A
    // folder that is not made for another reason is not reported here.
    std::vector<fs::path> elsewhere;
    for (const fs::path& folder :
         {fs::path(AJob->OutputFileName).parent_path(), fs::path(AJob->ReportsPath), fs::path(AJob->CachePath)}) {
      if (folder.empty()) continue;
      const std::optional<fs::path> inside = BelowProject(*AJob, folder);
      if (!inside) {
        elsewhere.push_back(folder);
        continue;
      }
      try {
        crn::ProjectFolder::Open(AJob->ProjectRoot, inside->native());
      } catch (const std::system_error& e) {
        // Other failures are passed over here; if the folder is really unusable, the write that
        // needs it reports the error.
        if (e.code() != crn::FolderLeadsOutside()) continue;
        AddError(result.get(), e.what());
        return result;
      }
    }
    std::error_code ec;
    // Reached only when no project folder was refused. The error code is ignored for the same
    // reason as above.
    for (const fs::path& folder : elsewhere) fs::create_directories(folder, ec);
  }

  NotifyLog(crn::Format("Event report export started: %s -> %s", ExportModeToText(AJob->Mode), AJob->OutputFileName));
  if (AJob->FilterByMotionIntensity)
    NotifyLog(crn::Format("Export filter: peak motion intensity > %d%%.",
                          kSettingRanges.MotionIntensityThresholdPercent.Clamp(AJob->MotionIntensityThresholdPercent)));
  NotifyLog(
      "Export engine: FFmpeg libraries, lossless MP4 remux. No external ffmpeg.exe and no software H.264 "
      "encoding.");
  NotifyProgress(0, "Collecting report events...");

  try {
    BuildIntervals(AJob, &intervals, *result);
  } catch (const std::exception& e) {
    AddError(result.get(), e.what());
    return result;
  } catch (...) {
    AddError(result.get(), "Export failed: unexpected error while collecting events.");
    return result;
  }

  // Must come before the empty test: a cancelled collection may have returned no intervals, which
  // would otherwise be reported as nothing matching.
  if (IsCanceled()) {
    result->Canceled = true;
    AddError(result.get(), kCanceledText);
    WriteExportManifest(AJob, result.get(), intervals);
    return result;
  }
  if (intervals.empty()) {
    AddError(result.get(), "No segments matched the selected export options.");
    WriteExportManifest(AJob, result.get(), intervals);
    return result;
  }
  NotifyLog(crn::Format("Export intervals: %d from %d event(s), pre/post-roll %d/%d ms.",
                        static_cast<int64_t>(intervals.size()), result->EventCount, AJob->PreRollMs, AJob->PostRollMs));

  bool remuxed = false;
  try {
    // An exception is recorded and leaves remuxed false, so it takes the same path as an ordinary
    // failure.
    remuxed = RemuxIntervals(AJob, &intervals, result.get());
  } catch (const std::exception& e) {
    AddError(result.get(), e.what());
  }
  // Success is tested before the cancel flag: a Stop that arrives once the finished file is in
  // place does not turn a complete export into a cancelled one.
  if (remuxed) {
    result->Success = true;
    result->OutputFileName = AJob->OutputFileName;
    NotifyProgress(100, "Export finished.");
  } else if (IsCanceled()) {
    result->Canceled = true;
  } else {
    AddError(result.get(), "Lossless MP4 remux failed.");
  }
  // Written last so that it records the outcome. If this fails, it takes Success back although the
  // MP4 stays.
  WriteExportManifest(AJob, result.get(), intervals);
  return result;
}

// ---- Remux ------------------------------------------------------------------

// The output of one RemuxIntervals call. The MP4 is written under a temporary
// name beside the target and moved over it only once it is complete, so a
// failed or cancelled export never leaves a broken file or destroys an older
// one.
struct TCRNEventReportExporter::RemuxState {
  // Everything here belongs to one call, so each early return of RemuxIntervals cleans up by
  // leaving scope.
  const TCRNExportJob* Job = nullptr;
  TCRNExportResult* Result = nullptr;
  int IntervalCountTotal = 0;
  crn::av::OutputContextPtr Output;
  AVStream* OutputStream = nullptr;
  bool HeaderWritten = false;
  // Where the next interval is placed; it moves on only after an interval was written completely.
  int64_t NextTimestamp = 0;  // output stream time base
  // Its lock is held until the temporary is gone, so a tidy in another
  // process leaves it alone while this export runs.
  std::optional<crn::LockedTemporary> Temporary;

  const fs::path& TemporaryFile() const { return Temporary->Path(); }
  // The stream belongs to the context, so its pointer is cleared together with it.
  void CloseOutput() {
    Output.reset();
    OutputStream = nullptr;
  }
  // Members are destroyed in reverse order, which would take Temporary before Output. Closing here
  // first means the muxer has let go of the file before the temporary goes.
  ~RemuxState() { CloseOutput(); }
};

// Sets up the one video track from the first interval's source; later sources must match it. On
// false the state may be half built, and its destructor clears it up. Temporary must be set before
// the call.
bool TCRNEventReportExporter::OpenOutput(RemuxState& AState, const AVStream* ASourceStream, std::string& AMessage) {
  const std::string temporary = AState.TemporaryFile().string();
  AVFormatContext* output = nullptr;
  if (avformat_alloc_output_context2(&output, nullptr, "mp4", temporary.c_str()) < 0 || output == nullptr) {
    AMessage = "Could not allocate MP4 output context.";
    return false;
  }
  // Handed over before anything else can fail, so the returns below leak nothing.
  AState.Output.reset(output);
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr) {
    AMessage = "Could not create MP4 output stream.";
    return false;
  }
  AState.OutputStream = stream;
  if (avcodec_parameters_copy(stream->codecpar, ASourceStream->codecpar) < 0 ||
      !CopyStreamSideData(ASourceStream, stream)) {
    AMessage = "Could not copy source video codec parameters to MP4 output.";
    return false;
  }
  // A tag carried over from another container may not be valid in MP4; zero lets the muxer choose
  // its own.
  stream->codecpar->codec_tag = 0;
  // Only a wish: writing the header may change it, so RemuxInterval reads the output's time base
  // again afterwards.
  stream->time_base = ASourceStream->time_base;
  if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
    // Made private before FFmpeg opens it (its own would be 0666): the
    // finished file takes the permissions of the one it replaces.
    if (const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0)
      ::close(fd);
    // The exclusive open above may have failed because the file was already there. That is not an
    // error; this call then opens the existing file.
    int rc = avio_open(&output->pb, temporary.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
      AMessage = WriteFailureText("Could not open output MP4 for writing", AState.Job->OutputFileName, rc);
      return false;
    }
  }
  if (const int rc = avformat_write_header(output, nullptr); rc < 0) {
    // A write that failed is the target's fault (a full disk), not the codec's.
    AMessage = output->pb != nullptr && output->pb->error < 0
                   ? WriteFailureText("Could not write MP4 header", AState.Job->OutputFileName, output->pb->error)
                   : "Could not write MP4 header. Source codec may not be MP4-compatible.";
    return false;
  }
  // The trailer may be written only after a header, and this flag is what RemuxIntervals asks.
  AState.HeaderWritten = true;
  AState.Result->OperationSummaries.push_back(
      "FFmpeg library muxer: MP4, video-only, packet remux, no external process, no re-encode.");
  return true;
}

// Copies one interval: it seeks to a key packet, reads packets up to the end, moves their times to
// the output's position and writes them. Because the copy begins at a key packet, a clip may start
// earlier than asked. A failure returns false with a message and leaves NextTimestamp as it was.
bool TCRNEventReportExporter::RemuxInterval(RemuxState& AState, const TCRNExportInterval& AInterval, int AIndex,
                                            AVFormatContext* AInput, int AStreamIndex, const AVStream* ASourceStream,
                                            std::string& AMessage) {
  const AVRational msBase{1, 1000};
  const AVRational tbIn = ASourceStream->time_base;
  const AVRational tbOut = AState.OutputStream->time_base;  // the muxer may have changed it in the header
  const int64_t offset = AState.NextTimestamp;
  int64_t next = offset;
  bool written = false;

  // Packet times are compared in the source's own units: 2000 ms in a time base of 1/90000 is
  // 180000.
  const int64_t start = av_rescale_q(AInterval.StartTimeMs, msBase, tbIn);
  const int64_t end = av_rescale_q(AInterval.EndTimeMs, msBase, tbIn);
  crn::av::PacketPtr packet = crn::av::MakePacket();
  if (!packet) {
    AMessage = "Could not allocate FFmpeg packet for export.";
    return false;
  }
  // The copy starts at a key packet at or before the start: where the
  // demuxer seeks by time stamp (MPEG-TS) the landing may lie inside a
  // group of pictures or after the start, so packets before the first key
  // packet are dropped and the seek goes further back when needed.
  bool held = false;     // `packet` holds the key packet the seek ended on
  bool keyless = false;  // the stream marks no key packets where it was read
  // Frees the packet and clears the flag together; readNext trusts the flag and would otherwise
  // take an empty packet for a real one.
  auto dropHeld = [&] {
    av_packet_unref(packet.get());
    held = false;
  };
  // Reads on to the next key packet of the video stream and gives its time, the decode time if it
  // has no presentation time. The packet stays held so that the copy can begin with it. No value
  // means the end of the file, a read error, a cancel or a stream without key marks.
  auto firstKeyPacket = [&]() -> std::optional<int64_t> {
    int streamPackets = 0;
    while (!keyless && !IsCanceled() && av_read_frame(AInput, packet.get()) >= 0) {
      AVPacket* p = packet.get();
      if (p->stream_index == AStreamIndex) {
        if ((p->flags & AV_PKT_FLAG_KEY) != 0) {
          held = true;
          return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        }
        // Set by the 3001st video packet without a key mark. It ends this loop and makes later
        // calls return at once.
        keyless = ++streamPackets > kMaxPacketsBeforeKey;
      }
      av_packet_unref(p);
    }
    return std::nullopt;
  };
  if (!crn::av::SeekAtOrBefore(AInput, AStreamIndex, start, dropHeld, firstKeyPacket)) {
    AMessage = crn::Format("Could not seek interval %d in %s.", AIndex + 1, AInterval.SourceDisplayName);
    return false;
  }
  // A stream without key marks is copied from where the demuxer lands,
  // rather than searched to its end again and again.
  if (!held && keyless && av_seek_frame(AInput, AStreamIndex, start, AVSEEK_FLAG_BACKWARD) < 0) {
    AMessage = crn::Format("Could not seek interval %d in %s.", AIndex + 1, AInterval.SourceDisplayName);
    return false;
  }

  // The interval's packets in decode order: from the key packet on, up to
  // the first packet beyond the end once something was taken.
  bool taken = false;
  bool ended = false;
  // Fills `into` with the interval's next usable packet. Packets of other streams and those
  // without any time are skipped. After false it keeps returning false without reading, so both
  // writing loops can simply run until then.
  auto readNext = [&](AVPacket* into) -> bool {
    while (!ended && !IsCanceled()) {
      if (held) {
        held = false;
        // The first loop reads into `packet` itself, where the held packet already lies; only
        // another target needs the move.
        if (into != packet.get()) av_packet_move_ref(into, packet.get());
      } else if (av_read_frame(AInput, into) < 0) {
        break;
      }
      const int64_t ts = into->pts != AV_NOPTS_VALUE ? into->pts : into->dts;
      if (into->stream_index != AStreamIndex || ts == AV_NOPTS_VALUE) {
        av_packet_unref(into);
        continue;
      }
      // The first packet is taken whatever its time, so an interval shorter than the distance
      // between pictures still gets one. A packet exactly at the end is still copied.
      if (taken && ts > end) {
        av_packet_unref(into);
        break;
      }
      taken = true;
      return true;
    }
    ended = true;
    return false;
  };
  auto write = [&](AVPacket* p, int64_t outPts, int64_t outDts) {
    int64_t duration = 0;
    // Rescaling a short duration to a coarser time base could round to 0, so a known duration
    // stays at least one tick. An unknown one is written as 0 and counts as one tick for the
    // position of the next interval.
    if (p->duration > 0) duration = std::max<int64_t>(1, av_rescale_q(p->duration, tbIn, tbOut));
    p->pts = outPts;
    p->dts = outDts;
    p->duration = duration;
    p->stream_index = AState.OutputStream->index;
    p->pos = -1;
    // Worked out before the write, because av_interleaved_write_frame takes over the packet's data
    // and leaves it blank.
    const int64_t packetEnd = std::max(outPts, outDts) + (duration > 0 ? duration : 1);
    const int rc = av_interleaved_write_frame(AState.Output.get(), p);
    if (rc < 0) {
      AMessage = WriteFailureText(crn::Format("Could not write packet for interval %d", AIndex + 1),
                                  AState.Job->OutputFileName, rc);
      return false;
    }
    written = true;
    // A running maximum: with reordered pictures the packet written last need not be the one shown
    // last, and the next interval must begin after all of them.
    next = std::max(next, packetEnd);
    return true;
  };

  // The first packet decides the method for the whole interval. If it has a decode time, the
  // source's decode times are shifted; otherwise they are made up below.
  if (readNext(packet.get()) && packet->dts != AV_NOPTS_VALUE) {
    // Decode times as the source has them, the interval based on the first.
    const int64_t first = packet->dts;
    do {
      AVPacket* p = packet.get();
      // Both times are shifted by the same base, which keeps their distance. With both time bases
      // 1/90000, a first decode time of 900000 and an offset of 45000, a presentation time of
      // 903000 becomes 48000.
      int64_t outPts = p->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(p->pts - first, tbIn, tbOut) + offset;
      int64_t outDts = p->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(p->dts - first, tbIn, tbOut) + offset;
      // Where one of the two times is missing the other stands in for it. readNext let no packet
      // through without either.
      if (outPts == AV_NOPTS_VALUE) outPts = outDts;
      if (outDts == AV_NOPTS_VALUE) outDts = outPts;
      if (!write(p, outPts, outDts)) return false;
    } while (readNext(packet.get()));
  } else if (taken) {
    // No decode times (Matroska): made up in the output's time base from a
    // look at the first packets, the interval based on the first of them.
    std::deque<crn::av::PacketPtr> ahead;
    std::vector<int64_t> presentation;
    auto outputPts = [&](const AVPacket* p) {
      return av_rescale_q(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts, tbIn, tbOut);
    };
    // Collects the opening packets, since their presentation times are needed before the first
    // decode time can be given. The size is tested before the next read: the other way round, a
    // packet read after the queue was full would be lost.
    do {
      crn::av::PacketPtr q = crn::av::MakePacket();
      if (!q) {
        AMessage = "Could not allocate FFmpeg packet for export.";
        return false;
      }
      // Moves the data out and leaves `packet` blank for the next read.
      av_packet_move_ref(q.get(), packet.get());
      presentation.push_back(outputPts(q.get()));
      ahead.push_back(std::move(q));
    } while (ahead.size() < crn::av::TDecodeTimeline::kLookahead && readNext(packet.get()));
    // The timeline sees the times of the collected packets and the stream's reorder delay, both
    // already fixed before the first packet is written.
    crn::av::TDecodeTimeline timeline(presentation, ASourceStream->codecpar->video_delay);
    const int64_t first = timeline.First();
    auto writeTimed = [&](AVPacket* p) {
      // Taken before the write, which blanks the packet. Next is called once for each packet, in
      // decode order, for the queued packets as for those read later.
      const int64_t pts = outputPts(p);
      return write(p, pts - first + offset, timeline.Next(pts) - first + offset);
    };
    // The queue goes out before anything newly read, which keeps the decode order.
    for (crn::av::PacketPtr& q : ahead)
      if (!writeTimed(q.get())) return false;
    ahead.clear();
    while (readNext(packet.get()))
      if (!writeTimed(packet.get())) return false;
  }

  // On cancel readNext ends just as it does at the end of the interval. Without this test a clip
  // cut short would pass as complete.
  if (IsCanceled()) {
    AMessage = kCanceledText;
    return false;
  }
  // Reached when the source gave no usable packet, for example when the interval begins after its
  // last one.
  if (!written) {
    AMessage = crn::Format("No packets were written for interval %d in %s.", AIndex + 1, AInterval.SourceDisplayName);
    return false;
  }
  // If this interval ended at 180000 in the output's time base, the next one gets its first
  // packets from there, so the clips follow each other without overlap.
  AState.NextTimestamp = next;
  AState.Result->OperationSummaries.push_back(crn::Format("Interval %d/%d remuxed: %s | %d-%d ms", AIndex + 1,
                                                          AState.IntervalCountTotal, AInterval.SourceDisplayName,
                                                          AInterval.StartTimeMs, AInterval.EndTimeMs));
  return true;
}

// Opens the sources as they are needed, sends each interval through RemuxInterval into one output,
// then finishes the file and moves it over the target. Each failure adds its own error and returns
// false; the target is untouched until the final move.
bool TCRNEventReportExporter::RemuxIntervals(const TCRNExportJob* AJob,
                                             const std::vector<TCRNExportInterval>* AIntervals,
                                             TCRNExportResult* AResult) {
  if (AJob == nullptr || AIntervals == nullptr || AResult == nullptr) return false;
  static std::once_flag networkInit;
  std::call_once(networkInit, [] { avformat_network_init(); });

  RemuxState state;
  state.Job = AJob;
  state.Result = AResult;
  state.IntervalCountTotal = static_cast<int>(AIntervals->size());
  const fs::path target = fs::path(AJob->OutputFileName);
  // What exports killed before they finished left beside their targets.
  crn::RemoveAbandonedTemporaries(target.parent_path());
  try {
    // The name is taken and locked before any source is opened, so a target folder that cannot be
    // written to fails early.
    state.Temporary.emplace(target);
  } catch (const std::system_error& e) {
    AddError(AResult, crn::Format("Could not open output MP4 for writing: %s: %s", AJob->OutputFileName, e.what()));
    return false;
  }
  AResult->ClipFiles.clear();

  // Each source is opened and probed once per export, by its first interval,
  // and closed after its last: the probe decodes pictures, a packet copy
  // needs none.
  std::unordered_map<std::string, int> lastUse;
  // Later positions overwrite earlier ones, leaving the last. For sources A, A, B, A this gives 3
  // for A and 2 for B, so A stays open while B is copied.
  for (int i = 0; i < state.IntervalCountTotal; ++i) lastUse[(*AIntervals)[static_cast<size_t>(i)].SourceFileName] = i;
  // Stream points into the context that Input owns. Moving the structure into the map moves only
  // the owner, so the pointer stays good.
  struct OpenedSource {
    InputContext Input;
    int StreamIndex = -1;
    AVStream* Stream = nullptr;
  };
  std::unordered_map<std::string, OpenedSource> opened;
  // FFmpeg asks this during blocking calls and gives up on a non-zero answer. It is handed the
  // exporter itself, which outlives the opened sources because they are local to this call.
  const AVIOInterruptCB interrupt{[](void* AExporter) -> int {
                                    return static_cast<const TCRNEventReportExporter*>(AExporter)->IsCanceled();
                                  },
                                  this};

  const int n = state.IntervalCountTotal;
  for (int i = 0; i < n; ++i) {
    const TCRNExportInterval& interval = (*AIntervals)[static_cast<size_t>(i)];
    if (IsCanceled()) {
      AddError(AResult, kCanceledText);
      return false;
    }
    // Copying takes the first 90 percent and the rest is left for finishing: four intervals report
    // 0, 22, 45 and 67.
    NotifyProgress(std::max(0, std::min(90, i * 90 / std::max(1, n))), crn::Format("Remux interval %d/%d", i + 1, n));

    std::string message;
    auto source = opened.find(interval.SourceFileName);
    if (source == opened.end()) {
      OpenedSource fresh;
      if (!OpenSource(interval.SourceFileName, interrupt, fresh.Input, fresh.StreamIndex, fresh.Stream, message)) {
        // A cancel makes the open fail like a broken file, so the flag decides which message is
        // given.
        AddError(AResult, IsCanceled() ? kCanceledText : message);
        return false;
      }
      source = opened.emplace(interval.SourceFileName, std::move(fresh)).first;
    }
    AVStream* sourceStream = source->second.Stream;
    // The output can be made only now, because its track copies the parameters of the first
    // source. Sources after that are compared with the output's track.
    if (state.Output == nullptr) {
      if (!OpenOutput(state, sourceStream, message)) {
        AddError(AResult, message);
        return false;
      }
    } else if (!SameCodecParameters(state.OutputStream->codecpar, sourceStream->codecpar)) {
      // Said with what the user can do here: the program has no encoder to
      // join them.
      AddError(AResult, crn::Format("Source stream is not compatible with the current lossless MP4 output: %s. One "
                                    "MP4 holds only videos of the same codec, resolution and time base: export "
                                    "this video on its own (Export Events, Export from: Current video).",
                                    interval.SourceDisplayName));
      return false;
    }
    if (!RemuxInterval(state, interval, i, source->second.Input.get(), source->second.StreamIndex, sourceStream,
                       message)) {
      AddError(AResult, message);
      return false;
    }
    // Closes the source after its last interval, so a long export does not keep all its videos
    // open.
    if (lastUse[interval.SourceFileName] == i) opened.erase(source);
  }

  // The trailer completes the index that a player needs to find the packets, so a file without it
  // must not reach the target.
  if (state.HeaderWritten) {
    if (const int rc = av_write_trailer(state.Output.get()); rc < 0) {
      AddError(AResult, WriteFailureText("Could not finalize MP4 trailer", AJob->OutputFileName, rc));
      return false;
    }
  }
  // The last buffered bytes reach the file only here; a full disk may say so.
  if (state.Output != nullptr && state.Output->pb != nullptr &&
      (state.Output->oformat->flags & AVFMT_NOFILE) == 0) {
    // Closing also clears the pointer, so the later release of the context finds no open file
    // there.
    if (const int rc = avio_closep(&state.Output->pb); rc < 0) {
      AddError(AResult, WriteFailureText("Could not finish the MP4", AJob->OutputFileName, rc));
      return false;
    }
  }
  // Remembered because CloseOutput clears the pointer, and the file has to be closed before it is
  // moved.
  const bool hadOutput = state.Output != nullptr;
  state.CloseOutput();
  if (hadOutput) {
    try {
      // Until this call an older file of the same name is still whole. Each failure above returned
      // before reaching it.
      crn::ReplaceFileDurably(state.TemporaryFile(), target);
    } catch (const std::system_error& e) {
      AddError(AResult, crn::Format("Could not move the finished MP4 into place: %s", e.what()));
      return false;
    }
  }
  if (!FileExists(AJob->OutputFileName)) {
    AddError(AResult, "FFmpeg libraries finished but output MP4 file was not created.");
    return false;
  }
  return true;
}

// ---- Manifest ---------------------------------------------------------------

void TCRNEventReportExporter::WriteExportManifest(const TCRNExportJob* AJob, TCRNExportResult* AResult,
                                                  const std::vector<TCRNExportInterval>& AIntervals) {
  // A job that wants no manifest, or names none, is passed over without an error.
  if (AJob == nullptr || AResult == nullptr || !AJob->WriteManifest || AJob->ManifestFileName.empty()) return;
  // The document names the manifest itself, so the field is set first.
  AResult->ManifestFileName = AJob->ManifestFileName;

  crn::json::Writer w;
  auto stringArray = [&w](std::string_view key, const std::vector<std::string>& items) {
    w.Key(key);
    w.StartArray();
    for (const std::string& item : items) w.String(item);
    w.EndArray();
  };
  w.StartObject();
  w.Member("formatVersion", 1);
  w.Member("projectId", AJob->ProjectId);
  w.Member("projectFileName", AJob->ProjectFileName);
  w.Member("createdAtUtc", AJob->CreatedAtUtc);
  w.Member("exportMode", ExportModeToText(AJob->Mode));
  w.Member("motionIntensityFilterEnabled", AJob->FilterByMotionIntensity);
  w.Member("motionIntensityThresholdPercent", kSettingRanges.MotionIntensityThresholdPercent.Clamp(AJob->MotionIntensityThresholdPercent));
  w.Member("preRollMs", AJob->PreRollMs);
  w.Member("postRollMs", AJob->PostRollMs);
  w.Member("mergeGapMs", AJob->MergeGapMs);
  // The state before this document is written. If the write itself fails, Success changes only in
  // the result.
  w.Member("success", AResult->Success);
  w.Member("canceled", AResult->Canceled);
  w.Member("outputFileName", AResult->OutputFileName);
  w.Member("manifestFileName", AResult->ManifestFileName);
  w.Member("tempPath", AResult->TempPath);
  w.Member("concatListFileName", AResult->ConcatListFileName);
  w.Member("exportEngine", AResult->ExportEngine);
  // Fixed values: the export copies packets inside this process and writes only a video track.
  w.Member("lossless", true);
  w.Member("externalProcess", false);
  w.Member("videoOnly", true);
  w.Member("intervalCount", AResult->IntervalCount);
  w.Member("eventCount", AResult->EventCount);
  w.Member("errorMessage", AResult->ErrorMessage);
  w.Key("sourceFiles");
  w.StartArray();
  // Lists every source of the job, including those skipped or out of scope; the intervals below
  // show which were selected. A source's lastError can explain why it gave none.
  for (const auto& source : AJob->Files) {
    if (!source) continue;
    w.StartObject();
    w.Member("fileId", source->FileId);
    w.Member("displayName", source->DisplayName);
    w.Member("sourceFileName", source->SourceFileName);
    w.Member("resultJsonFileName", source->ResultJsonFileName);
    w.Member("status", source->StatusText);
    w.Member("motionIntensityThresholdPercent", source->MotionIntensityThresholdPercent);
    w.Member("lastError", source->LastError);
    crn::WriteVideoFacts(w, *source);
    w.EndObject();
  }
  w.EndArray();
  w.Key("intervals");
  w.StartArray();
  // The intervals after merging, so one entry may stand for several events, named in eventRefs. On
  // a failed or cancelled export they are what was planned, not what was copied.
  for (const TCRNExportInterval& interval : AIntervals) {
    w.StartObject();
    w.Member("sourceFileId", interval.SourceFileId);
    w.Member("sourceFileName", interval.SourceFileName);
    w.Member("sourceDisplayName", interval.SourceDisplayName);
    w.Member("resultJsonFileName", interval.ResultJsonFileName);
    w.Member("eventRefs", interval.EventRefs);
    w.Member("eventCount", interval.EventCount);
    w.Member("eventStartTimeMs", interval.EventStartTimeMs);
    w.Member("eventEndTimeMs", interval.EventEndTimeMs);
    w.Member("startTimeMs", interval.StartTimeMs);
    w.Member("endTimeMs", interval.EndTimeMs);
    // The padded length, which can be greater than the distance between the two event times.
    w.Member("durationMs", interval.EndTimeMs - interval.StartTimeMs);
    w.Member("detectionCount", interval.DetectionCount);
    w.Member("movingObjectCount", interval.MovingObjectCount);
    w.Member("movingObservationCount", interval.MovingObservationCount);
    w.Member("clipFileName", interval.ClipFileName);
    w.EndObject();
  }
  w.EndArray();
  stringArray("warnings", AResult->Warnings);
  stringArray("errors", AResult->Errors);
  stringArray("operationSummaries", AResult->OperationSummaries);
  stringArray("clipFiles", AResult->ClipFiles);
  w.EndObject();

  // Run works on a worker thread: a manifest that cannot be written is an
  // error of the export like any other, never an exception out of Run.
  try {
    // Inside the project the write goes through the project's own folder rule, and the byte-order
    // mark is added here; elsewhere the called function adds it.
    if (BelowProject(*AJob, fs::path(AJob->ManifestFileName).parent_path()))
      crn::WriteFileInProject(AJob->ProjectRoot, AJob->ManifestFileName, std::string(crn::kUtf8Bom) + w.Text());
    else
      crn::WriteTextFileWithBomAtomic(fs::path(AJob->ManifestFileName), w.Text());
  } catch (const std::exception& e) {
    // The MP4 may already be in place and is left there, but the export counts as failed because
    // its record is missing.
    AResult->Success = false;
    AddError(AResult, crn::Format("Could not write the export manifest: %s", e.what()));
  }
}
