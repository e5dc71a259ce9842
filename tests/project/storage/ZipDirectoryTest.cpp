// ctest-file-labels: asan
// The hand-read end of a ZIP archive: the directory of a well-formed
// archive is read as libzip lists it, and bytes that do not form one (a
// field changed, the file cut short anywhere) give none, or a directory
// whose records all lie where it says, never a read outside the file.
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "tests/project/ProjectTestSupport.h"
#include "tests/project/storage/ArchiveTestSupport.h"

namespace fs = std::filesystem;

namespace crn::test {
namespace {

std::optional<zipdir::Directory> DirectoryOf(const fs::path& AFile, bool ASearch) {
  const FileDescriptor fd(::open(AFile.c_str(), O_RDONLY | O_CLOEXEC));
  const uint64_t size = fs::file_size(AFile);
  if (ASearch) {
    std::optional<zipdir::LocatedArchive> located = zipdir::LocateArchive(fd.Get(), size);
    if (!located) return std::nullopt;
    return std::move(located->Dir);
  }
  if (size < zipdir::kEndRecordSize) return std::nullopt;
  return zipdir::ReadDirectoryAt(fd.Get(), size, size - zipdir::kEndRecordSize);
}

// What a directory the reader accepts must hold, whatever the bytes were.
void ExpectWhole(const zipdir::Directory& ADirectory, uint64_t AFileSize) {
  EXPECT_EQ(ADirectory.Offset + ADirectory.Size, ADirectory.EndRecordsOffset);
  EXPECT_LE(ADirectory.End, AFileSize);
  EXPECT_EQ(ADirectory.EndRecords.size(), ADirectory.End - ADirectory.EndRecordsOffset);
  for (const zipdir::CentralRecord& r : ADirectory.Records)
    EXPECT_LE(r.LocalOffset + zipdir::kLocalHeaderSize + r.Name.size() + r.CompressedSize, ADirectory.Offset) << r.Name;
}

}  // namespace

TEST(ZipDirectory, ReadsWhatLibzipWritesAndNothingElse) {
  ScratchDir dir;
  const fs::path archive = dir / "a.zip";
  MakeZip(archive, {{"index.json", R"({"projectName":"Z"})"}, {"Results/a.motion.json", std::string(3000, 'a')},
                    {"Reports/clip.mp4", IncompressibleBytes(5000)}});
  const std::string bytes = ReadFileBytes(archive);
  const std::optional<zipdir::Directory> whole = DirectoryOf(archive, false);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->Records.size(), 3u);
  EXPECT_EQ(whole->Records[0].Name, "index.json");
  EXPECT_EQ(whole->Records[1].Name, "Results/a.motion.json");
  EXPECT_EQ(whole->Records[1].Size, 3000u);
  EXPECT_EQ(whole->Records[1].Method, 8) << "deflated";
  EXPECT_EQ(whole->End, bytes.size());
  ExpectWhole(*whole, bytes.size());

  // Every byte of the directory and end record changed in turn, and the
  // file cut after every byte of them: none, or a whole directory.
  const fs::path changed = dir / "changed.zip";
  for (size_t at = static_cast<size_t>(whole->Offset); at < bytes.size(); ++at) {
    for (const unsigned char value : {0x00, 0xFF, 0x7F}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(value);
      { std::ofstream(changed, std::ios::binary | std::ios::trunc) << damaged; }
      for (const bool search : {false, true})
        if (std::optional<zipdir::Directory> d = DirectoryOf(changed, search)) ExpectWhole(*d, damaged.size());
    }
    { std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes.substr(0, at + 1); }
    if (std::optional<zipdir::Directory> d = DirectoryOf(changed, true)) {
      ExpectWhole(*d, at + 1);
    }
  }
  // The end record alone, and junk after the archive.
  { std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes.substr(bytes.size() - 22); }
  EXPECT_FALSE(DirectoryOf(changed, true)) << "a directory offset before the file's start";
  { std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes << "PK\x05\x06" << std::string(30, 'x'); }
  const std::optional<zipdir::Directory> found = DirectoryOf(changed, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->End, bytes.size());
  EXPECT_EQ(found->Crc, whole->Crc);
}

// ZIP64 end records and records whose sizes and offset live in the ZIP64
// extra field are read; a locator pointing anywhere but right before
// itself is not taken.
TEST(ZipDirectory, ReadsZip64EndRecordsAndFields) {
  ScratchDir dir;
  const fs::path archive = dir / "big.zip";
  const uint64_t bigSize = (uint64_t{4} << 30) + 7;
  MakeSparseZip64(archive, "{}", "Reports/big.mp4", bigSize, {{"Results/r.json", "{}"}});
  const std::optional<zipdir::Directory> d = DirectoryOf(archive, false);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Records.size(), 3u);
  EXPECT_EQ(d->Records[2].Name, "Reports/big.mp4");
  EXPECT_EQ(d->Records[2].Size, bigSize);
  EXPECT_EQ(d->Records[2].CompressedSize, bigSize);
  EXPECT_EQ(d->End - d->EndRecordsOffset, zipdir::kZip64EndRecordSize + zipdir::kZip64LocatorSize + 22);
  ExpectWhole(*d, fs::file_size(archive));

  // The locator's offset moved by one either way.
  const uint64_t size = fs::file_size(archive);
  for (const int delta : {-1, 1}) {
    const FileDescriptor fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
    const uint64_t field = size - 22 - 20 + 8;
    uint64_t offset = 0;
    ASSERT_EQ(::pread(fd.Get(), &offset, 8, static_cast<off_t>(field)), 8);
    const uint64_t moved = offset + static_cast<uint64_t>(delta);
    ASSERT_EQ(::pwrite(fd.Get(), &moved, 8, static_cast<off_t>(field)), 8);
    EXPECT_FALSE(zipdir::ReadDirectoryAt(fd.Get(), size, size - 22)) << delta;
    ASSERT_EQ(::pwrite(fd.Get(), &offset, 8, static_cast<off_t>(field)), 8);
  }
  EXPECT_TRUE(DirectoryOf(archive, false));
}

}  // namespace crn::test
