// One bound for result files, kept by the writer as by every reader: a
// result the writer would make larger is refused before anything is
// written, naming its size and the bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "motion/QZMotionResultFile.h"

TEST(ResultFileBound, TheWriterRefusesWhatNoReaderTakes) {
  EXPECT_EQ(kMaxResultFileBytes, uint64_t{4} << 30);
  EXPECT_NO_THROW(CheckResultFileSize("/r/a.motion.json", 0));
  EXPECT_NO_THROW(CheckResultFileSize("/r/a.motion.json", kMaxResultFileBytes));
  struct Case {
    uint64_t Bytes;
    const char* Message;
  } cases[] = {
      {kMaxResultFileBytes + 1,
       "Cannot save '/r/a.motion.json': the result takes 4294967297 bytes, more than the 4294967296 bytes a result "
       "file can hold"},
      {uint64_t{5} << 30, "Cannot save '/r/a.motion.json': the result takes 5.0 GiB, more than the 4.0 GiB a result "
                          "file can hold"},
  };
  for (const Case& c : cases) {
    try {
      CheckResultFileSize("/r/a.motion.json", c.Bytes);
      ADD_FAILURE() << c.Bytes << " passed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EFBIG);
      EXPECT_EQ(std::string(e.what()).rfind(c.Message, 0), 0u) << e.what();
    }
  }
}
