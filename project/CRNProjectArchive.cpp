#include "project/CRNProjectArchive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/ConvertError.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void ThrowZipError(zip_error_t* error, const fs::path& file) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + text);
}

[[noreturn]] void ThrowZipError(zip_t* archive, const fs::path& file) {
  throw std::runtime_error("ZIP archive '" + file.string() + "': " + zip_strerror(archive));
}

// An entry name that stays inside the folder it is extracted into: relative,
// no "." or ".." parts, no empty parts but a trailing "/" of a folder entry.
bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    if (part == ".." || part == "." || (part.empty() && end != name.size() - 1 && end != name.size())) return false;
    start = end + 1;
  }
  return true;
}

// Regular files below `folder`, relative to `root` with "/" between parts,
// in a stable order; links are not followed.
void CollectFiles(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) CollectFiles(root, p, out);
    else if (fs::is_regular_file(st)) out.push_back(p.lexically_relative(root).generic_string());
  }
}

}  // namespace

bool LooksLikeZipArchive(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 22) return false;
  const std::streamoff tail = std::min<std::streamoff>(size, 65557);
  std::string bytes(static_cast<size_t>(tail), '\0');
  in.seekg(size - tail);
  if (!in.read(bytes.data(), tail)) return false;
  for (size_t i = bytes.size() - 22 + 1; i-- > 0;)
    if (bytes.compare(i, 4, "PK\x05\x06") == 0) return true;
  return false;
}

void ExtractArchive(const fs::path& archiveFile, const fs::path& folder) {
  int code = 0;
  ZipPtr archive(zip_open(archiveFile.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ThrowZipError(&error, archiveFile);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!raw) ThrowZipError(archive.get(), archiveFile);
    std::string name = raw;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &system, &attributes) != 0)
      ThrowZipError(archive.get(), archiveFile);
    const unsigned type = (attributes >> 16) & S_IFMT;
    const bool special = system == ZIP_OPSYS_UNIX && type != 0 && type != S_IFREG && type != S_IFDIR;
    if (!IsSafeEntryName(name) || special) throw EConvertError(kInvalidProjectArchive);
    names.push_back(std::move(name));
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    const fs::path target = folder / name;
    if (name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) ThrowZipError(archive.get(), archiveFile);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "Cannot create file '" + target.string() + "'");
    char buffer[65536];
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
      if (n < 0) throw std::runtime_error("ZIP archive '" + archiveFile.string() + "': " + zip_file_strerror(entry.get()));
      if (n == 0) break;
      out.write(buffer, static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "Cannot write file '" + target.string() + "'");
  }
}

void WriteArchive(const fs::path& workspace, const fs::path& archiveFile, const std::vector<fs::path>& leaveOut) {
  std::vector<std::string> names;
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(workspace / "index.json", ec))) names.push_back("index.json");
  for (const char* sub : kProjectArtefactFolders) CollectFiles(workspace, workspace / sub, names);
  auto same = [](const fs::path& a, const fs::path& b) {
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
  };

  int code = 0;
  ZipPtr archive(zip_open(archiveFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ThrowZipError(&error, archiveFile);
  }
  for (const std::string& name : names) {
    const fs::path file = workspace / name;
    if (std::any_of(leaveOut.begin(), leaveOut.end(), [&](const fs::path& p) { return same(p, file); })) continue;
    zip_source_t* source = zip_source_file(archive.get(), file.c_str(), 0, -1);
    if (!source) ThrowZipError(archive.get(), archiveFile);
    zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      ThrowZipError(archive.get(), archiveFile);
    }
    if (zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      ThrowZipError(archive.get(), archiveFile);
  }
  if (zip_close(archive.get()) != 0) ThrowZipError(archive.get(), archiveFile);
  archive.release();  // closed: nothing left to discard
}

}  // namespace crn
