/*
 * Connects files on disk to libzip through its source callback: one source writes a new archive,
 * one reads an existing archive, and one hands over entries that worker threads deflate
 * beforehand. libzip sends each request as a command; Dispatch casts the state pointer back to its
 * class, and Command answers it or stores an error that libzip fetches with ZIP_SOURCE_ERROR. For
 * parallel entries, Add every file first, then call Start, and only then let libzip read, because
 * a deflated source blocks until its Item is finished. The deflater and the source share that
 * Item, so either may be destroyed first.
 */
#include "project/ArchiveFileSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <zlib.h>

namespace fs = std::filesystem;

namespace crn {

namespace {

// One MiB: the size of a buffered block, and also the request size from which reads and writes
// skip the buffer.
constexpr size_t kBlockSize = size_t{1} << 20;

// pwrite may take less than it is given, so the pointer, size and offset advance together: if 600
// of 1000 bytes at offset 50 are written, 400 remain for offset 650. On false, errno still holds
// the reason, and callers must read it before making another system call.
bool WriteFully(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes go into one block that is flushed when full or before a seek, so
// libzip's small writes (headers, 8 KiB copy pieces) become few large ones.
class WriteSource {
 public:
  explicit WriteSource(fs::path AFile) : FFile(std::move(AFile)) { zip_error_init(&FError); }
  ~WriteSource() {
    if (FFd >= 0) ::close(FFd);
    zip_error_fini(&FError);
  }

  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
    switch (ACommand) {
      // A read error with ENOENT is how libzip recognises that no archive exists yet, as opposed
      // to one it cannot read.
      case ZIP_SOURCE_STAT:
        // The archive is always new: libzip reads nothing of the file.
        return Fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_BEGIN_WRITE:
        FFd = ::open(FFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FFd < 0) return Fail(ZIP_ER_OPEN, errno);
        FBuffer.reserve(kBlockSize);
        FBase = FSize = 0;
        return 0;
      case ZIP_SOURCE_WRITE:
        return Write(static_cast<const char*>(AData), ALength);
      case ZIP_SOURCE_SEEK_WRITE: {
        // The buffered bytes belong at the old FBase, so they must reach the file before the
        // position moves. After the flush FBase is also the current write position, which a
        // relative seek starts from.
        if (!Flush()) return -1;
        const zip_int64_t at = zip_source_seek_compute_offset(FBase, FSize, AData, ALength, &FError);
        if (at < 0) return -1;
        FBase = static_cast<uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        // Includes bytes still waiting in the buffer: with FBase at 1048576 and 100 bytes
        // buffered, the position is 1048676.
        return static_cast<zip_int64_t>(FBase + FBuffer.size());
      case ZIP_SOURCE_COMMIT_WRITE: {
        // The descriptor is closed even when the flush failed, and FFd is cleared first so that
        // the destructor does not close it again. A close error is reported only after a good
        // flush; otherwise it would replace the earlier error that Flush stored.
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
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&FError, AData, ALength);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_FREE:
        // The source owns itself once libzip has accepted it, so nothing may use the object after
        // this command.
        delete this;
        return 0;
      default:
        // Reading back what was written is never needed for a new archive.
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  zip_int64_t Fail(int AZipError, int ASystemError) {
    zip_error_set(&FError, AZipError, ASystemError);
    return -1;
  }

  zip_int64_t Write(const char* AData, zip_uint64_t ALength) {
    // Flushes first when the new bytes would not fit: with 1048000 bytes buffered, a piece of 8192
    // would pass 1048576, so the old bytes go out and the piece starts a new block.
    if (FBuffer.size() + ALength > kBlockSize && !Flush()) return -1;
    // The buffer is empty here, because a request this large either forced the flush above or
    // found nothing buffered. Writing directly therefore keeps the bytes in order.
    if (ALength >= kBlockSize) {
      if (!WriteFully(FFd, AData, ALength, FBase)) return Fail(ZIP_ER_WRITE, errno);
      FBase += ALength;
      FSize = std::max(FSize, FBase);
    } else {
      FBuffer.insert(FBuffer.end(), AData, AData + ALength);
    }
    return static_cast<zip_int64_t>(ALength);
  }

  bool Flush() {
    if (FBuffer.empty()) return true;
    if (!WriteFully(FFd, FBuffer.data(), FBuffer.size(), FBase)) {
      Fail(ZIP_ER_WRITE, errno);
      return false;
    }
    // The position moves and the buffer empties only after a complete write. FSize keeps the
    // highest end reached, so going back to rewrite an earlier header does not shrink it.
    FBase += FBuffer.size();
    FSize = std::max(FSize, FBase);
    FBuffer.clear();
    return true;
  }

  fs::path FFile;
  int FFd = -1;
  std::vector<char> FBuffer;
  uint64_t FBase = 0;  // file offset of the buffer's first byte
  uint64_t FSize = 0;  // end of what has been written
  zip_error_t FError;
};

// Reads in blocks with pread; a read as large as a block bypasses it.
class ReadSource {
 public:
  // Takes ownership of AFd and closes it in the destructor. ASize is the size at opening and stays
  // the limit for reads and seeks.
  ReadSource(int AFd, uint64_t ASize, time_t AModified) : FFd(AFd), FSize(ASize), FModified(AModified) {
    zip_error_init(&FError);
  }
  ~ReadSource() {
    ::close(FFd);
    zip_error_fini(&FError);
  }

  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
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
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&FError, AData, ALength);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      default:
        zip_error_set(&FError, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t Read(char* AOut, zip_uint64_t ALength) {
    // Clips the request to the known size, and to zero when a seek went to the end or beyond, so
    // the subtraction cannot wrap around.
    ALength = std::min<zip_uint64_t>(ALength, FPos < FSize ? FSize - FPos : 0);
    zip_uint64_t done = 0;
    while (done < ALength) {
      // Each turn either copies what the block holds at FPos or fetches more. A request that
      // crosses the end of the block takes the rest of it first, then loads the next block from
      // the new FPos.
      if (FPos >= FBlockStart && FPos < FBlockStart + FBlock.size()) {
        const size_t from = static_cast<size_t>(FPos - FBlockStart);
        const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(ALength - done, FBlock.size() - from));
        std::memcpy(AOut + done, FBlock.data() + from, n);
        done += n;
        FPos += n;
        continue;
      }
      // Decided on what is still missing, not on the original length: a request of 1.5 MiB that
      // finds 1 MiB in the block fetches the last half through the buffer.
      const bool direct = ALength - done >= kBlockSize;
      char* target = direct ? AOut + done : nullptr;
      if (!direct) {
        FBlock.resize(kBlockSize);
        target = FBlock.data();
      }
      const size_t want = direct ? static_cast<size_t>(ALength - done) : kBlockSize;
      ssize_t n;
      do n = ::pread(FFd, target, want, static_cast<off_t>(FPos));
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&FError, ZIP_ER_READ, errno);
        return -1;
      }
      if (n == 0) break;  // the file became shorter than it was
      if (direct) {
        done += static_cast<zip_uint64_t>(n);
        FPos += static_cast<uint64_t>(n);
      } else {
        // The block shrinks to what was really read, so stale bytes past its end are never served.
        // The done count stays as it is; the next turn copies from the block.
        FBlock.resize(static_cast<size_t>(n));
        FBlockStart = FPos;
      }
    }
    return static_cast<zip_int64_t>(done);
  }

  int FFd;
  uint64_t FSize;
  time_t FModified;
  uint64_t FPos = 0;
  std::vector<char> FBlock;
  uint64_t FBlockStart = 0;
  zip_error_t FError;
};

// T must be the class of the state given to zip_source_function_create, since the void pointer
// carries no type to check.
template <typename T>
zip_int64_t Dispatch(void* AState, void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
  return static_cast<T*>(AState)->Command(AData, ALength, ACommand);
}

}  // namespace

zip_source_t* CreateArchiveWriteSource(const fs::path& AFile, zip_error_t* AError) {
  auto* state = new WriteSource(AFile);
  zip_source_t* source = zip_source_function_create(&Dispatch<WriteSource>, state, AError);
  // libzip did not take the state over, so it sends no ZIP_SOURCE_FREE and the state must be
  // deleted here.
  if (!source) delete state;
  return source;
}

zip_source_t* CreateArchiveReadSource(const fs::path& AFile, zip_error_t* AError) {
  const int fd = ::open(AFile.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // errno is read before close, which could overwrite it.
    zip_error_set(AError, fd < 0 ? ZIP_ER_OPEN : ZIP_ER_READ, errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // From here the state owns the descriptor, so deleting it on failure closes the file too.
  auto* state = new ReadSource(fd, static_cast<uint64_t>(st.st_size), st.st_mtime);
  zip_source_t* source = zip_source_function_create(&Dispatch<ReadSource>, state, AError);
  if (!source) delete state;
  return source;
}

// One file's result, passed from a worker thread to libzip's thread. The worker fills the data
// fields without the lock, and a reader may touch them only after Wait returns; the lock in Finish
// and Wait makes them visible.
struct ParallelDeflater::Item {
  fs::path File;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  int ZipError = ZIP_ER_OK;
  int SystemError = 0;
  std::string Deflated;
  uint32_t Crc = 0;
  uint64_t Size = 0;
  time_t Modified = 0;

  void Finish(int AZipError, int ASystemError) {
    std::lock_guard<std::mutex> lock(Lock);
    ZipError = AZipError;
    SystemError = ASystemError;
    Finished = true;
    Done.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(Lock);
    Done.wait(lock, [this] { return Finished; });
  }
};

namespace {

// Reads AItem's file in blocks, summing and deflating as it goes, as a
// ZIP entry holds it (raw deflate, no zlib header).
void DeflateFile(ParallelDeflater::Item& AItem, int ALevel) {
  const int fd = ::open(AItem.File.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    AItem.Finish(fd < 0 ? ZIP_ER_OPEN : ZIP_ER_READ, error);
    return;
  }
  AItem.Modified = st.st_mtime;
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KiB window.
  if (deflateInit2(&z, ALevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(fd);
    AItem.Finish(ZIP_ER_ZLIB, 0);
    return;
  }
  // Reserves the worst case for the size seen at opening, so appending need not move the data
  // repeatedly.
  AItem.Deflated.reserve(static_cast<size_t>(deflateBound(&z, static_cast<uLong>(st.st_size))));
  std::vector<unsigned char> in(kBlockSize), out(kBlockSize);
  uLong crc = crc32(0, nullptr, 0);
  int zipError = ZIP_ER_OK, systemError = 0;
  for (bool end = false; !end && zipError == ZIP_ER_OK;) {
    ssize_t n;
    do n = ::read(fd, in.data(), in.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      zipError = ZIP_ER_READ;
      systemError = errno;
      break;
    }
    // A read of zero bytes marks the end, and that turn still runs deflate with Z_FINISH to write
    // out what zlib holds back. An empty file thus also gets a valid deflate stream, with CRC 0.
    end = n == 0;
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    AItem.Size += static_cast<uint64_t>(n);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    // A full output buffer means zlib may have more to give, so it is called again until space is
    // left over. If the output had just fitted, the extra call returns Z_BUF_ERROR, which is
    // harmless and not counted as a failure.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int r = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
      if (r == Z_STREAM_ERROR) {
        zipError = ZIP_ER_ZLIB;
        break;
      }
      AItem.Deflated.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  ::close(fd);
  AItem.Crc = static_cast<uint32_t>(crc);
  // Must come last: it wakes the waiting source, which then reads all the other fields.
  AItem.Finish(zipError, systemError);
}

// What libzip reads of a deflated file: the compressed bytes, with a stat
// that names them deflated so they are copied without recompression.
class DeflatedSource {
 public:
  explicit DeflatedSource(std::shared_ptr<ParallelDeflater::Item> AItem) : FItem(std::move(AItem)) {
    zip_error_init(&FError);
  }
  ~DeflatedSource() { zip_error_fini(&FError); }

  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) {
    switch (ACommand) {
      case ZIP_SOURCE_OPEN:
        if (!Ready()) return -1;
        FPos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Does not wait, because a successful open has already done so. At the end of the data n
        // is 0, which tells libzip to stop.
        const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(ALength, FItem->Deflated.size() - FPos));
        std::memcpy(AData, FItem->Deflated.data() + FPos, n);
        FPos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      // libzip may ask for this before opening the source, so it waits as well. The size is that
      // of the original file and comp_size that of the bytes READ delivers.
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALength, &FError);
        if (!st || !Ready()) return -1;
        zip_stat_init(st);
        st->size = FItem->Size;
        st->comp_size = FItem->Deflated.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = FItem->Crc;
        st->mtime = FItem->Modified;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                     ZIP_STAT_CRC | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&FError, AData, ALength);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_FREE:
        delete this;
        return 0;
      default:
        zip_error_set(&FError, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // Blocks until the worker is done, then turns its failure into this source's own error, so a
  // file that could not be read fails when libzip reaches its entry.
  bool Ready() {
    FItem->Wait();
    if (FItem->ZipError == ZIP_ER_OK) return true;
    zip_error_set(&FError, FItem->ZipError, FItem->SystemError);
    return false;
  }

  std::shared_ptr<ParallelDeflater::Item> FItem;
  size_t FPos = 0;
  zip_error_t FError;
};

}  // namespace

ParallelDeflater::ParallelDeflater(int ALevel) : FLevel(ALevel) {}

ParallelDeflater::~ParallelDeflater() {
  // Running threads finish their current file and then find no index left. Items nobody began are
  // marked cancelled below, so a source used later reports an error instead of waiting forever.
  FNext = FItems.size();  // what has not begun is not needed any more
  for (std::thread& t : FThreads) t.join();
  for (const auto& item : FItems) {
    std::lock_guard<std::mutex> lock(item->Lock);
    if (!item->Finished) {
      item->ZipError = ZIP_ER_CANCELLED;
      item->Finished = true;
    }
  }
}

// Call before Start: the workers read FItems without a lock, so it must not grow while they run.
// The file itself is not opened here, and a missing one shows up only when the source is used.
zip_source_t* ParallelDeflater::Add(const fs::path& AFile, zip_error_t* AError) {
  auto item = std::make_shared<Item>();
  item->File = AFile;
  auto* state = new DeflatedSource(item);
  zip_source_t* source = zip_source_function_create(&Dispatch<DeflatedSource>, state, AError);
  if (!source) {
    delete state;
    return nullptr;
  }
  FItems.push_back(std::move(item));
  return source;
}

void ParallelDeflater::Start() {
  // Ten files on eight cores get 4 threads and two files get 2. hardware_concurrency may return 0
  // when unknown, which counts as 1.
  const size_t threads = std::min<size_t>({FItems.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
  for (size_t i = 0; i < threads; ++i) FThreads.emplace_back([this] { Run(); });
}

// Threads take the next index from the shared FNext, so a large file holds up just its own thread
// while the others go on.
void ParallelDeflater::Run() {
  for (size_t i = FNext++; i < FItems.size(); i = FNext++) DeflateFile(*FItems[i], FLevel);
}

}  // namespace crn
