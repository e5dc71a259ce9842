// ctest-file-labels: asan
#include "platform/JsonFileInput.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"

namespace {

using crn::json::TJsonFileInput;

// Drives the input as the scanner does, keeping what lies from the keep
// offset of each load on, and gives back the text it saw.
std::string ReadAll(TJsonFileInput& AInput, size_t AKeepBehind) {
  std::string seen(AInput.Begin(), AInput.End());
  char* keep = AInput.Begin();
  for (;;) {
    keep = AInput.End() - std::min<size_t>(AKeepBehind, static_cast<size_t>(AInput.End() - keep));
    const size_t kept = static_cast<size_t>(AInput.End() - keep);
    const std::string before(keep, kept);
    char* moved = AInput.More(keep);
    if (!moved) return seen;
    EXPECT_EQ(std::string(moved, kept), before) << "the kept bytes move whole";
    EXPECT_EQ(*AInput.End(), '\0');
    seen.append(moved + kept, AInput.End());
    keep = moved;
  }
}

TEST(JsonFileInput, ReadsTheFileInBlocksKeepingWhatTheScanHolds) {
  crn::test::ScratchDir dir;
  const auto file = dir / "doc.json";
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "{\"n\":" + std::to_string(i) + "},";
  for (const bool mark : {false, true}) {
    crn::WriteFileAtomic(file, (mark ? std::string(crn::kUtf8Bom) : std::string()) + text);
    // Keeping nothing, a little, and more than a block (the buffer grows).
    for (const size_t keep : {size_t{0}, size_t{5}, size_t{3000}})
      for (const size_t block : {size_t{1}, size_t{2}, size_t{1000}, size_t{1} << 20}) {
        crn::BoundedFileReader reader(file, 1 << 30);
        TJsonFileInput input(reader, block);
        EXPECT_EQ(ReadAll(input, keep), text) << mark << " " << keep << " " << block;
        EXPECT_FALSE(input.Grew());
      }
  }
}

// A file that holds more than when it was opened is still being written.
TEST(JsonFileInput, SaysWhenTheFileGrewWhileItWasRead) {
  crn::test::ScratchDir dir;
  const auto file = dir / "doc.json";
  crn::WriteFileAtomic(file, "{\"a\":1}");
  crn::BoundedFileReader reader(file, 1 << 30);
  TJsonFileInput input(reader, 4);
  std::ofstream(file, std::ios::app) << ",\"b\":2}";
  EXPECT_EQ(ReadAll(input, 0), "{\"a\":1}");
  EXPECT_TRUE(input.Grew());
}

}  // namespace
