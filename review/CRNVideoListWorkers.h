#pragma once
// The video list's background work: thumbnails (with a file's metadata and
// fingerprint on first sight) and saved results condensed for the result
// strip. Two dedicated threads at most, one per kind, each started from a
// lookup that painting makes; their completions come back through the
// dispatcher and are applied on the main thread only while the project and
// the entry are still the ones they were started for. Painting only looks
// up the caches here: it never reads or decodes a file.
#include <QImage>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultReader.h"
#include "platform/Threading.h"
#include "project/CRNVideoFingerprint.h"

class TCRNProject;
struct TCRNProjectFile;

namespace crn {
class Dispatcher;
}

inline constexpr int32_t kResultPeakBucketCount = 512;
// How many files' thumbnails and saved results the list keeps at least: those
// of the cards looked up last. An archive's list is paged through end to end,
// and a card that comes back into view has its pictures made again.
inline constexpr size_t kVideoListCachedFiles = 256;

// One file's saved result as the list shows it.
struct TCRNVideoFileResultCache {
  std::string JsonFileName;  // absolute name the entry was loaded from
  std::string ModifiedUtc;   // last-write time of that file when it was read
  bool LoadFailed = false;
  bool NeedsReload = false;
  int32_t Revision = 0;  // raised by every change of the file's result
  QImage TimelineDib;    // the rendered strip, at its exact size, or null
  // What the strip draws of the result: its events, without the samples,
  // recognised frames and tracks (see CondenseForStrip).
  std::unique_ptr<TQZMotionAnalysisResult> AnalysisResult;
  std::vector<double> Peaks;  // peak intensity in percent per bucket
  // The moving intervals of each event of AnalysisResult, in its order.
  std::vector<std::vector<TQZMotionTimeInterval>> MovingIntervals;

  TCRNVideoFileResultCache();
  ~TCRNVideoFileResultCache();
};

// The file id, or the source name when the id is empty.
std::string FileKey(const TCRNProjectFile& AFile);
// The file was never fingerprinted nor checked.
bool FileNeedsMetadata(const TCRNProjectFile& AFile);
// The file's stored thumbnail name made absolute, else the id and ".jpg" in
// the project's thumbnail folder, else empty.
std::string ThumbnailFileFor(const TCRNProject* AProject, const TCRNProjectFile& AFile);

// The strongest motion along the result's duration in 512 buckets, in
// percent of the result's intensity reference. Samples without motion leave
// their bucket alone.
std::vector<double> BuildPeakBuckets(const TQZMotionAnalysisResult& AResult);
// The bucket of a sample time (clamped to the last bucket at the end).
int32_t PeakBucketIndex(int64_t ATimeMs, int64_t ADurationMs, int32_t ABucketCount = kResultPeakBucketCount);
// Works out the moving intervals of the entry's events (unless it holds one
// list per event already: an outline's), then drops what the
// strip never draws: the samples (the peaks stand for them), the recognised
// frames and the tracks, most of a large result. The entry is left small to
// keep and cheap to free, whatever thread it ends on.
void CondenseForStrip(TCRNVideoFileResultCache& entry);
// The entry the list makes of the result file AJsonFileName (named as the
// list resolves it), from a whole result parsed from that file and not yet
// changed: what the list's own outline read of the file gives. AParsed is
// left as it was.
std::unique_ptr<TCRNVideoFileResultCache> MakeStripEntry(const std::string& AJsonFileName,
                                                         TQZMotionAnalysisResult& AParsed);

// Where the list makes one file's thumbnail: under the entry's name inside
// the project's folder, or, when the disk refuses that name, under the
// default one.
struct TCRNThumbnailTarget {
  std::filesystem::path ProjectRoot;
  std::string Name;         // relative to ProjectRoot: the entry's name, else the default
  std::string DefaultName;  // relative: "Thumbnails/<file id>.jpg"
  // What the job did.
  std::string WrittenName;  // the name the thumbnail is under, when there is one
  std::string Error;        // why Name or its folder was refused; empty when neither was
};

// What the worker threads run. Each gets a stop flag that is set when the
// list stops the worker; the work may end early then.
struct TCRNVideoListJobs {
  std::function<bool(const std::string& ASource, TCRNVideoFingerprint& AFingerprint, std::string& AMessage,
                     const std::atomic<bool>& AStop)>
      BuildFingerprint;
  // True when the thumbnail exists afterwards (made now or before).
  std::function<bool(const std::string& ASource, TCRNThumbnailTarget& ATarget, const std::atomic<bool>& AStop)>
      CreateThumbnail;
  // A file's outline (a whole result converts to one).
  std::function<TQZResultOutline(const std::filesystem::path& AFileName, const std::atomic<bool>& AStop)> LoadResult;

  // Fingerprints, thumbnails and result files as the program makes them.
  static TCRNVideoListJobs Standard();
};

class TCRNVideoListWorkers {
 public:
  explicit TCRNVideoListWorkers(crn::Dispatcher& ADispatcher);
  // Stops and joins both workers.
  ~TCRNVideoListWorkers();
  TCRNVideoListWorkers(const TCRNVideoListWorkers&) = delete;
  TCRNVideoListWorkers& operator=(const TCRNVideoListWorkers&) = delete;

  // Takes effect for workers started afterwards.
  void SetJobs(TCRNVideoListJobs AJobs) { FJobs = std::move(AJobs); }

  TCRNProject* Project() const { return FProject; }
  // Stops and joins both workers, then drops every cache and remembered
  // failure: nothing of the old project reaches the new one.
  void SetProject(TCRNProject* AProject);

  // Something the list shows has changed: repaint.
  std::function<void()> OnChanged;
  // A file's entry changed here (its metadata were applied to the project,
  // or its thumbnail took the default name); saving it is the owner's.
  std::function<void(TCRNProjectFile* AFile)> OnMetadataReady;
  // A line for the log: a thumbnail that could not be written where its
  // entry names it.
  std::function<void(const std::string& ALine)> OnLog;

  // The file's thumbnail, or null. May start the thumbnail worker, unless
  // ARequested is already set (one request per paint); sets it when asking.
  const QImage* CachedThumbnail(const TCRNProjectFile* AFile, bool& ARequested);
  // The file's loaded result while its entry is current or being reloaded,
  // null otherwise. May start the result loader.
  const TQZMotionAnalysisResult* CachedAnalysisResult(const TCRNProjectFile* AFile);
  TCRNVideoFileResultCache* ResultEntry(const std::string& AKey);
  // The file's result changed: its entry is loaded again, the old one shown
  // until then.
  void InvalidateResult(const std::string& AFileId);
  // Forgets every rendered strip (colours changed).
  void DropTimelineDibs();
  // One paint's lookups are done: beyond kVideoListCachedFiles, or four
  // times AShownFiles when that is more, the thumbnails and results looked up
  // longest ago are dropped (a result the window is reading for the list is
  // kept).
  void TrimCaches(size_t AShownFiles);
  size_t CachedThumbnailCount() const { return FThumbnailCache.size(); }
  size_t CachedResultCount() const { return FResultCache.size(); }

  void StopThumbnailWorker();
  void StopResultWorker();
  // Stops the result worker and drops thumbnails, result entries and
  // remembered failures.
  void ClearCaches();

  bool ThumbnailWorkerBusy() const { return FThumbnail.Context != nullptr; }
  bool ResultWorkerBusy() const { return FResult.Context != nullptr; }
  bool IsThumbnailFailure(const std::string& AKey) const;
  // The file's thumbnail failed for its present source. A source the user
  // located since is tried again.
  bool ThumbnailFailedFor(const TCRNProjectFile& AFile) const;
  bool IsMetadataSkipped(const std::string& AKey) const;

  // The window reads the file's result for the video it shows, and hands
  // the strip's entry made of that read over: until then the list does not
  // read that file itself.
  void AwaitShownResult(const std::string& AKey);
  // The window's read of the file ended: AEntry is the entry made of it, or
  // null (the read failed, was stopped or superseded), and the list then
  // reads the file itself as it does any other. An entry of a result that
  // changed meanwhile is dropped the same way.
  void ShownResultRead(const std::string& AKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry);
  bool AwaitingShownResult(const std::string& AKey) const { return FAwaitedResults.contains(AKey); }

  // Seeds the caches with ready data (benchmarks, tests).
  void PutThumbnail(const std::string& AKey, QImage AImage);
  void PutResultEntry(const std::string& AKey, std::unique_ptr<TCRNVideoFileResultCache> AEntry);

 private:
  struct ThumbnailContext;
  struct ResultContext;
  template <typename Job>
  struct Slot {
    std::thread Thread;
    std::shared_ptr<Job> Context;
  };

  void QueueThumbnail(const TCRNProjectFile& AFile);
  void ApplyThumbnailResult(const std::shared_ptr<ThumbnailContext>& AContext);
  void StartResultLoad(const std::string& AKey, const std::string& AJsonFileName, int32_t ARevision);
  // Frees a result entry off the main thread (its strip picture here).
  void ReleaseEntry(std::unique_ptr<TCRNVideoFileResultCache> entry);
  void ApplyLoadedResult(const std::shared_ptr<ResultContext>& AContext);
  template <typename Job>
  static void Stop(Slot<Job>& ASlot);
  void Changed();
  void Log(const std::string& ALine);
  void Touch(const std::string& AKey) { FLastUse[AKey] = ++FUseClock; }

  crn::Dispatcher& FDispatcher;
  // Frees dropped result entries: even condensed, a day's entry is many
  // small blocks inside the memory its loading filled, and freeing them hands
  // that memory back, which is no work for the window's thread.
  crn::BackgroundReleaser FReleaser;
  TCRNVideoListJobs FJobs;
  TCRNProject* FProject = nullptr;
  Slot<ThumbnailContext> FThumbnail;
  Slot<ResultContext> FResult;
  std::unordered_map<std::string, QImage> FThumbnailCache;
  std::unordered_map<std::string, std::unique_ptr<TCRNVideoFileResultCache>> FResultCache;
  // When each key of the two caches was last looked up.
  std::unordered_map<std::string, uint64_t> FLastUse;
  uint64_t FUseClock = 0;
  // Files whose result the window is reading, each with its entry's
  // revision when the read started.
  std::unordered_map<std::string, int32_t> FAwaitedResults;
  // Keys in lower case (compared ignoring case), each with the source name
  // whose thumbnail failed.
  std::unordered_map<std::string, std::string> FThumbnailFailures;
  // Files whose gathered metadata could not be applied (their source no
  // longer matches their id, or they have no id): not fingerprinted again
  // while this project stays bound.
  std::unordered_set<std::string> FMetadataSkipped;
};
