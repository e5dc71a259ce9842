#include "project/storage/ArchivedEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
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
#include "platform/TextFiles.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ExtractionRoom.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

namespace fs = std::filesystem;

namespace crn {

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

// Inflates one entry a block at a time into the temporary AOut, handing
// each block to the reader first. Data that does not match its entry (more
// or fewer bytes than declared, a wrong checksum, a corrupt stream) is
// refused; a stop seen before a block ends it with EStopped.
class TakenStream final : public EntryStream {
 public:
  TakenStream(zip_file_t* AIn, int AOut, std::string AName, uint64_t ASize, const fs::path& AArchiveFile,
              const fs::path& ATemporary, const std::atomic<bool>* AStop)
      : FIn(AIn), FOut(AOut), FName(std::move(AName)), FSize(ASize), FArchiveFile(AArchiveFile),
        FTemporary(ATemporary), FStop(AStop) {}

  uint64_t Size() const override { return FSize; }

  size_t Read(char* AOut, size_t ASize) override {
    if (FEnded || ASize == 0) return 0;
    if (Stopped(FStop)) throw EStopped();
    const zip_int64_t n = zip_fread(FIn, AOut, ASize);
    if (n < 0) {
      const int code = zip_error_code_zip(zip_file_get_error(FIn));
      if (code == ZIP_ER_CRC) ThrowEntryFault(FName, FArchiveFile, "it is damaged (CRC mismatch)");
      if (code == ZIP_ER_INCONS && FYielded < FSize)
        ThrowEntryFault(FName, FArchiveFile, "it holds less data than its header declares");
      if (code == ZIP_ER_READ) ThrowEntryFault(FName, FArchiveFile, zip_file_strerror(FIn));
      ThrowEntryFault(FName, FArchiveFile, std::string("it is damaged (") + zip_file_strerror(FIn) + ")");
    }
    if (n == 0) {
      if (FYielded < FSize) ThrowEntryFault(FName, FArchiveFile, "it holds less data than its header declares");
      FEnded = true;
      return 0;
    }
    FYielded += static_cast<uint64_t>(n);
    if (FYielded > FSize) ThrowEntryFault(FName, FArchiveFile, "it holds more data than its header declares");
    for (size_t done = 0; done < static_cast<size_t>(n);) {
      const ssize_t w = ::write(FOut, AOut + done, static_cast<size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        throw std::system_error(w < 0 ? errno : EIO, std::generic_category(),
                                "Cannot write file '" + FTemporary.string() + "'");
      done += static_cast<size_t>(w);
    }
    if (const TakeBlockHook hook = gTakeBlockHook.load()) hook(FName, FYielded, FStop);
    return static_cast<size_t>(n);
  }

  // Inflates what the reader left, to the end of the entry.
  void Finish() {
    std::unique_ptr<char[]> block(new char[kTakeBlock]);
    while (Read(block.get(), kTakeBlock) > 0) {
    }
  }

 private:
  zip_file_t* FIn;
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
  PipedStream(zip_file_t* AIn, int AOut, std::string AName, uint64_t ASize, const fs::path& AArchiveFile,
              const fs::path& ATemporary, const std::atomic<bool>* AStop)
      : FInner(AIn, AOut, std::move(AName), ASize, AArchiveFile, ATemporary, AStop), FSize(ASize) {
    FThread = std::thread([this] { Produce(); });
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
        block.resize(kTakeBlock);
        const size_t n = FInner.Read(block.data(), block.size());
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

ArchivedEntries::ArchivedEntries(int AFd, const zipdir::LocatedArchive& ALocated, fs::path AArchiveFile,
                                 fs::path AWorkspace, std::map<std::string, uint64_t> ALeft)
    : FFd(AFd),
      FLocated(std::make_unique<zipdir::LocatedArchive>(ALocated)),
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
  const std::optional<zipdir::LocatedArchive> located =
      zipdir::LocateArchive(fd.Get(), static_cast<uint64_t>(state.Size), nullptr, &whyNot);
  if (!located) lost("holds no archive after the save: " + whyNot + ".");
  // Every entry left must be one the archive holds.
  std::set<std::string_view> names;
  for (const zipdir::CentralRecord& r : located->Dir.Records) names.insert(r.Name);
  for (const auto& left : ALeft)
    if (!names.count(left.first)) lost("does not hold \"" + left.first + "\" after the save.");
  auto entries = std::make_shared<ArchivedEntries>(fd.Get(), *located, AArchiveFile, std::move(AWorkspace),
                                                   std::move(ALeft));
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

bool ArchivedEntries::StillHolds() const {
  const FileState now = DescriptorState(FFd);
  if (now.Size < 0 || static_cast<uint64_t>(now.Size) < FLocated->Dir.End) return false;
  // A save of ours only ever appends after the archive's end, and another
  // program that rewrote the file in place changed its directory: the
  // directory found on opening, still where it was with the same checksum,
  // vouches for the entries it describes (whose data is checked as read).
  const std::optional<zipdir::Directory> d =
      zipdir::ReadDirectoryAt(FFd, static_cast<uint64_t>(now.Size), FLocated->Dir.EndRecord);
  return d && d->Offset == FLocated->Dir.Offset && d->Crc == FLocated->Dir.Crc;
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

bool ArchivedEntries::Take(const std::string& AName, const std::function<void(EntryStream&)>& AConsume,
                           const std::atomic<bool>* AStop) {
  std::unique_lock<std::mutex> lock(FLock);
  // Also for a take the archive before this one still runs (HandOver).
  while (FTaking.count(AName) > 0 || FTakingBefore.count(AName) > 0) {
    if (!AStop) {
      FDone.wait(lock);
      continue;
    }
    if (AStop->load()) throw EStopped();
    FDone.wait_for(lock, kStopLook);
  }
  const auto left = FLeft.find(AName);
  if (left == FLeft.end()) return false;
  if (Stopped(AStop)) throw EStopped();
  const fs::path target = FWorkspace / AName;
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    // The program wrote a file of that name since: it stands in for the
    // entry, and saves take it from the workspace.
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

  const std::unique_ptr<zip_t, ZipDiscard> archive(OpenArchive());
  if (!archive)
    ThrowEntryFault(AName, archiveFile, "the file has changed since the project was opened or saved");
  const zip_int64_t at = zip_name_locate(archive.get(), AName.c_str(), ZIP_FL_ENC_UTF_8);
  if (at < 0) ThrowEntryFault(AName, archiveFile, "the archive does not hold it");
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
  const std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(at), 0));
  if (!in) ThrowEntryFault(AName, archiveFile, zip_strerror(archive.get()));
  if (AConsume) {
    // The reader parses while the next blocks are inflated.
    PipedStream stream(in.get(), out.Get(), AName, size, archiveFile, temporary, AStop);
    AConsume(stream);
    stream.Finish();
  } else {
    TakenStream(in.get(), out.Get(), AName, size, archiveFile, temporary, AStop).Finish();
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

void TakeBeforeReading(const fs::path& AFile, const std::atomic<bool>* AStop) { TakeWorkspaceFile(AFile, {}, AStop); }

void SetTakeBlockHook(TakeBlockHook AHook) { gTakeBlockHook.store(AHook); }

void RegisterArchivedEntries(const fs::path& AWorkspace, const std::shared_ptr<ArchivedEntries>& AEntries) {
  // Every file read through a BoundedFileReader is taken first.
  if (AEntries) SetFilePreparer(&TakeBeforeReading);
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
