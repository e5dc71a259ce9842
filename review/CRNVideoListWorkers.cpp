#include "review/CRNVideoListWorkers.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "motion/CRNMotionEventFilter.h"
#include "motion/CRNResultFacts.h"
#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "motion/QZMotionResultReader.h"
#include "platform/Dispatcher.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"
#include "review/CRNVideoThumbnail.h"
#include "review/QZMotionTimelineModel.h"

namespace {

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = crn::AsciiLower(c);
  return folded;
}

// The result's values without its events and samples.
void CopyResultValues(const TQZMotionAnalysisResult& ASource, TQZMotionAnalysisResult& ATarget) {
  ATarget.FileName = ASource.FileName;
  ATarget.DurationMs = ASource.DurationMs;
  ATarget.StreamStartMs = ASource.StreamStartMs;
  ATarget.FrameRate = ASource.FrameRate;
  ATarget.Width = ASource.Width;
  ATarget.Height = ASource.Height;
  ATarget.DecodedFrameCount = ASource.DecodedFrameCount;
  ATarget.AnalyzedFrameCount = ASource.AnalyzedFrameCount;
  ATarget.ProcessingFps = ASource.ProcessingFps;
  ATarget.RealtimeSpeed = ASource.RealtimeSpeed;
  ATarget.ProcessingTimeMs = ASource.ProcessingTimeMs;
  ATarget.AIProcessingTimeMs = ASource.AIProcessingTimeMs;
  ATarget.MaskGridCols = ASource.MaskGridCols;
  ATarget.MaskGridRows = ASource.MaskGridRows;
  ATarget.MaskData = ASource.MaskData;
  ATarget.ErrorMessage = ASource.ErrorMessage;
  ATarget.MdEventsTotal = ASource.MdEventsTotal;
  ATarget.PreAiAcceptedCount = ASource.PreAiAcceptedCount;
  ATarget.PreAiRejectedCount = ASource.PreAiRejectedCount;
  ATarget.AiProcessedCount = ASource.AiProcessedCount;
  ATarget.MotionIntensityThresholdPercent = ASource.MotionIntensityThresholdPercent;
  ATarget.MotionComplete = ASource.MotionComplete;
  ATarget.MotionSettingsSignature = ASource.MotionSettingsSignature;
  ATarget.SourceFileId = ASource.SourceFileId;
  ATarget.RecognitionSettingsSignature = ASource.RecognitionSettingsSignature;
  ATarget.RecognitionComplete = ASource.RecognitionComplete;
}

// A copy of the event without its recognised frames and tracks, most of a
// large result, which are set aside while the rest is copied.
std::unique_ptr<TQZMotionEvent> EventWithoutFrames(TQZMotionEvent& AEvent) {
  struct SetAside {
    TQZMotionEvent& Event;
    TQZAIFrameList Frames;
    TQZAITrackList Tracks;
    explicit SetAside(TQZMotionEvent& AEvent) : Event(AEvent) {
      Frames.swap(Event.AIFrames());
      Tracks.swap(Event.AITracks());
    }
    ~SetAside() {
      Frames.swap(Event.AIFrames());
      Tracks.swap(Event.AITracks());
    }
  } aside(AEvent);
  auto copy = std::make_unique<TQZMotionEvent>();
  copy->AssignFrom(&AEvent);
  return copy;
}

}  // namespace

// Everything one thumbnail job takes in and gives back. The thread writes
// only the results; the main thread reads them in the completion the thread
// queued after writing them, or after joining it.
struct TCRNVideoListWorkers::ThumbnailContext {
  std::string SourceName;
  std::string DisplayName;
  std::string TargetName;
  TCRNThumbnailTarget Target;
  std::string Key;
  bool NeedsMetadata = false;
  bool MakeThumbnail = false;

  bool MetadataOk = false;
  std::string MetadataError;
  TCRNVideoFingerprint Fingerprint;
  bool Ok = false;
  QImage Image;

  std::atomic<bool> StopRequested{false};
};

struct TCRNVideoListWorkers::ResultContext {
  std::string JsonFileName;
  std::string Key;
  int32_t Revision = 0;

  std::string ModifiedUtc;
  // The loaded result with its peaks, condensed for the strip.
  TCRNVideoFileResultCache Loaded;

  std::atomic<bool> StopRequested{false};
};

TCRNVideoFileResultCache::TCRNVideoFileResultCache() = default;
TCRNVideoFileResultCache::~TCRNVideoFileResultCache() = default;

std::string FileKey(const TCRNProjectFile& AFile) {
  return AFile.FileId.empty() ? AFile.SourceFileName : AFile.FileId;
}

bool FileNeedsMetadata(const TCRNProjectFile& AFile) {
  return AFile.FingerprintJson.empty() && AFile.CameraCheckStatus == TCRNFileCameraCheckStatus::ccsNotChecked;
}

std::string ThumbnailFileFor(const TCRNProject* AProject, const TCRNProjectFile& AFile) {
  if (!AProject) return {};
  try {
    return AProject->FileThumbnailFileName(AFile).string();
  } catch (const std::exception&) {
    // A stored name that cannot be a file name gives no thumbnail.
  }
  return {};
}

int32_t PeakBucketIndex(int64_t ATimeMs, int64_t ADurationMs, int32_t ABucketCount) {
  const double position =
      static_cast<double>(ATimeMs) / static_cast<double>(std::max<int64_t>(1, ADurationMs)) * ABucketCount;
  const double bucket = std::trunc(position);
  if (!(bucket > 0)) return 0;  // also NaN
  return bucket >= ABucketCount - 1 ? ABucketCount - 1 : static_cast<int32_t>(bucket);
}

std::vector<double> BuildPeakBuckets(const TQZMotionAnalysisResult& AResult) {
  std::vector<double> peaks(kResultPeakBucketCount, 0.0);
  const double reference = MotionIntensityReference(&AResult);
  // Sample times run on the stream's clock, which a recorder may start late.
  const int64_t start = AResult.StreamStartMs;
  for (const TQZMotionSample& sample : AResult.Samples()) {
    if (!sample.HasMotion) continue;
    double& bucket = peaks[PeakBucketIndex(sample.TimeMs - start, AResult.DurationMs)];
    bucket = std::max(bucket, MotionIntensityPercent(sample.MotionScore, sample.AreaPercent, reference));
  }
  return peaks;
}

void CondenseForStrip(TCRNVideoFileResultCache& entry) {
  TQZMotionAnalysisResult* result = entry.AnalysisResult.get();
  if (!result) {
    entry.MovingIntervals.clear();
    return;
  }
  TQZMotionSampleList().swap(result->Samples());
  const bool known = entry.MovingIntervals.size() == result->Events().size();
  if (!known) {
    entry.MovingIntervals.clear();
    entry.MovingIntervals.reserve(result->Events().size());
  }
  for (const auto& event : result->Events()) {
    if (!known) entry.MovingIntervals.push_back(BuildMovingIntervals(event.get(), kReviewMovingGapMs));
    if (!event) continue;
    TQZAIFrameList().swap(event->AIFrames());
    TQZAITrackList().swap(event->AITracks());
  }
}

std::unique_ptr<TCRNVideoFileResultCache> MakeStripEntry(const std::string& AJsonFileName,
                                                         TQZMotionAnalysisResult& AParsed) {
  auto entry = std::make_unique<TCRNVideoFileResultCache>();
  entry->JsonFileName = AJsonFileName;
  entry->ModifiedUtc = FileTimeUtcText(AJsonFileName);
  entry->Peaks = BuildPeakBuckets(AParsed);
  auto result = std::make_unique<TQZMotionAnalysisResult>();
  CopyResultValues(AParsed, *result);
  result->Events().reserve(AParsed.Events().size());
  entry->MovingIntervals.reserve(AParsed.Events().size());
  for (const auto& event : AParsed.Events()) {
    entry->MovingIntervals.push_back(BuildMovingIntervals(event.get(), kReviewMovingGapMs));
    result->Events().push_back(event ? EventWithoutFrames(*event) : nullptr);
  }
  entry->AnalysisResult = std::move(result);
  // Nothing left to drop; kept so that what the strip holds is said once.
  CondenseForStrip(*entry);
  return entry;
}

TCRNVideoListJobs TCRNVideoListJobs::Standard() {
  TCRNVideoListJobs jobs;
  jobs.BuildFingerprint = [](const std::string& source, TCRNVideoFingerprint& fingerprint, std::string& message,
                             const std::atomic<bool>& stop) {
    return BuildVideoFingerprint(source, fingerprint, message, &stop);
  };
  jobs.CreateThumbnail = [](const std::string& source, TCRNThumbnailTarget& target, const std::atomic<bool>& stop) {
    std::error_code ec;
    const std::filesystem::file_status status =
        std::filesystem::status(target.ProjectRoot / crn::NormalArtefactName(target.Name), ec);
    if (std::filesystem::is_regular_file(status)) {
      target.WrittenName = target.Name;
      return true;
    }
    // Anything else at the name is no picture. A folder is left to the write,
    // which the disk refuses (the default name is taken then); a FIFO or a
    // device is a failed thumbnail, never waited on.
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return false;
    const QByteArray jpeg = VideoThumbnailJpeg(source, &stop);
    if (jpeg.isEmpty()) return false;
    try {
      // Through the project's folder rule, at the moment of writing.
      const crn::ArtefactWrite written =
          crn::WriteArtefactFile(target.ProjectRoot, target.Name, target.DefaultName,
                                 std::string_view(jpeg.constData(), static_cast<size_t>(jpeg.size())));
      target.WrittenName = written.Name;
      target.Error = written.StoredError;
      return true;
    } catch (const std::exception& error) {
      target.Error = error.what();
      return false;
    }
  };
  jobs.LoadResult = [](const std::filesystem::path& name, const std::atomic<bool>& stop) {
    // Parsed as it is read, wherever it lies: a long result never sits in
    // memory as text too, and the recognised frames, most of it, never in
    // the model.
    TQZResultOutline outline;
    try {
      crn::ReadWorkspaceFile(
          name, kMaxResultFileBytes,
          [&](crn::json::ByteSource& ABytes) {
            outline = ReadMotionResultOutlineSource(ABytes, kReviewMovingGapMs, &stop);
          },
          &stop);
    } catch (const crn::EStopped&) {
      return TQZResultOutline();
    }
    return outline;
  };
  return jobs;
}

TCRNVideoListWorkers::TCRNVideoListWorkers(crn::Dispatcher& ADispatcher)
    : FDispatcher(ADispatcher), FJobs(TCRNVideoListJobs::Standard()) {}

TCRNVideoListWorkers::~TCRNVideoListWorkers() {
  StopThumbnailWorker();
  StopResultWorker();
}

void TCRNVideoListWorkers::SetProject(TCRNProject* AProject) {
  if (AProject == FProject) return;
  StopThumbnailWorker();
  StopResultWorker();
  FProject = AProject;
  ClearCaches();
}

void TCRNVideoListWorkers::Changed() {
  if (OnChanged) OnChanged();
}

void TCRNVideoListWorkers::Log(const std::string& ALine) {
  if (OnLog) OnLog(ALine);
}

const QImage* TCRNVideoListWorkers::CachedThumbnail(const TCRNProjectFile* AFile, bool& ARequested) {
  if (!AFile) return nullptr;
  const std::string key = FileKey(*AFile);
  if (key.empty()) return nullptr;
  Touch(key);
  if (FileNeedsMetadata(*AFile) && !ARequested && !IsMetadataSkipped(key)) {
    ARequested = true;
    QueueThumbnail(*AFile);
  }
  if (auto it = FThumbnailCache.find(key); it != FThumbnailCache.end()) return &it->second;
  // The worker reads a thumbnail that is already on disk too, so painting
  // never touches a file; a failure is remembered and never retried here.
  if (!ARequested && !ThumbnailFailedFor(*AFile) && !ThumbnailFileFor(FProject, *AFile).empty()) {
    ARequested = true;
    QueueThumbnail(*AFile);
  }
  return nullptr;
}

void TCRNVideoListWorkers::QueueThumbnail(const TCRNProjectFile& AFile) {
  if (FThumbnail.Context) return;
  auto context = std::make_shared<ThumbnailContext>();
  context->SourceName = AFile.SourceFileName;
  context->DisplayName = AFile.DisplayName;
  context->TargetName = ThumbnailFileFor(FProject, AFile);
  if (FProject && !context->TargetName.empty()) {
    TCRNThumbnailTarget& target = context->Target;
    target.ProjectRoot = FProject->ProjectRoot();
    if (!AFile.FileId.empty()) target.DefaultName = crn::DefaultArtefactName(crn::ArtefactKind::Thumbnail, AFile.FileId);
    target.Name = AFile.ThumbnailFileName.empty() ? target.DefaultName : AFile.ThumbnailFileName;
  }
  context->Key = FileKey(AFile);
  context->NeedsMetadata = FileNeedsMetadata(AFile) && !IsMetadataSkipped(context->Key);
  context->MakeThumbnail = !context->TargetName.empty() && !FThumbnailCache.contains(context->Key) &&
                           !ThumbnailFailedFor(AFile);
  if (!context->NeedsMetadata && !context->MakeThumbnail) return;

  FThumbnail.Context = context;
  FThumbnail.Thread = std::thread([this, context, jobs = FJobs] {
    crn::NameThisThread("thumbnails");
    ThumbnailContext& c = *context;
    if (c.NeedsMetadata) {
      try {
        c.MetadataOk = jobs.BuildFingerprint(c.SourceName, c.Fingerprint, c.MetadataError, c.StopRequested);
      } catch (...) {
        c.MetadataOk = false;
        c.MetadataError = crn::ExceptionText(std::current_exception());
      }
    }
    if (c.MakeThumbnail) {
      try {
        c.Ok = jobs.CreateThumbnail(c.SourceName, c.Target, c.StopRequested);
        // Decoded here so that painting only ever draws a finished picture.
        // Read as a regular file: a FIFO left where the thumbnail should be
        // would hold this worker, and the list's Stop with it, for ever.
        if (c.Ok) {
          const std::optional<std::string> bytes = crn::ReadFileBytes(
              c.Target.ProjectRoot / crn::NormalArtefactName(c.Target.WrittenName), c.StopRequested);
          if (!bytes || !c.Image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()),
                                              static_cast<int>(bytes->size())))
            c.Image = QImage();
        }
      } catch (...) {
        c.Ok = false;
        c.Image = QImage();
      }
    }
    // Always answers, so the slot is freed whatever happened above.
    FDispatcher.Queue([this, context] {
      if (context->StopRequested.load()) return;  // the list was stopped or rebound
      ApplyThumbnailResult(context);
    });
  });
}

void TCRNVideoListWorkers::ApplyThumbnailResult(const std::shared_ptr<ThumbnailContext>& AContext) {
  if (FThumbnail.Context != AContext) return;
  ThumbnailContext& c = *AContext;
  TCRNProjectFile* applied = nullptr;
  std::vector<TCRNProjectFile*> rechecked;  // later files checked again against this one
  if (c.NeedsMetadata && FProject) {
    TCRNProjectFile* file = FProject->FindFileById(c.Key);
    // Only while the entry still describes the very source that was read.
    if (file && crn::SameText(file->SourceFileName, c.SourceName) &&
        crn::SameText(ComputeProjectFileId(c.SourceName), c.Key)) {
      rechecked = FProject->ApplyVideoMetadata(file, c.Fingerprint, c.MetadataError, c.MetadataOk);
      applied = file;
    } else {
      FMetadataSkipped.insert(FoldCase(c.Key));
    }
  }
  TCRNProjectFile* renamed = nullptr;
  if (c.MakeThumbnail) {
    if (c.Ok && !c.Image.isNull() && c.Image.width() > 0 && c.Image.height() > 0)
      FThumbnailCache[c.Key] = c.Image;
    else
      FThumbnailFailures[FoldCase(c.Key)] = c.SourceName;
    const TCRNThumbnailTarget& target = c.Target;
    if (!target.Error.empty() && c.Ok) {
      // The disk refused the entry's name: the entry takes the default name,
      // under which the thumbnail now is.
      TCRNProjectFile* file = FProject ? FProject->FindFileById(c.Key) : nullptr;
      if (file && file->SourceFileName == c.SourceName && file->ThumbnailFileName == target.Name) {
        file->ThumbnailFileName = target.WrittenName;
        renamed = file;
      }
      Log(crn::Format("The thumbnail name \"%s\" of %s could not be written (%s); the default name %s is used.",
                      crn::ShownName(target.Name), c.DisplayName, target.Error, target.WrittenName));
    } else if (!target.Error.empty()) {
      Log(crn::Format("The thumbnail of %s was not written: %s", c.DisplayName, target.Error));
    }
  }
  if (FThumbnail.Thread.joinable()) FThumbnail.Thread.join();
  FThumbnail.Context.reset();

  // The owner saves the project: metadata of many files arrive one by one,
  // and it coalesces them into one save.
  if (OnMetadataReady) {
    if (applied) OnMetadataReady(applied);
    for (TCRNProjectFile* file : rechecked) OnMetadataReady(file);
    if (renamed && renamed != applied) OnMetadataReady(renamed);
  }
  Changed();
}

const TQZMotionAnalysisResult* TCRNVideoListWorkers::CachedAnalysisResult(const TCRNProjectFile* AFile) {
  if (!FProject || !AFile || AFile->ResultJsonFileName.empty()) return nullptr;
  const std::string key = FileKey(*AFile);
  std::string name;
  try {
    name = FProject->ResolveProjectFileName(AFile->ResultJsonFileName).string();
  } catch (const std::exception&) {
    return nullptr;
  }
  const TQZMotionAnalysisResult* result = nullptr;
  int32_t revision = 0;
  Touch(key);
  auto it = FResultCache.find(key);
  if (it != FResultCache.end()) {
    TCRNVideoFileResultCache& entry = *it->second;
    result = entry.AnalysisResult.get();
    if (crn::SameText(entry.JsonFileName, name) && !entry.NeedsReload) return result;
    revision = entry.Revision;
  } else {
    auto entry = std::make_unique<TCRNVideoFileResultCache>();
    entry->NeedsReload = true;
    FResultCache.emplace(key, std::move(entry));
  }
  // The window's read of the shown file brings the entry.
  if (!FResult.Context && !FAwaitedResults.contains(key)) StartResultLoad(key, name, revision);
  return result;
}

void TCRNVideoListWorkers::StartResultLoad(const std::string& AKey, const std::string& AJsonFileName,
                                           int32_t ARevision) {
  auto context = std::make_shared<ResultContext>();
  context->JsonFileName = AJsonFileName;
  context->Key = AKey;
  context->Revision = ARevision;
  FResult.Context = context;
  FResult.Thread = std::thread([this, context, jobs = FJobs] {
    crn::NameThisThread("strip-reader");
    ResultContext& c = *context;
    try {
      // A missing file is a failed load, remembered until the file's result
      // changes, so that painting never has to look at the disk.
      if (crn::WorkspaceFileExists(c.JsonFileName)) {
        c.ModifiedUtc = FileTimeUtcText(c.JsonFileName);
        TQZResultOutline outline = jobs.LoadResult(c.JsonFileName, c.StopRequested);
        c.Loaded.AnalysisResult = std::move(outline.Result);
        c.Loaded.MovingIntervals = std::move(outline.MovingIntervals);
        // A stopped load (perhaps half a large result) is freed here, not by
        // the completion on the main thread.
        if (c.StopRequested.load()) {
          c.Loaded.AnalysisResult.reset();
          c.Loaded.MovingIntervals.clear();
        }
        if (c.Loaded.AnalysisResult) {
          c.Loaded.Peaks = BuildPeakBuckets(*c.Loaded.AnalysisResult);
          // The strip draws the peaks and the events: the rest goes here,
          // off the main thread, and is not kept.
          CondenseForStrip(c.Loaded);
        }
      }
    } catch (...) {
      c.Loaded.AnalysisResult.reset();
      c.Loaded.Peaks.clear();
      c.Loaded.MovingIntervals.clear();
    }
    FDispatcher.Queue([this, context] {
      if (context->StopRequested.load()) return;
      ApplyLoadedResult(context);
    });
  });
}

void TCRNVideoListWorkers::ApplyLoadedResult(const std::shared_ptr<ResultContext>& AContext) {
  if (FResult.Context != AContext) return;
  ResultContext& c = *AContext;
  auto it = FResultCache.find(c.Key);
  // A result that changed while it loaded is loaded again: its entry keeps
  // its mark and the next paint starts over with the new revision.
  if (it != FResultCache.end() && it->second->Revision == c.Revision) {
    auto entry = std::make_unique<TCRNVideoFileResultCache>();
    entry->JsonFileName = c.JsonFileName;
    entry->ModifiedUtc = c.ModifiedUtc;
    entry->Revision = c.Revision;
    entry->LoadFailed = !c.Loaded.AnalysisResult;
    entry->AnalysisResult = std::move(c.Loaded.AnalysisResult);
    entry->Peaks = std::move(c.Loaded.Peaks);
    entry->MovingIntervals = std::move(c.Loaded.MovingIntervals);
    ReleaseEntry(std::exchange(it->second, std::move(entry)));
  }
  c.Loaded.AnalysisResult.reset();
  if (FResult.Thread.joinable()) FResult.Thread.join();
  FResult.Context.reset();
  Changed();
}

TCRNVideoFileResultCache* TCRNVideoListWorkers::ResultEntry(const std::string& AKey) {
  auto it = FResultCache.find(AKey);
  return it == FResultCache.end() ? nullptr : it->second.get();
}

void TCRNVideoListWorkers::InvalidateResult(const std::string& AFileId) {
  if (TCRNVideoFileResultCache* entry = ResultEntry(AFileId)) {
    ++entry->Revision;
    entry->NeedsReload = true;
  }
}

void TCRNVideoListWorkers::AwaitShownResult(const std::string& AKey) {
  if (AKey.empty()) return;
  auto it = FResultCache.find(AKey);
  if (it == FResultCache.end()) {
    // Made now, so that a change of the result during the read raises its
    // revision and the read's entry is not taken.
    auto entry = std::make_unique<TCRNVideoFileResultCache>();
    entry->NeedsReload = true;
    it = FResultCache.emplace(AKey, std::move(entry)).first;
  }
  FAwaitedResults[AKey] = it->second->Revision;
}

void TCRNVideoListWorkers::ShownResultRead(const std::string& AKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry) {
  const auto awaited = FAwaitedResults.find(AKey);
  if (awaited == FAwaitedResults.end()) {
    // Not waited for any more (the list was rebound meanwhile).
    ReleaseEntry(std::move(AEntry));
    return;
  }
  const int32_t revision = awaited->second;
  FAwaitedResults.erase(awaited);
  const auto it = FResultCache.find(AKey);
  if (AEntry && it != FResultCache.end() && it->second->Revision == revision) {
    AEntry->Revision = revision;
    AEntry->NeedsReload = false;
    AEntry->LoadFailed = !AEntry->AnalysisResult;
    ReleaseEntry(std::exchange(it->second, std::move(AEntry)));
  } else {
    ReleaseEntry(std::move(AEntry));
  }
  // Either the entry is there to draw, or the next paint reads the file.
  Changed();
}

void TCRNVideoListWorkers::DropTimelineDibs() {
  for (auto& [key, entry] : FResultCache) entry->TimelineDib = QImage();
}

void TCRNVideoListWorkers::TrimCaches(size_t AShownFiles) {
  const size_t keep = std::max(kVideoListCachedFiles, 4 * AShownFiles);
  if (FThumbnailCache.size() <= keep && FResultCache.size() <= keep) return;
  const auto lastUse = [this](const std::string& AKey) {
    const auto it = FLastUse.find(AKey);
    return it == FLastUse.end() ? uint64_t{0} : it->second;
  };
  // The use before which a cache's keys go: its keep-th newest.
  const auto cutOff = [&](const auto& ACache, const auto& AKept) {
    std::vector<uint64_t> uses;
    uses.reserve(ACache.size());
    for (const auto& [key, value] : ACache)
      if (!AKept(key)) uses.push_back(lastUse(key));
    if (uses.size() <= keep) return uint64_t{0};
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(uses.size() - keep), uses.end());
    return uses[uses.size() - keep];
  };
  const auto never = [](const std::string&) { return false; };
  if (FThumbnailCache.size() > keep) {
    const uint64_t before = cutOff(FThumbnailCache, never);
    std::erase_if(FThumbnailCache, [&](const auto& AItem) { return lastUse(AItem.first) < before; });
  }
  if (FResultCache.size() > keep) {
    const auto awaited = [this](const std::string& AKey) { return FAwaitedResults.contains(AKey); };
    const uint64_t before = cutOff(FResultCache, awaited);
    for (auto it = FResultCache.begin(); it != FResultCache.end();) {
      if (!awaited(it->first) && lastUse(it->first) < before) {
        ReleaseEntry(std::move(it->second));
        it = FResultCache.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::erase_if(FLastUse, [this](const auto& AItem) {
    return !FThumbnailCache.contains(AItem.first) && !FResultCache.contains(AItem.first);
  });
}

template <typename Job>
void TCRNVideoListWorkers::Stop(Slot<Job>& ASlot) {
  // The completion it may have queued sees the flag and does nothing.
  if (ASlot.Context) {
    ASlot.Context->StopRequested.store(true);
    ASlot.Context->StopRequested.notify_all();  // for jobs that wait on it
  }
  if (ASlot.Thread.joinable()) ASlot.Thread.join();
  ASlot.Context.reset();
}

void TCRNVideoListWorkers::StopThumbnailWorker() { Stop(FThumbnail); }

void TCRNVideoListWorkers::StopResultWorker() { Stop(FResult); }

void TCRNVideoListWorkers::ClearCaches() {
  StopResultWorker();
  FThumbnailCache.clear();
  for (auto& [key, entry] : FResultCache) ReleaseEntry(std::move(entry));
  FResultCache.clear();
  FLastUse.clear();
  FAwaitedResults.clear();
  FThumbnailFailures.clear();
  FMetadataSkipped.clear();
}

bool TCRNVideoListWorkers::IsThumbnailFailure(const std::string& AKey) const {
  return FThumbnailFailures.contains(FoldCase(AKey));
}

bool TCRNVideoListWorkers::ThumbnailFailedFor(const TCRNProjectFile& AFile) const {
  const auto it = FThumbnailFailures.find(FoldCase(FileKey(AFile)));
  return it != FThumbnailFailures.end() && it->second == AFile.SourceFileName;
}

bool TCRNVideoListWorkers::IsMetadataSkipped(const std::string& AKey) const {
  return FMetadataSkipped.contains(FoldCase(AKey));
}

void TCRNVideoListWorkers::PutThumbnail(const std::string& AKey, QImage AImage) {
  FThumbnailCache[AKey] = std::move(AImage);
}

void TCRNVideoListWorkers::PutResultEntry(const std::string& AKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry) {
  if (AEntry && AEntry->AnalysisResult && AEntry->MovingIntervals.size() != AEntry->AnalysisResult->Events().size())
    CondenseForStrip(*AEntry);
  ReleaseEntry(std::exchange(FResultCache[AKey], std::move(AEntry)));
}

void TCRNVideoListWorkers::ReleaseEntry(std::unique_ptr<TCRNVideoFileResultCache> entry) {
  if (!entry) return;
  entry->TimelineDib = QImage();  // counted where it was made
  FReleaser.Release(std::shared_ptr<TCRNVideoFileResultCache>(std::move(entry)));
}
