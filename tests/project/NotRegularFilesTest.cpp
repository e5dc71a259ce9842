// What the program reads by name at start and on opening a project (the
// settings, a project archive or bare index, a result) is refused when the
// name holds a FIFO, folder or device, promptly and with the name.
#include <gtest/gtest.h>

#include <system_error>

#include "motion/QZMotionResultFile.h"
#include "platform/Folders.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectModel.h"
#include "project/storage/CRNProjectArchive.h"
#include "tests/common/NotRegularFiles.h"
#include "tests/project/ProjectTestSupport.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

using test::CountEntries;

// The text of what AAttempt threw, "no error" when it threw nothing.
std::string ErrorOf(const std::function<void()>& AAttempt, const fs::path& AFifo) {
  return test::OutcomeWithoutHanging(
      [&]() -> std::string {
        try {
          AAttempt();
          return "no error";
        } catch (const std::exception& e) {
          return e.what();
        }
      },
      AFifo);
}

}  // namespace

TEST(NotRegularFiles, SettingsFallBackToTheDefaults) {
  test::UserFoldersInScratch folders;
  TCRNAppSettings settings;
  fs::create_directories(settings.FileName().parent_path());
  ASSERT_TRUE(test::MakeFifo(settings.FileName()));
  const std::string outcome = ErrorOf([&] { settings.LoadSettings(); }, settings.FileName());
  EXPECT_EQ(outcome, "no error");
  EXPECT_EQ(settings.LoadProblem(), "Cannot read '" + settings.FileName().string() +
                                        "': not a regular file: " + std::generic_category().message(EINVAL));
  EXPECT_EQ(settings.RecentProjectFiles().size(), 0u);
}

TEST(NotRegularFiles, ProjectsAndResultsAreRefused) {
  test::UserFoldersInScratch folders;
  test::ScratchDir dir;
  ASSERT_TRUE(test::MakeFifo(dir / "Fifo.crnproj"));
  ASSERT_TRUE(test::MakeFifo(dir / "index.json"));
  ASSERT_TRUE(test::MakeFifo(dir / "r.motion.json"));
  fs::create_directories(dir / "Folder.crnproj");
  struct Case {
    const char* what;
    fs::path name;
    std::function<void(const fs::path&)> read;
    const char* error;  // how the message starts; "Cannot read '<name>'" when empty
  } cases[] = {
      {"archive name", dir / "Fifo.crnproj", [](const fs::path& n) { TCRNProject::LoadFromFile(n); }, ""},
      {"bare index", dir / "index.json", [](const fs::path& n) { TCRNProject::LoadFromFile(n); }, ""},
      {"folder", dir / "Folder.crnproj", [](const fs::path& n) { TCRNProject::LoadFromFile(n); }, ""},
      {"device", "/dev/zero", [](const fs::path& n) { TCRNProject::LoadFromFile(n); }, ""},
      {"result", dir / "r.motion.json", [](const fs::path& n) { LoadMotionAnalysisResultFile(n); }, ""},
      {"result on a device", "/dev/zero", [](const fs::path& n) { LoadMotionAnalysisResultFile(n); }, ""},
      // Taken for an archive by name, then replaced: the archive reader
      // checks what it opens too.
      {"archive read directly", dir / "Fifo.crnproj",
       [&](const fs::path& n) {
         ProjectArchiveRecord record;
         ExtractProjectArchive(n, dir / "target", record);
       },
       "ZIP archive '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outcome = ErrorOf([&] { c.read(c.name); }, c.name);
    const std::string start = *c.error ? c.error + c.name.string() : "Cannot read '" + c.name.string() + "'";
    EXPECT_EQ(outcome.rfind(start, 0), 0u) << outcome;
    EXPECT_EQ(CountEntries(PrivateTempFolder()), 0u) << "a workspace was left behind";
  }
}
