#include "project/storage/ArchivedEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/Numbers.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ExtractionRoom.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

// The bytes of one entry as they are inflated, checked against the
// entry's checksum as its end is read.
class InflatedBytes {
 public:
  // AChanged tells whether the file no longer holds the archive as opened.
  InflatedBytes(const std::string& AName, const fs::path& AArchiveFile, std::function<bool()> AChanged)
      : FName(AName), FArchiveFile(AArchiveFile), FChanged(std::move(AChanged)) {}
  virtual ~InflatedBytes() = default;
  // Up to ASize bytes; 0 at the end of the entry's data.
  virtual size_t Read(char* AOut, size_t ASize) = 0;
  // The read's error, naming the entry and the project file. A fault that
  // the file's change explains (another program shrank or rewrote it) says
  // so: it is not the disk's, nor the entry's damage.
  [[noreturn]] void Fault(const std::string& ACause) const;

 protected:
  const std::string& FName;
  const fs::path& FArchiveFile;

 private:
  const std::function<bool()> FChanged;
};

namespace {

constexpr size_t kTakeBlock = size_t{1} << 20;
// How often a caller waiting for another's take of the same entry looks at
// its own stop, which nothing here is told of.
constexpr std::chrono::milliseconds kStopLook{10};

std::atomic<TakeBlockHook> gTakeBlockHook{nullptr};

bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(); }

struct ZipDiscard {
  void operator()(zip_t* AArchive) const { zip_discard(AArchive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* AFile) const { zip_fclose(AFile); }
};

std::string Quoted(const std::string& AName) { return "\"" + AName + "\""; }

[[noreturn]] void ThrowEntryFault(const std::string& AName, const fs::path& AArchiveFile, const std::string& ACause) {
  throw std::runtime_error("Cannot read " + Quoted(AName) + " from project file '" + AArchiveFile.string() +
                           "': " + ACause);
}

constexpr const char* kFileChanged = "the file has changed since the project was opened or saved";

}  // namespace

void InflatedBytes::Fault(const std::string& ACause) const {
  ThrowEntryFault(FName, FArchiveFile, FChanged && FChanged() ? std::string(kFileChanged) : ACause);
}

namespace {

// Through libzip: entries of a method or with a protection that ISA-L does
// not read.
class LibzipBytes final : public InflatedBytes {
 public:
  LibzipBytes(zip_t* AArchive, zip_uint64_t AIndex, uint64_t ASize, const std::string& AName,
              const fs::path& AArchiveFile, std::function<bool()> AChanged)
      : InflatedBytes(AName, AArchiveFile, std::move(AChanged)), FArchive(AArchive),
        FIn(zip_fopen_index(AArchive, AIndex, 0)), FSize(ASize) {
    if (!FIn) Fault(zip_strerror(FArchive.get()));
  }

  size_t Read(char* AOut, size_t ASize) override {
    const zip_int64_t n = zip_fread(FIn.get(), AOut, ASize);
    if (n >= 0) {
      FYielded += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    const int code = zip_error_code_zip(zip_file_get_error(FIn.get()));
    if (code == ZIP_ER_CRC) Fault("it is damaged (CRC mismatch)");
    if (code == ZIP_ER_INCONS && FYielded < FSize) Fault("it holds less data than its header declares");
    if (code == ZIP_ER_READ) Fault(zip_file_strerror(FIn.get()));
    Fault(std::string("it is damaged (") + zip_file_strerror(FIn.get()) + ")");
  }

 private:
  std::unique_ptr<zip_t, ZipDiscard> FArchive;  // closed after the entry
  std::unique_ptr<zip_file_t, ZipFileClose> FIn;
  const uint64_t FSize;
  uint64_t FYielded = 0;
};

// Straight from the archive's descriptor, a block at a time, and inflated
// by ISA-L (a stored entry is copied): the stored and deflated entries
// that every project holds. Its CRC-32 is worked out as the bytes pass.
class DirectBytes final : public InflatedBytes {
 public:
  static bool Serves(const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal) {
    return (ARecord.Method == ZIP_CM_STORE || ARecord.Method == ZIP_CM_DEFLATE) && (ALocal.Flags & 1) == 0;
  }

  DirectBytes(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal, const std::string& AName,
              const fs::path& AArchiveFile, std::function<bool()> AChanged)
      : InflatedBytes(AName, AArchiveFile, std::move(AChanged)), FFd(AFd), FAt(ALocal.DataOffset()),
        FLeftIn(ARecord.CompressedSize), FCrc(ARecord.Crc), FStored(ARecord.Method == ZIP_CM_STORE) {
    if (!FStored) {
      FState = std::make_unique<inflate_state>();
      isal_inflate_init(FState.get());
      FState->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 that ZIP takes too
      FInBlock = static_cast<size_t>(std::min<uint64_t>(kTakeBlock, std::max<uint64_t>(FLeftIn, 1)));
      FIn.reset(new uint8_t[FInBlock]);
    }
  }

  size_t Read(char* AOut, size_t ASize) override {
    if (FEnded || ASize == 0) return 0;
    const size_t n = FStored ? ReadStored(AOut, ASize) : Inflate(AOut, ASize);
    if (n == 0) {
      FEnded = true;
      if ((FStored ? FStoredCrc : FState->crc) != FCrc) Fault("it is damaged (CRC mismatch)");
    }
    return n;
  }

 private:
  void ReadIn(void* AOut, size_t ASize) {
    errno = 0;
    if (!ReadArchiveBytes(FFd, static_cast<char*>(AOut), ASize, FAt)) {
      // The directory put the entry's data within the file: a file that
      // ends before it was cut by another program.
      if (errno == 0) ThrowEntryFault(FName, FArchiveFile, kFileChanged);
      Fault(std::string("Read error: ") + std::strerror(errno));
    }
    FAt += ASize;
    FLeftIn -= ASize;
  }

  size_t ReadStored(char* AOut, size_t ASize) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(ASize, FLeftIn));
    if (n == 0) return 0;
    ReadIn(AOut, n);
    FStoredCrc = crc32_gzip_refl(FStoredCrc, reinterpret_cast<const unsigned char*>(AOut), n);
    return n;
  }

  size_t Inflate(char* AOut, size_t ASize) {
    inflate_state& s = *FState;
    const auto room = static_cast<uint32_t>(std::min<size_t>(ASize, UINT32_MAX));
    s.next_out = reinterpret_cast<uint8_t*>(AOut);
    s.avail_out = room;
    while (s.avail_out > 0 && s.block_state != ISAL_BLOCK_FINISH) {
      if (s.avail_in == 0 && FLeftIn > 0) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(FInBlock, FLeftIn));
        ReadIn(FIn.get(), n);
        s.next_in = FIn.get();
        s.avail_in = n;
      }
      const uint32_t before = s.avail_out;
      const int code = isal_inflate(&s);
      if (code < 0)
        Fault("it is damaged (invalid compressed data, code " + std::to_string(code) + ")");
      // What was read ahead may still come out; nothing more will.
      if (s.avail_in == 0 && FLeftIn == 0 && s.avail_out == before && s.block_state != ISAL_BLOCK_FINISH)
        Fault("it is damaged (the compressed data ends early)");
    }
    return room - s.avail_out;
  }

  const int FFd;
  uint64_t FAt;
  uint64_t FLeftIn;
  const uint32_t FCrc;
  const bool FStored;
  uint32_t FStoredCrc = 0;
  std::unique_ptr<inflate_state> FState;
  size_t FInBlock = 0;
  std::unique_ptr<uint8_t[]> FIn;
  bool FEnded = false;
};

// One entry a block at a time, into the temporary AOut when there is one
// (-1: a read that leaves no copy). Data that does not match its entry
// (more or fewer bytes than declared, a wrong checksum, a corrupt stream)
// is refused; a stop seen before a block ends it with EStopped.
class TakenStream final : public EntryStream {
 public:
  TakenStream(InflatedBytes& AIn, int AOut, std::string AName, uint64_t ASize, const fs::path& AArchiveFile,
              const fs::path& ATemporary, const std::atomic<bool>* AStop)
      : FIn(AIn), FOut(AOut), FName(std::move(AName)), FSize(ASize), FArchiveFile(AArchiveFile),
        FTemporary(ATemporary), FStop(AStop) {}

  uint64_t Size() const override { return FSize; }

  size_t Read(char* AOut, size_t ASize) override {
    if (FEnded || ASize == 0) return 0;
    if (Stopped(FStop)) throw EStopped();
    const size_t n = FIn.Read(AOut, ASize);
    if (n == 0) {
      if (FYielded < FSize) FIn.Fault("it holds less data than its header declares");
      FEnded = true;
      return 0;
    }
    FYielded += static_cast<uint64_t>(n);
    if (FYielded > FSize) FIn.Fault("it holds more data than its header declares");
    for (size_t done = 0; FOut >= 0 && done < n;) {
      const ssize_t w = ::write(FOut, AOut + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        throw std::system_error(w < 0 ? errno : EIO, std::generic_category(),
                                "Cannot write file '" + FTemporary.string() + "'");
      done += static_cast<size_t>(w);
    }
    if (const TakeBlockHook hook = gTakeBlockHook.load()) hook(FName, FYielded, FStop);
    return n;
  }

  // Inflates what the reader left, to the end of the entry.
  void Finish() {
    std::unique_ptr<char[]> block(new char[kTakeBlock]);
    while (Read(block.get(), kTakeBlock) > 0) {
    }
  }

 private:
  InflatedBytes& FIn;
  int FOut;
  std::string FName;
  uint64_t FSize;
  const fs::path& FArchiveFile;
  const fs::path& FTemporary;
  const std::atomic<bool>* FStop;
  uint64_t FYielded = 0;
  bool FEnded = false;
};

// An entry inflated on a thread of its own while its reader parses what
// came before: the blocks go to the temporary as they are inflated and
// then, a few at most in flight, to the reader. Errors of either side stop
// the other; the producer's reach the reader at its next read.
class PipedStream final : public EntryStream {
 public:
  PipedStream(InflatedBytes& AIn, int AOut, std::string AName, uint64_t ASize, const fs::path& AArchiveFile,
              const fs::path& ATemporary, const std::atomic<bool>* AStop)
      : FInner(AIn, AOut, std::move(AName), ASize, AArchiveFile, ATemporary, AStop), FSize(ASize) {
    FThread = std::thread([this] {
      NameThisThread("entry-inflate");
      Produce();
    });
  }
  ~PipedStream() override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStop = true;
    }
    FSpace.notify_all();
    FThread.join();
  }

  uint64_t Size() const override { return FSize; }

  size_t Read(char* AOut, size_t ASize) override {
    while (FAt == FBlock.size()) {
      std::unique_lock<std::mutex> lock(FLock);
      if (!FBlock.empty()) FFree.push_back(std::move(FBlock));
      FBlock.clear();
      FAt = 0;
      FReady.wait(lock, [&] { return !FQueue.empty() || FEnded || FError; });
      if (!FQueue.empty()) {
        FBlock = std::move(FQueue.front());
        FQueue.pop_front();
        FSpace.notify_one();
        continue;
      }
      if (FError) std::rethrow_exception(FError);
      return 0;
    }
    const size_t n = std::min(ASize, FBlock.size() - FAt);
    std::memcpy(AOut, FBlock.data() + FAt, n);
    FAt += n;
    return n;
  }

  // Reads what the reader left, to the end of the entry.
  void Finish() {
    std::unique_ptr<char[]> block(new char[kTakeBlock]);
    while (Read(block.get(), kTakeBlock) > 0) {
    }
  }

 private:
  static constexpr size_t kDepth = 4;

  void Produce() {
    try {
      for (;;) {
        std::string block;
        {
          std::unique_lock<std::mutex> lock(FLock);
          FSpace.wait(lock, [&] { return FQueue.size() < kDepth || FStop; });
          if (FStop) return;
          if (!FFree.empty()) {
            block = std::move(FFree.back());
            FFree.pop_back();
          }
        }
        // No bigger than what is left (and one byte more, to see the end or
        // an entry that holds more than it declares): a small entry must not
        // cost a block of a mebibyte cleared and handed back to the system.
        block.resize(static_cast<size_t>(std::min<uint64_t>(kTakeBlock, FSize - std::min(FProduced, FSize) + 1)));
        const size_t n = FInner.Read(block.data(), block.size());
        FProduced += n;
        block.resize(n);
        std::lock_guard<std::mutex> guard(FLock);
        if (n == 0) FEnded = true;
        else FQueue.push_back(std::move(block));
        FReady.notify_one();
        if (n == 0) return;
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(FLock);
      FError = std::current_exception();
      FReady.notify_one();
    }
  }

  TakenStream FInner;  // used by the producer only
  const uint64_t FSize;
  uint64_t FProduced = 0;  // by the producer only
  std::mutex FLock;
  std::condition_variable FReady, FSpace;
  std::deque<std::string> FQueue;
  std::vector<std::string> FFree;
  bool FEnded = false;
  bool FStop = false;
  std::exception_ptr FError;
  std::string FBlock;  // the reader's
  size_t FAt = 0;
  std::thread FThread;
};

std::mutex gRegistryLock;
std::map<fs::path, std::weak_ptr<ArchivedEntries>>& Registry() {
  static std::map<fs::path, std::weak_ptr<ArchivedEntries>> registry;
  return registry;
}

fs::path NormalPath(const fs::path& APath) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(APath, ec);
  return (ec ? APath : absolute).lexically_normal();
}

// The registered workspace AFile lies in, with AFile's archive name there.
std::shared_ptr<ArchivedEntries> EntriesOf(const fs::path& AFile, std::string& AName) {
  const fs::path file = NormalPath(AFile);
  std::lock_guard<std::mutex> guard(gRegistryLock);
  for (auto it = Registry().begin(); it != Registry().end();) {
    std::shared_ptr<ArchivedEntries> entries = it->second.lock();
    if (!entries) {
      it = Registry().erase(it);
      continue;
    }
    const fs::path relative = file.lexically_relative(it->first);
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") {
      AName = relative.generic_string();
      return entries;
    }
    ++it;
  }
  return nullptr;
}

}  // namespace

bool LeftInArchiveOnOpening(std::string_view AEntryName) {
  const auto in = [AEntryName](std::string_view AFolder) {
    return AEntryName.size() > AFolder.size() && AEntryName.substr(0, AFolder.size()) == AFolder &&
           AEntryName.back() != '/';
  };
  if (in("Reports/") || in("Cache/")) return true;
  // A result directly in "Results" (as the program names them): its reader
  // parses it as it is inflated.
  return in("Results/") && AEntryName.find('/', 8) == std::string_view::npos && AEntryName.size() > 13 &&
         AEntryName.substr(AEntryName.size() - 5) == ".json";
}

ArchivedEntries::ArchivedEntries(int AFd, zipdir::LocatedArchive ALocated, fs::path AArchiveFile,
                                 fs::path AWorkspace, std::map<std::string, uint64_t> ALeft)
    : FFd(AFd),
      FLocated(std::make_unique<zipdir::LocatedArchive>(std::move(ALocated))),
      FArchiveFile(std::move(AArchiveFile)),
      FWorkspace(std::move(AWorkspace)),
      FLeft(std::move(ALeft)) {}

ArchivedEntries::~ArchivedEntries() { FileDescriptor closing(FFd); }

std::shared_ptr<ArchivedEntries> ArchivedEntries::Open(const fs::path& AArchiveFile, fs::path AWorkspace,
                                                       std::map<std::string, uint64_t> ALeft) {
  if (ALeft.empty()) return nullptr;
  // Left unread, the entries would look missing to the project until it is
  // opened again: the save that wrote them fails instead.
  const auto lost = [&](const std::string& AWhat) {
    throw std::runtime_error("Project archive '" + AArchiveFile.string() + "' " + AWhat);
  };
  FileDescriptor fd(OpenRegularFileForReading(AArchiveFile));
  const FileState state = fd.Get() >= 0 ? DescriptorState(fd.Get()) : FileState();
  if (state.Size < 0) lost("cannot be read again after the save.");
  std::string whyNot;
  std::optional<zipdir::LocatedArchive> located =
      zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(state.Size), nullptr, &whyNot);
  if (!located) lost("holds no archive after the save: " + whyNot + ".");
  // Every entry left must be one the archive holds.
  std::set<std::string_view> names;
  for (const zipdir::CentralRecord& r : located->Dir.Records) names.insert(r.Name);
  for (const auto& left : ALeft)
    if (!names.count(left.first)) lost("does not hold \"" + left.first + "\" after the save.");
  names.clear();  // views into the record the entries take next
  auto entries = std::make_shared<ArchivedEntries>(fd.Get(), std::move(*located), AArchiveFile,
                                                   std::move(AWorkspace), std::move(ALeft));
  fd.Release();  // the entries own it now
  return entries;
}

fs::path ArchivedEntries::ArchiveFile() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FArchiveFile;
}

void ArchivedEntries::Rename(const fs::path& AArchiveFile) {
  std::lock_guard<std::mutex> guard(FLock);
  FArchiveFile = AArchiveFile;
}

bool ArchivedEntries::IsLeft(const std::string& AName) const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLeft.count(AName) > 0;
}

std::map<std::string, uint64_t> ArchivedEntries::Left() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FLeft;
}

std::map<std::string, FileState> ArchivedEntries::Taken() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FTaken;
}

void ArchivedEntries::MarkTaken(const std::string& AName, const FileState& AState) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FLeft.erase(AName)) FTaken[AName] = AState;
}

namespace {
std::atomic<uint64_t> gDirectoryChecks{0};
}  // namespace

uint64_t ArchivedEntries::DirectoryChecks() { return gDirectoryChecks.load(std::memory_order_relaxed); }

bool ArchivedEntries::StillHolds() const {
  const FileState now = DescriptorState(FFd);
  if (now.Size < 0 || static_cast<uint64_t>(now.Size) < FLocated->Dir.End) return false;
  {
    const std::lock_guard<std::mutex> guard(FVouchedLock);
    if (FVouched && *FVouched == now) return true;
  }
  // A save of ours only ever appends after the archive's end, and another
  // program that rewrote the file in place changed its directory: the
  // directory found on opening, still where it was with the same checksum,
  // vouches for the entries it describes (whose data is checked as read).
  gDirectoryChecks.fetch_add(1, std::memory_order_relaxed);
  // Its checksum alone, with nothing parsed: the directory grows with the
  // project, and this runs again after every write to the file.
  const bool holds = zipdir::DirectoryStillAt(FFd, FLocated->Dir);
  // The state as it was before the directory was read: a write during the
  // read moved it, and is looked at next time.
  const std::lock_guard<std::mutex> guard(FVouchedLock);
  if (holds) FVouched = now;
  else FVouched.reset();
  return holds;
}

zip_t* ArchivedEntries::OpenArchive() const {
  if (!StillHolds()) return nullptr;
  const int fd = ::dup(FFd);
  if (fd < 0) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = CreateArchiveViewSource(fd, *FLocated, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive && source) zip_source_free(source);
  zip_error_fini(&error);
  return archive;
}

int ArchivedEntries::OpenCopySource(zipdir::LocatedArchive& ALocated) const {
  if (!StillHolds()) return -1;
  const int fd = ::fcntl(FFd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ALocated = *FLocated;
  return fd;
}

bool ArchivedEntries::Take(const std::string& AName, const std::function<void(EntryStream&)>& AConsume,
                           const std::atomic<bool>* AStop) {
  std::unique_lock<std::mutex> lock(FLock);
  WaitForTakeOf(AName, lock, AStop);
  const auto left = FLeft.find(AName);
  if (left == FLeft.end()) return false;
  if (Stopped(AStop)) throw EStopped();
  const fs::path target = FWorkspace / AName;
  if (FileStandsIn(AName)) {
    // Saves take it from the workspace.
    FLeft.erase(left);
    return false;
  }
  const uint64_t size = left->second;
  const fs::path archiveFile = FArchiveFile;
  FTaking.insert(AName);
  lock.unlock();
  struct Settle {
    ArchivedEntries& Self;
    const std::string& Name;
    std::optional<FileState> Taken;
    ~Settle() {
      std::shared_ptr<ArchivedEntries> successor;
      {
        std::lock_guard<std::mutex> guard(Self.FLock);
        Self.FTaking.erase(Name);
        if (Taken) {
          Self.FLeft.erase(Name);
          Self.FTaken[Name] = *Taken;
        }
        successor = Self.FSuccessor;
        Self.FDone.notify_all();
      }
      if (successor) successor->PredecessorTakeEnded(Name, Taken);
    }
  } settle{*this, AName, std::nullopt};

  const std::unique_ptr<InflatedBytes> in = OpenEntry(AName, size, archiveFile);
  const std::string relative = fs::path(AName).parent_path().generic_string();
  const fs::path folder = ProjectFolder::Open(FWorkspace, relative).Path();
  CheckExtractionRoom(folder, size);
  const fs::path temporary = TemporaryNameBeside(target);
  FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.Get() < 0)
    throw std::system_error(errno, std::generic_category(), "Cannot create file '" + temporary.string() + "'");
  struct RemoveTemporary {
    const fs::path& File;
    bool Keep = false;
    ~RemoveTemporary() {
      std::error_code ignored;
      if (!Keep) fs::remove(File, ignored);
    }
  } removeTemporary{temporary};
  if (AConsume && size > kTakeBlock) {
    // The reader parses while the next blocks are inflated.
    PipedStream stream(*in, out.Get(), AName, size, archiveFile, temporary, AStop);
    AConsume(stream);
    stream.Finish();
  } else if (AConsume) {
    // One block: a thread of its own would only add two hand-overs.
    TakenStream stream(*in, out.Get(), AName, size, archiveFile, temporary, AStop);
    AConsume(stream);
    stream.Finish();
  } else {
    TakenStream(*in, out.Get(), AName, size, archiveFile, temporary, AStop).Finish();
  }
  if (out.Close() != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot write file '" + temporary.string() + "'");
  // Never over a file the program wrote meanwhile: that one is newer.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Cannot create file '" + target.string() + "'");
  }
  removeTemporary.Keep = true;
  settle.Taken = ReadFileState(target);
  return true;
}

std::unique_ptr<InflatedBytes> ArchivedEntries::OpenEntry(const std::string& AName, uint64_t ASize,
                                                          const fs::path& AArchiveFile) const {
  const auto changed = [&] { ThrowEntryFault(AName, AArchiveFile, kFileChanged); };
  const auto stillChanged = [this] { return !StillHolds(); };
  if (!StillHolds()) changed();
  const std::vector<zipdir::CentralRecord>& records = FLocated->Dir.Records;
  for (size_t i = 0; i < records.size() && i < FLocated->Entries.size(); ++i) {
    if (records[i].Name != AName) continue;
    if (DirectBytes::Serves(records[i], FLocated->Entries[i]))
      return std::make_unique<DirectBytes>(FFd, records[i], FLocated->Entries[i], AName, AArchiveFile, stillChanged);
    break;
  }
  std::unique_ptr<zip_t, ZipDiscard> archive(OpenArchive());
  if (!archive) changed();
  const zip_int64_t at = zip_name_locate(archive.get(), AName.c_str(), ZIP_FL_ENC_UTF_8);
  if (at < 0) ThrowEntryFault(AName, AArchiveFile, "the archive does not hold it");
  return std::make_unique<LibzipBytes>(archive.release(), static_cast<zip_uint64_t>(at), ASize, AName, AArchiveFile,
                                       stillChanged);
}

bool ArchivedEntries::Read(const std::string& AName, const std::function<void(EntryStream&)>& AConsume,
                           const std::atomic<bool>* AStop) {
  std::unique_lock<std::mutex> lock(FLock);
  const auto left = FLeft.find(AName);
  if (left == FLeft.end()) return false;
  if (Stopped(AStop)) throw EStopped();
  const fs::path target = FWorkspace / AName;
  if (FileStandsIn(AName)) {
    FLeft.erase(left);  // as Take
    return false;
  }
  const uint64_t size = left->second;
  const fs::path archiveFile = FArchiveFile;
  lock.unlock();
  const std::unique_ptr<InflatedBytes> in = OpenEntry(AName, size, archiveFile);
  // Nothing is written: the reader parses while the next blocks are
  // inflated (an entry of one block is read on this thread), and the rest
  // is inflated only for its checksum.
  if (size > kTakeBlock) {
    PipedStream stream(*in, -1, AName, size, archiveFile, target, AStop);
    AConsume(stream);
    stream.Finish();
  } else {
    TakenStream stream(*in, -1, AName, size, archiveFile, target, AStop);
    AConsume(stream);
    stream.Finish();
  }
  // A take of this entry still running decides what the file is.
  lock.lock();
  WaitForTakeOf(AName, lock, AStop);
  return !FileStandsIn(AName);
}

bool ArchivedEntries::FileStandsIn(const std::string& AName) const {
  const fs::path target = FWorkspace / AName;
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) return false;
  const auto taken = FTaken.find(AName);
  return taken == FTaken.end() || ReadFileState(target) != taken->second;
}

void ArchivedEntries::WaitForTakeOf(const std::string& AName, std::unique_lock<std::mutex>& ALock,
                                    const std::atomic<bool>* AStop) {
  // Also for a take the archive before this one still runs (HandOver).
  while (FTaking.count(AName) > 0 || FTakingBefore.count(AName) > 0) {
    if (!AStop) {
      FDone.wait(ALock);
      continue;
    }
    if (AStop->load()) throw EStopped();
    FDone.wait_for(ALock, kStopLook);
  }
}

void ArchivedEntries::HandOver(const std::shared_ptr<ArchivedEntries>& ANext) {
  if (!ANext || ANext.get() == this) return;
  // Under this one's lock, so a take ending here either is in Taken already
  // or reaches ANext after ANext knows to wait for it.
  std::lock_guard<std::mutex> guard(FLock);
  FSuccessor = ANext;
  std::lock_guard<std::mutex> next(ANext->FLock);
  for (const std::set<std::string>* running : {&FTaking, &FTakingBefore})
    for (const std::string& name : *running)
      if (ANext->FLeft.count(name)) ANext->FTakingBefore.insert(name);
}

void ArchivedEntries::PredecessorTakeEnded(const std::string& AName, const std::optional<FileState>& AState) {
  std::shared_ptr<ArchivedEntries> successor;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // (Also a take that began after the hand-over, through the old archive.)
    FTakingBefore.erase(AName);
    // The file holds the entry's bytes, as long as nothing wrote over it
    // since the take ended.
    if (AState && FLeft.count(AName) && ReadFileState(FWorkspace / AName) == *AState) {
      FLeft.erase(AName);
      FTaken[AName] = *AState;
    }
    successor = FSuccessor;
    FDone.notify_all();
  }
  if (successor) successor->PredecessorTakeEnded(AName, AState);
}

void FoldTakenEntries(ProjectArchiveRecord& ARecord) {
  if (!ARecord.Archived) return;
  for (const auto& [name, state] : ARecord.Archived->Taken()) {
    if (!ARecord.Deferred.erase(name)) continue;
    ARecord.Entries[name] = state;
  }
}

void CarryOverTakenEntries(const ProjectArchiveRecord& ABefore, ProjectArchiveRecord& ASaved, const fs::path& AWorkspace) {
  if (ABefore.Archived && ASaved.Archived) {
    ABefore.Archived->HandOver(ASaved.Archived);
    for (const auto& [name, state] : ABefore.Archived->Taken())
      if (ASaved.Archived->IsLeft(name) && ReadFileState(AWorkspace / name) == state)
        ASaved.Archived->MarkTaken(name, state);
  }
  FoldTakenEntries(ASaved);
}

void RenameRecordedArchive(ProjectArchiveRecord& ARecord, const fs::path& AFile) {
  ARecord.ArchiveFile = AFile;
  if (ARecord.Archived) ARecord.Archived->Rename(AFile);
}

void SetTakeBlockHook(TakeBlockHook AHook) { gTakeBlockHook.store(AHook); }

void RegisterArchivedEntries(const fs::path& AWorkspace, const std::shared_ptr<ArchivedEntries>& AEntries) {
  const fs::path root = NormalPath(AWorkspace);
  std::lock_guard<std::mutex> guard(gRegistryLock);
  if (AEntries) Registry()[root] = AEntries;
  else Registry().erase(root);
}

bool TakeWorkspaceFile(const fs::path& AFile, const std::function<void(EntryStream&)>& AConsume,
                       const std::atomic<bool>* AStop) {
  std::string name;
  const std::shared_ptr<ArchivedEntries> entries = EntriesOf(AFile, name);
  return entries && entries->Take(name, AConsume, AStop);
}

bool ReadWorkspaceEntry(const fs::path& AFile, const std::function<void(EntryStream&)>& AConsume,
                        const std::atomic<bool>* AStop) {
  std::string name;
  const std::shared_ptr<ArchivedEntries> entries = EntriesOf(AFile, name);
  return entries && entries->Read(name, AConsume, AStop);
}

void ReadWorkspaceFile(const fs::path& AFile, uint64_t AMaxBytes, const std::function<void(json::ByteSource&)>& AConsume,
                       const std::atomic<bool>* AStop) {
  const auto bounded = [&](EntryStream& AEntry) {
    if (AEntry.Size() > AMaxBytes) {
      const auto [sizeText, limitText] = DistinctByteSizeTexts(AEntry.Size(), AMaxBytes);
      throw std::system_error(EFBIG, std::generic_category(),
                              "Cannot read '" + AFile.string() + "': it holds " + sizeText + ", more than the " +
                                  limitText + " such a file can hold");
    }
    AConsume(AEntry);
  };
  if (ReadWorkspaceEntry(AFile, bounded, AStop)) return;
  if (Stopped(AStop)) throw EStopped();
  BoundedFileReader file(AFile, AMaxBytes);
  json::FileByteSource bytes(file);
  AConsume(bytes);
}

bool WorkspaceFileExists(const fs::path& AFile) {
  std::error_code ec;
  return !AFile.empty() && (fs::is_regular_file(AFile, ec) || IsLeftInArchive(AFile));
}

bool IsLeftInArchive(const fs::path& AFile) {
  std::string name;
  const std::shared_ptr<ArchivedEntries> entries = EntriesOf(AFile, name);
  return entries && entries->IsLeft(name);
}

}  // namespace crn
