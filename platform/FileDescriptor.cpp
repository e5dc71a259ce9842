#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace crn {

int FileDescriptor::Close() {
  int r = 0;
  if (FFd >= 0) r = ::close(FFd);
  FFd = -1;
  return r;
}

int OpenRegularFileForReading(const std::filesystem::path& AFileName) {
  // Reads of a regular file ignore O_NONBLOCK, so the flag can stay.
  FileDescriptor fd(::open(AFileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return -1;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0) {
    const int error = errno;
    fd.Close();
    errno = error;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    fd.Close();
    errno = EINVAL;
    return -1;
  }
  return fd.Release();
}

}  // namespace crn
