/*
 * Checks the helpers that give projects and their media files ids, names and folders. A file id is
 * a hash over the normalized path, the size and the write time joined by bars, so the hash, time
 * text and path tests cover the pieces that the file id test puts together. Project names are
 * cleaned first and then shortened or numbered until they make a free file name. Tests that touch
 * the disk work in scratch folders, and those that change the working folder restore it through a
 * scope guard.
 */
#include "project/CRNProjectIds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "platform/Folders.h"
#include "platform/Numbers.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// FNV-1a written out over explicit 16-bit units, as the reference.
uint32_t ReferenceFnv(const std::u16string& units) {
  // Starts from the FNV offset basis; the product wraps modulo 2^32. Each step takes a whole
  // 16-bit unit, so U+00E9 is one step although it is two bytes in UTF-8.
  uint32_t h = 2166136261u;
  for (char16_t u : units) {
    h ^= static_cast<uint16_t>(u);
    h *= 16777619u;
  }
  return h;
}

// Runs a body with the working folder changed, restoring it afterwards.
class WorkingFolder {
 public:
  // FOld is read before the folder changes, since members are initialized ahead of the constructor
  // body.
  explicit WorkingFolder(const fs::path& folder) : FOld(fs::current_path()) { fs::current_path(folder); }
  ~WorkingFolder() { fs::current_path(FOld); }

 private:
  fs::path FOld;
};

}  // namespace

TEST(ProjectIds, Fnv1aStepsOverUtf16Units) {
  // No units means no steps, which leaves the offset basis itself.
  EXPECT_EQ(Fnv1aUtf16(""), 0x811C9DC5u);
  EXPECT_EQ(Fnv1aUtf16("a"), 0xE40C292Cu);  // the published 32-bit FNV-1a of "a"
  EXPECT_EQ(Fnv1aUtf16("/v/caf\xC3\xA9.mp4|12|"), ReferenceFnv(u"/v/caf\u00E9.mp4|12|"));
  EXPECT_EQ(Fnv1aUtf16("x\xF0\x9F\x98\x80y"), ReferenceFnv(u"x\U0001F600y"));  // a surrogate pair: two steps
  // Bytes that are not UTF-8 still give distinct texts.
  EXPECT_NE(Fnv1aUtf16("/v/\xFF.mp4"), Fnv1aUtf16("/v/\xFE.mp4"));
  // EF BF BD encodes U+FFFD, the usual replacement for undecodable bytes, so a plain replacement
  // would make these two paths collide.
  EXPECT_NE(Fnv1aUtf16("/v/\xFF.mp4"), Fnv1aUtf16("/v/\xEF\xBF\xBD.mp4"));
}

TEST(ProjectIds, FileIdFollowsPathSizeAndTime) {
  test::ScratchDir dir;
  const fs::path missing = dir / "missing.mp4";
  // A missing file counts as size 0 with an empty time, so the hashed text ends in "|0|".
  EXPECT_EQ(ComputeProjectFileId(missing), Format("%.8X", Fnv1aUtf16(missing.string() + "|0|")));

  const fs::path clip = dir / "Clip.mp4";
  // The temporary stream closes at the end of this statement, so all five bytes are written before
  // the id is taken.
  std::ofstream(clip) << "12345";
  const std::string id = ComputeProjectFileId(clip);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}")));
  EXPECT_EQ(id, Format("%.8X", Fnv1aUtf16(clip.string() + "|5|" + FileTimeUtcText(clip))));
  {
    WorkingFolder cwd(dir.Path());
    EXPECT_EQ(ComputeProjectFileId("Clip.mp4"), id);
    // No folder "sub" is made here: the dots are resolved in the path text, not on disk.
    EXPECT_EQ(ComputeProjectFileId("./sub/../Clip.mp4"), id);
  }
  EXPECT_EQ(ComputeProjectFileId("  " + clip.string() + " "), id);
  // Letter case names another file on this system.
  EXPECT_NE(ComputeProjectFileId(dir / "clip.mp4"), id);

  fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(3));
  const std::string touched = ComputeProjectFileId(clip);
  EXPECT_NE(touched, id);
  // Appending moves the write time, so it is put back afterwards; the size, now 6 instead of 5, is
  // then the one difference.
  const auto time = fs::last_write_time(clip);
  std::ofstream(clip, std::ios::app) << "6";
  fs::last_write_time(clip, time);
  EXPECT_NE(ComputeProjectFileId(clip), touched);
}

TEST(ProjectIds, TimeTexts) {
  const std::regex iso("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z");
  EXPECT_TRUE(std::regex_match(UtcNowIso8601(), iso));
  test::ScratchDir dir;
  EXPECT_EQ(FileTimeUtcText(dir / "none"), "");
  EXPECT_EQ(FileTimeUtcText(dir.Path()), "") << "a folder is not a file";
  std::ofstream(dir / "f") << "x";
  std::tm when{};
  // Years count from 1900 and months from 0, so 2 is March; timegm reads the fields as UTC
  // whatever the local zone.
  when.tm_year = 2026 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 1;
  when.tm_hour = 8;
  when.tm_min = 5;
  when.tm_sec = 9;
  auto sys = std::chrono::system_clock::from_time_t(::timegm(&when)) + std::chrono::milliseconds(42);
  // The file clock may have another epoch than the system clock, hence the conversion.
  fs::last_write_time(dir / "f", fs::file_time_type::clock::from_sys(sys));
  EXPECT_EQ(FileTimeUtcText(dir / "f"), "2026-03-01T08:05:09.042Z");
}

TEST(ProjectIds, NewProjectIdsAreWellFormedAndDistinct) {
  // Seventeen digits hold a time down to the millisecond: 20260301080509042 reads as 2026-03-01
  // 08:05:09.042.
  const std::regex form("\\d{17}-[0-9A-F]{6}");
  // Ids of one millisecond differ only in 24 random bits, so distinctness is
  // a matter of chance: a few ids keep a collision below one in a million runs.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string id = NewProjectId();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ProjectIds, NormalizePath) {
  test::ScratchDir dir;
  // Declared after dir, so the old working folder is back before the scratch folder object is
  // destroyed.
  WorkingFolder cwd(dir.Path());
  EXPECT_EQ(NormalizePath(""), "");
  // A blank path stays empty and does not turn into the working folder.
  EXPECT_EQ(NormalizePath("   "), "");
  EXPECT_EQ(NormalizePath(" /a/b/../C.mp4\t"), "/a/C.mp4");
  EXPECT_EQ(NormalizePath("x/./Y.MP4"), (fs::current_path() / "x/Y.MP4").string());
}

TEST(ProjectIds, SanitizeProjectName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Forbidden characters become underscores and blanks and periods at the end are dropped, so
  // "x?." gives "x_". A name with nothing left becomes "NewProject".
  for (const Case& c : {Case{"Garden", "Garden"}, Case{"  a:b  ", "a_b"}, Case{" . .. ", "NewProject"},
                        Case{"", "NewProject"}, Case{"Yard...", "Yard"}, Case{"x?.", "x_"},
                        Case{"<>:\"/\\|?*", "_________"}, Case{"name. . ", "name"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"}})
    EXPECT_EQ(SanitizeProjectName(c.in), c.out) << c.in;
}

TEST(ProjectIds, UniqueProjectFileName) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  EXPECT_EQ(UniqueProjectFileName("Garden", dir.Path()), dir / "Garden.crnproj");
  std::ofstream(dir / "Garden.crnproj") << "";
  std::ofstream(dir / "Garden-2.crnproj") << "";
  // Numbering starts at 2 and takes the first free name.
  EXPECT_EQ(UniqueProjectFileName("Garden", dir.Path()), dir / "Garden-3.crnproj");
  EXPECT_EQ(UniqueProjectFileName("a/b.", dir.Path()), dir / "a_b.crnproj");
  EXPECT_EQ(UniqueProjectFileName("Yard", ""), folders.DataFolder() / "Projects" / "Yard.crnproj");
}

// A project name has no length limit, a file name has: the name is cut on
// a character boundary so that the file and its lock file ("." + name +
// ".lock") can be made, numbered names too, and the project saves.
TEST(ProjectIds, ALongProjectNameGivesAFileNameThatFits) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "\xE5\xBA\xAD";
  const std::string ascii(400, 'g');
  // 241 bytes is the most that fits: with the leading period, ".crnproj" and ".lock" the lock
  // file's name comes to 1 + 241 + 8 + 5 = 255.
  EXPECT_EQ(UniqueProjectFileName(ascii, dir.Path()), dir / (std::string(241, 'g') + ".crnproj"));
  const fs::path first = UniqueProjectFileName(cjk, dir.Path());
  EXPECT_EQ(first.filename().string(), cjk.substr(0, 240) + ".crnproj") << "cut between characters";
  std::ofstream(first) << "";
  // The "-2" takes two of the 241 bytes, and 237 is the largest multiple of the three-byte
  // character within the 239 left.
  EXPECT_EQ(UniqueProjectFileName(cjk, dir.Path()).filename().string(), cjk.substr(0, 237) + "-2.crnproj");
  // The cut at 241 falls after " .", which is then trimmed, leaving the 239 letters.
  EXPECT_EQ(UniqueProjectFileName(std::string(239, 'g') + " . x", dir.Path()).filename().string(),
            std::string(239, 'g') + ".crnproj")
      << "no blank or period left before the extension";
  auto p = TCRNProject::CreateNew(ascii + cjk);
  EXPECT_EQ(p->ProjectName(), ascii + cjk);
  ASSERT_NO_THROW(p->Save());
  EXPECT_TRUE(fs::exists(p->ProjectFileName()));
  EXPECT_TRUE(p->HoldsProjectFileLock());
}

TEST(ProjectIds, WorkspaceFolderStaysInsideThePrivateTemporaryFolder) {
  EXPECT_EQ(TempWorkspaceFolder("20260301080509042-00ABCD"), PrivateTempFolder() / "20260301080509042-00ABCD");
  // An id must be a single plain folder name; joining an absolute path such as "/etc" would
  // replace the temporary folder altogether.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc"})
    EXPECT_THROW(TempWorkspaceFolder(bad), std::invalid_argument) << bad;
  EXPECT_FALSE(fs::exists(TempWorkspaceFolder(NewProjectId()))) << "naming a workspace creates nothing";
}
