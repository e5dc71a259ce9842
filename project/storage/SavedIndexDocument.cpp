/*
 * Keeps one document either as a string or as a path with a promised length, and serves it whole
 * to a callback, through a pull reader or as a libzip source. A non-empty FFile marks the file
 * form. In that form the three ways out go through OpenChecked, so a file whose length no longer
 * equals FSize is refused before its bytes are read. Each call opens its own descriptor, so two
 * uses do not move each other's read position.
 */
#include "project/storage/SavedIndexDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "platform/TextFiles.h"
#include "project/storage/ArchiveFileSources.h"

namespace fs = std::filesystem;

namespace crn {

// FSize is taken from FText, not from the moved-from AText; this works only while the class
// declares FText before FSize.
SavedIndexDocument::SavedIndexDocument(std::string AText) : FText(std::move(AText)), FSize(FText.size()) {}

SavedIndexDocument SavedIndexDocument::InFile(fs::path AFile, uint64_t ASize) {
  SavedIndexDocument document;
  document.FFile = std::move(AFile);
  document.FSize = ASize;
  return document;
}

int SavedIndexDocument::OpenChecked() const {
  FileDescriptor fd(OpenRegularFileForReading(FFile));
  // EINVAL stands in when errno is 0, so the exception does not carry a code that means success.
  if (fd.Get() < 0)
    throw std::system_error(errno ? errno : EINVAL, std::generic_category(), "Cannot read '" + FFile.string() + "'");
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read '" + FFile.string() + "'");
  // Written for this save and read by it alone: another size means
  // something else wrote it, and the archive would take a wrong index.
  if (static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) != FSize)
    throw std::runtime_error("Cannot save the project: its index '" + FFile.string() +
                             "' was changed while the save was running");
  return fd.Release();
}

void SavedIndexDocument::UseText(const std::function<void(std::string_view)>& AUse) const {
  if (!InFile()) {
    AUse(FText);
    return;
  }
  const FileDescriptor fd(OpenChecked());
  std::string text(FSize, '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read '" + FFile.string() + "'");
    // The file was cut after the size check; without this the loop would not end, as done would
    // stop growing.
    if (n == 0) throw std::runtime_error("Cannot read '" + FFile.string() + "': it ended early");
    done += static_cast<size_t>(n);
  }
  AUse(text);
}

std::function<ssize_t(char*, size_t)> SavedIndexDocument::OpenReader() const {
  if (!InFile()) {
    // The view points into FText, so the reader must not outlive the document.
    return [rest = std::string_view(FText)](char* AOut, size_t ASize) mutable {
      const size_t n = std::min(ASize, rest.size());
      std::copy_n(rest.data(), n, AOut);
      rest.remove_prefix(n);
      return static_cast<ssize_t>(n);
    };
  }
  auto fd = std::make_shared<FileDescriptor>(OpenChecked());
  // std::function needs a copyable callable, hence the shared descriptor; left ends the reading at
  // FSize even if the file has grown.
  return [fd, left = FSize](char* AOut, size_t ASize) mutable -> ssize_t {
    ssize_t n;
    do n = ::read(fd->Get(), AOut, static_cast<size_t>(std::min<uint64_t>(ASize, left)));
    while (n < 0 && errno == EINTR);
    if (n > 0) left -= static_cast<uint64_t>(n);
    return n;
  };
}

zip_source_t* SavedIndexDocument::ZipSource(const fs::path& AReported) const {
  zip_source_t* source = nullptr;
  zip_error_t error;
  zip_error_init(&error);
  if (InFile()) {
    source = CreateArchiveReadSource(OpenChecked(), FSize, &error);
  } else {
    source = zip_source_buffer_create(FText.data(), FText.size(), 0, &error);
  }
  if (!source) {
    // Copied before zip_error_fini, which may free the message.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("ZIP archive '" + AReported.string() + "': " + text);
  }
  zip_error_fini(&error);
  return source;
}

}  // namespace crn
