// Names stored in a project lead only into the project: the rule, the links
// inside a project folder, and what opening a crafted index keeps of them.
#include "project/CRNWorkspaceNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;

namespace crn {
namespace {

TEST(WorkspaceNames, OnlyRelativeNamesWithoutWayOutAreContained) {
  const struct {
    std::string name;
    bool contained;
  } cases[] = {
      {"Results/1A2B3C4D-md-0123456789ABCDEF.motion.json", true},
      {"Results\\1A2B3C4D-md-0123456789ABCDEF.motion.json", true},  // saved on Windows
      {"Masks/1A2B3C4D.mask.json", true},
      {"Thumbnails\\sub\\1A2B3C4D.jpg", true},
      {"index.json", true},
      {"Results/./x.json", true},
      {"Results//x.json", true},
      {"..hidden/x..json", true},
      {"", false},
      {"/etc/passwd", false},
      {"\\etc\\passwd", false},
      {"\\\\server\\share\\x.json", false},
      {"//server/share/x.json", false},
      {"C:\\Users\\x.json", false},
      {"C:x.json", false},
      {"c:/x.json", false},
      {"Results/x.json:stream", false},
      {"..", false},
      {"../x.json", false},
      {"../../outside/x.json", false},
      {"..\\..\\outside\\x.json", false},
      {"Results/../../x.json", false},
      {"Results/..", false},
      {"a/b/../../../x.json", false},
      {std::string("Results/a\0b", 11), false},
  };
  const fs::path root = "/projects/p";
  for (const auto& c : cases) {
    EXPECT_EQ(IsContainedRelativeName(c.name), c.contained) << c.name;
    EXPECT_EQ(ResolveContainedName(root, c.name).has_value(), c.contained) << c.name;
  }
  EXPECT_EQ(ResolveContainedName(root, "Results\\sub\\x.json"), fs::path("/projects/p/Results/sub/x.json"));
}

TEST(WorkspaceNames, PlainNamesAreOneNameWithoutPath) {
  for (const char* good : {"48EDCC1D", "a.b", "..x"}) EXPECT_TRUE(IsPlainName(good)) << good;
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", "C:", "/x", std::string("a\0b", 3)};
  for (const std::string& name : bad) EXPECT_FALSE(IsPlainName(name)) << name;
}

// A project worked in place lives in a folder of the user's, which may hold
// links: one that leads out of the project does not count as inside.
TEST(WorkspaceNames, LinksLeadingOutOfTheProjectAreRefused) {
  test::ScratchDir scratch;
  const fs::path root = scratch / "project";
  const fs::path outside = scratch / "outside";
  fs::create_directories(root / "Results");
  fs::create_directories(outside);
  WriteFileAtomic(outside / "planted.json", "planted");
  fs::create_directory_symlink(root / "Results", root / "Inside");
  fs::create_directory_symlink(outside, root / "Out");
  fs::create_symlink(outside / "planted.json", root / "Results" / "planted.json");
  fs::create_symlink(scratch / "nowhere.json", root / "Results" / "dangling.json");
  fs::create_directory_symlink("../../outside", root / "Results" / "Up");
  fs::create_directory_symlink(root, scratch / "via-link");

  const struct {
    const char* name;
    bool contained;
  } cases[] = {
      {"Results/new.json", true},
      {"New/Folder/x.json", true},  // nothing there yet
      {"Inside/x.json", true},      // a link that stays inside
      {"Out", false},
      {"Out/planted.json", false},
      {"Out/new.json", false},
      {"Results/planted.json", false},
      {"Results/dangling.json", false},
      {"Results/Up/planted.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveContainedName(root, c.name).has_value(), c.contained) << c.name;
    // The same project reached through a link to its folder.
    EXPECT_EQ(ResolveContainedName(scratch / "via-link", c.name).has_value(), c.contained) << "via link: " << c.name;
  }
  EXPECT_EQ(ResolveContainedName(root, "Inside/x.json"), root / "Inside/x.json");
}

// Opening a crafted index: every stored artefact name that leads outside is
// dropped with a log line naming the field, the file and the name, so the
// artefact is made again under its default name; good names stay as stored.
TEST(WorkspaceNames, OpeningAnIndexDropsNamesThatLeadOutside) {
  test::UserFoldersInScratch folders;
  test::ScratchDir scratch;
  const fs::path root = scratch / "a" / "project";
  fs::create_directories(root);
  fs::create_directories(scratch / "outside");
  const std::string outside = (scratch / "outside").string();
  const struct {
    std::string name;
    bool kept;
  } forms[] = {
      {outside + "/planted.json", false},
      {"../../outside/planted.json", false},
      {"..\\..\\outside\\planted.json", false},
      {"C:\\outside\\planted.json", false},
      {"\\\\server\\share\\planted.json", false},
      {"", true},  // the field's own form, as a project saved on Windows holds it
  };
  const char* fields[] = {"resultJsonFileName", "motionResultJsonFileName", "maskFileName", "thumbnailFileName"};
  const char* ownForms[] = {"Results\\1A2B3C4D-md-0123456789ABCDEF.motion.json",
                            "Results\\1A2B3C4D-ai-0123456789ABCDEF.motion.json", "Masks\\1A2B3C4D.mask.json",
                            "Thumbnails\\1A2B3C4D.jpg"};
  for (auto form : forms) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      const char* field = fields[i];
      if (form.kept) form.name = ownForms[i];
      json::Writer w;
      w.StartObject();
      w.Key("files");
      w.StartArray();
      w.StartObject();
      w.Member("fileId", "1A2B3C4D");
      w.Member("sourceFileName", (scratch / "a.mp4").string());
      w.Member(field, form.name);
      w.EndObject();
      w.EndArray();
      w.EndObject();
      WriteFileAtomic(root / "index.json", w.Take());
      auto project = TCRNProject::LoadFromFile(root / "index.json");
      ASSERT_EQ(project->Files().size(), 1u);
      const TCRNProjectFile& file = *project->Files()[0];
      const std::string* stored[] = {&file.ResultJsonFileName, &file.MotionResultJsonFileName, &file.MaskFileName,
                                     &file.ThumbnailFileName};
      const std::string& value = *stored[i];
      if (form.kept) {
        EXPECT_EQ(value, form.name) << field;
        EXPECT_TRUE(project->LoadWarnings().empty()) << field;
        continue;
      }
      EXPECT_EQ(value, "") << field << " " << form.name;
      ASSERT_EQ(project->LoadWarnings().size(), 1u) << field << " " << form.name;
      EXPECT_EQ(project->LoadWarnings()[0], "Ignored " + std::string(field) + " \"" + form.name +
                                                "\" of a.mp4: it leads outside the project. The default name is "
                                                "used.");
    }
  }
}

// A file id names the entry's artefacts, so one that is not a plain name is
// taken from the video again; the defaults made from it stay inside.
TEST(WorkspaceNames, AFileIdThatIsNoPlainNameIsTakenFromTheVideo) {
  test::UserFoldersInScratch folders;
  test::ScratchDir scratch;
  const fs::path source = scratch / "a.mp4";
  WriteFileAtomic(source, "not a video");
  WriteFileAtomic(scratch / "index.json",
                  R"({"files":[{"fileId":"../../outside/x","sourceFileName":")" + source.string() + R"("}]})");
  auto project = TCRNProject::LoadFromFile(scratch / "index.json");
  TCRNProjectFile& file = *project->Files()[0];
  EXPECT_EQ(file.FileId, ComputeProjectFileId(source));
  ASSERT_EQ(project->LoadWarnings().size(), 1u);
  EXPECT_EQ(project->LoadWarnings()[0],
            "Ignored fileId \"../../outside/x\" of a.mp4: it leads outside the project. The id is taken from the "
            "video again.");
  EXPECT_EQ(project->FileMaskFileName(&file), scratch / "Masks" / (file.FileId + ".mask.json"));
  EXPECT_EQ(project->FileThumbnailFileName(file), scratch / "Thumbnails" / (file.FileId + ".jpg"));
  EXPECT_EQ(project->BuildScanContextForFile(&file).ResultJsonFileName,
            scratch / "Results" / (file.FileId + ".motion.json"));
}

}  // namespace
}  // namespace crn
