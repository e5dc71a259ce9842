#include "project/storage/ParallelDeflater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "project/storage/ArchiveBytes.h"
#include "project/storage/ArchiveSourceBase.h"

namespace fs = std::filesystem;

namespace crn {

using zipsource::MakeSource;
using zipsource::SourceBase;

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
