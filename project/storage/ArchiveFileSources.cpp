#include "project/storage/ArchiveFileSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <zlib.h>

#include "platform/FileDescriptor.h"
#include "platform/Threading.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr size_t kBlockSize = size_t{1} << 20;

// What every libzip source callback of this file shares: its error record,
// the error and free commands, and the refusal of commands it does not know.
class SourceBase {
 public:
  virtual ~SourceBase() { zip_error_fini(&FError); }

  static zip_int64_t Callback(void* AState, void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
    auto* self = static_cast<SourceBase*>(AState);
    switch (ACommand) {
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->FError, AData, ALength);
      case ZIP_SOURCE_SUPPORTS:
        return self->FSupports;
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      default:
        return self->Command(AData, ALength, ACommand);
    }
  }

 protected:
  explicit SourceBase(zip_int64_t ASupports) : FSupports(ASupports) { zip_error_init(&FError); }
  // Answers the commands it handles; Fail(ZIP_ER_OPNOTSUPP, 0) for others.
  virtual zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) = 0;
  zip_int64_t Fail(int AZipError, int ASystemError) {
    zip_error_set(&FError, AZipError, ASystemError);
    return -1;
  }

  zip_error_t FError;

 private:
  zip_int64_t FSupports;
};

// Hands AState to libzip, which frees it with the source.
zip_source_t* MakeSource(SourceBase* AState, zip_error_t* AError) {
  zip_source_t* source = zip_source_function_create(&SourceBase::Callback, AState, AError);
  if (!source) delete AState;
  return source;
}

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
        FFd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  ~ReadSource() override { ::close(FFd); }

 protected:
  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) override {
    switch (ACommand) {
      case ZIP_SOURCE_OPEN:
        FPos = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(AData), ALength);
      case ZIP_SOURCE_CLOSE:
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
      else got = ReadFile(AOut + done, n, piece.FileOffset + into);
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

  // Up to ALength bytes of the file at AOffset: how many, 0 at its end, -1
  // on an error (errno set).
  ssize_t ReadFile(char* AOut, size_t ALength, uint64_t AOffset) {
    if (AOffset < FBlockStart || AOffset >= FBlockStart + FBlock.size()) {
      const bool direct = ALength >= kBlockSize;
      char* target = direct ? AOut : nullptr;
      if (!direct) {
        FBlock.resize(kBlockSize);
        target = FBlock.data();
      }
      const size_t want = direct ? ALength : kBlockSize;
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

  int FFd;
  std::vector<SourcePiece> FPieces;  // in order, each starting where the one before ends
  uint64_t FSize;
  time_t FModified;
  TaskProgress* FProgress;
  uint64_t FBytesRead = 0;  // from the file, all reads together
  uint64_t FPos = 0;
  size_t FLastPiece = 0;
  std::vector<char> FBlock;
  uint64_t FBlockStart = 0;
};

// Between a presented archive's directory and its end records: more than
// readers search for an end record (libzip: the last 64 KiB and a little),
// so that the records made for it are the only ones a reader finds.
constexpr uint64_t kViewEndGap = 128 * 1024;

}  // namespace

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
  return CreateArchiveReadSource(fd, UINT64_MAX, AError, AProgress);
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

// A file deflated in blocks on several threads at once, as pigz does: each
// block is primed with the 32 KiB before it, all but the last end on a sync
// flush, so their concatenation is one deflate stream, and the checksums of
// the blocks combine into the file's.
struct ParallelDeflater::Item {
  fs::path File;
  uint64_t PlannedSize = 0;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  bool Opened = false;
  bool Whole = false;  // the file differed from the plan: one task does it all
  int Fd = -1;
  int Readers = 0;  // blocks reading through Fd right now
  int ZipError = ZIP_ER_OK;
  int SystemError = 0;
  size_t BlocksLeft = 0;
  std::vector<std::string> Out;
  std::vector<uint32_t> Crcs;
  uint32_t Crc = 0;
  uint64_t Size = 0;
  uint64_t CompressedSize = 0;
  time_t Modified = 0;

  ~Item() {
    if (Fd >= 0) ::close(Fd);
  }
  // Under Lock. The descriptor is closed once no block reads it any more.
  void FinishLocked(int AZipError, int ASystemError) {
    if (!Finished) {
      ZipError = AZipError;
      SystemError = ASystemError;
      Finished = true;
      Done.notify_all();
    }
    CloseIfIdleLocked();
  }
  void CloseIfIdleLocked() {
    if (Finished && Readers == 0 && Fd >= 0) {
      ::close(Fd);
      Fd = -1;
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(Lock);
    Done.wait(lock, [this] { return Finished; });
  }
};

namespace {

constexpr size_t kDeflateBlock = size_t{1} << 20;
constexpr size_t kDictionary = 32 * 1024;

// Deflates AInput (after priming with ADictionary) and appends the output;
// ALast ends the stream, otherwise a sync flush ends on a byte boundary.
bool DeflateBlock(const char* ADictionary, size_t ADictionarySize, const char* AInput, size_t ASize, bool ALast,
                  int ALevel, std::string& AOut) {
  z_stream z{};
  if (deflateInit2(&z, ALevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  bool ok = ADictionarySize == 0 ||
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(ADictionary), static_cast<uInt>(ADictionarySize)) == Z_OK;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AInput));
  z.avail_in = static_cast<uInt>(ASize);
  const size_t start = AOut.size();
  AOut.resize(start + deflateBound(&z, static_cast<uLong>(ASize)) + 16);
  size_t used = start;
  while (ok) {
    if (used == AOut.size()) AOut.resize(AOut.size() + 65536);
    z.next_out = reinterpret_cast<Bytef*>(AOut.data() + used);
    z.avail_out = static_cast<uInt>(AOut.size() - used);
    const int r = deflate(&z, ALast ? Z_FINISH : Z_SYNC_FLUSH);
    used = AOut.size() - z.avail_out;
    if (r == Z_STREAM_ERROR) ok = false;
    else if (ALast ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  deflateEnd(&z);
  AOut.resize(used);
  return ok;
}

// The whole file on one thread, for a file that no longer matches its plan
// (it was replaced since it was listed), read block by block to its end.
void DeflateWhole(ParallelDeflater::Item& AItem, int fd, int ALevel) {
  std::string out, window;  // window: the 32 KiB before the current block
  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  int zipError = ZIP_ER_OK, systemError = 0;
  try {
    std::string block(kDeflateBlock, '\0'), next(kDeflateBlock, '\0');
    auto readBlock = [fd](std::string& AInto) -> ssize_t {
      size_t got = 0;
      while (got < AInto.size()) {
        const ssize_t n = ::read(fd, AInto.data() + got, AInto.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      return static_cast<ssize_t>(got);
    };
    // One block is read ahead, so the last one is known when it is deflated.
    ssize_t have = readBlock(block);
    while (have >= 0) {
      const size_t size = static_cast<size_t>(have);
      const ssize_t following = size == kDeflateBlock ? readBlock(next) : 0;
      if (following < 0) {
        have = -1;
        break;
      }
      crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(size));
      total += size;
      if (!DeflateBlock(window.data(), window.size(), block.data(), size, following == 0, ALevel, out)) {
        zipError = ZIP_ER_ZLIB;
        break;
      }
      if (following == 0) break;
      window.append(block.data(), size);
      if (window.size() > kDictionary) window.erase(0, window.size() - kDictionary);
      std::swap(block, next);
      have = following;
    }
    if (have < 0) {
      zipError = ZIP_ER_READ;
      systemError = errno;
    }
  } catch (const std::bad_alloc&) {
    zipError = ZIP_ER_MEMORY;
  }
  std::lock_guard<std::mutex> lock(AItem.Lock);
  AItem.Crc = static_cast<uint32_t>(crc);
  AItem.Size = total;
  AItem.CompressedSize = out.size();
  AItem.Out.assign(1, std::move(out));
  AItem.FinishLocked(zipError, systemError);
}

// One block of a file: opens the file for the item's first task, checks it
// against the plan, deflates its block and, as the item's last, finishes it.
void DeflateFileBlock(ParallelDeflater::Item& AItem, size_t ABlock, int ALevel) {
  int fd;
  {
    std::unique_lock<std::mutex> lock(AItem.Lock);
    if (AItem.Finished || AItem.Whole) return;
    if (!AItem.Opened) {
      AItem.Opened = true;
      AItem.Fd = ::open(AItem.File.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      if (AItem.Fd < 0 || ::fstat(AItem.Fd, &st) != 0) {
        AItem.FinishLocked(AItem.Fd < 0 ? ZIP_ER_OPEN : ZIP_ER_READ, errno);
        return;
      }
      AItem.Modified = st.st_mtime;
      AItem.Whole = static_cast<uint64_t>(st.st_size) != AItem.PlannedSize;
      if (AItem.Whole) {
        // No block has begun: the descriptor is this task's alone.
        struct Closer {
          int Fd;
          ~Closer() { ::close(Fd); }
        } closer{std::exchange(AItem.Fd, -1)};
        lock.unlock();
        DeflateWhole(AItem, closer.Fd, ALevel);
        return;
      }
    }
    fd = AItem.Fd;
    ++AItem.Readers;
  }
  const uint64_t offset = uint64_t{ABlock} * kDeflateBlock;
  const size_t size = static_cast<size_t>(std::min<uint64_t>(kDeflateBlock, AItem.PlannedSize - offset));
  const size_t dictionary = static_cast<size_t>(std::min<uint64_t>(kDictionary, offset));
  std::string out;
  uint32_t crc = 0;
  int zipError = ZIP_ER_OK, systemError = 0;
  try {
    std::string in(dictionary + size, '\0');
    if (!ReadArchiveBytes(fd, in.data(), in.size(), offset - dictionary)) {
      zipError = ZIP_ER_CHANGED;  // shorter than when it was opened: changed in place
      systemError = errno;
    } else if (!DeflateBlock(in.data(), dictionary, in.data() + dictionary, size,
                             offset + size >= AItem.PlannedSize, ALevel, out)) {
      zipError = ZIP_ER_ZLIB;
    } else {
      crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(in.data() + dictionary),
                                        static_cast<uInt>(size)));
    }
  } catch (const std::bad_alloc&) {
    zipError = ZIP_ER_MEMORY;
  }
  std::lock_guard<std::mutex> lock(AItem.Lock);
  --AItem.Readers;
  if (AItem.Finished) {
    AItem.CloseIfIdleLocked();
    return;
  }
  if (zipError != ZIP_ER_OK) {
    AItem.FinishLocked(zipError, systemError);
    return;
  }
  AItem.CompressedSize += out.size();
  AItem.Out[ABlock] = std::move(out);
  AItem.Crcs[ABlock] = crc;
  if (--AItem.BlocksLeft > 0) return;
  uLong total = AItem.Crcs[0];
  for (size_t i = 1; i < AItem.Crcs.size(); ++i) {
    const uint64_t length = std::min<uint64_t>(kDeflateBlock, AItem.PlannedSize - uint64_t{i} * kDeflateBlock);
    total = crc32_combine(total, AItem.Crcs[i], static_cast<z_off_t>(length));
  }
  AItem.Crc = static_cast<uint32_t>(total);
  AItem.Size = AItem.PlannedSize;
  AItem.FinishLocked(ZIP_ER_OK, 0);
}

// What libzip reads of a deflated file: the compressed bytes, with a stat
// that names them deflated so they are copied without recompression.
class DeflatedSource : public SourceBase {
 public:
  explicit DeflatedSource(std::shared_ptr<ParallelDeflater::Item> AItem)
      : SourceBase(ZIP_SOURCE_SUPPORTS_READABLE), FItem(std::move(AItem)) {}

 protected:
  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) override {
    switch (ACommand) {
      case ZIP_SOURCE_OPEN:
        if (!Ready()) return -1;
        FBlock = FPos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Finished items are no longer written: no lock needed to read them.
        auto* out = static_cast<char*>(AData);
        zip_uint64_t done = 0;
        while (done < ALength && FBlock < FItem->Out.size()) {
          const std::string& block = FItem->Out[FBlock];
          const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(ALength - done, block.size() - FPos));
          std::memcpy(out + done, block.data() + FPos, n);
          done += n;
          FPos += n;
          if (FPos == block.size()) {
            ++FBlock;
            FPos = 0;
          }
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALength, &FError);
        if (!st || !Ready()) return -1;
        zip_stat_init(st);
        st->size = FItem->Size;
        st->comp_size = FItem->CompressedSize;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = FItem->Crc;
        st->mtime = FItem->Modified;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                     ZIP_STAT_CRC | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  bool Ready() {
    FItem->Wait();
    if (FItem->ZipError == ZIP_ER_OK) return true;
    Fail(FItem->ZipError, FItem->SystemError);
    return false;
  }

  std::shared_ptr<ParallelDeflater::Item> FItem;
  size_t FBlock = 0;  // read position: block and offset in it
  size_t FPos = 0;
};

}  // namespace

ParallelDeflater::ParallelDeflater(int ALevel) : FLevel(ALevel) {}

ParallelDeflater::~ParallelDeflater() {
  FNext = FTasks.size();  // what has not begun is not needed any more
  for (std::thread& t : FThreads) t.join();
  for (const auto& item : FItems) {
    std::lock_guard<std::mutex> lock(item->Lock);
    item->FinishLocked(ZIP_ER_CANCELLED, 0);
  }
}

zip_source_t* ParallelDeflater::Add(const fs::path& AFile, uint64_t ASize, zip_error_t* AError) {
  auto item = std::make_shared<Item>();
  item->File = AFile;
  item->PlannedSize = ASize;
  const size_t blocks = std::max<size_t>(1, static_cast<size_t>((ASize + kDeflateBlock - 1) / kDeflateBlock));
  item->BlocksLeft = blocks;
  item->Out.resize(blocks);
  item->Crcs.resize(blocks);
  zip_source_t* source = MakeSource(new DeflatedSource(item), AError);
  if (!source) return nullptr;
  for (size_t i = 0; i < blocks; ++i) FTasks.emplace_back(item.get(), i);
  FItems.push_back(std::move(item));
  return source;
}

void ParallelDeflater::Start() {
  const size_t threads = std::min<size_t>({FTasks.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
  for (size_t i = 0; i < threads; ++i) FThreads.emplace_back([this] { Run(); });
}

void ParallelDeflater::Run() {
  for (size_t i = FNext++; i < FTasks.size(); i = FNext++) DeflateFileBlock(*FTasks[i].first, FTasks[i].second, FLevel);
}

}  // namespace crn
