/*
 * Reads whole files under a size limit and replaces files so that the target name holds either the
 * old content or the complete new one. The whole-file reads pass through ReadBytes, which loops
 * over a BoundedFileReader and looks for a stop between blocks. The atomic writes meet in
 * WriteAtomicAt: a fresh temporary is filled, given its mode, flushed and closed, then renamed
 * within one open folder, which is flushed last. A caller with a finished temporary of its own
 * uses ReplaceFileDurably for those closing steps.
 */
#include "platform/TextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "platform/Guid.h"
#include "platform/Numbers.h"

namespace crn {
namespace fs = std::filesystem;

namespace {

// The error number comes by value, so the calls that build the message cannot change what is
// reported.
[[noreturn]] void ThrowErrno(int err, const std::string& what, const fs::path& file) {
  throw std::system_error(err, std::generic_category(), what + " '" + file.string() + "'");
}

void FsyncFolder(const fs::path& folder) {
  FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());  // best effort: some file systems refuse it
}

// Errors name `reported`: the file the caller writes, not its temporary.
// The temporary is new (its name holds a fresh GUID): one standing there
// already, a link included, is never written through.
using Producer = std::function<void(int fd, const fs::path& reported)>;

void WriteAllAndSync(int folder, const std::string& file, const std::string& target, const Producer& produce,
                     const fs::path& reported) {
  FileDescriptor fd(::openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) ThrowErrno(errno, "Cannot create file", reported);
  produce(fd.Get(), reported);
  // Done after the contents are written, so the file stays 0600 while it fills, and before the
  // fsync, so that the flush covers the new mode too.
  TakeModeOfReplacedFile(fd.Get(), folder, target.c_str(), 0644);
  if (::fsync(fd.Get()) != 0) ThrowErrno(errno, "Cannot flush file", reported);
  // Closed by hand because a destructor could not report the result, and some file systems
  // announce a failed write only at close.
  if (fd.Close() != 0) ThrowErrno(errno, "Cannot close file", reported);
}

}  // namespace

void WriteAllToDescriptor(int fd, std::string_view bytes, const fs::path& reported) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal came before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      ThrowErrno(errno, "Cannot write file", reported);
    }
    // After a short write, say 4096 of 10000 bytes, the next turn starts at offset 4096 with the
    // 5904 left.
    done += static_cast<size_t>(n);
  }
}

std::string_view StripUtf8Bom(std::string_view text) {
  if (text.substr(0, 3) == kUtf8Bom) text.remove_prefix(3);
  return text;
}

std::string_view Utf8PrefixBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back. For the bytes 61 C3 A9 and maxBytes 2, text[2] is A9, so
  // cut drops to 1 and only 61 remains.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

namespace {

// ASize 0: the file grew past the limit while it was read.
[[noreturn]] void ThrowTooLarge(const fs::path& file, uint64_t size, uint64_t maxBytes) {
  const auto [sizeText, limitText] = DistinctByteSizeTexts(size, maxBytes);
  throw std::system_error(EFBIG, std::generic_category(),
                          "Cannot read '" + file.string() + "': it holds " + (size > 0 ? sizeText + ", " : "") +
                              "more than the " + (size > 0 ? limitText : ByteSizeText(maxBytes)) +
                              " such a file can hold");
}

// The file's bytes; nullopt once a stop is seen between two blocks.
std::optional<std::string> ReadBytes(const fs::path& file, const std::atomic<bool>* stop, uint64_t maxBytes) {
  // Looked at before the open as well, so a stop already requested costs no disk access.
  if (stop && stop->load()) return std::nullopt;
  BoundedFileReader reader(file, maxBytes);
  std::string out;
  // Only a hint for the allocation: the loop runs until a read returns 0, so a file that reports
  // size 0 or grows meanwhile is still read to its end, within maxBytes.
  out.reserve(static_cast<size_t>(reader.Size()));
  char buf[65536];
  for (;;) {
    if (stop && stop->load()) return std::nullopt;
    const size_t n = reader.Read(buf, sizeof buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

BoundedFileReader::BoundedFileReader(const fs::path& file, uint64_t maxBytes)
    : FFile(file), FMaxBytes(maxBytes) {
  // Settings, project indexes and results are read by name at start and on
  // opening: a FIFO or device put in their place is refused, never waited on.
  FileDescriptor fd(OpenRegularFileForReading(file));
  if (fd.Get() < 0) {
    // Copied first, since building the message may change errno. EINVAL from the opener is
    // reported as a file that is not regular.
    const int error = errno;
    if (error == EINVAL)
      throw std::system_error(error, std::generic_category(), "Cannot read '" + file.string() + "': not a regular file");
    ThrowErrno(error, "Cannot open file", file);
  }
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) ThrowErrno(errno, "Cannot read file", file);
  // st_size is signed; a negative one would become a huge unsigned size without the clamp.
  FSize = static_cast<uint64_t>(std::max<off_t>(info.st_size, 0));
  if (FSize > maxBytes) ThrowTooLarge(file, FSize, maxBytes);
  // Handed over last: when a check above throws, this object's destructor does not run, and the
  // local descriptor still owns the file.
  FFd = fd.Release();
}

// The temporary owner takes the descriptor over and closes it as it goes out of scope.
BoundedFileReader::~BoundedFileReader() { FileDescriptor closing(FFd); }

size_t BoundedFileReader::Read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(FFd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "Cannot read file", FFile);
    }
    // FDone never exceeds FMaxBytes, so the subtraction cannot wrap, whereas a sum could near
    // 2^64. With a limit of 100 and 90 bytes done, a block of 10 passes and one of 11 throws.
    if (static_cast<uint64_t>(n) > FMaxBytes - FDone) ThrowTooLarge(FFile, 0, FMaxBytes);
    FDone += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

namespace {

// What a temporary adds to its target's name: a GUID text in braces, ".tmp",
// and the ".lock" of a locked temporary.
constexpr size_t kTemporaryAddedBytes = 38 + 4 + 5;
// The most any Linux folder takes; existing names rely on no more.
constexpr size_t kNameMaxBytes = 255;

// No limit and no answer both arrive as a negative number and give 255; 143 stays 143, and 1024 is
// cut to 255.
size_t NameMaxOf(long answer) {
  return answer > 0 ? std::min(static_cast<size_t>(answer), kNameMaxBytes) : kNameMaxBytes;
}

std::string TemporaryFileName(std::string_view fileName, size_t nameMax) {
  // 47 bytes are set aside, so a limit of 255 leaves 208 for the start of the name and 143 leaves
  // 96. A limit of 47 or less still allows one byte instead of wrapping below zero.
  const size_t room = nameMax > kTemporaryAddedBytes ? nameMax - kTemporaryAddedBytes : 1;
  return std::string(Utf8PrefixBytes(fileName, room)) + NewGuidText() + ".tmp";
}

// The process's umask, read without changing it (umask(2) would, for every
// thread at once).
mode_t ProcessUmask() {
  const FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (fd.Get() >= 0) {
    char buf[4096];
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
    if (n > 0) {
      buf[n] = 0;
      // The search text is 7 characters long, so at + 7 is where the value starts; strtoul skips
      // the white space and reads it as octal.
      if (const char* at = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(at + 7, nullptr, 8));
    }
  }
  // Assumed when /proc or its Umask line cannot be read: a new file asked for as 0666 then gets
  // 0644.
  return 022;
}

}  // namespace

size_t FolderNameMaxBytes(const fs::path& folder) {
  fs::path at = folder.empty() ? fs::path(".") : folder;
  for (int depth = 0; depth < 256; ++depth) {
    // pathconf returns -1 both for "no limit" and for an error; only an errno still 0 afterwards
    // tells the first from the second.
    errno = 0;
    const long answer = ::pathconf(at.c_str(), _PC_NAME_MAX);
    if (answer > 0 || (answer < 0 && errno == 0)) return NameMaxOf(answer);
    // Only a missing folder sends the question up to its parent; another error ends the search
    // with 255.
    if (errno != ENOENT) break;
    fs::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    // The root is its own parent, and "." leads to "." again, so either would repeat until the
    // depth bound.
    if (parent == at) break;
    at = std::move(parent);
  }
  return kNameMaxBytes;
}

fs::path TemporaryNameBeside(const fs::path& target) {
  return target.parent_path() /
         TemporaryFileName(target.filename().native(), FolderNameMaxBytes(target.parent_path()));
}

void TakeModeOfReplacedFile(int fd, int folder, const char* targetName, unsigned newFileMode) {
  // Flag 0 follows links, so a link's mode is that of the file it leads to. A missing target or
  // one that is not a regular file takes the new-file branch, where 0666 under umask 027 gives
  // 0640.
  struct stat replaced {};
  if (::fstatat(folder, targetName, &replaced, 0) == 0 && S_ISREG(replaced.st_mode)) {
    // The group first: a change of group may clear mode bits the chmod sets.
    if (replaced.st_gid != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0) {
      // Not a member of that group: the file keeps the user's own.
    }
    (void)::fchmod(fd, replaced.st_mode & 0777);
  } else {
    (void)::fchmod(fd, static_cast<mode_t>(newFileMode) & ~ProcessUmask() & 0777);
  }
}

// Without a stop flag ReadBytes either throws or returns the bytes, so the optional dereferenced
// here is never empty.
std::string ReadFileBytes(const fs::path& file) { return *ReadBytes(file, nullptr, UINT64_MAX); }

std::optional<std::string> ReadFileBytes(const fs::path& file, const std::atomic<bool>& stop) {
  return ReadBytes(file, &stop, UINT64_MAX);
}

std::string ReadFileBytesAtMost(const fs::path& file, uint64_t maxBytes) { return *ReadBytes(file, nullptr, maxBytes); }

std::optional<std::string> ReadFileBytesAtMost(const fs::path& file, uint64_t maxBytes, const std::atomic<bool>& stop) {
  return ReadBytes(file, &stop, maxBytes);
}

std::string ReadTextFile(const fs::path& file) {
  std::string bytes = ReadFileBytes(file);
  if (std::string_view(bytes).substr(0, 3) == kUtf8Bom) bytes.erase(0, 3);
  return bytes;
}

// Both paths must lie on one file system, as rename cannot cross to another. On failure the
// temporary stays where it is, for the caller to remove.
void ReplaceFileDurably(const fs::path& temporary, const fs::path& target) {
  {
    FileDescriptor fd(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) ThrowErrno(errno, "Cannot open file", temporary);
    TakeModeOfReplacedFile(fd.Get(), AT_FDCWD, target.c_str(), 0666);
    if (::fsync(fd.Get()) != 0) ThrowErrno(errno, "Cannot flush file", temporary);
  }
  // Must follow the fsync: renamed earlier, the target name could point at contents not yet on
  // disk after a crash.
  if (::rename(temporary.c_str(), target.c_str()) != 0) ThrowErrno(errno, "Cannot replace file", target);
  FsyncFolder(target.parent_path());
}

namespace {

void WriteAtomicAt(int folder, const fs::path& folderPath, std::string_view fileName, const Producer& produce) {
  const std::string name(fileName);
  const fs::path target = folderPath / name;
  // Asked through the open descriptor, so the limit is that of the folder the file will land in.
  const std::string temporary = TemporaryFileName(fileName, NameMaxOf(::fpathconf(folder, _PC_NAME_MAX)));
  try {
    WriteAllAndSync(folder, temporary, name, produce, target);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
      ThrowErrno(errno, "Cannot replace file", target);
    ::fsync(folder);  // best effort: some file systems refuse it
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
}

void WriteAtomic(const fs::path& target, const Producer& produce) {
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "Cannot create folder '" + folder.string() + "'");
  }
  const char* folderName = folder.empty() ? "." : folder.c_str();
  int opened = ::open(folderName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder one may write into but not list still takes files.
  if (opened < 0 && errno == EACCES) opened = ::open(folderName, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) ThrowErrno(errno, "Cannot create file", target);
  // Keeps the folder open until the write has ended. If it was opened with O_PATH, openat and
  // renameat still work on it, while its fsync fails, which WriteAtomicAt ignores.
  const FileDescriptor dir(opened);
  WriteAtomicAt(dir.Get(), folder, target.filename().native(), produce);
}

}  // namespace

void WriteFileAtomicAt(int folder, const fs::path& folderPath, std::string_view fileName, std::string_view bytes) {
  // The lambda holds only a view; that suffices because it runs before this call returns.
  WriteAtomicAt(folder, folderPath, fileName, [bytes](int fd, const fs::path& reported) { WriteAllToDescriptor(fd, bytes, reported); });
}

void WriteFileAtomic(const fs::path& target, std::string_view bytes) {
  WriteAtomic(target, [bytes](int fd, const fs::path& reported) { WriteAllToDescriptor(fd, bytes, reported); });
}

void WriteFileAtomicFrom(const fs::path& target, const Producer& produce) { WriteAtomic(target, produce); }

// The text must not begin with a mark of its own, since one is put in front without looking.
void WriteTextFileWithBomAtomic(const fs::path& target, std::string_view utf8) {
  std::string bytes;
  bytes.reserve(utf8.size() + 3);
  bytes += kUtf8Bom;
  bytes += utf8;
  WriteFileAtomic(target, bytes);
}

}  // namespace crn
