#pragma once
// Archives made for the project archive tests, and the checks they share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ConvertError.h"
#include "platform/Folders.h"
#include "project/CRNProjectArchive.h"
#include "project/CRNProjectModel.h"
#include "tests/project/ProjectTestSupport.h"

namespace crn::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
  int level = 0;  // deflate level; 0 for libzip's default
};

// Writes an archive holding exactly these entries (names as given, unchecked).
inline void MakeZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.level != 0) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, e.level);
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Opening the archive fails with EConvertError and leaves no workspace
// behind. AMessage: the whole message, or with AStartsWith its beginning.
inline void ExpectInvalidArchive(const std::filesystem::path& archive,
                                 const std::string& AMessage = kInvalidProjectArchive, bool AStartsWith = false) {
  try {
    TCRNProject::LoadFromFile(archive);
    ADD_FAILURE() << archive << " opened";
  } catch (const EConvertError& e) {
    if (AStartsWith) EXPECT_EQ(std::string(e.what()).rfind(AMessage, 0), 0u) << archive << ": " << e.what();
    else EXPECT_EQ(e.what(), AMessage) << archive;
  } catch (const std::exception& e) {
    ADD_FAILURE() << archive << ": " << e.what();
  }
  EXPECT_EQ(CountEntries(PrivateTempFolder()), 0u) << "a workspace was left behind for " << archive;
}

// Extraction sees a disk of the given room instead of the real one.
class FakeDisk {
 public:
  explicit FakeDisk(DiskSpace ADisk)
      : FPrevious(SetExtractionDiskSpaceQuery([ADisk](const std::filesystem::path&) { return ADisk; })) {}
  ~FakeDisk() { SetExtractionDiskSpaceQuery(std::move(FPrevious)); }
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

 private:
  DiskSpaceQuery FPrevious;
};

}  // namespace crn::test
