// The video list's two background workers against a run-loop dispatcher:
// thumbnails and metadata from generated clips, saved results condensed into
// peak buckets, revisions, rebinding while work runs, and jobs that throw.
#include "review/CRNVideoListWorkers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "motion/QZMotionEvents.h"
#include "motion/QZMotionResultFile.h"
#include "platform/Dispatcher.h"
#include "platform/TextFiles.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "tests/motion/RichMotionResult.h"
#include "tests/common/NotRegularFiles.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTimeout = std::chrono::minutes(2);

class VideoListWorkers : public ::testing::Test {
 protected:
  VideoListWorkers() {
    FWorkers.OnChanged = [this] { ++FChanged; };
    FWorkers.OnMetadataReady = [this](TCRNProjectFile* file) { FReady.push_back(file); };
  }

  // A copy of a generated clip in a scratch folder, added without metadata.
  TCRNProjectFile* AddClip(TCRNProject& project, const std::string& name) {
    const fs::path copy = FSources / name;
    fs::copy_file(crn::test::TestsrcClip("320x180", 3), copy, fs::copy_options::overwrite_existing);
    std::string message;
    TCRNProjectFile* file = project.AddVideoFile(copy.string(), message, false);
    EXPECT_NE(file, nullptr) << message;
    return file;
  }

  bool WaitIdle() {
    return FDispatcher.RunUntil([this] { return !FWorkers.ThumbnailWorkerBusy() && !FWorkers.ResultWorkerBusy(); },
                                kTimeout);
  }

  // One paint's worth of lookups over every file, until no worker runs.
  void PaintUntilIdle(TCRNProject& project, int rounds = 10) {
    for (int i = 0; i < rounds; ++i) {
      bool requested = false;
      for (const auto& file : project.Files()) {
        FWorkers.CachedThumbnail(file.get(), requested);
        FWorkers.CachedAnalysisResult(file.get());
      }
      if (!FWorkers.ThumbnailWorkerBusy() && !FWorkers.ResultWorkerBusy()) return;
      ASSERT_TRUE(WaitIdle());
    }
  }

  crn::test::UserFoldersInScratch FFolders;
  crn::test::ScratchDir FSourcesDir;
  fs::path FSources = FSourcesDir.Path();
  crn::RunLoopDispatcher FDispatcher;
  std::unique_ptr<TCRNProject> FProject = TCRNProject::CreateNew("List");
  TCRNVideoListWorkers FWorkers{FDispatcher};
  int FChanged = 0;
  std::vector<TCRNProjectFile*> FReady;
};

// A result of 10 s with motion samples at known places, saved as a file.
fs::path SaveResult(const fs::path& name) {
  TQZMotionAnalysisResult result;
  result.DurationMs = 10000;
  // Intensity: (4 x area) / 220 x 100 percent with a reference of 100.
  result.AddSample({0, 0, true, 0, 5.5});        // 10 %
  result.AddSample({5000, 1, true, 0, 11});      // 20 % at half the duration
  result.AddSample({5005, 2, true, 0, 5.5});     // weaker, same bucket
  result.AddSample({7000, 3, false, 900, 50});   // no motion: ignored
  result.AddSample({10000, 4, true, 0, 33});     // 60 % at the very end
  auto event = std::make_unique<TQZMotionEvent>();
  event->StartTimeMs = 4000;
  event->EndTimeMs = 6000;
  // Recognised frames: something moves at 4200 and 4600 ms, stands still at
  // 5000 ms and moves again at 5800 ms (two moving intervals).
  for (const auto& [timeMs, moving] : {std::pair<int64_t, bool>{4200, true}, {4600, true}, {5000, false}, {5800, true}}) {
    TQZDetectedObject object;
    object.ClassId = 2;
    object.ClassName = "car";
    object.IsMovingTrack = moving;
    event->AddAIFrame(timeMs, 320, 180)->Detections().push_back(object);
  }
  event->AITracks().push_back(std::make_unique<TQZAITrackInfo>());
  result.Events().push_back(std::move(event));
  result.SaveToJson(name);
  return name;
}

}  // namespace

TEST(VideoListPeaks, BucketIndexesAndCondensing) {
  struct Case {
    int64_t time, duration;
    int32_t bucket;
  };
  for (const Case& c : {Case{10000, 10000, 511}, Case{5000, 10000, 256}, Case{0, 10000, 0}, Case{-50, 10000, 0},
                        Case{20000, 10000, 511}, Case{9999, 10000, 511}, Case{19, 10000, 0}, Case{20, 10000, 1},
                        Case{5, 0, 511}, Case{0, 0, 0}, Case{0, -5, 0}})
    EXPECT_EQ(PeakBucketIndex(c.time, c.duration), c.bucket) << c.time << "/" << c.duration;

  crn::test::ScratchDir dir;
  const auto result = TQZMotionAnalysisResult::LoadFromJson(SaveResult(dir / "r.motion.json"));
  const std::vector<double> peaks = BuildPeakBuckets(*result);
  ASSERT_EQ(peaks.size(), 512u);
  EXPECT_NEAR(peaks[0], 10, 1e-9);
  EXPECT_NEAR(peaks[256], 20, 1e-9);
  EXPECT_NEAR(peaks[511], 60, 1e-9);
  EXPECT_EQ(peaks[358], 0);  // the sample without motion at 7 s
  int nonZero = 0;
  for (double p : peaks) nonZero += p > 0;
  EXPECT_EQ(nonZero, 3);

  // A recorder's clock an hour in: the peaks spread over the strip as over
  // the timeline, over the recording's own 10 s.
  TQZMotionAnalysisResult late;
  late.StreamStartMs = 3600000;
  late.DurationMs = 10000;
  late.AddSample({3602000, 50, true, 0, 11});   // 2 s in: a fifth of the range
  late.AddSample({3605000, 125, true, 0, 5.5});  // half
  late.AddSample({3610000, 250, true, 0, 33});  // the end
  const std::vector<double> latePeaks = BuildPeakBuckets(late);
  EXPECT_NEAR(latePeaks[102], 20, 1e-9);
  EXPECT_NEAR(latePeaks[256], 10, 1e-9);
  EXPECT_NEAR(latePeaks[511], 60, 1e-9);

  TQZMotionAnalysisResult noDuration;  // still condenses, everything in the last bucket
  noDuration.AddSample({5, 0, true, 0, 11});
  EXPECT_NEAR(BuildPeakBuckets(noDuration)[511], 20, 1e-9);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, ThumbnailAndMetadataOfAGeneratedClip) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  FWorkers.SetProject(FProject.get());
  ASSERT_TRUE(FileNeedsMetadata(*file));

  bool requested = false;
  EXPECT_EQ(FWorkers.CachedThumbnail(file, requested), nullptr);
  EXPECT_TRUE(requested);
  EXPECT_TRUE(FWorkers.ThumbnailWorkerBusy());
  ASSERT_TRUE(WaitIdle());

  EXPECT_FALSE(FileNeedsMetadata(*file));
  EXPECT_EQ(file->Width, 320);
  EXPECT_EQ(file->Status, pfsMetadataReady);
  ASSERT_EQ(FReady.size(), 1u);
  EXPECT_EQ(FReady[0], file);
  // Saving is the owner's, which coalesces the arrivals of many files.
  EXPECT_FALSE(fs::exists(FProject->ProjectFileName()));
  EXPECT_EQ(FChanged, 1);

  const fs::path jpeg = FProject->ThumbnailsPath() / (file->FileId + ".jpg");
  EXPECT_TRUE(fs::exists(jpeg));
  requested = false;
  const QImage* image = FWorkers.CachedThumbnail(file, requested);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(176, 99));
  EXPECT_FALSE(requested);
  EXPECT_FALSE(FWorkers.ThumbnailWorkerBusy());
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, ThumbnailOnDiskIsReadByTheWorkerWithoutFingerprinting) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->FingerprintJson = "{}";
  file->CameraCheckStatus = ccsCompatible;
  const fs::path jpeg = FProject->ThumbnailsPath() / (file->FileId + ".jpg");
  fs::create_directories(jpeg.parent_path());
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(Qt::green);
  ASSERT_TRUE(picture.save(QString::fromStdString(jpeg.string()), "JPG"));
  file->ThumbnailFileName = "Thumbnails/" + file->FileId + ".jpg";  // the project holds it already

  int fingerprints = 0, thumbnails = 0;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  jobs.BuildFingerprint = [&](auto&&...) { return ++fingerprints, false; };
  auto make = jobs.CreateThumbnail;
  jobs.CreateThumbnail = [&](const std::string& s, TCRNThumbnailTarget& t, const std::atomic<bool>& stop) {
    ++thumbnails;
    return make(s, t, stop);
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  bool requested = false;
  const QImage* image = FWorkers.CachedThumbnail(file, requested);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(64, 48));
  EXPECT_EQ(fingerprints, 0);
  EXPECT_EQ(thumbnails, 1);
  EXPECT_TRUE(FReady.empty());
  EXPECT_FALSE(fs::exists(FProject->ProjectFileName()));  // nothing to save
}

// A FIFO where the thumbnail should be is no picture: the worker answers
// at once instead of waiting for a writer that never comes.
TEST_F(VideoListWorkers, FifoWhereTheThumbnailShouldBeIsAFailureNotAHang) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->FingerprintJson = "{}";
  file->CameraCheckStatus = ccsCompatible;
  const fs::path jpeg = FProject->ThumbnailsPath() / (file->FileId + ".jpg");
  fs::create_directories(jpeg.parent_path());
  ASSERT_TRUE(crn::test::MakeFifo(jpeg));
  FWorkers.SetProject(FProject.get());
  bool requested = false;
  FWorkers.CachedThumbnail(file, requested);
  const bool idle = WaitIdle();
  if (!idle) {  // release the stuck reader so the fixture can end
    const int writer = ::open(jpeg.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    WaitIdle();
  }
  ASSERT_TRUE(idle) << "the thumbnail worker waited on the FIFO";
  EXPECT_EQ(FWorkers.CachedThumbnail(file, requested), nullptr);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, FailedThumbnailIsTriedOncePerBinding) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  int thumbnails = 0;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  jobs.CreateThumbnail = [&](auto&&...) { return ++thumbnails, false; };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  PaintUntilIdle(*FProject);
  EXPECT_EQ(thumbnails, 1);
  EXPECT_TRUE(FWorkers.IsThumbnailFailure(file->FileId));
  std::string lower = file->FileId;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(FWorkers.IsThumbnailFailure(lower));

  FWorkers.SetProject(nullptr);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  EXPECT_EQ(thumbnails, 2);
}

// Cards seen from the bottom up: the metadata of the last file arrive first,
// yet the first file in the list ends as the camera reference and every
// file carries the message that adding them one by one gives; a file checked
// again is reported again.
// ctest-labels: threaded
TEST_F(VideoListWorkers, CameraChecksFollowTheListWhateverOrderTheCardsAreSeen) {
  const fs::path wide = crn::test::TestsrcClip("320x180", 3);
  const fs::path small = crn::test::TestsrcClip("160x120", 3);
  std::vector<std::string> names;
  for (const auto& [name, clip] : {std::pair{"1.mp4", wide}, {"2.mp4", small}, {"3.mp4", wide}}) {
    const fs::path copy = FSources / name;
    fs::copy_file(clip, copy, fs::copy_options::overwrite_existing);
    names.push_back(copy.string());
  }
  TCRNProject added;
  ASSERT_EQ(added.AddVideoFiles(names), 3);
  for (const std::string& name : names) {
    std::string message;
    ASSERT_NE(FProject->AddVideoFile(name, message, false), nullptr);
  }
  FWorkers.SetProject(FProject.get());
  for (int i = 2; i >= 0; --i) {
    bool requested = false;
    FWorkers.CachedThumbnail(FProject->Files()[i].get(), requested);
    ASSERT_TRUE(requested);
    ASSERT_TRUE(WaitIdle());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(FProject->Files()[i]->CameraCheckMessage, added.Files()[i]->CameraCheckMessage);
    EXPECT_EQ(FProject->Files()[i]->CameraCheckStatus, added.Files()[i]->CameraCheckStatus);
    EXPECT_EQ(FProject->Files()[i]->Status, added.Files()[i]->Status);
  }
  EXPECT_EQ(FProject->Files()[0]->CameraCheckMessage, "Camera reference created from this file.");
  // 3; 2 and 3 again; 1, then 2 and 3 again.
  TCRNProjectFile* f1 = FProject->Files()[0].get();
  TCRNProjectFile* f2 = FProject->Files()[1].get();
  TCRNProjectFile* f3 = FProject->Files()[2].get();
  EXPECT_EQ(FReady, (std::vector<TCRNProjectFile*>{f3, f2, f3, f1, f2, f3}));
}

// A source that was missing has no thumbnail; once the user located it (the
// entry's source name changed, same project, same binding) the card gets one.
// ctest-labels: threaded
TEST_F(VideoListWorkers, ThumbnailOfALocatedSourceIsMadeWithoutRebinding) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->FingerprintJson = "{}";
  file->CameraCheckStatus = ccsCompatible;
  const fs::path moved = FSources / "moved" / "clip.mp4";
  fs::create_directories(moved.parent_path());
  fs::rename(file->SourceFileName, moved);
  int thumbnails = 0;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  auto make = jobs.CreateThumbnail;
  jobs.CreateThumbnail = [&](const std::string& s, TCRNThumbnailTarget& t, const std::atomic<bool>& stop) {
    ++thumbnails;
    return make(s, t, stop);
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  PaintUntilIdle(*FProject);
  EXPECT_EQ(thumbnails, 1);
  EXPECT_TRUE(FWorkers.ThumbnailFailedFor(*file));
  bool requested = false;
  EXPECT_EQ(FWorkers.CachedThumbnail(file, requested), nullptr);

  file->SourceFileName = moved.string();  // what Locate video stores
  EXPECT_FALSE(FWorkers.ThumbnailFailedFor(*file));
  PaintUntilIdle(*FProject);
  EXPECT_EQ(thumbnails, 2);
  requested = false;
  const QImage* image = FWorkers.CachedThumbnail(file, requested);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(176, 99));
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, MetadataOfAChangedSourceOrAFileWithoutIdIsDroppedAndNotGatheredAgain) {
  TCRNProjectFile* changed = AddClip(*FProject, "changed.mp4");
  TCRNProjectFile* withoutId = AddClip(*FProject, "noid.mp4");
  withoutId->FileId.clear();
  // The source changes after it was added: its id no longer matches.
  fs::last_write_time(changed->SourceFileName, fs::last_write_time(changed->SourceFileName) + 10s);

  int fingerprints = 0;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  auto build = jobs.BuildFingerprint;
  jobs.BuildFingerprint = [&](const std::string& s, TCRNVideoFingerprint& f, std::string& m,
                              const std::atomic<bool>& stop) {
    ++fingerprints;
    return build(s, f, m, stop);
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  PaintUntilIdle(*FProject);
  EXPECT_EQ(fingerprints, 2);  // once each, however often the list repaints
  EXPECT_TRUE(FileNeedsMetadata(*changed));
  EXPECT_TRUE(FileNeedsMetadata(*withoutId));
  EXPECT_TRUE(FWorkers.IsMetadataSkipped(changed->FileId));
  EXPECT_TRUE(FWorkers.IsMetadataSkipped(withoutId->SourceFileName));
  // Only the thumbnails' names may have been recorded, never their metadata.
  for (TCRNProjectFile* reported : FReady) EXPECT_TRUE(FileNeedsMetadata(*reported));
  EXPECT_FALSE(fs::exists(FProject->ProjectFileName()));
  // The thumbnail of the changed source is still made.
  bool requested = false;
  EXPECT_NE(FWorkers.CachedThumbnail(changed, requested), nullptr);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, SavedResultIsLoadedAndCondensed) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "clip.motion.json");
  file->ResultJsonFileName = "Results/clip.motion.json";
  FWorkers.SetProject(FProject.get());

  EXPECT_EQ(FWorkers.CachedAnalysisResult(file), nullptr);
  TCRNVideoFileResultCache* entry = FWorkers.ResultEntry(file->FileId);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->NeedsReload);
  EXPECT_TRUE(FWorkers.ResultWorkerBusy());
  ASSERT_TRUE(WaitIdle());

  const TQZMotionAnalysisResult* result = FWorkers.CachedAnalysisResult(file);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Events().size(), 1u);
  entry = FWorkers.ResultEntry(file->FileId);
  EXPECT_FALSE(entry->NeedsReload);
  EXPECT_FALSE(entry->LoadFailed);
  EXPECT_EQ(entry->JsonFileName, (FProject->ResultsPath() / "clip.motion.json").string());
  EXPECT_FALSE(entry->ModifiedUtc.empty());
  ASSERT_EQ(entry->Peaks.size(), 512u);
  EXPECT_NEAR(entry->Peaks[256], 20, 1e-9);
  EXPECT_FALSE(FWorkers.ResultWorkerBusy());
  // The strip's moving intervals were worked out on the worker, which kept
  // nothing of the result the strip does not draw.
  EXPECT_EQ(entry->MovingIntervals,
            (std::vector<std::vector<TQZMotionTimeInterval>>{{{4200, 4600}, {5800, 5800}}}));
  EXPECT_TRUE(result->Samples().empty());
  EXPECT_TRUE(result->Events()[0]->AIFrames().empty());
  EXPECT_TRUE(result->Events()[0]->AITracks().empty());

  // Another result name loads again; the old result shows meanwhile.
  SaveResult(FProject->ResultsPath() / "other.motion.json");
  file->ResultJsonFileName = "Results/other.motion.json";
  EXPECT_EQ(FWorkers.CachedAnalysisResult(file), result);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FWorkers.ResultEntry(file->FileId)->JsonFileName, (FProject->ResultsPath() / "other.motion.json").string());
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, MissingOrBrokenResultFileIsAFailedLoadUntilTheResultChanges) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  file->ResultJsonFileName = "Results/missing.motion.json";
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  TCRNVideoFileResultCache* entry = FWorkers.ResultEntry(file->FileId);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->LoadFailed);
  EXPECT_EQ(entry->AnalysisResult, nullptr);
  EXPECT_TRUE(entry->Peaks.empty());
  EXPECT_EQ(FWorkers.CachedAnalysisResult(file), nullptr);
  EXPECT_FALSE(FWorkers.ResultWorkerBusy());  // not retried by painting

  // The analysis writes the file and says so: loaded now.
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "missing.motion.json");
  FWorkers.InvalidateResult(file->FileId);
  PaintUntilIdle(*FProject);
  EXPECT_NE(FWorkers.CachedAnalysisResult(file), nullptr);

  // Not JSON at all.
  std::ofstream(FProject->ResultsPath() / "broken.motion.json") << "{ nope";
  file->ResultJsonFileName = "Results/broken.motion.json";
  PaintUntilIdle(*FProject);
  EXPECT_TRUE(FWorkers.ResultEntry(file->FileId)->LoadFailed);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, ResultChangedWhileLoadingIsLoadedAgain) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "clip.motion.json");
  file->ResultJsonFileName = "Results/clip.motion.json";

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  int loads = 0;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  auto load = jobs.LoadResult;
  jobs.LoadResult = [&, released](const fs::path& name, const std::atomic<bool>& stop) {
    if (++loads == 1) {
      entered.set_value();
      released.wait();
    }
    return load(name, stop);
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  EXPECT_EQ(FWorkers.CachedAnalysisResult(file), nullptr);
  ASSERT_EQ(entered.get_future().wait_for(kTimeout), std::future_status::ready);
  FWorkers.InvalidateResult(file->FileId);
  release.set_value();
  ASSERT_TRUE(WaitIdle());
  TCRNVideoFileResultCache* entry = FWorkers.ResultEntry(file->FileId);
  EXPECT_TRUE(entry->NeedsReload);  // the finished load was of the old revision
  EXPECT_EQ(entry->AnalysisResult, nullptr);
  EXPECT_EQ(entry->Revision, 1);

  EXPECT_EQ(FWorkers.CachedAnalysisResult(file), nullptr);
  ASSERT_TRUE(WaitIdle());
  EXPECT_NE(FWorkers.CachedAnalysisResult(file), nullptr);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(FWorkers.ResultEntry(file->FileId)->Revision, 1);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, RebindingWhileBothWorkersRunAppliesNothingLate) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "clip.motion.json");
  file->ResultJsonFileName = "Results/clip.motion.json";

  // Both jobs hold on until they are told to stop, then report success.
  std::promise<void> thumbnailEntered, resultEntered;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  auto build = jobs.BuildFingerprint;
  jobs.BuildFingerprint = [&](const std::string& s, TCRNVideoFingerprint& f, std::string& m,
                              const std::atomic<bool>& stop) {
    const bool ok = build(s, f, m, stop);
    thumbnailEntered.set_value();
    stop.wait(false);
    return ok;
  };
  auto load = jobs.LoadResult;
  jobs.LoadResult = [&](const fs::path& name, const std::atomic<bool>& stop) {
    auto result = load(name, stop);
    resultEntered.set_value();
    stop.wait(false);
    return result;
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  bool requested = false;
  FWorkers.CachedThumbnail(file, requested);
  FWorkers.CachedAnalysisResult(file);
  ASSERT_EQ(thumbnailEntered.get_future().wait_for(kTimeout), std::future_status::ready);
  ASSERT_EQ(resultEntered.get_future().wait_for(kTimeout), std::future_status::ready);

  auto other = TCRNProject::CreateNew("Other");
  FWorkers.SetProject(other.get());  // returns only after both threads ended
  EXPECT_FALSE(FWorkers.ThumbnailWorkerBusy());
  EXPECT_FALSE(FWorkers.ResultWorkerBusy());
  FDispatcher.ProcessPending();  // the two late completions

  EXPECT_TRUE(FileNeedsMetadata(*file));
  EXPECT_TRUE(FReady.empty());
  EXPECT_EQ(FChanged, 0);
  EXPECT_FALSE(fs::exists(FProject->ProjectFileName()));
  EXPECT_FALSE(fs::exists(other->ProjectFileName()));
  EXPECT_EQ(FWorkers.ResultEntry(file->FileId), nullptr);
  requested = false;
  EXPECT_EQ(FWorkers.CachedThumbnail(file, requested), nullptr);
  FWorkers.SetProject(nullptr);
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, JobsThatThrowStillAnswerAndFreeTheirSlot) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "clip.motion.json");
  file->ResultJsonFileName = "Results/clip.motion.json";
  TCRNVideoListJobs jobs;
  jobs.BuildFingerprint = [](auto&&...) -> bool { throw 42; };
  jobs.CreateThumbnail = [](auto&&...) -> bool { throw std::runtime_error("decoder fell over"); };
  jobs.LoadResult = [](auto&&...) -> std::unique_ptr<TQZMotionAnalysisResult> { throw std::bad_alloc(); };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);

  EXPECT_EQ(file->CameraCheckStatus, ccsFailed);
  EXPECT_EQ(file->CameraCheckMessage, "Video metadata/fingerprint failed: Unknown error.");
  EXPECT_EQ(file->Status, pfsError);
  ASSERT_EQ(FReady.size(), 1u);
  EXPECT_TRUE(FWorkers.IsThumbnailFailure(file->FileId));
  EXPECT_TRUE(FWorkers.ResultEntry(file->FileId)->LoadFailed);
  EXPECT_FALSE(FWorkers.ThumbnailWorkerBusy());
  EXPECT_FALSE(FWorkers.ResultWorkerBusy());
}

// ctest-labels: threaded
TEST_F(VideoListWorkers, OnePaintStartsOneThumbnailJobAndWorksDownTheRows) {
  TCRNProjectFile* first = AddClip(*FProject, "a.mp4");
  TCRNProjectFile* second = AddClip(*FProject, "b.mp4");
  std::vector<std::string> order;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  jobs.BuildFingerprint = [&](const std::string& s, auto&&...) {
    order.push_back(fs::path(s).filename().string());
    return false;
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  bool requested = false;
  FWorkers.CachedThumbnail(first, requested);
  FWorkers.CachedThumbnail(second, requested);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(order, (std::vector<std::string>{"a.mp4"}));
  PaintUntilIdle(*FProject);
  EXPECT_EQ(order, (std::vector<std::string>{"a.mp4", "b.mp4"}));
  EXPECT_EQ(FReady.size(), 2u);
}

namespace {

// The program's own jobs end at once when their stop flag is set: the
// fingerprint before it opens the file, the result load before it reads it.
TEST(VideoListJobs, StandardJobsHonourTheStopFlag) {
  const TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  crn::test::ScratchDir dir;
  const fs::path saved = SaveResult(dir / "r.motion.json");
  const std::string clip = crn::test::TestsrcClip("320x180", 3).string();

  std::atomic<bool> stop{true};
  TCRNVideoFingerprint fingerprint;
  std::string message;
  EXPECT_FALSE(jobs.BuildFingerprint(clip, fingerprint, message, stop));
  EXPECT_EQ(message, "Stopped.");
  EXPECT_TRUE(fingerprint.Frames.empty());
  EXPECT_EQ(jobs.LoadResult(saved, stop).Result, nullptr);

  stop = false;
  EXPECT_TRUE(jobs.BuildFingerprint(clip, fingerprint, message, stop)) << message;
  EXPECT_FALSE(fingerprint.Frames.empty());
  const auto loaded = std::move(jobs.LoadResult(saved, stop).Result);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Samples().size(), 5u);
}

// ctest-labels: threaded
// A clip none of whose pictures decode: its fingerprint gives up after one
// read of the file per sample at most, and a stop ends it from another thread.
TEST(VideoListJobs, FingerprintOfAClipThatNeverDecodesEndsAndStops) {
  const fs::path clip = crn::test::PythonFixture("damaged-undecodable-8s.avi", "tests/media/make_damaged_clips.py",
                                                 "undecodable 8");
  ASSERT_FALSE(clip.empty());
  const TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  std::atomic<bool> stop{false};
  TCRNVideoFingerprint fingerprint;
  std::string message;
  EXPECT_TRUE(jobs.BuildFingerprint(clip.string(), fingerprint, message, stop));
  EXPECT_TRUE(fingerprint.Frames.empty());
  EXPECT_EQ(message, "Metadata was read, but no fingerprint frames were decoded.");

  std::thread stopper([&stop] { stop = true; });
  const bool ok = jobs.BuildFingerprint(clip.string(), fingerprint, message, stop);
  stopper.join();
  EXPECT_TRUE(ok ? fingerprint.Frames.empty() : message == "Stopped.") << message;
}

}  // namespace

namespace {

// What the list's own read of the file gives and what the window's read of
// it hands over must draw the same strip: compared field by field and, for
// the result, by the bytes it writes.
void ExpectSameStripEntry(const TCRNVideoFileResultCache& AListed, const TCRNVideoFileResultCache& AHanded,
                          const fs::path& AScratch) {
  EXPECT_EQ(AHanded.JsonFileName, AListed.JsonFileName);
  EXPECT_EQ(AHanded.ModifiedUtc, AListed.ModifiedUtc);
  EXPECT_EQ(AHanded.LoadFailed, AListed.LoadFailed);
  EXPECT_EQ(AHanded.Peaks, AListed.Peaks);
  EXPECT_EQ(AHanded.MovingIntervals, AListed.MovingIntervals);
  ASSERT_NE(AListed.AnalysisResult, nullptr);
  ASSERT_NE(AHanded.AnalysisResult, nullptr);
  EXPECT_TRUE(AHanded.AnalysisResult->Samples().empty());
  for (const auto& event : AHanded.AnalysisResult->Events()) {
    EXPECT_TRUE(event->AIFrames().empty());
    EXPECT_TRUE(event->AITracks().empty());
  }
  AListed.AnalysisResult->SaveToJson(AScratch / "listed.motion.json");
  AHanded.AnalysisResult->SaveToJson(AScratch / "handed.motion.json");
  EXPECT_EQ(crn::ReadFileBytes(AScratch / "handed.motion.json"), crn::ReadFileBytes(AScratch / "listed.motion.json"));
}

}  // namespace

// ctest-labels: threaded
TEST_F(VideoListWorkers, TheEntryMadeOfAWholeReadIsTheOneTheListReads) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  fs::create_directories(FProject->ResultsPath());
  // Every corner of the format, with recognised frames and tracks.
  const fs::path name = FProject->ResultsPath() / "rich.motion.json";
  crn::test::RichMotionResult()->SaveToJson(name);
  file->ResultJsonFileName = "Results/rich.motion.json";
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  const TCRNVideoFileResultCache* listed = FWorkers.ResultEntry(file->FileId);
  ASSERT_NE(listed, nullptr);

  const std::unique_ptr<TQZMotionAnalysisResult> whole = LoadMotionAnalysisResultFile(name);
  whole->SaveToJson(FSources / "before.motion.json");
  const auto handed = MakeStripEntry(FProject->ResolveProjectFileName(file->ResultJsonFileName).string(), *whole);
  ExpectSameStripEntry(*listed, *handed, FSources);
  // The whole read is left as it was for the window to show.
  whole->SaveToJson(FSources / "after.motion.json");
  EXPECT_EQ(crn::ReadFileBytes(FSources / "after.motion.json"), crn::ReadFileBytes(FSources / "before.motion.json"));
}

// The window's read of the shown file makes the strip's entry of the file
// the strip draws, before the read's low-motion filter changes the result:
// the same entry as the list's own read, whether the strip's file is the
// motion result itself or a recognised result beside it.
// ctest-labels: threaded
TEST_F(VideoListWorkers, TheShownReadMakesTheListsEntryBeforeItsFilterChangesTheResult) {
  struct Case {
    const char* Name;
    bool RecognisedBeside;
  };
  for (const Case& c : {Case{"the motion result", false}, Case{"a recognised result beside it", true}}) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TCRNProject> project = TCRNProject::CreateNew(c.Name);
    TCRNProjectFile* file = AddClip(*project, "clip.mp4");
    file->CameraCheckStatus = ccsFailed;
    // The selection threshold at its top: the read rejects every event.
    file->Overrides.HasSelectionOverride = true;
    file->Overrides.SelectionThresholdPercent = 100;
    fs::create_directories(project->ResultsPath());
    // A recognised result shows only beside the motion result it was made of.
    auto saved = LoadMotionAnalysisResultFile(SaveResult(project->ResultsPath() / "clip.motion.json"));
    saved->MotionSettingsSignature = "signature";
    saved->SaveToJson(project->ResultsPath() / "clip.motion.json");
    file->MotionResultJsonFileName = "Results/clip.motion.json";
    file->ResultJsonFileName = "Results/clip.motion.json";
    if (c.RecognisedBeside) {
      // The motion result without frames; the recognised one with them.
      saved->Events()[0]->AIFrames().clear();
      saved->SaveToJson(project->ResultsPath() / "clip.md.motion.json");
      file->MotionResultJsonFileName = "Results/clip.md.motion.json";
    }
    FWorkers.SetProject(project.get());
    PaintUntilIdle(*project);
    const TCRNVideoFileResultCache* listed = FWorkers.ResultEntry(file->FileId);
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->MovingIntervals, (std::vector<std::vector<TQZMotionTimeInterval>>{{{4200, 4600}, {5800, 5800}}}));

    std::unique_ptr<TCRNVideoFileResultCache> handed;
    int seen = 0;
    const TCRNFileResultRead read =
        ReadFileResult(PrepareFileResultRead(*project, *file), nullptr,
                       [&](const fs::path& AFile, TQZMotionAnalysisResult& AParsed) {
                         ++seen;
                         handed = MakeStripEntry(AFile.string(), AParsed);
                       });
    ASSERT_NE(read.Result, nullptr);
    EXPECT_EQ(read.Result->Events()[0]->Status, mesLowMotionRejected);
    EXPECT_EQ(read.Result->Events()[0]->AIFrames().size(), 4u);
    EXPECT_EQ(seen, 1);
    ASSERT_NE(handed, nullptr);
    EXPECT_NE(handed->AnalysisResult->Events()[0]->Status, mesLowMotionRejected);
    ExpectSameStripEntry(*listed, *handed, FSources);
    FWorkers.SetProject(nullptr);
  }

  // A motion result read while the strip draws another file (or none): no entry.
  TCRNProjectFile* file = AddClip(*FProject, "other.mp4");
  fs::create_directories(FProject->ResultsPath());
  SaveResult(FProject->ResultsPath() / "other.motion.json");
  file->MotionResultJsonFileName = "Results/other.motion.json";
  for (const char* strip : {"", "Results/absent.motion.json"}) {
    file->ResultJsonFileName = strip;
    int seen = 0;
    const TCRNFileResultRead read = ReadFileResult(PrepareFileResultRead(*FProject, *file), nullptr,
                                                   [&](const fs::path&, TQZMotionAnalysisResult&) { ++seen; });
    EXPECT_NE(read.Result, nullptr) << strip;
    EXPECT_EQ(seen, 0) << strip;
  }
}

// While the window reads the shown file, painting its card starts no read
// of that file; the entry the window hands over is drawn. A read that ended
// without one (failed, stopped, superseded), or whose result changed
// meanwhile, leaves the file to the list's own read.
// ctest-labels: threaded
TEST_F(VideoListWorkers, TheShownFileWaitsForTheWindowsReadAndIsReadWhenItBringsNothing) {
  TCRNProjectFile* shown = AddClip(*FProject, "shown.mp4");
  TCRNProjectFile* other = AddClip(*FProject, "other.mp4");
  fs::create_directories(FProject->ResultsPath());
  for (TCRNProjectFile* file : {shown, other}) {
    file->CameraCheckStatus = ccsFailed;
    const std::string name = file == shown ? "shown.motion.json" : "other.motion.json";
    SaveResult(FProject->ResultsPath() / name);
    file->ResultJsonFileName = "Results/" + name;
  }
  const std::string shownName = FProject->ResolveProjectFileName(shown->ResultJsonFileName).string();
  std::map<std::string, int> loads;
  TCRNVideoListJobs jobs = TCRNVideoListJobs::Standard();
  jobs.LoadResult = [&, load = jobs.LoadResult](const fs::path& name, const std::atomic<bool>& stop) {
    ++loads[name.filename().string()];  // one worker thread at a time
    return load(name, stop);
  };
  FWorkers.SetJobs(jobs);
  FWorkers.SetProject(FProject.get());
  const auto handedEntry = [&] {
    return MakeStripEntry(shownName, *LoadMotionAnalysisResultFile(FProject->ResultsPath() / "shown.motion.json"));
  };

  FWorkers.AwaitShownResult(shown->FileId);
  EXPECT_TRUE(FWorkers.AwaitingShownResult(shown->FileId));
  PaintUntilIdle(*FProject);
  EXPECT_EQ(loads["shown.motion.json"], 0);
  EXPECT_EQ(loads["other.motion.json"], 1);  // the cards not shown read as ever
  EXPECT_EQ(FWorkers.CachedAnalysisResult(shown), nullptr);

  const int changed = FChanged;
  FWorkers.ShownResultRead(shown->FileId, handedEntry());
  EXPECT_FALSE(FWorkers.AwaitingShownResult(shown->FileId));
  EXPECT_GT(FChanged, changed);  // repainted with its strip
  const TQZMotionAnalysisResult* result = FWorkers.CachedAnalysisResult(shown);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Events().size(), 1u);
  EXPECT_FALSE(FWorkers.ResultWorkerBusy());
  EXPECT_NEAR(FWorkers.ResultEntry(shown->FileId)->Peaks[256], 20, 1e-9);

  struct Case {
    const char* Name;
    bool Handed;   // the read brought an entry
    bool Changed;  // the file's result changed during the read
  };
  for (const Case& c : {Case{"read failed or stopped", false, false}, Case{"result changed meanwhile", true, true}}) {
    SCOPED_TRACE(c.Name);
    loads.clear();
    FWorkers.AwaitShownResult(shown->FileId);
    if (c.Changed) FWorkers.InvalidateResult(shown->FileId);
    PaintUntilIdle(*FProject);
    EXPECT_EQ(loads["shown.motion.json"], 0);
    FWorkers.ShownResultRead(shown->FileId, c.Handed ? handedEntry() : nullptr);
    EXPECT_FALSE(FWorkers.AwaitingShownResult(shown->FileId));
    PaintUntilIdle(*FProject);
    EXPECT_EQ(loads["shown.motion.json"], c.Changed ? 1 : 0);
    EXPECT_NE(FWorkers.CachedAnalysisResult(shown), nullptr);
  }

  // A failed read of a file never drawn before: the list reads it.
  FWorkers.SetProject(nullptr);
  FWorkers.SetProject(FProject.get());
  loads.clear();
  FWorkers.AwaitShownResult(shown->FileId);
  PaintUntilIdle(*FProject);
  EXPECT_EQ(loads["shown.motion.json"], 0);
  FWorkers.ShownResultRead(shown->FileId, nullptr);
  PaintUntilIdle(*FProject);
  EXPECT_EQ(loads["shown.motion.json"], 1);
  EXPECT_NE(FWorkers.CachedAnalysisResult(shown), nullptr);

  // Rebinding drops the wait; a late hand-over is then not taken.
  FWorkers.AwaitShownResult(other->FileId);
  FWorkers.SetProject(nullptr);
  FWorkers.SetProject(FProject.get());
  EXPECT_FALSE(FWorkers.AwaitingShownResult(other->FileId));
  FWorkers.ShownResultRead(other->FileId, handedEntry());
  EXPECT_EQ(FWorkers.ResultEntry(other->FileId), nullptr);
}

namespace {

// Holds the take of one entry after its first block until the take's own
// stop is set: a known point inside an unpack.
struct HoldTakeAtFirstBlock {
  static inline std::atomic<bool> Reached{false};
  static inline std::string Name;
  static void Hook(const std::string& AName, uint64_t, const std::atomic<bool>* AStop) {
    if (AName != Name || !AStop) return;
    Reached = true;
    Reached.notify_all();
    AStop->wait(false);
  }
  explicit HoldTakeAtFirstBlock(std::string AName) {
    Name = std::move(AName);
    Reached = false;
    crn::SetTakeBlockHook(&Hook);
  }
  ~HoldTakeAtFirstBlock() { crn::SetTakeBlockHook(nullptr); }
};

}  // namespace

// A result still in the project file is read where it lies by the list's
// worker; the list stops it between two blocks, at once, and the result
// stays in the project file with no file left in the workspace. Read again
// later, and after the project is closed and opened again, it shows, and
// is still only in the project file.
// ctest-labels: threaded
TEST_F(VideoListWorkers, StoppingDuringAnUnpackReturnsAndLeavesTheResultInTheProjectFile) {
  TCRNProjectFile* file = AddClip(*FProject, "clip.mp4");
  file->CameraCheckStatus = ccsFailed;
  fs::create_directories(FProject->ResultsPath());
  {
    // Samples enough for a few blocks of the unpack.
    TQZMotionAnalysisResult result;
    result.DurationMs = 3600000;
    for (int64_t i = 0; i < 60000; ++i) result.AddSample({i * 60, i, i % 5 == 0, 12.5, i % 5 == 0 ? 3.25 : 0});
    auto event = std::make_unique<TQZMotionEvent>();
    event->StartTimeMs = 60000;
    event->EndTimeMs = 70000;
    result.Events().push_back(std::move(event));
    result.SaveToJson(FProject->ResultsPath() / "clip.motion.json");
  }
  ASSERT_GT(fs::file_size(FProject->ResultsPath() / "clip.motion.json"), uintmax_t{3} << 20);
  file->ResultJsonFileName = "Results/clip.motion.json";
  const fs::path archive = FSources / "List.crnproj";
  FProject->SaveAs(archive);
  const std::string fileId = file->FileId;

  FProject.reset();
  FProject = TCRNProject::LoadFromFile(archive);
  file = FProject->FindFileById(fileId);
  ASSERT_NE(file, nullptr);
  const fs::path saved = FProject->ResolveProjectFileName(file->ResultJsonFileName);
  ASSERT_TRUE(crn::IsLeftInArchive(saved));
  {
    HoldTakeAtFirstBlock hold("Results/clip.motion.json");
    FWorkers.SetProject(FProject.get());
    EXPECT_EQ(FWorkers.CachedAnalysisResult(file), nullptr);
    HoldTakeAtFirstBlock::Reached.wait(false);
    // Returns although the unpack is only one block in.
    FWorkers.StopResultWorker();
    EXPECT_FALSE(FWorkers.ResultWorkerBusy());
  }
  FDispatcher.ProcessPending();
  EXPECT_TRUE(crn::IsLeftInArchive(saved));
  EXPECT_EQ(crn::test::CountEntries(FProject->ResultsPath()), 0u) << "a temporary or the result was left behind";
  EXPECT_TRUE(FWorkers.ResultEntry(fileId)->NeedsReload) << "nothing of the stopped load was applied";

  PaintUntilIdle(*FProject);
  const TQZMotionAnalysisResult* shown = FWorkers.CachedAnalysisResult(file);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Events().size(), 1u);
  EXPECT_TRUE(crn::IsLeftInArchive(saved)) << "a read that only reads made a copy";

  // Closed with the unpack stopped before it began, and opened again.
  FWorkers.SetProject(nullptr);
  FProject.reset();
  FProject = TCRNProject::LoadFromFile(archive);
  file = FProject->FindFileById(fileId);
  ASSERT_NE(file, nullptr);
  {
    HoldTakeAtFirstBlock hold("Results/clip.motion.json");
    FWorkers.SetProject(FProject.get());
    FWorkers.CachedAnalysisResult(file);
    HoldTakeAtFirstBlock::Reached.wait(false);
    FWorkers.SetProject(nullptr);
  }
  FProject.reset();
  FProject = TCRNProject::LoadFromFile(archive);
  file = FProject->FindFileById(fileId);
  ASSERT_NE(file, nullptr);
  FWorkers.SetProject(FProject.get());
  PaintUntilIdle(*FProject);
  shown = FWorkers.CachedAnalysisResult(file);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->Events().size(), 1u);
  FWorkers.SetProject(nullptr);
}
