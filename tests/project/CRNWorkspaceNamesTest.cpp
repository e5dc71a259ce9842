// Names stored in a project lead only into the project: the rule, the links
// inside a project folder, and what opening a crafted index keeps of them.
#include "project/CRNWorkspaceNames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// Opens a bare index in AFolder whose one entry (id 1A2B3C4D) stores AName
// in AField.
std::unique_ptr<TCRNProject> OpenIndexNaming(const fs::path& AFolder, const fs::path& ASource, const char* AField,
                                             const std::string& AName) {
  json::Writer w;
  w.StartObject();
  w.Key("files");
  w.StartArray();
  w.StartObject();
  w.Member("fileId", "1A2B3C4D");
  w.Member("sourceFileName", ASource.string());
  w.Member(AField, AName);
  w.EndObject();
  w.EndArray();
  w.EndObject();
  WriteFileAtomic(AFolder / "index.json", w.Take());
  return TCRNProject::LoadFromFile(AFolder / "index.json");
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
  // How the line shows each name. The real folder outside is named by its
  // full path, as long as the temporary folder makes it: past 100 bytes the
  // line shows it cut by the rule ShownName's own test pins; the other
  // names have a fixed length, one of them past the cut.
  const std::string longOutside = "/" + std::string(150, 'o') + "/planted.json";
  const struct {
    std::string name;
    bool kept;
    std::string shown;
  } forms[] = {
      {outside + "/planted.json", false, ShownName(outside + "/planted.json")},
      {"/outside/planted.json", false, "/outside/planted.json"},
      {longOutside, false, "/" + std::string(99, 'o') + "... (164 bytes)"},
      {"../../outside/planted.json", false, "../../outside/planted.json"},
      {"..\\..\\outside\\planted.json", false, "..\\..\\outside\\planted.json"},
      {"C:\\outside\\planted.json", false, "C:\\outside\\planted.json"},
      {"\\\\server\\share\\planted.json", false, "\\\\server\\share\\planted.json"},
      {"", true, ""},  // the field's own form, as a project saved on Windows holds it
  };
  const char* fields[] = {"resultJsonFileName", "motionResultJsonFileName", "maskFileName", "thumbnailFileName"};
  const char* ownForms[] = {"Results\\1A2B3C4D-md-0123456789ABCDEF.motion.json",
                            "Results\\1A2B3C4D-ai-0123456789ABCDEF.motion.json", "Masks\\1A2B3C4D.mask.json",
                            "Thumbnails\\1A2B3C4D.jpg"};
  for (auto form : forms) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      const char* field = fields[i];
      if (form.kept) form.name = ownForms[i];
      auto project = OpenIndexNaming(root, scratch / "a.mp4", field, form.name);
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
      EXPECT_EQ(project->LoadWarnings()[0], "Ignored " + std::string(field) + " \"" + form.shown +
                                                "\" of a.mp4: it leads outside the project. The default name is "
                                                "used.");
    }
  }
}

// Names that stay inside but are not of the form the program gives the
// field are dropped as well, each with a line that says which form it
// wants; a long name is shown cut.
TEST(WorkspaceNames, OpeningAnIndexDropsNamesNotOfTheFieldsForm) {
  test::UserFoldersInScratch folders;
  test::ScratchDir scratch;
  const struct {
    const char* field;
    std::string name;
    std::string line;
  } cases[] = {
      {"maskFileName", ".", "Ignored maskFileName \".\" of a.mp4: it is not a name of the form Masks/<name>.mask.json."},
      {"maskFileName", "Masks", "Ignored maskFileName \"Masks\" of a.mp4: it is not a name of the form "
                                "Masks/<name>.mask.json."},
      {"resultJsonFileName", "Results/" + std::string(5000, 'r') + ".motion.json",
       "Ignored resultJsonFileName \"Results/" + std::string(92, 'r') +
           "... (5020 bytes)\" of a.mp4: it is not a name of the form Results/<name>.json."},
      {"motionResultJsonFileName", "~/x", "Ignored motionResultJsonFileName \"~/x\" of a.mp4: it is not a name of "
                                          "the form Results/<name>.json."},
      {"thumbnailFileName", "Results/.. /.. /x.jpg", "Ignored thumbnailFileName \"Results/.. /.. /x.jpg\" of a.mp4: "
                                                     "it is not a name of the form Thumbnails/<name>.jpg."},
  };
  for (const auto& c : cases) {
    auto project = OpenIndexNaming(scratch.Path(), scratch / "a.mp4", c.field, c.name);
    EXPECT_EQ(project->LoadWarnings(), std::vector<std::string>{c.line + " The default name is used."}) << c.field;
    const TCRNProjectFile& file = *project->Files()[0];
    for (const std::string* name :
         {&file.ResultJsonFileName, &file.MotionResultJsonFileName, &file.MaskFileName, &file.ThumbnailFileName})
      EXPECT_EQ(*name, "") << c.field;
  }
  EXPECT_FALSE(fs::exists(scratch / "Results" / ".. "));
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

// Each field takes only names of the form the program gives it: its own
// folder, one separator ("\" too, as projects saved on Windows have it) and
// one file name the disk takes, with the field's ending.
TEST(WorkspaceNames, ArtefactNamesHaveTheFormTheProgramWrites) {
  using K = ArtefactKind;
  const std::string longest(255 - 5, 'x');  // with ".json", 255 bytes
  const struct {
    std::string name;
    ArtefactKind kind;
    bool taken;
  } cases[] = {
      {"Results/1A2B3C4D.motion.json", K::Result, true},
      {"Results/1A2B3C4D-md-0123456789ABCDEF.motion.json", K::Result, true},
      {"Results\\1A2B3C4D-ai-0123456789ABCDEF.motion.json", K::Result, true},
      {"Results/x.json", K::Result, true},
      {"Results/" + longest + ".json", K::Result, true},
      {"Results/" + longest + "x.json", K::Result, false},  // 256 bytes
      {"Results/" + std::string(5000, 'r') + ".motion.json", K::Result, false},
      {"Results/.json", K::Result, false},
      {"Results/x.JSON", K::Result, false},
      {"Results/x.json.", K::Result, false},
      {"Results/x.json ", K::Result, false},
      {"Results/sub/x.json", K::Result, false},
      {"Results\\sub\\x.json", K::Result, false},
      {"Results//x.json", K::Result, false},
      {"Results/./x.json", K::Result, false},
      {"Results/.. /.. /x", K::Result, false},
      {"Results/a\tb.json", K::Result, false},
      {"Results/a\x7F.json", K::Result, false},
      {"Results/a:b.json", K::Result, false},
      {std::string("Results/a\0b.json", 17), K::Result, false},
      {"results/x.json", K::Result, false},
      {"Results", K::Result, false},
      {"Results/", K::Result, false},
      {"x.json", K::Result, false},
      {"~/x.json", K::Result, false},
      {"$HOME/x.json", K::Result, false},
      {"/Results/x.json", K::Result, false},
      {"Masks/1A2B3C4D.mask.json", K::Mask, true},
      {"Masks\\1A2B3C4D.mask.json", K::Mask, true},
      {"Masks/x.json", K::Mask, false},
      {"Masks/.mask.json", K::Mask, false},
      {"Masks", K::Mask, false},
      {".", K::Mask, false},
      {"Results/1A2B3C4D.mask.json", K::Mask, false},
      {"Thumbnails/1A2B3C4D.jpg", K::Thumbnail, true},
      {"Thumbnails\\1A2B3C4D.jpg", K::Thumbnail, true},
      {"Thumbnails/x.png", K::Thumbnail, false},
      {"Thumbnails/x.jpeg", K::Thumbnail, false},
      {"Masks/x.jpg", K::Thumbnail, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsArtefactName(c.name, c.kind), c.taken) << c.name;
  for (const K kind : {K::Result, K::Mask, K::Thumbnail})
    EXPECT_TRUE(IsArtefactName(DefaultArtefactName(kind, "1A2B3C4D"), kind)) << DefaultArtefactName(kind, "1A2B3C4D");
  EXPECT_EQ(DefaultArtefactName(K::Result, "1A2B3C4D"), "Results/1A2B3C4D.motion.json");
  EXPECT_EQ(NormalArtefactName("Masks\\a.mask.json"), "Masks/a.mask.json");

  // Long names are cut for log lines, between characters.
  EXPECT_EQ(ShownName("short"), "short");
  EXPECT_EQ(ShownName(std::string(5000, 'r')), std::string(100, 'r') + "... (5000 bytes)");
  const std::string accented = std::string(99, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(ShownName(accented), std::string(99, 'a') + "... (111 bytes)");
}

namespace {

// Every name below AFolder, "folder" for folders and the bytes of files.
std::map<std::string, std::string> Tree(const fs::path& AFolder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(AFolder))
    tree[fs::relative(entry.path(), AFolder).string()] =
        entry.is_regular_file() ? ReadFileBytes(entry.path()) : std::string("folder");
  return tree;
}

}  // namespace

// The folders the program writes into: each part is taken as it is, a link
// only when the folder it leads to lies in the project's real folder. A
// folder leading elsewhere or nowhere is refused, and nothing is made or
// written at its end.
TEST(WorkspaceNames, FoldersAreWrittenIntoOnlyInsideTheProject) {
  test::ScratchDir scratch;
  const fs::path root = scratch / "project";
  const fs::path outside = scratch / "outside";
  fs::create_directories(root / "Results");
  fs::create_directories(outside);
  WriteFileAtomic(outside / "kept.txt", "kept");
  WriteFileAtomic(root / "File", "a file");
  fs::create_directory_symlink("Results", root / "Reports");          // stays inside
  fs::create_directory_symlink(outside, root / "Cache");              // leads outside
  fs::create_directory_symlink("../outside", root / "Up");            // leads outside
  fs::create_directory_symlink(scratch / "nowhere", root / "Thumbnails");  // leads nowhere
  fs::create_directory_symlink(root, scratch / "via-link");
  const auto before = Tree(outside);

  enum Outcome { Written, Outside, Refused };
  const struct {
    const char* folder;
    Outcome outcome;
    const char* lands;  // where the file lands, below the project
  } cases[] = {
      {"Results", Written, "Results"},
      {"", Written, ""},
      {"New", Written, "New"},
      {"New/Deeper", Written, "New/Deeper"},
      {"Reports", Written, "Results"},
      {"Reports/Sub", Written, "Results/Sub"},
      {"Cache", Outside, "Cache"},
      {"Cache/event-report-1", Outside, "Cache"},
      {"Up", Outside, "Up"},
      {"Thumbnails", Outside, "Thumbnails"},
      {"Thumbnails/Sub", Outside, "Thumbnails"},
      {"..", Outside, ".."},
      {"Results/../..", Outside, "Results/.."},
      {"File", Refused, ""},
  };
  for (const fs::path& project : {root, scratch / "via-link"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(project.string() + " " + c.folder);
      try {
        const ProjectFolder folder = ProjectFolder::Open(project, c.folder);
        folder.WriteFileAtomic("x.json", c.folder);
        EXPECT_EQ(c.outcome, Written);
        EXPECT_EQ(folder.Path(), *c.folder ? project / c.folder : project);
        EXPECT_EQ(ReadFileBytes(root / c.lands / "x.json"), c.folder);
      } catch (const std::system_error& error) {
        EXPECT_NE(c.outcome, Written) << error.what();
        EXPECT_EQ(error.code() == FolderLeadsOutside(), c.outcome == Outside) << error.what();
        if (c.outcome == Outside) {
          EXPECT_EQ(std::string(error.what()),
                    "Cannot write into folder '" + (project / c.lands).string() + "': it leads outside the project");
        }
      }
    }
  }
  EXPECT_EQ(Tree(outside), before);
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
}

// What is written goes into the folder as it was checked: a folder made a
// link after it was opened is not followed, and the next write, opening it
// again, refuses it.
TEST(WorkspaceNames, AFolderMadeALinkAfterItWasOpenedIsNotFollowed) {
  test::ScratchDir scratch;
  const fs::path root = scratch / "project";
  const fs::path outside = scratch / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  const ProjectFolder results = ProjectFolder::Open(root, "Results");
  fs::rename(root / "Results", root / "Moved");
  fs::create_directory_symlink(outside, root / "Results");
  results.WriteFileAtomic("a.motion.json", "checked");
  EXPECT_EQ(ReadFileBytes(root / "Moved" / "a.motion.json"), "checked");
  try {
    WriteFileInProject(root, "Results/b.motion.json", "again");
    ADD_FAILURE() << "written through the link";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), FolderLeadsOutside()) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // A full name counts only below the project.
  EXPECT_THROW(WriteFileInProject(root, scratch / "elsewhere.json", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(scratch / "elsewhere.json"));
  WriteFileInProject(root, root / "Masks" / "c.mask.json", "full");
  EXPECT_EQ(ReadFileBytes(root / "Masks" / "c.mask.json"), "full");
}

// A name of the right form that the disk refuses (a folder stands there) is
// written once more under the default name; nothing else gets a second try.
TEST(WorkspaceNames, ANameTheDiskRefusesIsWrittenUnderTheDefaultName) {
  test::ScratchDir scratch;
  const fs::path root = scratch / "project";
  fs::create_directories(root / "Masks" / "taken.mask.json");
  fs::create_directories(root / "Masks" / "ID2.mask.json");

  const ArtefactWrite fellBack = WriteArtefactFile(root, "Masks\\taken.mask.json", "Masks/ID.mask.json", "m");
  EXPECT_EQ(fellBack.Name, "Masks/ID.mask.json");
  EXPECT_EQ(fellBack.StoredError,
            "Cannot replace file '" + (root / "Masks" / "taken.mask.json").string() + "': Is a directory");
  EXPECT_EQ(ReadFileBytes(root / "Masks" / "ID.mask.json"), "m");

  const ArtefactWrite stored = WriteArtefactFile(root, "Masks/ok.mask.json", "Masks/ID.mask.json", "n");
  EXPECT_EQ(stored.Name, "Masks/ok.mask.json");
  EXPECT_EQ(stored.StoredError, "");
  EXPECT_EQ(ReadFileBytes(root / "Masks" / "ok.mask.json"), "n");

  // The default refused too, or the stored name being the default: the
  // error of the last write.
  EXPECT_THROW(WriteArtefactFile(root, "Masks/taken.mask.json", "Masks/ID2.mask.json", "x"), std::system_error);
  EXPECT_THROW(WriteArtefactFile(root, "Masks\\ID2.mask.json", "Masks/ID2.mask.json", "x"), std::system_error);

  // A folder leading outside refuses the default as well: no second write.
  fs::create_directories(scratch / "outside");
  fs::create_directory_symlink(scratch / "outside", root / "Thumbnails");
  try {
    WriteArtefactFile(root, "Thumbnails/a.jpg", "Thumbnails/ID.jpg", "j");
    ADD_FAILURE() << "written";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), FolderLeadsOutside());
  }
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

// Opening a project worked as a folder: each artefact folder that leads
// outside is named, and making the project's folders makes nothing there.
TEST(WorkspaceNames, OpeningNamesTheFoldersThatLeadOutside) {
  test::UserFoldersInScratch folders;
  test::ScratchDir scratch;
  const fs::path root = scratch / "project";
  fs::create_directories(root);
  fs::create_directories(scratch / "outside");
  fs::create_directory_symlink(scratch / "outside", root / "Results");
  fs::create_directory_symlink(scratch / "nowhere" / "Masks", root / "Masks");
  fs::create_directory_symlink("Results", root / "Reports");  // leads outside through Results
  WriteFileAtomic(root / "index.json", "{}");
  auto project = TCRNProject::LoadFromFile(root / "index.json");
  const std::vector<std::string> expected = {
      "Folder '" + (root / "Results").string() + "' leads outside the project; nothing is written there.",
      "Folder '" + (root / "Masks").string() + "' leads outside the project; nothing is written there.",
      "Folder '" + (root / "Reports").string() + "' leads outside the project; nothing is written there.",
  };
  EXPECT_EQ(project->LoadWarnings(), expected);
  EXPECT_TRUE(fs::is_empty(scratch / "outside"));
  EXPECT_FALSE(fs::exists(scratch / "nowhere"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "Thumbnails")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "Cache")));
}

}  // namespace
}  // namespace crn
