// Thumbnails made from generated clips: where the frame is taken, how it is
// scaled, and what happens with files that are not videos.
#include "review/CRNVideoThumbnail.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// Blue frames at 10 per second, every one a key frame, red before 0.2 s: the
// colour tells whether the thumbnail came from the start or from later.
fs::path RedThenBlueClip(int seconds, const std::string& size = "320x240") {
  return crn::test::VideoFixture(
      "thumbnail-red-blue-" + size + "-" + std::to_string(seconds) + "s.mp4",
      "-f lavfi -i color=c=blue:s=" + size + ":r=10:d=" + std::to_string(seconds) +
          " -vf \"drawbox=c=red:t=fill:enable='lt(t,0.2)'\" -c:v libx264 -preset ultrafast -g 1 -pix_fmt yuv420p");
}

QColor CentreColour(const fs::path& jpeg) {
  QImage image(QString::fromStdString(jpeg.string()));
  return image.isNull() ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
}

}  // namespace

TEST(VideoThumbnail, SeekTimes) {
  struct Case {
    int64_t duration, seek;
  };
  for (const Case& c : {Case{60000, 3000}, Case{3000, 0}, Case{4000, 200}, Case{3001, 150}, Case{0, 0},
                        Case{-100, 0}, Case{10800000, 540000}})
    EXPECT_EQ(ThumbnailSeekTimeMs(c.duration), c.seek) << c.duration;
}

TEST(VideoThumbnail, TargetSizesKeepTheAspectRatio) {
  struct Case {
    int32_t w, h;
    QSize size;
  };
  for (const Case& c : {Case{1920, 1080, {176, 99}}, Case{640, 480, {133, 100}}, Case{100, 50, {176, 88}},
                        Case{1080, 1920, {56, 100}}, Case{176, 100, {176, 100}}, Case{10000, 1, {176, 1}},
                        Case{0, 100, {0, 0}}, Case{100, -1, {0, 0}}})
    EXPECT_EQ(ThumbnailTargetSize(c.w, c.h, 176, 100), c.size) << c.w << "x" << c.h;
}

TEST(VideoThumbnail, FrameComesFromATwentiethOfTheDurationOrTheStart) {
  crn::test::ScratchDir dir;
  // 8 s: taken at 400 ms (blue); 3 s: taken from the first frame (red).
  const fs::path longJpeg = dir / "nested" / "folder" / "long.jpg";
  ASSERT_TRUE(CreateVideoThumbnail(RedThenBlueClip(8).string(), longJpeg.string()));
  const QColor longColour = CentreColour(longJpeg);
  EXPECT_GT(longColour.blue(), 200);
  EXPECT_LT(longColour.red(), 60);
  EXPECT_EQ(QImage(QString::fromStdString(longJpeg.string())).size(), QSize(133, 100));

  const fs::path shortJpeg = dir / "short.jpg";
  ASSERT_TRUE(CreateVideoThumbnail(RedThenBlueClip(3, "1280x720").string(), shortJpeg.string()));
  const QColor shortColour = CentreColour(shortJpeg);
  EXPECT_GT(shortColour.red(), 200);
  EXPECT_LT(shortColour.blue(), 60);
  EXPECT_EQ(QImage(QString::fromStdString(shortJpeg.string())).size(), QSize(176, 99));
  // No temporary is left beside the thumbnail.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(VideoThumbnail, ExistingTargetsMissingSourcesAndFilesThatAreNotVideos) {
  crn::test::ScratchDir dir;
  const fs::path clip = RedThenBlueClip(3);
  const fs::path existing = dir / "existing.jpg";
  std::ofstream(existing) << "not even a picture";
  EXPECT_TRUE(CreateVideoThumbnail(clip.string(), existing.string()));  // kept as it is
  EXPECT_EQ(fs::file_size(existing), 18u);

  EXPECT_FALSE(CreateVideoThumbnail((dir / "missing.mp4").string(), (dir / "a.jpg").string()));
  EXPECT_FALSE(CreateVideoThumbnail(clip.string(), ""));
  const fs::path text = dir / "notes.mp4";
  std::ofstream(text) << "plain text, no video";
  EXPECT_FALSE(CreateVideoThumbnail(text.string(), (dir / "b.jpg").string()));
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));

  const std::atomic<bool> stop{true};
  EXPECT_FALSE(CreateVideoThumbnail(clip.string(), (dir / "c.jpg").string(), &stop));
  EXPECT_FALSE(fs::exists(dir / "c.jpg"));
}
