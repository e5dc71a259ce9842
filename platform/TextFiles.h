#pragma once
// Whole-file reads and crash-safe whole-file writes.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace crn {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view StripUtf8Bom(std::string_view text);
// The longest start of `text` of at most maxBytes that does not end inside
// a UTF-8 character.
std::string_view Utf8PrefixBytes(std::string_view text, size_t maxBytes);

// Whole file as bytes; throws std::system_error naming the file when it
// cannot be opened or read.
std::string ReadFileBytes(const std::filesystem::path& file);
// The longest file name, in bytes, that `folder` takes: its file system's own
// limit (pathconf _PC_NAME_MAX; eCryptfs takes 143), never more than 255. A
// folder not made yet is asked through its nearest existing parent; 255
// when nothing answers.
size_t FolderNameMaxBytes(const std::filesystem::path& folder);

// A temporary of one write's own beside target: target's name followed by a
// new GUID text and ".tmp", so writes that overlap never share one. A long
// name is cut first (at a character boundary), so that the temporary and
// its ".lock" file fit in the folder's name limit wherever the target
// itself does.
std::filesystem::path TemporaryNameBeside(const std::filesystem::path& target);

// Every whole write (a temporary renamed over its target) makes its
// temporary private (0600) and, just before the rename, gives it with this
// the permissions of the file it replaces and that file's group where the
// user may (a user outside that group quietly keeps the temporary's own),
// so a 0600 file stays 0600 and a shared one stays shared. With no file to
// replace, the temporary gets newFileMode less the process's umask.
// `targetName` is taken relative to the folder open as `folder` (AT_FDCWD
// for a path). Best effort: a file system that refuses leaves the
// temporary private.
void TakeModeOfReplacedFile(int fd, int folder, const char* targetName, unsigned newFileMode);
// The same, read a block at a time so that a stop request ends the read of a
// large file (or one on a slow disk) at the next block; nullopt when stopped.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file, const std::atomic<bool>& stop);

// The same for a document whose kind bounds its size: a file of more than
// maxBytes is refused before any of it is read (and one that grows past it
// while being read is refused then), with std::system_error (EFBIG) naming
// the file and both sizes. Every JSON document the program reads (settings,
// project index, results) comes through here with the limit of its kind, so
// no file makes it hold gigabytes in memory.
std::string ReadFileBytesAtMost(const std::filesystem::path& file, uint64_t maxBytes);
std::optional<std::string> ReadFileBytesAtMost(const std::filesystem::path& file, uint64_t maxBytes,
                                               const std::atomic<bool>& stop);

// What a read that was asked to stop throws where it cannot end with an
// empty answer (a project's entry read where it lies, say). Reads that
// take a stop turn it into their own "stopped" answer.
class EStopped : public std::runtime_error {
 public:
  EStopped() : std::runtime_error("Stopped.") {}
};

// A file read a block at a time with the checks, bound and errors of
// ReadFileBytesAtMost: refused at open when it is not a regular file or
// holds more than maxBytes, and when it grows past them while it is read.
class BoundedFileReader {
 public:
  BoundedFileReader(const std::filesystem::path& file, uint64_t maxBytes);
  ~BoundedFileReader();
  BoundedFileReader(const BoundedFileReader&) = delete;
  BoundedFileReader& operator=(const BoundedFileReader&) = delete;

  // The size the file had when it was opened.
  uint64_t Size() const { return FSize; }
  // Up to `size` bytes into buf; 0 at the end of the file.
  size_t Read(char* buf, size_t size);

 private:
  std::filesystem::path FFile;
  uint64_t FMaxBytes;
  uint64_t FSize = 0;
  uint64_t FDone = 0;
  int FFd = -1;
};

// Whole file as UTF-8 text with a leading byte-order mark removed.
std::string ReadTextFile(const std::filesystem::path& file);

// Replaces `target` atomically: the bytes go to a temporary beside it (the
// target name followed by a new GUID text and ".tmp"), are flushed to disk,
// and the temporary is renamed over the target; the folder is flushed too.
// Missing parent folders are created. The new file keeps the permissions
// and group of the one it replaces (TakeModeOfReplacedFile; a new one is
// 0644 less the umask). The temporary is removed on every failure path, and
// the target is either the old file or the complete new one.
// Throws std::system_error on failure.
void WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes);

// The same with the bytes that `produce` writes to the temporary's
// descriptor (`reported` is the name its errors should give); whatever it
// throws passes on after the temporary is removed, leaving the target as it
// was. For documents written piece by piece, never whole in memory.
void WriteFileAtomicFrom(const std::filesystem::path& target,
                         const std::function<void(int fd, const std::filesystem::path& reported)>& produce);

// The same for the file `fileName` (one plain name) in the folder open as
// `folder`, its temporary beside it: the file lands in that very folder,
// whatever its path leads to by now. Creates no folder; errors name
// `folderPath` joined with `fileName`.
void WriteFileAtomicAt(int folder, const std::filesystem::path& folderPath, std::string_view fileName,
                       std::string_view bytes);

// Writes all of `bytes` to the open descriptor, going on after short writes;
// std::system_error naming `reported` on failure.
void WriteAllToDescriptor(int fd, std::string_view bytes, const std::filesystem::path& reported);

// Same, with a byte-order mark in front of the UTF-8 text (files written whole:
// settings, project index, masks, reports).
void WriteTextFileWithBomAtomic(const std::filesystem::path& target, std::string_view utf8);

// Moves a finished temporary over the target durably: the temporary takes
// the target's permissions (TakeModeOfReplacedFile), fsync of the
// temporary, rename(2), fsync of the folder. Throws std::system_error.
void ReplaceFileDurably(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace crn
