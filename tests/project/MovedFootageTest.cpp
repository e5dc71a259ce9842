// Footage that moved keeps its results: found beside the project where it
// lies relative to the project file as before, or in a folder the user
// names, by its bytes; what is not its bytes is never taken for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/Json.h"
#include "platform/Threading.h"
#include "project/CRNMovedFootage.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "project/CRNSourceChecks.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// The shift is relative to the time the file has, so a non-zero ASeconds gives another time
// whenever the file was written.
void ShiftTime(const fs::path& AFile, int ASeconds) {
  fs::last_write_time(AFile, fs::last_write_time(AFile) + std::chrono::seconds(ASeconds));
}

// The same size, one byte other, a later time: the stamp gives it away only
// by its time, the identity by its bytes.
void ChangeOneByte(const fs::path& AFile) {
  // Opened for reading and writing together, which keeps the content; output alone would truncate
  // the file and change its size too.
  std::fstream io(AFile, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(fs::file_size(AFile) / 2));
  io.put('\x5a');
  // Closed before the time is shifted: a buffered byte written afterwards would stamp the file
  // with the current time and undo the shift.
  io.close();
  ShiftTime(AFile, 5);
}

// The entry's results still stand for its source as it is now.
bool IdNamesSource(const TCRNProjectFile& AFile) {
  // Asked through FileIdNamesState, not by comparing strings: an entry whose hash collided with
  // another's carries an id that differs from the computed one.
  return FileIdNamesState(AFile.FileId, ComputeProjectFileId(AFile.SourceFileName));
}

// The "files" of a project file's index, by display name.
std::map<std::string, const json::Value*> IndexEntries(const json::Value& ADoc) {
  // The values point into ADoc, so they last no longer than the document. Of two entries with one
  // display name the later one stays; the tests here therefore give their files different names.
  std::map<std::string, const json::Value*> entries;
  for (const json::Value& f : ADoc.Find("files")->elements) entries[f.GetString("displayName")] = &f;
  return entries;
}

std::string Member(const json::Value& AEntry, const char* AKey) {
  // The fallback makes an absent key show up in a failure message as something other than an empty
  // value.
  return AEntry.GetString(AKey, "(none)");
}

// The test framework builds a new fixture for each test, so files moved or damaged in one test do
// not reach the next.
class MovedFootage : public ::testing::Test {
 protected:
  static fs::path CopyClip(const fs::path& clip, const fs::path& target) { return test::CopyTo(clip, target); }
  static TCRNProjectFile* AnalysedEntry(TCRNProject& AProject, const fs::path& AFile) {
    return test::AnalysedEntry(AProject, AFile);
  }
  // Copies of one clip have equal identities, which several tests use to take the bytes out of the
  // decision. OtherClip has another frame size and so serves as a different video.
  static fs::path Clip() { return test::TestsrcClip("160x120", 3); }
  static fs::path OtherClip() { return test::TestsrcClip("320x180", 3); }

  test::UserFoldersInScratch FFolders;
  test::ScratchDir FScratch;
  // Initialised from FScratch, so it has to stay declared below it: members are built in the order
  // of declaration.
  fs::path FRoot = FScratch.Path();
};

}  // namespace

TEST(RelativeSourceNames, FromTheProjectFolder) {
  struct Case {
    const char* folder;
    const char* source;
    const char* relative;
  };
  // The paths are plain text and need not exist. Folders are compared as whole components:
  // "site-b" is not "site", so the third case goes up one step and down again, giving
  // "../site-b/a.mp4". Where the folder or the source is not an absolute path the answer is empty.
  const Case cases[] = {
      {"/data/site", "/data/site/footage/cam1/a.mp4", "footage/cam1/a.mp4"},
      {"/data/site", "/data/other/a.mp4", "../other/a.mp4"},
      {"/data/site", "/data/site-b/a.mp4", "../site-b/a.mp4"},  // a prefix of the name is not its folder
      {"/data/site", "/data/site/./x/../a.mp4", "a.mp4"},
      {"/", "/a.mp4", "a.mp4"},
      {"/data/site", "relative/a.mp4", ""},  // not a path the project keeps
      {"/data/site", "", ""},
      {"", "/data/a.mp4", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RelativeSourceName(c.folder, c.source), c.relative) << c.source;
}

TEST(RelativeSourceNames, WhereAStoredOneLeads) {
  struct Case {
    // A std::string, since one case has a zero byte in the middle: as a C string "a\0b" would end
    // after "a" and pass for an ordinary name.
    std::string relative;
    const char* leads;  // empty: nowhere
  };
  // From "/p/q" two steps up reach the root, and the further ".." of the third case stay there,
  // hence "/a.mp4". A stored path that is absolute, empty or holds a zero byte leads nowhere.
  const Case cases[] = {
      {"footage/a.mp4", "/p/q/footage/a.mp4"},
      {"../x/a.mp4", "/p/x/a.mp4"},
      {"../../../../a.mp4", "/a.mp4"},  // only a hint: the file it leads to is checked
      {"/etc/passwd", ""},
      {"", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceBesideProject("/p/q", c.relative).string(), c.leads) << c.relative;
}

TEST_F(MovedFootage, TheIndexKeepsEachSourceRelativeToTheProjectFile) {
  TCRNProject project;
  // One source lies below the project's folder and one next to it, so that both a plain relative
  // path and one that starts with ".." get written.
  const fs::path below = CopyClip(Clip(), FRoot / "site/footage/a.mp4");
  const fs::path beside = CopyClip(OtherClip(), FRoot / "elsewhere/b.mp4");
  ASSERT_TRUE(AnalysedEntry(project, below) && AnalysedEntry(project, beside));
  project.SaveAs(FRoot / "site/p.crnproj");
  auto doc = json::Parse(test::ReadHeldEntry(FRoot / "site/p.crnproj", "index.json").Data);
  ASSERT_TRUE(doc);
  auto entries = IndexEntries(*doc);
  EXPECT_EQ(Member(*entries["a.mp4"], "relativeSourceFileName"), "footage/a.mp4");
  EXPECT_EQ(Member(*entries["b.mp4"], "relativeSourceFileName"), "../elsewhere/b.mp4");
  EXPECT_EQ(Member(*entries["a.mp4"], "sourceFileName"), below.string()) << "the absolute path stays";

  // Saved under another name in another folder: from there.
  project.SaveAs(FRoot / "site/sub/q.crnproj");
  doc = json::Parse(test::ReadHeldEntry(FRoot / "site/sub/q.crnproj", "index.json").Data);
  // The map is rebuilt straight after the new parse, because its old pointers led into the
  // document just replaced.
  entries = IndexEntries(*doc);
  EXPECT_EQ(Member(*entries["a.mp4"], "relativeSourceFileName"), "../footage/a.mp4");
  // The relative paths depend on where the project is saved. Compared as they read from "site",
  // the entries would look changed right after the save into "site/sub".
  EXPECT_FALSE(project.HasUnsavedChanges()) << "the document compared is the one written";
}

TEST_F(MovedFootage, AProjectWithoutRelativePathsReadsAsBefore) {
  // A bare index as earlier versions wrote it: no relative path, no identity.
  const fs::path source = CopyClip(Clip(), FRoot / "site/footage/a.mp4");
  TCRNProject made;
  TCRNProjectFile* file = AnalysedEntry(made, source);
  ASSERT_NE(file, nullptr);
  file->Identity = {};
  // The second argument is the file the text is meant for; the relative source path is reckoned
  // from its folder, although nothing is written there yet.
  std::string text = made.ToJsonText({}, FRoot / "site/p.json");
  // The key is cut out together with its trailing comma, so that what remains is still valid JSON.
  const std::string key = "\"relativeSourceFileName\":\"footage/a.mp4\",";
  ASSERT_NE(text.find(key), std::string::npos) << text;
  text.erase(text.find(key), key.size());
  ASSERT_EQ(text.find("relativeSourceFileName"), std::string::npos);
  { std::ofstream(FRoot / "site/p.json", std::ios::binary) << text; }

  // Where it was: read with its id and status, nothing found anew.
  std::unique_ptr<TCRNProject> loaded = TCRNProject::LoadFromFile(FRoot / "site/p.json");
  ASSERT_EQ(loaded->Files().size(), 1u);
  EXPECT_EQ(loaded->Files()[0]->FileId, file->FileId);
  EXPECT_EQ(loaded->Files()[0]->Status, pfsMdDone);
  EXPECT_TRUE(loaded->Files()[0]->SourceAvailable);
  EXPECT_EQ(loaded->SourcesFoundBesideProject(), 0);
  loaded.reset();

  // Moved with its footage: without the relative path it has no hint, and
  // the file stays missing, as before.
  fs::rename(FRoot / "site", FRoot / "moved");
  loaded = TCRNProject::LoadFromFile(FRoot / "moved/p.json");
  // The footage does lie in "moved/footage", but the entry has just its old absolute path, and
  // opening a project does not search for files.
  EXPECT_FALSE(loaded->Files()[0]->SourceAvailable);
  EXPECT_EQ(loaded->Files()[0]->SourceFileName, source.string());
  EXPECT_EQ(loaded->SourcesFoundBesideProject(), 0);
}

TEST_F(MovedFootage, AProjectMovedWithItsFootageFindsEveryFile) {
  const fs::path site = FRoot / "site";
  // Kept outside the block, as the project and its entries are gone before the folder is moved.
  std::string ids[3];
  {
    TCRNProject project;
    TCRNProjectFile* a = AnalysedEntry(project, CopyClip(Clip(), site / "footage/day1/a.mp4"));
    TCRNProjectFile* b = AnalysedEntry(project, CopyClip(OtherClip(), site / "footage/b.mp4"));
    TCRNProjectFile* old = AnalysedEntry(project, CopyClip(Clip(), site / "footage/old.mp4"));
    ASSERT_TRUE(a && b && old);
    // This one can be recognised by its size and time alone. It has the same bytes as "a.mp4", so
    // a mix-up of the two would show in the paths checked below.
    old->Identity = {};  // an entry from before identities were kept
    ids[0] = a->FileId, ids[1] = b->FileId, ids[2] = old->FileId;
    project.SaveAs(site / "p.crnproj");
  }
  // Moved as a whole (mv keeps the times); one file's times are lost on the way.
  fs::rename(site, FRoot / "new-place");
  // With its time changed, "b.mp4" has to be recognised by its identity; the other two keep their
  // times through the rename.
  ShiftTime(FRoot / "new-place/footage/b.mp4", 30);

  std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(FRoot / "new-place/p.crnproj");
  ASSERT_EQ(project->Files().size(), 3u);
  EXPECT_EQ(project->SourcesFoundBesideProject(), 3);
  // In the order the entries were added, so index i matches ids[i].
  const char* places[] = {"footage/day1/a.mp4", "footage/b.mp4", "footage/old.mp4"};
  for (int i = 0; i < 3; ++i) {
    const TCRNProjectFile& f = *project->Files()[i];
    EXPECT_EQ(f.SourceFileName, (FRoot / "new-place" / places[i]).string());
    EXPECT_TRUE(f.SourceAvailable) << places[i];
    EXPECT_EQ(f.FileId, ids[i]) << places[i];
    EXPECT_EQ(f.Status, pfsMdDone) << places[i];
    // Holds for "old.mp4" too: the entry saved without an identity has one after it was found.
    EXPECT_TRUE(f.Identity.Known()) << places[i];
    EXPECT_TRUE(IdNamesSource(f)) << places[i] << ": its results stand for it at the new place";
  }
  // The shifted time of "b.mp4" must not count as a change once its bytes have been recognised.
  EXPECT_EQ(project->MarkChangedSourceFilesStale(), 0);
  EXPECT_TRUE(project->HasUnsavedChanges()) << "the new paths are for the next save";
  project->Save();
  project.reset();
  project = TCRNProject::LoadFromFile(FRoot / "new-place/p.crnproj");
  // The absolute paths written by the save now lead to the files, so the relative ones are not
  // needed.
  EXPECT_EQ(project->SourcesFoundBesideProject(), 0) << "saved where they are now";
  EXPECT_TRUE(project->Files()[0]->SourceAvailable);
  EXPECT_EQ(project->Files()[0]->Status, pfsMdDone);
}

TEST_F(MovedFootage, ARelativePathIsOnlyAHint) {
  const fs::path site = FRoot / "site";
  {
    TCRNProject project;
    // Copies of one clip: one identity, so only the rules below tell them apart.
    for (const char* name : {"twin.mp4", "kept.mp4", "same-size-other-bytes.mp4", "other-size.mp4",
                             "an-old-entry-rewritten.mp4"})
      ASSERT_NE(AnalysedEntry(project, CopyClip(Clip(), site / "footage" / name)), nullptr);
    // Without an identity this entry has its stamp as the sole evidence, which the later change of
    // its time takes away.
    project.FindFileBySourceFileName((site / "footage/an-old-entry-rewritten.mp4").string())->Identity = {};
    const std::string document = project.ToJsonText({}, site / "p.json");
    { std::ofstream(site / "p.json", std::ios::binary) << document; }
    // Edited by hand: the twin's hint leads to the file the other entry has.
    std::string edited = document;
    const std::string from = "\"relativeSourceFileName\":\"footage/twin.mp4\"";
    ASSERT_NE(edited.find(from), std::string::npos) << document;
    // The file at the hint now has the very bytes the twin's identity asks for, so the one reason
    // to refuse it is that it belongs to "kept.mp4". The twin comes first in the list, so handing
    // out files in list order would give it the file and leave "kept.mp4" without one.
    edited.replace(edited.find(from), from.size(), "\"relativeSourceFileName\":\"footage/kept.mp4\"");
    { std::ofstream(site / "edited.json", std::ios::binary) << edited; }
  }
  fs::rename(site, FRoot / "moved");
  const fs::path footage = FRoot / "moved/footage";
  // Leaves the twin's hint in "p.json" leading to no file; in "edited.json" it leads to an
  // existing one.
  fs::remove(footage / "twin.mp4");
  ChangeOneByte(footage / "same-size-other-bytes.mp4");
  // Appending four bytes changes the size, so this copy differs before a hash is even considered.
  std::ofstream(footage / "other-size.mp4", std::ios::app | std::ios::binary) << "more";
  ChangeOneByte(footage / "an-old-entry-rewritten.mp4");

  for (const char* index : {"p.json", "edited.json"}) {
    std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(FRoot / "moved" / index);
    std::map<std::string, const TCRNProjectFile*> byName;
    for (const auto& f : project->Files()) byName[f->DisplayName] = f.get();
    ASSERT_EQ(byName.size(), 5u);
    EXPECT_TRUE(byName["kept.mp4"]->SourceAvailable) << index;
    EXPECT_EQ(byName["kept.mp4"]->SourceFileName, (footage / "kept.mp4").string()) << index;
    EXPECT_FALSE(byName["twin.mp4"]->SourceAvailable) << index << ": another entry's file is never taken";
    EXPECT_FALSE(byName["same-size-other-bytes.mp4"]->SourceAvailable) << index;
    EXPECT_FALSE(byName["other-size.mp4"]->SourceAvailable) << index;
    EXPECT_FALSE(byName["an-old-entry-rewritten.mp4"]->SourceAvailable) << index << ": no identity, its stamp moved";
    // A refused hint leaves the stored absolute path as it was, so the entry still tells where its
    // file used to be.
    EXPECT_EQ(byName["same-size-other-bytes.mp4"]->SourceFileName,
              (site / "footage/same-size-other-bytes.mp4").string()) << index;
    // Just "kept.mp4" is counted, with either index.
    EXPECT_EQ(project->SourcesFoundBesideProject(), 1) << index;
  }
}

TEST_F(MovedFootage, FindMovedFootageInAFolderTellsFoundChangedAndAbsent) {
  TCRNProject project;
  const fs::path old = FRoot / "old";
  struct Entry {
    const char* name;
    fs::path clip;
    bool identity;
  };
  const Entry made[] = {
      {"moved.mp4", Clip(), true},
      {"renamed.mp4", OtherClip(), true},
      {"changed.mp4", Clip(), true},
      {"absent.mp4", OtherClip(), true},
      {"old-entry.mp4", OtherClip(), false},
  };
  std::map<std::string, TCRNProjectFile*> entries;
  for (const Entry& e : made) {
    // Each a video of its own: its name appended.
    const fs::path source = CopyClip(e.clip, old / e.name);
    // Without the name appended, "moved.mp4" and "changed.mp4" would share one identity, and the
    // intact file would answer for the damaged one.
    std::ofstream(source, std::ios::app | std::ios::binary) << e.name;
    TCRNProjectFile* file = AnalysedEntry(project, source);
    ASSERT_NE(file, nullptr);
    if (!e.identity) file->Identity = {};
    entries[e.name] = file;
  }
  // A copy of "moved.mp4" stays an entry of its own, its source in place.
  fs::create_directories(FRoot / "kept");
  // Has the bytes of a missing source but is in place itself. It must neither be listed as missing
  // nor lose its file to "moved.mp4".
  fs::copy_file(old / "moved.mp4", FRoot / "kept/copy.mp4");
  TCRNProjectFile* copy = AnalysedEntry(project, FRoot / "kept/copy.mp4");
  ASSERT_NE(copy, nullptr);
  // Copies by value: the pointers in entries lead to the live entries, which TakeMovedSources
  // changes.
  const std::map<std::string, TCRNProjectFile> before = [&] {
    std::map<std::string, TCRNProjectFile> b;
    for (const auto& [name, file] : entries) b.emplace(name, *file);
    return b;
  }();

  const fs::path found = FRoot / "new";
  fs::create_directories(found / "deep/er");
  fs::rename(old / "moved.mp4", found / "deep/er/moved.mp4");
  // Under a new name, the file can be matched by its bytes alone.
  fs::rename(old / "renamed.mp4", found / "cam-renamed.mp4");
  fs::rename(old / "changed.mp4", found / "changed.mp4");
  ChangeOneByte(found / "changed.mp4");
  fs::rename(old / "old-entry.mp4", found / "old-entry.mp4");  // keeps its time
  fs::remove(old / "absent.mp4");
  // Files that are none of them: of a size no missing source has (never
  // read), and a link back up, which ends its branch.
  { std::ofstream(found / "notes.txt") << "nothing to see"; }
  fs::create_directory_symlink(found, found / "deep/loop");
  fs::create_symlink(found / "deep/er/moved.mp4", found / "link-to-moved.mp4");
  // The files were moved behind the project's back; the entries have to learn that their sources
  // are gone before the missing ones are listed.
  project.RefreshSourceAvailability();

  const std::vector<TCRNMissingSource> missing = MissingSourcesOf(project);
  // Five, not six: the source of "copy.mp4" is still there.
  ASSERT_EQ(missing.size(), 5u);
  TaskProgress progress;
  const TCRNMovedFootageSearch search = FindMovedFootage(missing, found, TakenSourcesOf(project), 3, &progress);
  // The four videos and "notes.txt". The link to a file and the link back to the folder add
  // nothing.
  EXPECT_EQ(search.FilesSeen, 5) << "each file once, however many links lead to it";
  EXPECT_TRUE(search.Problems.empty());
  struct Expect {
    const char* name;
    TCRNMovedSourceOutcome outcome;
    fs::path at;
  };
  const Expect expected[] = {
      {"moved.mp4", TCRNMovedSourceOutcome::Found, found / "deep/er/moved.mp4"},
      {"renamed.mp4", TCRNMovedSourceOutcome::Found, found / "cam-renamed.mp4"},
      {"changed.mp4", TCRNMovedSourceOutcome::Changed, found / "changed.mp4"},
      {"absent.mp4", TCRNMovedSourceOutcome::Absent, fs::path()},
      {"old-entry.mp4", TCRNMovedSourceOutcome::Found, found / "old-entry.mp4"},
  };
  // Finds runs parallel to missing: the result at index i belongs to the source at index i, and
  // both follow the order in which the entries were added.
  for (size_t i = 0; i < missing.size(); ++i) {
    EXPECT_EQ(fs::path(missing[i].SourceFileName).filename(), expected[i].name);
    EXPECT_EQ(search.Finds[i].Outcome, expected[i].outcome) << expected[i].name;
    EXPECT_EQ(search.Finds[i].FileName, expected[i].at.string()) << expected[i].name;
  }
  // Read were only the files of a size some missing source has: the
  // videos; not the notes.
  EXPECT_EQ(search.IdentitiesRead, 4);

  const std::vector<TCRNProjectFile*> taken = TakeMovedSources(project, missing, search);
  // The moved, the renamed and the old entry. A changed file is reported but not taken, as the
  // results do not describe its bytes.
  EXPECT_EQ(taken.size(), 3u);
  for (const Expect& e : expected) {
    const TCRNProjectFile& file = *entries[e.name];
    const TCRNProjectFile& was = before.at(e.name);
    EXPECT_EQ(file.FileId, was.FileId) << e.name;
    EXPECT_EQ(file.Status, pfsMdDone) << e.name << ": results kept, not stale";
    if (e.outcome == TCRNMovedSourceOutcome::Found) {
      EXPECT_EQ(file.SourceFileName, e.at.string()) << e.name;
      EXPECT_TRUE(file.SourceAvailable) << e.name;
      EXPECT_TRUE(file.Identity.Known()) << e.name;
      EXPECT_TRUE(IdNamesSource(file)) << e.name;
    } else {
      EXPECT_EQ(file.SourceFileName, was.SourceFileName) << e.name << ": left as it was";
      EXPECT_FALSE(file.SourceAvailable) << e.name;
    }
  }
  EXPECT_EQ(copy->SourceFileName, (FRoot / "kept/copy.mp4").string()) << "the copy stays where it is";
  EXPECT_EQ(project.MarkChangedSourceFilesStale(), 0);
  // The three found entries have their sources by now, and the other two have no find to apply, so
  // a repeated call changes nothing.
  EXPECT_EQ(TakeMovedSources(project, missing, search).size(), 0u) << "applied once";
}

TEST_F(MovedFootage, TwoMissingCopiesTakeTwoFilesEachOfItsOwnName) {
  TCRNProject project;
  TCRNProjectFile* first = AnalysedEntry(project, CopyClip(Clip(), FRoot / "old/first.mp4"));
  TCRNProjectFile* second = AnalysedEntry(project, CopyClip(Clip(), FRoot / "old/second.mp4"));
  ASSERT_TRUE(first && second);
  // The premise of the test: either file would fit either entry by its bytes, so the name has to
  // decide, and one file must not serve both entries.
  ASSERT_EQ(first->Identity, second->Identity);
  fs::rename(FRoot / "old", FRoot / "new");
  project.RefreshSourceAvailability();
  const std::vector<TCRNMissingSource> missing = MissingSourcesOf(project);
  const TCRNMovedFootageSearch search = FindMovedFootage(missing, FRoot / "new", TakenSourcesOf(project), 2, nullptr);
  ASSERT_EQ(TakeMovedSources(project, missing, search).size(), 2u);
  EXPECT_EQ(first->SourceFileName, (FRoot / "new/first.mp4").string());
  EXPECT_EQ(second->SourceFileName, (FRoot / "new/second.mp4").string());
}

TEST_F(MovedFootage, AStoppedSearchThrowsAndAnUnreadableFolderIsNamed) {
  TCRNProject project;
  ASSERT_NE(AnalysedEntry(project, CopyClip(Clip(), FRoot / "old/a.mp4")), nullptr);
  fs::rename(FRoot / "old", FRoot / "new");
  project.RefreshSourceAvailability();
  const std::vector<TCRNMissingSource> missing = MissingSourcesOf(project);
  TaskProgress stopped;
  // Requested before the search starts, so the outcome does not depend on timing. The search
  // throws rather than returning a partial result, in which files not yet reached would read as
  // absent.
  stopped.RequestStop();
  EXPECT_THROW(FindMovedFootage(missing, FRoot / "new", {}, 1, &stopped), ETaskCancelled);

  const TCRNMovedFootageSearch none = FindMovedFootage(missing, FRoot / "no-such-folder", {}, 1, nullptr);
  // A folder that does not exist is reported as a problem, not thrown, and the source still gets
  // its result, Absent.
  ASSERT_EQ(none.Problems.size(), 1u);
  EXPECT_NE(none.Problems[0].find("no-such-folder"), std::string::npos);
  EXPECT_EQ(none.Finds[0].Outcome, TCRNMovedSourceOutcome::Absent);
  // Root reads folders whatever their permissions, so the closed folder would cause no problem to
  // report.
  if (::geteuid() != 0) {
    fs::create_directories(FRoot / "new/closed");
    fs::permissions(FRoot / "new/closed", fs::perms::none);
    const TCRNMovedFootageSearch some = FindMovedFootage(missing, FRoot / "new", {}, 1, nullptr);
    // Opened again before the checks: a failed ASSERT leaves the test at once, and the folder
    // would stay closed when the scratch folder is cleared.
    fs::permissions(FRoot / "new/closed", fs::perms::owner_all);
    EXPECT_EQ(some.Finds[0].Outcome, TCRNMovedSourceOutcome::Found) << "one folder costs only itself";
    ASSERT_EQ(some.Problems.size(), 1u);
  }
}
