// The buffered sources and the block-parallel deflater must give archives
// that any reader takes: exact contents, checksums, deflate streams that
// join across blocks.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/TextFiles.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ParallelDeflater.h"

namespace fs = std::filesystem;
using namespace crn;

namespace {

// JSON-like text that compresses as results do; the seed varies it.
std::string Text(uint32_t seed, size_t size) {
  std::string s;
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    s += "{\"t\":" + std::to_string(x % 100000) + ",\"v\":" + std::to_string((x >> 8) % 1000) + "},";
  }
  s.resize(size);
  return s;
}

std::string ReadEntry(zip_t* archive, const std::string& name) {
  zip_stat_t st;
  if (zip_stat(archive, name.c_str(), 0, &st) != 0) return "<missing>";
  zip_file_t* f = zip_fopen(archive, name.c_str(), 0);
  if (!f) return "<unopenable>";
  std::string data(st.size, '\0');
  zip_int64_t n = zip_fread(f, data.data(), st.size);
  char more;
  const zip_int64_t end = zip_fread(f, &more, 1);  // the checksum is checked here
  zip_fclose(f);
  if (n != static_cast<zip_int64_t>(st.size) || end != 0) return "<bad read>";
  return data;
}

}  // namespace

// ctest-labels: threaded
TEST(ParallelDeflater, DeflatedBlocksJoinIntoExactEntries) {
  const fs::path folder = PrivateTempFolder() / ("zip-sources-" + NewGuidText());
  fs::create_directories(folder);
  struct Case {
    std::string name;
    size_t size;
    int64_t plannedDelta;  // a file that changed since it was listed
  };
  const std::vector<Case> cases = {
      {"one-block.json", 70000, 0},
      {"exact-two-blocks.json", size_t{2} << 20, 0},
      {"several-blocks.json", (size_t{5} << 20) / 2 + 7, 0},
      {"grew-since-listed.json", (size_t{3} << 20) / 2, -4096},
      {"shrank-since-listed.json", 90000, 2 << 20},
      {"empty.json", 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) WriteFileAtomic(folder / cases[i].name, Text(i, cases[i].size));

  const fs::path archiveFile = folder / "out.zip";
  {
    ParallelDeflater deflater(1);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = CreateArchiveWriteSource(archiveFile, &error);
    ASSERT_NE(target, nullptr);
    zip_t* archive = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    for (const Case& c : cases) {
      zip_source_t* source = deflater.Add(folder / c.name, c.size + c.plannedDelta, &error);
      ASSERT_NE(source, nullptr);
      ASSERT_GE(zip_file_add(archive, c.name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
    }
    deflater.Start();
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
    zip_error_fini(&error);
  }

  // Read back through the block-reading source, as the next save does.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateArchiveReadSource(archiveFile, &error);
  ASSERT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
  for (size_t i = 0; i < cases.size(); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat(archive, cases[i].name.c_str(), 0, &st), 0);
    if (cases[i].size > 0) {
      EXPECT_LT(st.comp_size, st.size / 2) << cases[i].name;
    }
    EXPECT_TRUE(ReadEntry(archive, cases[i].name) == Text(i, cases[i].size)) << cases[i].name;
  }
  zip_discard(archive);
  zip_error_fini(&error);
  fs::remove_all(folder);
}

// A file that is gone by the time it is compressed fails the archive's
// writing with the system's reason, and nothing is left behind.
TEST(ParallelDeflater, MissingFileFailsTheArchive) {
  const fs::path folder = PrivateTempFolder() / ("zip-sources-" + NewGuidText());
  fs::create_directories(folder);
  const fs::path archiveFile = folder / "out.zip";
  {
    ParallelDeflater deflater(1);
    zip_error_t error;
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(CreateArchiveWriteSource(archiveFile, &error), ZIP_CREATE | ZIP_TRUNCATE,
                                          &error);
    ASSERT_NE(archive, nullptr);
    ASSERT_GE(zip_file_add(archive, "gone.json", deflater.Add(folder / "gone.json", 100000, &error), 0), 0);
    deflater.Start();
    EXPECT_NE(zip_close(archive), 0);
    EXPECT_NE(std::string(zip_strerror(archive)).find("No such file"), std::string::npos) << zip_strerror(archive);
    zip_discard(archive);
    zip_error_fini(&error);
  }
  EXPECT_FALSE(fs::exists(archiveFile));
  fs::remove_all(folder);
}
