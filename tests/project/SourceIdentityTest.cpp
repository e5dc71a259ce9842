// A project's sources known by their bytes: a file touched or copied with
// new times keeps its results, one whose bytes changed is analysed again, one
// still being written is left alone, and one that moved takes its entry back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/Json.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSourceChecks.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// Fixture giving each test its own scratch folders for user settings and for sources. The clips
// are built once and shared, so a test copies one in before it touches, truncates or moves it;
// altering the shared clip itself would spoil it for other tests.
class SourceIdentity : public ::testing::Test {
 protected:
  fs::path CopyClip(const fs::path& clip, const std::string& name) { return test::CopyTo(clip, FSources / name); }
  // Null when the project takes no entry for the file, so callers assert on it first. No analysis
  // runs: the shared helper reads the metadata and sets the status to pfsMdDone by hand.
  static TCRNProjectFile* AnalysedEntry(TCRNProject& AProject, const fs::path& AFile) {
    return test::AnalysedEntry(AProject, AFile);
  }
  // Both clips run three seconds but differ in frame size, so they stand for two recordings with
  // different bytes.
  static fs::path Clip() { return test::TestsrcClip("160x120", 3); }
  static fs::path OtherClip() { return test::TestsrcClip("320x180", 3); }

  test::UserFoldersInScratch FFolders;
  test::ScratchDir FSourcesDir;
  // Initialised from FSourcesDir, so it has to stay declared after it.
  fs::path FSources = FSourcesDir.Path();
};

// Shifts from the file's present time, not from the clock, so the stamp differs by whole seconds
// however fast the test runs. The bytes stay as they are.
void ShiftTime(const fs::path& AFile, int ASeconds) {
  fs::last_write_time(AFile, fs::last_write_time(AFile) + std::chrono::seconds(ASeconds));
}

// The entry's results still stand for its source as it is now.
bool IdNamesSource(const TCRNProjectFile& AFile) {
  // The source's id is computed afresh from its path. Comparing the two as plain strings would not
  // do: an entry kept after a touch holds its old id although the new stamp gives another.
  return FileIdNamesState(AFile.FileId, ComputeProjectFileId(AFile.SourceFileName));
}

}  // namespace

TEST_F(SourceIdentity, SameBytesKeepResultsOtherBytesAreAnalysedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool kept;
  };
  // Each change must move the stamp, by size or by time; kept tells whether the bytes came through
  // it whole.
  const Case cases[] = {
      {"touched", [](const fs::path& f) { ShiftTime(f, 60); }, true},
      {"copied without times",
       [](const fs::path& f) {
         // The copy gets a time of its own and takes the source's place under the same name. The
         // later shift keeps that time from falling together with the stored one.
         fs::copy_file(f, f.string() + ".copy");
         fs::remove(f);
         fs::rename(f.string() + ".copy", f);
         ShiftTime(f, 7);
       },
       true},
      {"rewritten", [](const fs::path& f) { fs::copy_file(OtherClip(), f, fs::copy_options::overwrite_existing); },
       false},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, false},
      {"same size, one byte other",
       [](const fs::path& f) {
         // Opening for both reading and writing keeps the content, where writing alone would empty
         // the file. One byte is overwritten ten before the end: in a file of 1000 bytes that is
         // offset 990, and the size stays 1000.
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(static_cast<std::streamoff>(fs::file_size(f) - 10));
         io.put('\x5a');
         // Closed before the time is shifted, since a buffered byte written afterwards would set
         // the time anew.
         io.close();
         ShiftTime(f, 3);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCRNProject project;
    // A folder named after the case keeps one case's altered source away from the next.
    const fs::path source = CopyClip(Clip(), std::string(c.name) + "/cam.mp4");
    TCRNProjectFile* file = AnalysedEntry(project, source);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Identity.Known()) << "taken with the metadata";
    // Copied out now, because the check below updates the entry in place.
    const std::string id = file->FileId;
    const std::string result = file->ResultJsonFileName;
    c.change(source);
    // Makes sure the change can be seen at all; otherwise a kept case would prove nothing about
    // comparing bytes.
    ASSERT_FALSE(IdNamesSource(*file)) << "the stamp moved";

    TCRNSourceCheck check;
    // The return value counts the entries gone stale; those with a new stamp over the same bytes
    // are counted in SameBytes instead.
    const int32_t stale = project.MarkChangedSourceFilesStale(&check);
    // Holds for both outcomes: an entry gone stale still names its old result.
    EXPECT_EQ(file->ResultJsonFileName, result);
    EXPECT_TRUE(check.Writing.empty());
    if (c.kept) {
      EXPECT_EQ(stale, 0);
      EXPECT_EQ(check.SameBytes, 1);
      EXPECT_EQ(file->FileId, id);
      EXPECT_EQ(file->Status, pfsMdDone);
      EXPECT_FALSE(file->SourceChanged);
      EXPECT_EQ(file->FileTimeUtc, ReadFileStamp(source).modifiedUtc) << "the entry takes the new stamp";
    } else {
      EXPECT_EQ(stale, 1);
      EXPECT_NE(file->FileId, id);
      EXPECT_EQ(file->Status, pfsStale);
      EXPECT_TRUE(file->SourceChanged);
      EXPECT_TRUE(file->Identity.Known()) << "the new bytes' identity";
    }
    EXPECT_TRUE(IdNamesSource(*file)) << "saved results match the source again";
    // Nothing left to find on a second look.
    TCRNSourceCheck again;
    // The first look must have stored the new stamp, or a kept file would be counted in SameBytes
    // again.
    EXPECT_EQ(project.MarkChangedSourceFilesStale(&again), 0);
    EXPECT_EQ(again.SameBytes, 0);
  }
}

TEST_F(SourceIdentity, AKeptStampStandsAfterTheProjectIsReadAgain) {
  const fs::path source = CopyClip(Clip(), "cam.mp4");
  std::string text;
  std::string id;
  {
    // The block ends this project's life before the id is computed again; only the index text and
    // the id outlive it.
    TCRNProject project;
    TCRNProjectFile* file = AnalysedEntry(project, source);
    ASSERT_NE(file, nullptr);
    id = file->FileId;
    ShiftTime(source, 60);
    EXPECT_EQ(project.MarkChangedSourceFilesStale(), 0);
    // Written after the check, so the text carries the shifted stamp together with the old id.
    text = project.ToJsonText();
  }
  // Without the project that vouched for it, the stamp gives its own id.
  EXPECT_NE(ComputeProjectFileId(source), id);
  TCRNProject reread;
  ASSERT_TRUE(reread.LoadFromIndexText(text));
  ASSERT_EQ(reread.Files().size(), 1u);
  const TCRNProjectFile& file = *reread.Files()[0];
  EXPECT_TRUE(file.Identity.Known());
  EXPECT_EQ(file.FileId, id);
  EXPECT_TRUE(IdNamesSource(file));
  EXPECT_EQ(reread.MarkChangedSourceFilesStale(), 0);
  EXPECT_EQ(file.Status, pfsMdDone);
}

TEST_F(SourceIdentity, IdentityKeysAreReadOnlyInTheirOwnForm) {
  struct Case {
    const char* keys;
    bool known;
  };
  // The same 64 letters as in the literals below, to compare with what was read.
  const std::string hash(64, 'a');
  const Case cases[] = {
      {"", false},  // a project from before identities were kept
      {R"("identitySize": 12, "identitySampleHash": ")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"(",)", true},
      {R"("identitySize": 12, "identitySampleHash": "AAAA",)", false},
      {R"("identitySize": -3, "identitySampleHash": ")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"(",)", false},
      {R"("identitySize": "x", "identitySampleHash": 5,)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // The keys are spliced in as raw JSON, so each non-empty case brings its own trailing comma
    // and the empty one still leaves valid text.
    const std::string text = std::string(R"({"files": [{"fileId": "0000ABCD", "sourceFileName": "/nowhere/a.mp4", )") +
                             c.keys + R"( "status": "md_done"}]})";
    TCRNProject project;
    // Malformed identity keys must not fail the load: the entry keeps its id and status and merely
    // has no known identity.
    ASSERT_TRUE(project.LoadFromIndexText(text));
    ASSERT_EQ(project.Files().size(), 1u);
    const TCRNProjectFile& file = *project.Files()[0];
    EXPECT_EQ(file.Identity.Known(), c.known);
    EXPECT_EQ(file.FileId, "0000ABCD");
    EXPECT_EQ(file.Status, pfsMdDone);
    if (c.known) EXPECT_EQ(file.Identity.sampleHash, hash);
  }
}

TEST_F(SourceIdentity, AnEntryWithoutIdentityBehavesAsBeforeThenGetsOne) {
  TCRNProject project;
  const fs::path touched = CopyClip(Clip(), "touched.mp4");
  const fs::path seen = CopyClip(Clip(), "seen.mp4");
  TCRNProjectFile* a = AnalysedEntry(project, touched);
  TCRNProjectFile* b = AnalysedEntry(project, seen);
  ASSERT_TRUE(a && b);
  // Wiped by hand to stand for entries read from a project that stored no identity.
  a->Identity = {};
  b->Identity = {};
  // The same 60 second touch that keeps results when an identity is known; here it makes the entry
  // stale.
  ShiftTime(touched, 60);
  TCRNSourceCheck check;
  check.Listed.emplace_back(b, ReadFileStamp(seen));
  EXPECT_EQ(project.MarkChangedSourceFilesStale(&check), 1);
  EXPECT_EQ(a->Status, pfsStale) << "nothing to tell a touch from a change by";
  EXPECT_TRUE(a->Identity.Known()) << "and it has one now";
  EXPECT_EQ(b->Status, pfsMdDone);
  EXPECT_TRUE(b->Identity.Known()) << "listed again with its stamp as stored: no new analysis, an identity";
}

TEST_F(SourceIdentity, AFileThatMovedOnSinceItWasListedIsLeftAsItIs) {
  TCRNProject project;
  const fs::path source = CopyClip(Clip(), "cam.mp4");
  TCRNProjectFile* file = AnalysedEntry(project, source);
  ASSERT_NE(file, nullptr);
  // A copy by value, as file points at the live entry.
  const TCRNProjectFile before = *file;
  TCRNSourceCheck check;
  // The stamp is taken before the append, so the file on disk is already larger than listed when
  // the check runs. That difference puts the entry in Writing instead of making it stale.
  check.Listed.emplace_back(file, ReadFileStamp(source));
  // The temporary stream closes at the end of the statement, so the added bytes are in the file
  // before the check looks.
  std::ofstream(source, std::ios::app | std::ios::binary) << "more of the recording";
  EXPECT_EQ(project.MarkChangedSourceFilesStale(&check), 0);
  ASSERT_EQ(check.Writing.size(), 1u);
  EXPECT_EQ(check.Writing[0], file);
  EXPECT_EQ(file->FileId, before.FileId);
  EXPECT_EQ(file->FileSize, before.FileSize);
  EXPECT_EQ(file->Identity, before.Identity);
  EXPECT_EQ(file->Status, pfsMdDone);
  // Once it holds still, a look finds other bytes.
  EXPECT_EQ(project.MarkChangedSourceFilesStale(), 1);
  EXPECT_EQ(file->Status, pfsStale);
}

TEST_F(SourceIdentity, MovedFootageFindsItsEntriesByBytes) {
  TCRNProject project;
  const fs::path a = CopyClip(Clip(), "old/a.mp4");
  const fs::path copy = CopyClip(Clip(), "old/copy-of-a.mp4");
  const fs::path b = CopyClip(OtherClip(), "old/b.mp4");
  TCRNProjectFile* ea = AnalysedEntry(project, a);
  TCRNProjectFile* ecopy = AnalysedEntry(project, copy);
  TCRNProjectFile* eb = AnalysedEntry(project, b);
  ASSERT_TRUE(ea && ecopy && eb);
  fs::create_directories(FSources / "new");
  // Renaming leaves the bytes alone but empties the old paths, which frees the entries to be
  // matched.
  fs::rename(a, FSources / "new/a.mp4");
  fs::rename(copy, FSources / "new/copy-of-a.mp4");
  fs::rename(b, FSources / "new/b.mp4");
  const fs::path unrelated = CopyClip(OtherClip(), "new/c.mp4");
  std::ofstream(unrelated, std::ios::app | std::ios::binary) << "x";  // another size, other bytes

  const std::vector<std::string> names = {(FSources / "new/a.mp4").string(), (FSources / "new/copy-of-a.mp4").string(),
                                          (FSources / "new/b.mp4").string(), unrelated.string()};
  std::vector<FileStamp> stamps;
  // Read after the append above, and in the order of names: stamps and results go by the same
  // index.
  for (const std::string& name : names) stamps.push_back(ReadFileStamp(name));
  const std::vector<TCRNProjectFile*> found = MatchMovedSources(project, names, stamps, 3);
  ASSERT_EQ(found.size(), 4u);
  // Two copies of one file take two entries, one each.
  EXPECT_TRUE((found[0] == ea && found[1] == ecopy) || (found[0] == ecopy && found[1] == ea));
  EXPECT_EQ(found[2], eb);
  EXPECT_EQ(found[3], nullptr);

  const std::string id = eb->FileId;
  // Gives the entry its new path and stamp under the old id, so its results still belong to it.
  project.KeepSameSource(*eb, names[2], stamps[2]);
  EXPECT_EQ(eb->FileId, id);
  EXPECT_EQ(eb->SourceFileName, names[2]);
  EXPECT_EQ(eb->DisplayName, "b.mp4");
  EXPECT_TRUE(eb->SourceAvailable);
  EXPECT_TRUE(IdNamesSource(*eb)) << "its results match it at the new place";
  // KeepSameSource was called for eb alone; the entries whose old files are gone are not counted
  // as changed either.
  EXPECT_EQ(project.MarkChangedSourceFilesStale(), 0);
  EXPECT_EQ(eb->Status, pfsMdDone);

  // An entry whose source is still there is never taken by another path.
  const fs::path again = CopyClip(OtherClip(), "elsewhere/b.mp4");
  // The bytes are those of eb, but its source exists at the new place, so no entry is free.
  const std::vector<TCRNProjectFile*> none = MatchMovedSources(project, {again.string()}, {ReadFileStamp(again)}, 1);
  EXPECT_EQ(none[0], nullptr);
}

TEST_F(SourceIdentity, HoldsKnownBytesOnlyForTheSameBytes) {
  TCRNProject project;
  const fs::path source = CopyClip(Clip(), "cam.mp4");
  TCRNProjectFile* file = AnalysedEntry(project, source);
  ASSERT_NE(file, nullptr);
  const fs::path same = CopyClip(Clip(), "picked/same.mp4");
  const fs::path other = CopyClip(OtherClip(), "picked/other.mp4");
  FileStamp stamp;
  EXPECT_TRUE(HoldsKnownBytes(file->Identity, same.string(), stamp));
  // The stamp is filled in by the call, with the size of the file just compared.
  EXPECT_EQ(stamp.size, static_cast<int64_t>(fs::file_size(same)));
  EXPECT_FALSE(HoldsKnownBytes(file->Identity, other.string(), stamp));
  // A missing file is answered with false, not with an exception.
  EXPECT_FALSE(HoldsKnownBytes(file->Identity, (FSources / "gone.mp4").string(), stamp));
  EXPECT_FALSE(HoldsKnownBytes(TCRNFileIdentity{}, same.string(), stamp)) << "an unknown identity proves nothing";
}
