#pragma once
// An owned POSIX file descriptor, and the one way a file that must be a
// regular file is opened for reading.
#include <filesystem>

namespace crn {

class FileDescriptor {
 public:
  explicit FileDescriptor(int AFd = -1) : FFd(AFd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& AOther) noexcept : FFd(AOther.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& AOther) noexcept {
    if (this != &AOther) {
      Close();
      FFd = AOther.Release();
    }
    return *this;
  }

  int Get() const { return FFd; }
  // Gives the descriptor up to the caller.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  // close(2)'s result; 0 when nothing was open.
  int Close();

 private:
  int FFd;
};

// Opens AFileName read-only only when it is a regular file: a FIFO, device
// or folder standing where a file should be is refused rather than read. The
// open does not block (a FIFO would wait for a writer) and the type is
// checked on the descriptor itself, so the file read is the file checked,
// whatever the name points at later. Returns the descriptor, or -1 with errno
// set (EINVAL when the name is not a regular file).
int OpenRegularFileForReading(const std::filesystem::path& AFileName);

}  // namespace crn
