// libFuzzer target: finding the archive a project file holds (the walk from
// its first byte) on any bytes, and libzip reading what the walk found
// through exactly that archive's directory.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "project/storage/ArchiveFileSources.h"
#include "project/storage/ZipWalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("fuzz-project-archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const std::optional<crn::zipdir::LocatedArchive> located = crn::zipdir::LocateArchive(fd, written);
  if (located) {
    zip_error_t error;
    zip_error_init(&error);
    if (zip_source_t* source = crn::CreateArchiveViewSource(::dup(fd), *located, &error)) {
      if (zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error)) {
        char buffer[4096];
        const zip_int64_t entries = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < entries && i < 64; ++i) {
          if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
            while (zip_fread(file, buffer, sizeof buffer) > 0) {
            }
            zip_fclose(file);
          }
        }
        zip_discard(archive);
      } else {
        zip_source_free(source);
      }
    }
    zip_error_fini(&error);
  }
  ::close(fd);
  return 0;
}
