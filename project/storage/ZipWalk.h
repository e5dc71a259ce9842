#pragma once
// Which archive a project file holds, found by walking the file from its
// first byte: each local header is read where the one before it ends (its
// data is skipped by the sizes in the header, never looked into), and a
// central directory counts only where the walk reaches it. An update in
// place appends entries and a new directory after an archive, so the walk
// goes on past each archive's end; what it cannot walk is an update that
// never finished. Nothing inside an entry's data is ever taken for a
// header, a directory or an end record, whatever bytes it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project/storage/ZipDirectory.h"

namespace crn {

class TaskProgress;

namespace zipdir {

// One local header as it stands in the file.
struct LocalEntry {
  uint64_t Offset = 0;
  std::string Header;  // the fixed part, the name and the extra field
  std::string Name;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  std::string Stamp;  // the save stamp of its extra field, empty when none
  uint64_t DataOffset() const { return Offset + Header.size(); }
  uint64_t End() const { return DataOffset() + CompressedSize; }
};

// The local entry whose header starts at AOffset: none unless it is a
// local header whose sizes it declares itself (no data descriptor) and
// whose data ends within the file.
std::optional<LocalEntry> ReadLocalEntry(int AFd, uint64_t AFileSize, uint64_t AOffset);

// The central directory that starts at AOffset, with its end records right
// after it; none unless ReadDirectoryAt accepts the end record found there.
// The records are read one after another from AOffset.
std::optional<Directory> ReadDirectoryFrom(int AFd, uint64_t AFileSize, uint64_t AOffset);

// The archive a file holds: a directory and the local entry of each of its
// records, in the order of the records.
struct LocatedArchive {
  Directory Dir;
  std::vector<LocalEntry> Entries;
  // Reached by the walk, rather than taken by the end record that ends a
  // file the walk cannot read. Only such an archive is updated in place:
  // what an update appends to any other is not found after a crash, and
  // the archive before it would not be either.
  bool FoundByWalk = false;
};

// The last archive of the file the walk reaches. The walk starts at the
// file's first byte and goes from each local header to the next; a
// directory counts where it reaches one, when the records describe exactly
// the entries walked since the archive before and some of that archive's
// (each name, method, checksum and size as its local header has them,
// every entry walked since the archive before referenced, no entry twice),
// and its end records follow it. Between the last entry
// and the directory of an update in place lies a hole of zero bytes
// (kEndRecordReach and a sector at most), which is crossed; nothing else
// is. After an archive that is stamped (Directory::Stamped) an update
// counts only when the first entry it wrote carries a save stamp, and its
// directory carries the same one in that entry's record; an update that
// never finished can hold any bytes, but not its stamp. What follows the
// archive found (End below the file's size) is an update that never
// finished.
// A file the walk cannot read as the program writes them (an archive
// another tool wrote, with data descriptors or bytes before its first
// entry) gives the archive whose end-of-central-directory record (and
// comment) ends the file, when every record's local header agrees with it
// and no two entries share bytes. None otherwise.
// What the walk holds does not grow with what it passes: of the local
// headers since the last archive it keeps their count and where they end,
// and more of them than the largest project archive holds (a file of
// nothing else) end the walk. A directory counts only
// where its records name no more entries than the archive before holds and
// the walk passed since.
// AProgress, when given, gets the bytes walked and stops the walk
// (ETaskCancelled) when asked to. AWhyNot, when given, is told why a file
// holds none, in words for a message about the file (what the walk met
// where it stopped, or why the end record does not stand for an archive).
std::optional<LocatedArchive> LocateArchive(int AFd, uint64_t AFileSize, TaskProgress* AProgress = nullptr,
                                            std::string* AWhyNot = nullptr);

}  // namespace zipdir
}  // namespace crn
