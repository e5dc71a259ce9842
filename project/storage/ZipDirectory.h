#pragma once
// The directory end of a ZIP archive, read and written by hand where libzip
// cannot serve: reading one archive's directory where the file walk
// (ZipWalk.h) reaches it, and laying out the headers, central directory and
// end records of entries appended to an archive. The fields are
// little-endian as the ZIP application note has them; ZIP64 records are
// read, and written where a size, an offset or the entry count needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crn {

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

// Readers look for the end record in about the last 64 KiB of a file (the
// longest comment, the record and a ZIP64 locator): an update in place puts
// its end record at least this far past the end of the archive it updates,
// so that no reader takes the old directory for the last one. The bytes
// before the new directory that its entries do not fill are a hole.
inline constexpr uint64_t kEndRecordReach = 68 * 1024;
// The end record never straddles a sector, so it reaches the disk whole;
// the directory moves up to a sector further for it.
inline constexpr uint64_t kEndRecordSector = 512;

// A save stamp: 16 random bytes that each archive write draws as it
// starts, and puts in the extra field of the entry it writes first
// ("index.json"), in the local header and in the central record alike.
// What the entries hold was written before the stamp existed, so their
// bytes can never carry the stamp of the write that stores them: the
// directory of an update in place proves by it that the update wrote it
// (see LocateArchive).
inline constexpr uint16_t kSaveStampExtraId = 0x5343;
inline constexpr size_t kSaveStampSize = 16;
std::string NewSaveStamp();
// The extra field (its header and the stamp) that carries AStamp.
std::string SaveStampExtra(const std::string& AStamp);
// The stamp an extra field carries; empty when none.
std::string SaveStampOf(std::string_view AExtra);

// The ASize (at most 8) little-endian bytes at AAt.
uint64_t LittleEndian(const char* AAt, size_t ASize);
// Takes from the ZIP64 field of an extra field the values of the fields
// that hold the escape value (those given, in the field's order: size,
// compressed size, offset); false when the field is missing or too short
// for them.
bool ApplyZip64Extra(std::string_view AExtra, uint64_t* size, uint64_t* compressedSize, uint64_t* offset);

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
  std::string Stamp;  // the save stamp of its extra field, empty when none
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
  // The record named "index.json"; null when there is none.
  const CentralRecord* Index() const;
  // Written by a program that stamps its saves: what is appended after it
  // must prove its own stamp to count.
  bool Stamped() const;
};

// The archive whose end-of-central-directory record starts at AEndRecord in
// the file of AFileSize bytes open as AFd; none unless the bytes there form
// one whole: a record on disk 0 whose directory (and ZIP64 end record, when
// a locator stands before it) ends right where the end records begin, whose
// central records are well formed and as many as declared, and whose
// entries all lie before the directory. Read errors count as none.
std::optional<Directory> ReadDirectoryAt(int AFd, uint64_t AFileSize, uint64_t AEndRecord);
// Whether the file open as AFd still holds ADirectory's bytes (its
// directory and end records) where they were: the same checksum over them,
// without parsing the records again. Read errors count as no.
bool DirectoryStillAt(int AFd, const Directory& ADirectory);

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
  // More of the extra field, in the local header and the central record
  // alike (a save stamp).
  std::string Extra;
};

// A size from which a local header takes the ZIP64 form: deflate may
// enlarge incompressible data a little, so well below 4 GiB.
inline constexpr uint64_t kZip64LocalFrom = 0xF0000000;

// The DOS time and date of a time in nanoseconds since the epoch, in local
// time as ZIP tools show it (1980-01-01 for earlier times).
void DosTimeOf(int64_t ATimeNs, uint16_t& ATime, uint16_t& ADate);

std::string LocalHeader(const EntryFields& AEntry);
std::string CentralRecordOf(const EntryFields& AEntry, uint64_t ALocalOffset);

// The end records of a directory of ACount records, ASize bytes at AOffset:
// the ZIP64 end record and its locator when a figure needs them (empty
// otherwise), and the end-of-central-directory record. They follow the
// directory directly unless recordsAt says where they start.
struct EndRecords {
  std::string Zip64;
  std::string End;
};
EndRecords EndRecordsOf(uint64_t ACount, uint64_t AOffset, uint64_t ASize, std::optional<uint64_t> recordsAt = {});

}  // namespace zipdir
}  // namespace crn
