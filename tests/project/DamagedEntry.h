#pragma once
// Damage as a disk or a copy makes it: one byte of an entry's data changed
// where it lies in a project file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FileDescriptor.h"
#include "project/storage/ZipWalk.h"

namespace crn::test {

// One byte in the middle of the data of entry AName of the archive the
// project file holds, flipped where it lies (the file is written in place:
// the same file, nothing cut).
inline void FlipEntryByte(const std::filesystem::path& AArchive, const std::string& AName) {
  const FileDescriptor fd(::open(AArchive.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.Get(), 0) << AArchive;
  const auto located = zipdir::LocateArchive(fd.Get(), std::filesystem::file_size(AArchive));
  ASSERT_TRUE(located.has_value()) << AArchive;
  for (const zipdir::LocalEntry& e : located->Entries) {
    if (e.Name != AName) continue;
    const auto at = static_cast<off_t>(e.DataOffset() + e.CompressedSize / 2);
    char byte = 0;
    ASSERT_EQ(::pread(fd.Get(), &byte, 1, at), 1);
    byte = static_cast<char>(byte ^ 0x55);
    ASSERT_EQ(::pwrite(fd.Get(), &byte, 1, at), 1);
    return;
  }
  FAIL() << AName << " is not in " << AArchive;
}

}  // namespace crn::test
