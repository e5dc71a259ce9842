/*
 * Checks the identity that ReadFileIdentity gives a video file: its size together with a SHA-256
 * over all its bytes or, for a large file, over three sampled blocks. Pattern makes reproducible
 * contents, Write and SetTime put them on disk with known times, and the tests compare identities
 * before and after a change. The last test passes a callback that acts as another writer between
 * block reads, and expects the state Changing with no known identity. File times are set before
 * that read so that the writer's change can't be hidden by a coarse clock.
 */
#include "project/CRNFileIdentity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "platform/Sha256.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;
using crn::test::ScratchDir;

namespace {

// Sizes below are written in blocks, so the tests follow the constant if it changes.
constexpr int64_t kBlock = kIdentityBlockBytes;

// Bytes that differ in every block, so each sampled block matters.
std::string Pattern(int64_t ASize, unsigned ASeed = 1) {
  std::string bytes(static_cast<size_t>(ASize), '\0');
  uint32_t x = ASeed * 2654435761u + 1;
  for (auto& c : bytes) {
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes everywhere. The top
    // byte is taken because the lowest byte of such a generator repeats every 256 steps, which
    // would make blocks alike.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

void Write(const fs::path& AFile, const std::string& ABytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written when the
  // function returns. The folder must exist already; a failed open is not reported.
  std::ofstream(AFile, std::ios::binary | std::ios::trunc) << ABytes;
}

std::string Read(const fs::path& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void SetTime(const fs::path& AFile, time_t ASeconds) {
  timespec times[2] = {{ASeconds, 0}, {ASeconds, 0}};
  // A failed ASSERT leaves this helper only; the calling test records the failure and goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, AFile.c_str(), times, 0), 0);
}

TCRNFileIdentity IdentityOf(const fs::path& AFile) {
  TCRNIdentityResult read = ReadFileIdentity(AFile);
  // EXPECT lets the function go on to return a value, so after a failed read the caller compares
  // an identity that means nothing.
  EXPECT_EQ(read.state, TCRNIdentityRead::Ok) << AFile << ": " << read.error;
  return read.identity;
}

}  // namespace

TEST(FileIdentity, SmallFileIsHashedWhole) {
  ScratchDir dir;
  // More than one block and still hashed whole: the two reads fit one full block and the remaining
  // 12345 bytes.
  const std::string bytes = Pattern(kBlock + 12345);
  Write(dir / "a.mp4", bytes);
  TCRNIdentityResult read = ReadFileIdentity(dir / "a.mp4");
  ASSERT_EQ(read.state, TCRNIdentityRead::Ok);
  EXPECT_EQ(read.identity.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(read.identity.sampleHash, crn::Sha256Hex(bytes));
  EXPECT_EQ(read.reads, 2);

  Write(dir / "empty.mp4", "");
  // An empty file still has an identity: the state is Ok and the hash is that of no bytes, without
  // a single read.
  TCRNIdentityResult empty = ReadFileIdentity(dir / "empty.mp4");
  ASSERT_EQ(empty.state, TCRNIdentityRead::Ok);
  EXPECT_EQ(empty.identity.sampleHash, crn::Sha256Hex(""));
  EXPECT_EQ(empty.reads, 0);
}

TEST(FileIdentity, LargeFileSamplesFirstMiddleAndLastBlockInThreeReads) {
  ScratchDir dir;
  // The odd 333 bytes keep the samples off the block grid. For an even block size the middle one
  // starts at 3 blocks + 166 and the last at 6 blocks + 333, so the three don't overlap.
  const int64_t size = 7 * kBlock + 333;
  const std::string bytes = Pattern(size);
  Write(dir / "big.mp4", bytes);
  TCRNIdentityResult read = ReadFileIdentity(dir / "big.mp4");
  ASSERT_EQ(read.state, TCRNIdentityRead::Ok);
  EXPECT_EQ(read.reads, 3);
  // The hash covers the samples joined in file order; reading them in another order would give
  // another hash.
  const std::string sampled = bytes.substr(0, kBlock) + bytes.substr(size / 2 - kBlock / 2, kBlock) +
                              bytes.substr(size - kBlock, kBlock);
  EXPECT_EQ(read.identity.sampleHash, crn::Sha256Hex(sampled));
  EXPECT_EQ(read.identity.size, size);
}

// What users do to footage, and whether the file is still the same file.
TEST(FileIdentity, SameBytesKeepTheIdentityChangedBytesDoNot) {
  const int64_t size = 5 * kBlock + 77;
  // make gets the original and a path for the changed file; it may work on either one.
  struct Case {
    const char* change;
    std::function<void(const fs::path& original, const fs::path& changed)> make;
    bool same;
  };
  // Each rewritten byte lies in a sampled block, with size / 2 inside the middle one. Truncating
  // and appending also change the size, which is part of the identity.
  const Case cases[] = {
      {"touched", [](const fs::path& o, const fs::path&) { SetTime(o, 1000000000); }, true},
      {"copied without times", [](const fs::path& o, const fs::path& c) { Write(c, Read(o)); SetTime(c, 5); }, true},
      {"moved", [](const fs::path& o, const fs::path& c) { fs::rename(o, c); }, true},
      {"first byte rewritten",
       [](const fs::path& o, const fs::path& c) { std::string b = Read(o); b[0] ^= 1; Write(c, b); }, false},
      {"middle byte rewritten",
       [size](const fs::path& o, const fs::path& c) { std::string b = Read(o); b[size / 2] ^= 1; Write(c, b); }, false},
      {"last byte rewritten",
       [](const fs::path& o, const fs::path& c) { std::string b = Read(o); b.back() ^= 1; Write(c, b); }, false},
      {"truncated", [](const fs::path& o, const fs::path& c) { Write(c, Read(o)); fs::resize_file(c, 3 * kBlock); }, false},
      {"appended to", [](const fs::path& o, const fs::path& c) { Write(c, Read(o) + "x"); }, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.change);
    ScratchDir dir;
    const fs::path original = dir / "cam.mp4", changed = dir / "other" / "cam.mp4";
    fs::create_directories(changed.parent_path());
    Write(original, Pattern(size));
    const TCRNFileIdentity before = IdentityOf(original);
    test.make(original, changed);
    // Touching leaves no second file, so the original is read again; in the other cases the
    // changed path exists.
    const TCRNFileIdentity after = IdentityOf(fs::exists(changed) ? changed : original);
    EXPECT_EQ(before == after, test.same);
  }
}

TEST(FileIdentity, MissingAndNotRegularFiles) {
  ScratchDir dir;
  EXPECT_EQ(ReadFileIdentity(dir / "none.mp4").state, TCRNIdentityRead::Missing);
  EXPECT_EQ(ReadFileIdentity(dir.Path()).state, TCRNIdentityRead::Missing);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the read
  // has to recognize it without hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
  EXPECT_EQ(ReadFileIdentity(dir / "fifo.mp4").state, TCRNIdentityRead::Missing);
  fs::create_symlink(dir / "gone.mp4", dir / "broken.mp4");
  EXPECT_EQ(ReadFileIdentity(dir / "broken.mp4").state, TCRNIdentityRead::Missing);
  // A link to a file is the file.
  Write(dir / "real.mp4", Pattern(100));
  fs::create_symlink(dir / "real.mp4", dir / "link.mp4");
  EXPECT_EQ(IdentityOf(dir / "link.mp4"), IdentityOf(dir / "real.mp4"));
}

// A writer at work while the blocks are read: never an identity of a part.
TEST(FileIdentity, AFileChangedDuringTheReadIsChanging) {
  struct Case {
    const char* writer;
    int64_t size;
    std::function<void(const fs::path&)> act;
  };
  const Case cases[] = {
      {"appends to a small file", kBlock + 10,
       [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }},
      {"appends to a large file", 6 * kBlock,
       [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }},
      {"truncates it", 6 * kBlock, [](const fs::path& f) { fs::resize_file(f, kBlock); }},
      {"rewrites a byte in place", 6 * kBlock,
       [](const fs::path& f) {
         // Opening for both input and output without trunc keeps the contents, so the size stays
         // the same and can't give the change away.
         std::fstream io(f, std::ios::binary | std::ios::in | std::ios::out);
         io.seekp(10);
         io.put('z');
         // Leaves the access time alone and sets the modification time far from the 1000 given
         // before the read.
         timespec later[2] = {{UTIME_OMIT, 0}, {2000000000, 0}};
         ::utimensat(AT_FDCWD, f.c_str(), later, 0);
       }},
      {"replaces it by a rename", 6 * kBlock,
       [](const fs::path& f) {
         // The replacement has the same size but other bytes. After the rename the path names a
         // different file, while a descriptor opened earlier still refers to the old one.
         Write(f.string() + ".new", Pattern(6 * kBlock, 9));
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.writer);
    ScratchDir dir;
    const fs::path file = dir / "recording.mp4";
    Write(file, Pattern(test.size));
    // A fixed old time, so that a write during the read is sure to give a different one.
    SetTime(file, 1000);
    int calls = 0;
    TCRNIdentityResult read = ReadFileIdentity(file, [&](int block) {
      ++calls;
      // The writer acts once, at block 0, however many blocks follow.
      if (block == 0) test.act(file);
    });
    // Without a call the writer would never have acted, and the checks below would say nothing
    // about a change.
    EXPECT_GE(calls, 1);
    EXPECT_EQ(read.state, TCRNIdentityRead::Changing);
    EXPECT_FALSE(read.identity.Known());
    // Once the writer stops, the file has an identity again.
    EXPECT_EQ(ReadFileIdentity(file).state, TCRNIdentityRead::Ok);
  }
}
