#pragma once
// The directory end of a ZIP archive, read and written by hand where libzip
// cannot serve: finding the last complete archive in a file whose tail an
// interrupted in-place update left unfinished, and laying out the headers,
// central directory and end records of entries appended to an archive. The
// fields are little-endian as the ZIP application note has them; ZIP64
// records are read, and written where a size, an offset or the entry count
// needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crn {

class TaskProgress;

namespace zipdir {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralRecordSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kZip64EndRecordSize = 56;
inline constexpr size_t kZip64LocatorSize = 20;

// One record of a central directory.
struct CentralRecord {
  std::string Name;
  std::string Bytes;  // the record as stored, with its name, extra field and comment
  uint64_t LocalOffset = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  uint32_t Crc = 0;
  uint16_t Method = 0;
  uint16_t ExtraLength = 0;
  // The bytes from its local header to the end of its data, taking the
  // local extra field to be as long as the central one (they are alike in
  // what the program writes; the exact length would cost a read per entry).
  uint64_t Span() const { return kLocalHeaderSize + Name.size() + ExtraLength + CompressedSize; }
};

// The central directory and end records of one archive.
struct Directory {
  uint64_t Offset = 0;  // of the central directory
  uint64_t Size = 0;    // of the central directory
  // Where the end records start: the ZIP64 end record when there is one,
  // else the end-of-central-directory record.
  uint64_t EndRecordsOffset = 0;
  uint64_t EndRecord = 0;  // the end-of-central-directory record
  uint64_t End = 0;        // just past it and its comment: where the archive ends
  uint32_t Crc = 0;        // CRC-32 of everything from Offset to End
  std::string EndRecords;  // the bytes from EndRecordsOffset to End
  std::vector<CentralRecord> Records;
  // What its entries take: the spans of its entries, the directory and the
  // end records.
  uint64_t LiveBytes() const;
};

// The archive whose end-of-central-directory record starts at AEndRecord in
// the file of AFileSize bytes open as AFd; none unless the bytes there form
// one whole: a record on disk 0 whose directory (and ZIP64 end record, when
// a locator stands before it) ends right where the end records begin, whose
// central records are well formed and as many as declared, and whose
// entries all lie before the directory. Read errors count as none.
std::optional<Directory> ReadDirectoryAt(int AFd, uint64_t AFileSize, uint64_t AEndRecord);

// The last complete archive in the file: the end-of-central-directory
// record nearest its end that ReadDirectoryAt accepts, searched backwards
// from the end through the whole file when need be (what follows it is an
// update that never finished). AProgress, when given, gets the bytes
// searched and stops the search (ETaskCancelled) when asked to.
std::optional<Directory> FindLastDirectory(int AFd, uint64_t AFileSize, TaskProgress* AProgress = nullptr);

// What a local header and a central record of a new entry hold.
struct EntryFields {
  std::string Name;  // UTF-8, marked so
  uint16_t Method = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  uint16_t DosTime = 0;
  uint16_t DosDate = 0;
  // The local header carries both sizes in a ZIP64 field: decided before
  // the data is written, from the size planned.
  bool Zip64Local = false;
};

// A size from which a local header takes the ZIP64 form: deflate may
// enlarge incompressible data a little, so well below 4 GiB.
inline constexpr uint64_t kZip64LocalFrom = 0xF0000000;

// The DOS time and date of a time in nanoseconds since the epoch, in local
// time as ZIP tools show it (1980-01-01 for earlier times).
void DosTimeOf(int64_t ATimeNs, uint16_t& ATime, uint16_t& ADate);

std::string LocalHeader(const EntryFields& AEntry);
std::string CentralRecordOf(const EntryFields& AEntry, uint64_t ALocalOffset);

// The end records of a directory of ACount records, ASize bytes at AOffset,
// which they follow directly: the ZIP64 end record and its locator when a
// figure needs them (empty otherwise), and the end-of-central-directory
// record.
struct EndRecords {
  std::string Zip64;
  std::string End;
};
EndRecords EndRecordsOf(uint64_t ACount, uint64_t AOffset, uint64_t ASize);

}  // namespace zipdir
}  // namespace crn
