// The video list of an archive's size offscreen: what showing and paging
// through a project of thousands of files makes and keeps, counted.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <string>

#include "motion/QZMotionEvents.h"
#include "platform/Dispatcher.h"
#include "project/CRNProjectModel.h"
#include "review/CRNVideoFileListView.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 2000;
constexpr auto kTimeout = std::chrono::minutes(2);

class VideoListAtArchiveSize : public ::testing::Test {
 protected:
  VideoListAtArchiveSize() {
    // The one small picture every thumbnail job hands back.
    fs::create_directories(FProject->ProjectRoot() / "Thumbnails");
    QImage picture(32, 18, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    picture.save(QString::fromStdString((FProject->ProjectRoot() / "Thumbnails" / "shared.jpg").string()), "JPG");
    TCRNVideoListJobs jobs;
    jobs.BuildFingerprint = [this](auto&&...) {
      ++FFingerprints;
      return false;
    };
    jobs.CreateThumbnail = [this](const std::string&, TCRNThumbnailTarget& target, auto&&) {
      ++FThumbnails;
      target.WrittenName = "Thumbnails/shared.jpg";
      return true;
    };
    jobs.LoadResult = [](auto&&...) { return TQZResultOutline(); };
    FView.Workers().SetJobs(jobs);
    TCRNProjectFile model;
    model.CameraCheckStatus = ccsFailed;  // no metadata to gather
    model.SourceAvailable = true;
    for (int i = 0; i < kFiles; ++i) {
      model.FileId = "F" + std::to_string(i);
      model.DisplayName = "cam-" + std::to_string(i) + ".mp4";
      model.SourceFileName = "/nowhere/" + model.DisplayName;
      model.ResultJsonFileName = "Results/" + model.FileId + ".json";
      FProject->AddFileCopy(model);
    }
    FView.resize(360, 600);
  }

  bool Busy() { return FView.Workers().ThumbnailWorkerBusy() || FView.Workers().ResultWorkerBusy(); }

  // Paints until a paint starts no more work for the cards in view.
  void PaintUntilSettled() {
    for (int i = 0; i < 1000; ++i) {
      FView.repaint();
      if (!Busy()) return;
      ASSERT_TRUE(FDispatcher.RunUntil([this] { return !Busy(); }, kTimeout));
    }
    FAIL() << "the list kept starting work";
  }

  // The cards a paint draws: the rows that reach into the control.
  size_t Shown() {
    const TCRNVideoFileListGeometry& g = FView.Geometry();
    size_t shown = 0;
    for (int32_t i = g.FirstVisibleRow(); i <= g.LastVisibleRow(); ++i)
      shown += g.RowRect(i).Bottom > 0 && g.RowRect(i).Top < g.ClientHeight() ? 1 : 0;
    return shown;
  }

  crn::test::UserFoldersInScratch FFolders;
  crn::RunLoopDispatcher FDispatcher;
  std::unique_ptr<TCRNProject> FProject = TCRNProject::CreateNew("Archive");
  TCRNVideoFileListView FView{nullptr, FDispatcher};
  std::atomic<int> FFingerprints{0};
  std::atomic<int> FThumbnails{0};
};

}  // namespace

// Opening makes the cards in view and no others; paging from the first file
// to the last keeps the pictures of the cards seen last, not of every card
// passed, and paging back makes the first ones again.
TEST_F(VideoListAtArchiveSize, CardsAreMadeAsTheyComeIntoViewAndDroppedLongAfterTheyLeaveIt) {
  FView.SetProject(FProject.get());
  FView.RefreshData();
  FView.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&FView));
  PaintUntilSettled();
  const size_t shown = Shown();
  ASSERT_GT(shown, 1u);
  ASSERT_LT(shown, 20u);
  EXPECT_EQ(FThumbnails.load(), static_cast<int>(shown));
  EXPECT_EQ(FView.Workers().CachedThumbnailCount(), shown);
  EXPECT_EQ(FView.Workers().CachedResultCount(), shown);
  EXPECT_EQ(FFingerprints.load(), 0);

  while (FView.SelectedFileId() != "F" + std::to_string(kFiles - 1)) {
    QTest::keyClick(&FView, Qt::Key_PageDown);
    PaintUntilSettled();
  }
  EXPECT_EQ(FThumbnails.load(), kFiles);  // each card made once on the way
  EXPECT_LE(FView.Workers().CachedThumbnailCount(), kVideoListCachedFiles);
  EXPECT_LE(FView.Workers().CachedResultCount(), kVideoListCachedFiles);

  QTest::keyClick(&FView, Qt::Key_Home);
  PaintUntilSettled();
  EXPECT_EQ(FThumbnails.load(), kFiles + static_cast<int>(Shown()));
  bool requested = true;  // looking only
  for (int i = 0; i < static_cast<int>(Shown()); ++i)
    EXPECT_NE(FView.Workers().CachedThumbnail(FView.FileAt(i), requested), nullptr) << i;
}
