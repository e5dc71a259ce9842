// What an archive written whole holds in memory while it writes: libzip
// keeps every entry's source until the archive closes, so anything a
// source keeps after its entry is read adds up over the project's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/TextFiles.h"
#include "project/CRNProjectModel.h"
#include "project/storage/ArchiveFileSources.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ZipReaders.h"

namespace fs = std::filesystem;

namespace crn::test {

// A picture for each video (the pictures the command makes for the list,
// archived as they are): the read blocks held at once stay about one
// picture's, at a few pictures as at many. Before, each picture's source
// kept a mebibyte block until the archive closed.
TEST(ArchiveWriteMemory, ReadBlocksStayOneFilesWorthWhateverTheFileCount) {
  constexpr size_t kPictureBytes = 20 * 1024;
  for (const int pictures : {3, 48}) {
    SCOPED_TRACE(std::to_string(pictures) + " pictures");
    UserFoldersInScratch folders;
    auto p = TCRNProject::CreateNew("Pictures");
    fs::create_directories(p->ProjectRoot() / "Thumbnails");
    for (int i = 0; i < pictures; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Thumbnails/F%04d.jpg", i);
      WriteFileAtomic(p->ProjectRoot() / name, IncompressibleBytes(kPictureBytes, static_cast<uint32_t>(i + 1)));
    }
    ResetArchiveReadBlocksPeak();
    const uint64_t before = ArchiveReadBlocks().Held;
    p->SaveAs(folders.Root() / "pictures.crnproj");
    const ArchiveReadBlockBytes blocks = ArchiveReadBlocks();
    EXPECT_EQ(blocks.Held, before) << "a block outlived the write";
    EXPECT_LE(blocks.Peak - before, 2 * kPictureBytes);
    const ZipView view = ViewWithLibzip(p->ProjectFileName());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->size(), static_cast<size_t>(pictures) + 1);  // and the index
  }
}

}  // namespace crn::test
