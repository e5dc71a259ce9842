#pragma once
// The index document a save archives. At an archive's size it is tens of
// megabytes: where the project has a private workspace, the writer streams
// it into the workspace's index.json and the save reads it from there, so
// no copy of it is held in memory while the save runs. A project without
// one (or a caller with the text at hand) keeps the text itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

struct zip_source;  // libzip's zip_source_t

namespace crn {

class SavedIndexDocument {
 public:
  // The document held in memory.
  SavedIndexDocument(std::string AText = {});  // NOLINT: a text is a document
  // The document as the file AFile holds it, ASize bytes: the file must keep
  // exactly those bytes until the save is done with it.
  static SavedIndexDocument InFile(std::filesystem::path AFile, uint64_t ASize);

  uint64_t Size() const { return FSize; }
  bool InFile() const { return !FFile.empty(); }

  // Hands AUse the whole text (read from the file when it lies there): for
  // the rare reader that has to parse the document back.
  void UseText(const std::function<void(std::string_view)>& AUse) const;
  // A pull reader of the bytes, as read(2) answers: 0 at the end, -1 with
  // errno on an error. Throws when the file cannot be opened or no longer
  // has the size it was written with.
  std::function<ssize_t(char* AOut, size_t ASize)> OpenReader() const;
  // A libzip source of the bytes; throws as OpenReader does, errors naming
  // AReported. A document held in memory must outlive the source.
  zip_source* ZipSource(const std::filesystem::path& AReported) const;

 private:
  int OpenChecked() const;
  std::filesystem::path FFile;
  std::string FText;
  uint64_t FSize = 0;
};

}  // namespace crn
