// FFmpeg's errors about a source: shown with the file's name when the file
// is at fault, never when the reader itself stopped the read.
#include "media/SourceFile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "media/FFmpegHandles.h"
#include "media/FFmpegLog.h"
#include "tests/common/CapturedFFmpegErrors.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace {

// An MP4 whose index (written at the end) lies after the picture data.
fs::path IndexAtTheEndClip() {
  return crn::test::VideoFixture("source-file-moov-last.mp4",
                                 "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast "
                                 "-g 25 -pix_fmt yuv420p");
}

// Opens AFile as every reader does; the stop request is answered after
// AReadsBeforeStop questions (negative: never).
bool OpenWithStopAfter(const fs::path& AFile, int AReadsBeforeStop) {
  struct TStop {
    bool Never;
    std::atomic<int> Left;
  } stop{AReadsBeforeStop < 0, AReadsBeforeStop};
  const AVIOInterruptCB interrupt{[](void* AStop) -> int {
                                    auto& s = *static_cast<TStop*>(AStop);
                                    return !s.Never && s.Left.fetch_sub(1) <= 0 ? 1 : 0;
                                  },
                                  &stop};
  std::unique_ptr<crn::av::TSourceFile> source;
  std::unique_ptr<crn::av::TFFmpegLogFile> logName;
  AVFormatContext* raw = crn::av::OpenSourceInput(AFile, interrupt, source, logName);
  crn::av::FormatContextPtr format(raw);
  if (format && avformat_find_stream_info(format.get(), nullptr) < 0) return false;
  return format != nullptr;
}

// The same intact file: read to the end it opens without a word; stopped
// while its header is read it fails, still without a word about the file;
// cut off before its index it fails with FFmpeg's own reason and its name.
TEST(SourceFile, StoppedReadIsNotReportedAsTheFilesFault) {
  crn::test::ScratchDir scratch;
  const fs::path intact = IndexAtTheEndClip();
  ASSERT_FALSE(intact.empty());
  const fs::path cut = scratch.Path() / "cut-before-index.mp4";
  {
    std::ifstream in(intact, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t moov = bytes.rfind("moov");
    ASSERT_NE(moov, std::string::npos);
    ASSERT_GT(moov, bytes.size() / 2) << "the fixture's index is expected at its end";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, moov - 4);
  }

  struct TCase {
    const char* What;
    fs::path File;
    int ReadsBeforeStop;
    bool Opens;
    bool Reported;
  };
  const TCase cases[] = {
      {"read to the end", intact, -1, true, false},
      {"stopped in the header", intact, 1, false, false},
      {"cut before its index", cut, -1, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    crn::test::CapturedFFmpegErrors errors;
    EXPECT_EQ(OpenWithStopAfter(c.File, c.ReadsBeforeStop), c.Opens);
    const std::vector<std::string> lines = errors.Take();
    if (c.Reported) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0].rfind("FFmpeg error in '" + c.File.string() + "': ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find("moov atom not found"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

}  // namespace
