#include "project/storage/ArchiveFileSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>


#include "platform/FileDescriptor.h"
#include "platform/Threading.h"
#include "project/storage/ArchiveSourceBase.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

using zipsource::MakeSource;
using zipsource::SourceBase;

namespace {

constexpr size_t kBlockSize = size_t{1} << 20;

// What the read sources' blocks hold, all together, and the most they held.
std::atomic<uint64_t> gReadBlockBytes{0};
std::atomic<uint64_t> gReadBlockPeak{0};

// Writes go into one block that is flushed when full or before a seek, so
// libzip's small writes (headers, 8 KiB copy pieces) become few large ones.
class WriteSource : public SourceBase {
 public:
  WriteSource(fs::path AFile, const ArchiveWriteProgress* AProgress)
      : SourceBase(ZIP_SOURCE_SUPPORTS_WRITABLE), FFile(std::move(AFile)), FProgress(AProgress) {}
  ~WriteSource() override {
    if (FFd >= 0) ::close(FFd);
  }

 protected:
  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) override {
    switch (ACommand) {
      case ZIP_SOURCE_STAT:
        // The archive is always new: libzip reads nothing of the file.
        return Fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
        FFd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (FFd < 0) return Fail(ZIP_ER_OPEN, errno);
        FBuffer.reserve(kBlockSize);
        FBase = FSize = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return Write(static_cast<const char*>(AData), ALength);
      case ZIP_SOURCE_SEEK_WRITE: {
        if (!Flush()) return -1;
        const zip_int64_t at = zip_source_seek_compute_offset(FBase, FSize, AData, ALength, &FError);
        if (at < 0) return -1;
        FBase = static_cast<uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(FBase + FBuffer.size());
      case ZIP_SOURCE_COMMIT_WRITE: {
        const bool flushed = Flush();
        const int fd = FFd;
        FFd = -1;
        if (::close(fd) != 0 && flushed) return Fail(ZIP_ER_WRITE, errno);
        return flushed ? 0 : -1;
      }
      case ZIP_SOURCE_ROLLBACK_WRITE:
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
        ::unlink(FFile.c_str());
        return 0;
      case ZIP_SOURCE_REMOVE:
        if (::unlink(FFile.c_str()) != 0 && errno != ENOENT) return Fail(ZIP_ER_REMOVE, errno);
        return 0;
      default:
        // Reading back what was written is never needed for a new archive.
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  zip_int64_t Write(const char* AData, zip_uint64_t ALength) {
    if (FProgress && FProgress->Progress) {
      if (FProgress->Progress->StopRequested()) return Fail(ZIP_ER_CANCELLED, 0);
      FProgress->Progress->Report(FBase + FBuffer.size(), FProgress->ExpectedBytes);
    }
    if (FBuffer.size() + ALength > kBlockSize && !Flush()) return -1;
    if (ALength >= kBlockSize) {
      if (!WriteArchiveBytes(FFd, AData, ALength, FBase)) return Fail(ZIP_ER_WRITE, errno);
      FBase += ALength;
      FSize = std::max(FSize, FBase);
    } else {
      FBuffer.insert(FBuffer.end(), AData, AData + ALength);
    }
    return static_cast<zip_int64_t>(ALength);
  }

  bool Flush() {
    if (FBuffer.empty()) return true;
    if (!WriteArchiveBytes(FFd, FBuffer.data(), FBuffer.size(), FBase)) {
      Fail(ZIP_ER_WRITE, errno);
      return false;
    }
    FBase += FBuffer.size();
    FSize = std::max(FSize, FBase);
    FBuffer.clear();
    return true;
  }

  fs::path FFile;
  const ArchiveWriteProgress* FProgress;
  int FFd = -1;
  std::vector<char> FBuffer;
  uint64_t FBase = 0;  // file offset of the buffer's first byte
  uint64_t FSize = 0;  // end of what has been written
};

// What a read source presents at one stretch of its bytes: a stretch of
// the file, bytes held in memory, or zeros.
struct SourcePiece {
  enum class Kind { File, Bytes, Zeros };
  uint64_t At = 0;  // where it starts among the source's bytes
  uint64_t Length = 0;
  Kind What = Kind::Zeros;
  uint64_t FileOffset = 0;  // of a stretch of the file
  std::string Bytes;
};

// Reads its pieces, those of the file in blocks with pread; a read as large
// as a block bypasses it.
class ReadSource : public SourceBase {
 public:
  ReadSource(int AFd, std::vector<SourcePiece> APieces, time_t AModified, TaskProgress* AProgress)
      : SourceBase(ZIP_SOURCE_SUPPORTS_SEEKABLE),
        FFd(AFd),
        FPieces(std::move(APieces)),
        FSize(FPieces.empty() ? 0 : FPieces.back().At + FPieces.back().Length),
        FModified(AModified),
        FProgress(AProgress) {}
  // Of a whole file that stays closed until the entry is read: an archive
  // write keeps every source until it closes, and a descriptor held for
  // each of thousands of pictures would run out of them.
  ReadSource(std::filesystem::path AFile, const struct stat& AStat, TaskProgress* AProgress)
      : ReadSource(-1, WholeFile(static_cast<uint64_t>(std::max<off_t>(AStat.st_size, 0))), AStat.st_mtime,
                   AProgress) {
    FFile = std::move(AFile);
    FDevice = AStat.st_dev;
    FInode = AStat.st_ino;
  }
  ~ReadSource() override {
    ReleaseBlock();
    if (FFd >= 0) ::close(FFd);
  }

  static std::vector<SourcePiece> WholeFile(uint64_t ASize) {
    std::vector<SourcePiece> pieces;
    if (ASize > 0) pieces.push_back({0, ASize, SourcePiece::Kind::File, 0, {}});
    else pieces.push_back({0, 0, SourcePiece::Kind::Zeros, 0, {}});
    return pieces;
  }

 protected:
  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) override {
    switch (ACommand) {
      case ZIP_SOURCE_OPEN:
        FPos = 0;
        return OpenLate();
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(AData), ALength);
      case ZIP_SOURCE_CLOSE:
        // An archive write keeps every source until it closes: a block kept
        // past the entry's read would cost a mebibyte for each file of it.
        ReleaseBlock();
        if (!FFile.empty() && FFd >= 0) {
          ::close(FFd);
          FFd = -1;
        }
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(FPos, FSize, AData, ALength, &FError);
        if (at < 0) return -1;
        FPos = static_cast<uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(FPos);
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALength, &FError);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = FSize;
        st->mtime = FModified;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  // Opens a source made from a file's name; the file must still be the one
  // whose size was stated when the source was made.
  zip_int64_t OpenLate() {
    if (FFile.empty() || FFd >= 0) return 0;
    const int fd = OpenRegularFileForReading(FFile);
    if (fd < 0) return Fail(ZIP_ER_OPEN, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return Fail(ZIP_ER_READ, error);
    }
    if (st.st_dev != FDevice || st.st_ino != FInode || static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) != FSize) {
      ::close(fd);
      return Fail(ZIP_ER_CHANGED, 0);
    }
    FFd = fd;
    return 0;
  }

  zip_int64_t Read(char* AOut, zip_uint64_t ALength) {
    if (FProgress && FProgress->StopRequested()) return Fail(ZIP_ER_CANCELLED, 0);
    ALength = std::min<zip_uint64_t>(ALength, FPos < FSize ? FSize - FPos : 0);
    zip_uint64_t done = 0;
    while (done < ALength) {
      const SourcePiece& piece = PieceAt(FPos);
      const uint64_t into = FPos - piece.At;
      const auto n = static_cast<size_t>(std::min<uint64_t>(ALength - done, piece.Length - into));
      ssize_t got = static_cast<ssize_t>(n);
      if (piece.What == SourcePiece::Kind::Zeros) std::memset(AOut + done, 0, n);
      else if (piece.What == SourcePiece::Kind::Bytes) std::memcpy(AOut + done, piece.Bytes.data() + into, n);
      else got = ReadFile(AOut + done, n, piece.FileOffset + into, piece.Length - into);
      if (got < 0) return Fail(ZIP_ER_READ, errno);
      if (got == 0) break;  // the file became shorter than it was
      done += static_cast<zip_uint64_t>(got);
      FPos += static_cast<uint64_t>(got);
    }
    return static_cast<zip_int64_t>(done);
  }

  const SourcePiece& PieceAt(uint64_t APos) {
    if (APos < FPieces[FLastPiece].At || APos >= FPieces[FLastPiece].At + FPieces[FLastPiece].Length) {
      const auto after = std::upper_bound(FPieces.begin(), FPieces.end(), APos,
                                          [](uint64_t AAt, const SourcePiece& p) { return AAt < p.At; });
      FLastPiece = static_cast<size_t>(after - FPieces.begin()) - 1;
    }
    return FPieces[FLastPiece];
  }

  // Up to ALength bytes of the file at AOffset, of the AAvailable its piece
  // has from there: how many, 0 at its end, -1 on an error (errno set).
  ssize_t ReadFile(char* AOut, size_t ALength, uint64_t AOffset, uint64_t AAvailable) {
    if (AOffset < FBlockStart || AOffset >= FBlockStart + FBlock.size()) {
      // A small file takes a block of its own size, not a whole one.
      const auto block = static_cast<size_t>(std::min<uint64_t>(kBlockSize, std::max<uint64_t>(AAvailable, ALength)));
      const bool direct = ALength >= block;
      char* target = direct ? AOut : nullptr;
      if (!direct) {
        FBlock.resize(block);
        CountBlock();
        target = FBlock.data();
      }
      const size_t want = direct ? ALength : block;
      ssize_t n;
      do n = ::pread(FFd, target, want, static_cast<off_t>(AOffset));
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        FBytesRead += static_cast<uint64_t>(n);
        if (FProgress) FProgress->Report(FBytesRead, FSize);
      }
      if (direct || n <= 0) {
        if (!direct) FBlock.clear();
        return n;
      }
      FBlock.resize(static_cast<size_t>(n));
      FBlockStart = AOffset;
    }
    const size_t from = static_cast<size_t>(AOffset - FBlockStart);
    const size_t n = std::min(ALength, FBlock.size() - from);
    std::memcpy(AOut, FBlock.data() + from, n);
    return static_cast<ssize_t>(n);
  }

  // Keeps the count of all blocks' bytes in step with this one's.
  void CountBlock() {
    const size_t now = FBlock.capacity();
    if (now == FCounted) return;
    const uint64_t held = gReadBlockBytes.fetch_add(now - FCounted) + (now - FCounted);
    FCounted = now;
    uint64_t peak = gReadBlockPeak.load();
    while (held > peak && !gReadBlockPeak.compare_exchange_weak(peak, held)) {
    }
  }
  void ReleaseBlock() {
    std::vector<char>().swap(FBlock);
    FBlockStart = 0;
    CountBlock();
  }

  int FFd;
  std::filesystem::path FFile;  // set for a source opened only while it is read
  dev_t FDevice = 0;
  ino_t FInode = 0;
  std::vector<SourcePiece> FPieces;  // in order, each starting where the one before ends
  uint64_t FSize;
  time_t FModified;
  TaskProgress* FProgress;
  uint64_t FBytesRead = 0;  // from the file, all reads together
  uint64_t FPos = 0;
  size_t FLastPiece = 0;
  std::vector<char> FBlock;
  size_t FCounted = 0;  // of FBlock's bytes, in gReadBlockBytes
  uint64_t FBlockStart = 0;
};

// Between a presented archive's directory and its end records: more than
// readers search for an end record (libzip: the last 64 KiB and a little),
// so that the records made for it are the only ones a reader finds.
constexpr uint64_t kViewEndGap = 128 * 1024;

}  // namespace

ArchiveReadBlockBytes ArchiveReadBlocks() { return {gReadBlockBytes.load(), gReadBlockPeak.load()}; }

void ResetArchiveReadBlocksPeak() { gReadBlockPeak.store(gReadBlockBytes.load()); }

zip_source_t* CreateArchiveWriteSource(const fs::path& AFile, zip_error_t* AError,
                                       const ArchiveWriteProgress* AProgress) {
  return MakeSource(new WriteSource(AFile, AProgress), AError);
}

zip_source_t* CreateArchiveReadSource(const fs::path& AFile, zip_error_t* AError, TaskProgress* AProgress) {
  const int fd = OpenRegularFileForReading(AFile);
  if (fd < 0) {
    zip_error_set(AError, ZIP_ER_OPEN, errno);
    return nullptr;
  }
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  const int error = errno;
  ::close(fd);
  if (!stated) {
    zip_error_set(AError, ZIP_ER_READ, error);
    return nullptr;
  }
  return MakeSource(new ReadSource(AFile, st, AProgress), AError);
}

zip_source_t* CreateArchiveReadSource(int AFd, uint64_t ALength, zip_error_t* AError, TaskProgress* AProgress) {
  struct stat st{};
  if (::fstat(AFd, &st) != 0) {
    zip_error_set(AError, ZIP_ER_READ, errno);
    ::close(AFd);
    return nullptr;
  }
  const uint64_t size = std::min(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), ALength);
  std::vector<SourcePiece> pieces;
  if (size > 0) pieces.push_back({0, size, SourcePiece::Kind::File, 0, {}});
  else pieces.push_back({0, 0, SourcePiece::Kind::Zeros, 0, {}});
  return MakeSource(new ReadSource(AFd, std::move(pieces), st.st_mtime, AProgress), AError);
}

zip_source_t* CreateArchiveViewSource(int AFd, const zipdir::LocatedArchive& AArchive, zip_error_t* AError,
                                      TaskProgress* AProgress) {
  struct stat st{};
  if (::fstat(AFd, &st) != 0) {
    zip_error_set(AError, ZIP_ER_READ, errno);
    ::close(AFd);
    return nullptr;
  }
  std::vector<SourcePiece> pieces;
  uint64_t at = 0;
  bool overlapping = false;
  const auto add = [&](uint64_t AAt, SourcePiece APiece) {
    overlapping = overlapping || AAt < at;
    if (overlapping) return;
    if (AAt > at) pieces.push_back({at, AAt - at, SourcePiece::Kind::Zeros, 0, {}});
    APiece.At = AAt;
    at = AAt + APiece.Length;
    if (APiece.Length > 0) pieces.push_back(std::move(APiece));
  };
  std::vector<const zipdir::LocalEntry*> entries;
  for (const zipdir::LocalEntry& e : AArchive.Entries) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const zipdir::LocalEntry* a, const zipdir::LocalEntry* b) { return a->Offset < b->Offset; });
  for (const zipdir::LocalEntry* e : entries) {
    add(e->Offset, {0, e->Header.size(), SourcePiece::Kind::Bytes, 0, e->Header});
    add(e->DataOffset(), {0, e->CompressedSize, SourcePiece::Kind::File, e->DataOffset(), {}});
  }
  const zipdir::Directory& d = AArchive.Dir;
  std::string directory;
  for (const zipdir::CentralRecord& r : d.Records) directory += r.Bytes;
  add(d.Offset, {0, directory.size(), SourcePiece::Kind::Bytes, 0, std::move(directory)});
  const uint64_t records = d.Offset + d.Size + kViewEndGap;
  const zipdir::EndRecords end = zipdir::EndRecordsOf(d.Records.size(), d.Offset, d.Size, records);
  add(records, {0, end.Zip64.size() + end.End.size(), SourcePiece::Kind::Bytes, 0, end.Zip64 + end.End});
  if (overlapping) {
    // Entries that share bytes: not an archive of whole entries.
    zip_error_set(AError, ZIP_ER_INCONS, 0);
    ::close(AFd);
    return nullptr;
  }
  return MakeSource(new ReadSource(AFd, std::move(pieces), st.st_mtime, AProgress), AError);
}

}  // namespace crn
