// A project file that ends in a save that never finished is kept under a
// name of its own, which fits the 255 bytes a folder takes however long the
// project's name is (shortened on a character boundary): the Warning names
// the file that really is kept, and later saves go on.
#include "project/storage/UnfinishedSaves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <string>
#include <vector>

#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

// True when ABytes is well-formed UTF-8 (no character cut).
bool WholeUtf8(const std::string& ABytes) {
  for (size_t i = 0; i < ABytes.size();) {
    const auto c = static_cast<unsigned char>(ABytes[i]);
    const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > ABytes.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(ABytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

std::string Repeated(const std::string& AText, size_t ACount) {
  std::string out;
  for (size_t i = 0; i < ACount; ++i) out += AText;
  return out;
}

const std::string kCjk = "\xE5\xBA\xAD";         // a garden, 3 bytes
const std::string kEmoji = "\xF0\x9F\x8C\xB3";   // a tree, 4 bytes

struct NameCase {
  const char* What;
  std::string Stem;  // before ".crnproj"
};

// Names of 218 to 255 bytes, where the mark and time (38 bytes) no longer
// fit, and one that leaves room.
std::vector<NameCase> LongNames() {
  return {
      {"250-byte ASCII name", std::string(242, 'g')},
      {"219-byte multibyte name", Repeated(kCjk, 70) + "a"},
      {"73 CJK characters", Repeated(kCjk, 73)},
      {"255-byte name of 4-byte characters with a 3-byte tail", Repeated(kEmoji, 61) + "abc"},
      {"short name", "Garden"},
  };
}

// Appends what an update that stopped before its end record leaves.
void EndInAnUnfinishedSave(const fs::path& AFile) {
  std::ofstream out(AFile, std::ios::binary | std::ios::app);
  out << std::string("PK\x03\x04", 4) << IncompressibleBytes(5000, 21) << std::string(4, '\0');
}

}  // namespace

// The kept name takes no more than 255 bytes, keeps the mark, the time and
// the extension whole, and cuts the stem only between characters; the name
// numbered for a taken one fits too, and both can be made.
TEST(UnfinishedSaves, TheKeptNameFitsTheNameLimit) {
  ScratchDir dir;
  for (const NameCase& c : LongNames()) {
    SCOPED_TRACE(c.What);
    const fs::path file = dir / (c.Stem + ".crnproj");
    WriteFileAtomic(file, "archive and an unfinished save");
    fs::path kept;
    ASSERT_TRUE(KeepUnfinishedSave(file, kept)) << std::strerror(errno);
    const fs::path taken = kept;
    std::ofstream(dir / "other", std::ios::binary) << "another file";
    fs::remove(taken);
    fs::create_hard_link(dir / "other", taken);  // the name now holds another file
    fs::path numbered;
    ASSERT_TRUE(KeepUnfinishedSave(file, numbered)) << std::strerror(errno);
    for (const auto& [name, number] : {std::pair{taken, std::string()}, std::pair{numbered, std::string(" 2")}}) {
      const std::string text = name.filename().string();
      EXPECT_LE(text.size(), 255u) << text;
      EXPECT_TRUE(WholeUtf8(text)) << text;
      EXPECT_EQ(name.parent_path(), dir.Path());
      const size_t mark = text.find(" (unfinished save ");
      ASSERT_NE(mark, std::string::npos) << text;
      EXPECT_EQ(c.Stem.compare(0, mark, text, 0, mark), 0) << "starts with the stem, shortened";
      EXPECT_EQ(text.size() - mark, std::string(" (unfinished save 2026-12-14 08.00.00)").size() + number.size() +
                                        std::string(".crnproj").size())
          << text;
      EXPECT_EQ(text.substr(text.size() - number.size() - 9), number + ").crnproj");
      // Shortened no further than the limit asks: no character more fits.
      EXPECT_TRUE(mark == c.Stem.size() || text.size() > 255 - 4) << text;
    }
    EXPECT_EQ(ReadFileState(numbered).Inode, ReadFileState(file).Inode);
    for (const fs::path& f : {file, taken, numbered, dir / "other"}) fs::remove(f);
  }
}

// A project file with a long name that ends in an unfinished save: on
// opening it is kept, and the notice names the file kept, which holds the
// file as it stood; the next save writes the project whole beside it, the
// one after updates it in place, and the kept file stays as it was.
TEST(UnfinishedSaves, ALongNamedProjectIsKeptAndLaterSavesSucceed) {
  UserFoldersInScratch folders;
  ScratchDir dir;
  for (const NameCase& c : LongNames()) {
    SCOPED_TRACE(c.What);
    const fs::path file = dir / (c.Stem + ".crnproj");
    {
      auto p = TCRNProject::CreateNew("Long");
      WriteFileAtomic(p->ReportsPath() / "events.mp4", IncompressibleBytes(1 << 20, 3));
      p->SaveAs(file);
    }
    EndInAnUnfinishedSave(file);
    const std::string crashed = ReadFileBytes(file);
    auto p = TCRNProject::LoadFromFile(file);
    const std::string& notice = p->UnfinishedSaveNotice();
    const fs::path kept = UnfinishedSaveKeptName(file);
    ASSERT_NE(kept, file);
    ASSERT_TRUE(fs::exists(kept)) << notice;
    EXPECT_NE(notice.find("The file as it stands is kept as \"" + kept.string() + "\"."), std::string::npos) << notice;
    EXPECT_TRUE(ReadFileBytes(kept) == crashed);
    for (int cols = 7; cols <= 8; ++cols) {
      p->Settings().GridCols = cols;
      ASSERT_NO_THROW(p->Save());
      EXPECT_EQ(TCRNProject::LoadFromFile(file)->Settings().GridCols, cols);
    }
    EXPECT_TRUE(ReadFileBytes(kept) == crashed) << "the kept file changed";
    p.reset();
    for (const fs::path& f : {file, kept}) fs::remove(f);
  }
}

// What the marks are taken to be: a name ends in a kept mark only as
// UnfinishedSaveKeptName writes one, and a kept file's own kept name
// replaces its mark rather than adding a second.
TEST(UnfinishedSaves, AKeptFileIsNamedWithOneMark) {
  const struct {
    const char* Name;
    bool Kept;
  } cases[] = {
      {"Garden (unfinished save 2026-12-14 08.00.00).crnproj", true},
      {"Garden (unfinished save 2026-12-14 08.00.00 12).crnproj", true},
      {"Garden (unfinished save 2026-12-14 08.00.00) copy.crnproj", false},
      {"Garden (unfinished save 2026-12-14).crnproj", false},
      {"Garden (unfinished save 2026-12-14 08.00.00 x).crnproj", false},
      {"Garden (unfinished save ).crnproj", false},
      {"Garden.crnproj", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnfinishedSaveKeptName(c.Name), c.Kept) << c.Name;

  ScratchDir dir;
  const fs::path kept = dir / "Garden (unfinished save 2026-12-14 08.00.00 3).crnproj";
  WriteFileAtomic(kept, "a kept file");
  const std::string again = UnfinishedSaveKeptName(kept).filename().string();
  EXPECT_EQ(again.rfind("Garden (unfinished save ", 0), 0u) << again;
  EXPECT_EQ(again.find(" (unfinished save ", 1), again.rfind(" (unfinished save ")) << again;
  EXPECT_TRUE(IsUnfinishedSaveKeptName(again));
}

}  // namespace crn::test
