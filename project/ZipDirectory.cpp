/*
 * Reads a ZIP directory from its end record backwards and builds the headers and records that
 * describe new entries. FindLastDirectory proposes positions for an end record and ReadDirectoryAt
 * decides: it takes the figures from the end records, checks that the pieces adjoin, then has
 * ParseRecords check the directory's records one by one. A failed check or read gives no directory
 * rather than a partial one. The writing functions only return bytes, and their callers supply
 * final sizes and offsets. Both directions go through Get and Put, which fix the byte order
 * whatever the machine's own is.
 */
#include "project/ZipDirectory.h"

#include <algorithm>
#include <ctime>

#include <zlib.h>

#include "platform/Threading.h"
#include "project/ArchiveFileSources.h"

namespace crn::zipdir {

namespace {

// A 32-bit field holding this value says that the real figure is in the ZIP64 extra field.
constexpr uint32_t kEscape32 = 0xFFFFFFFF;
constexpr uint16_t kEscape16 = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kCentralRecordSize = 46;
// No directory the program reads is larger: a record takes 46 bytes and a
// name, and an archive holds at most a few hundred thousand entries.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{1} << 30;
constexpr uint64_t kSearchBlock = uint64_t{1} << 20;
constexpr uint16_t kUtf8NameFlag = 0x0800;
// The high byte names Unix as the host system, which is what makes readers take the upper half of
// the attributes as a Unix file mode.
constexpr uint16_t kUnixMadeBy = 3 << 8;
constexpr uint32_t kRegularFileAttributes = uint32_t{0100644} << 16;

// Starts at the last byte, the most significant one, so the bytes 34 12 give 0x1234. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended. ASize may be at most 8.
uint64_t Get(const char* AAt, size_t ASize) {
  uint64_t value = 0;
  for (size_t i = ASize; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(AAt[i]);
  return value;
}

// Writes the low ASize bytes, lowest first, and drops higher bits silently. Callers must cap or
// escape a value that may not fit its field.
void Put(std::string& AOut, uint64_t AValue, size_t ASize) {
  for (size_t i = 0; i < ASize; ++i) AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

// The buffer is allocated before the read, so the caller has to bound ASize first.
std::optional<std::string> ReadBytes(int fd, uint64_t AOffset, uint64_t ASize) {
  std::string bytes(static_cast<size_t>(ASize), '\0');
  if (!ReadArchiveBytes(fd, bytes.data(), bytes.size(), AOffset)) return std::nullopt;
  return bytes;
}

// Takes the ZIP64 values of the fields that hold the escape value, in the
// order the extra field keeps them; false when the field is missing or too
// short for them.
bool ApplyZip64Extra(std::string_view AExtra, CentralRecord& ARecord, bool ASizeEscaped, bool ACompressedEscaped,
                     bool AOffsetEscaped) {
  size_t at = 0;
  while (at + 4 <= AExtra.size()) {
    const auto id = static_cast<uint16_t>(Get(AExtra.data() + at, 2));
    const auto length = static_cast<size_t>(Get(AExtra.data() + at + 2, 2));
    // A field that claims to run past the extra data makes the whole record invalid, even if it is
    // of another kind.
    if (at + 4 + length > AExtra.size()) return false;
    if (id == kZip64ExtraId) {
      std::string_view field = AExtra.substr(at + 4, length);
      // Consumes the next 8 bytes of the field, so the order of the calls decides which value goes
      // where.
      auto take = [&field](uint64_t& AValue) {
        if (field.size() < 8) return false;
        AValue = Get(field.data(), 8);
        field.remove_prefix(8);
        return true;
      };
      // Values that are not escaped take no room in the field. With only the offset escaped, the
      // first 8 bytes are the offset; with the size escaped too, they are the size and the offset
      // comes second.
      return (!ASizeEscaped || take(ARecord.Size)) && (!ACompressedEscaped || take(ARecord.CompressedSize)) &&
             (!AOffsetEscaped || take(ARecord.LocalOffset));
    }
    at += 4 + length;
  }
  // Having no ZIP64 field is fine as long as nothing was escaped.
  return !ASizeEscaped && !ACompressedEscaped && !AOffsetEscaped;
}

// Parses the records of a directory of ACount entries that must fill ABytes
// exactly; none when they do not, or an entry does not lie before AOffset.
std::optional<std::vector<CentralRecord>> ParseRecords(const std::string& ABytes, uint64_t ACount, uint64_t AOffset) {
  std::vector<CentralRecord> records;
  // Checked before reserve, so a false count cannot demand a huge allocation: 460 bytes hold at
  // most 10 records.
  if (ACount > ABytes.size() / kCentralRecordSize) return std::nullopt;
  records.reserve(static_cast<size_t>(ACount));
  size_t at = 0;
  for (uint64_t i = 0; i < ACount; ++i) {
    if (at + kCentralRecordSize > ABytes.size()) return std::nullopt;
    const char* r = ABytes.data() + at;
    if (Get(r, 4) != kCentralRecordSignature) return std::nullopt;
    const auto nameLength = static_cast<size_t>(Get(r + 28, 2));
    const auto extraLength = static_cast<size_t>(Get(r + 30, 2));
    const auto commentLength = static_cast<size_t>(Get(r + 32, 2));
    const size_t length = kCentralRecordSize + nameLength + extraLength + commentLength;
    // The fixed part was checked above; this covers the three variable parts, whose lengths come
    // from the record itself.
    if (at + length > ABytes.size()) return std::nullopt;
    CentralRecord record;
    record.Method = static_cast<uint16_t>(Get(r + 10, 2));
    record.Crc = static_cast<uint32_t>(Get(r + 16, 4));
    record.CompressedSize = Get(r + 20, 4);
    record.Size = Get(r + 24, 4);
    record.LocalOffset = Get(r + 42, 4);
    record.ExtraLength = static_cast<uint16_t>(extraLength);
    record.Name.assign(r + kCentralRecordSize, nameLength);
    const std::string_view extra(r + kCentralRecordSize + nameLength, extraLength);
    // The escape tests are evaluated before the call, so they see the 32-bit values even though
    // the call overwrites these fields.
    if (!ApplyZip64Extra(extra, record, record.Size == kEscape32, record.CompressedSize == kEscape32,
                         record.LocalOffset == kEscape32))
      return std::nullopt;
    // An escaped disk number is accepted without looking up its ZIP64 value.
    const auto disk = Get(r + 34, 2);
    if (disk != 0 && disk != kEscape16) return std::nullopt;
    // Its local header (whose extra field may be shorter) and data.
    if (record.LocalOffset > AOffset || record.CompressedSize > AOffset ||
        kLocalHeaderSize + nameLength + record.CompressedSize > AOffset - record.LocalOffset)
      return std::nullopt;
    record.Bytes.assign(r, length);
    records.push_back(std::move(record));
    at += length;
  }
  // Bytes left over mean that the declared count and the declared size disagree.
  if (at != ABytes.size()) return std::nullopt;
  return records;
}

}  // namespace

// A directory of 200 bytes, end records of 22 and one entry spanning 130 give 352. Data that no
// record refers to is not counted, so the figure can be well below the file's size.
uint64_t Directory::LiveBytes() const {
  uint64_t total = Size + (End - EndRecordsOffset);
  for (const CentralRecord& r : Records) total += r.Span();
  return total;
}

std::optional<Directory> ReadDirectoryAt(int AFd, uint64_t AFileSize, uint64_t AEndRecord) {
  // The first test keeps the subtraction in the second from wrapping around.
  if (AEndRecord > AFileSize || AFileSize - AEndRecord < kEndRecordSize) return std::nullopt;
  char end[kEndRecordSize];
  if (!ReadArchiveBytes(AFd, end, sizeof end, AEndRecord) || Get(end, 4) != kEndRecordSignature) return std::nullopt;
  // Both disk numbers must be 0, and the entry count for this disk must equal the total, which
  // rules out split archives.
  if (Get(end + 4, 2) != 0 || Get(end + 6, 2) != 0 || Get(end + 8, 2) != Get(end + 10, 2)) return std::nullopt;
  Directory d;
  d.EndRecord = AEndRecord;
  d.End = AEndRecord + kEndRecordSize + Get(end + 20, 2);
  if (d.End > AFileSize) return std::nullopt;
  // These figures are provisional: a ZIP64 end record found below replaces all of them.
  uint64_t count = Get(end + 10, 2);
  d.Size = Get(end + 12, 4);
  d.Offset = Get(end + 16, 4);
  d.EndRecordsOffset = AEndRecord;
  char locator[kZip64LocatorSize];
  // A locator can only stand in the 20 bytes right before the end record. Once its signature is
  // there, the ZIP64 record must be valid too; there is no falling back to the 32-bit figures.
  if (AEndRecord >= kZip64LocatorSize &&
      ReadArchiveBytes(AFd, locator, sizeof locator, AEndRecord - kZip64LocatorSize) &&
      Get(locator, 4) == kZip64LocatorSignature) {
    const uint64_t record = Get(locator + 8, 8);
    char z[kZip64EndRecordSize];
    if (Get(locator + 4, 4) != 0 || Get(locator + 16, 4) > 1 || record > AEndRecord ||
        !ReadArchiveBytes(AFd, z, sizeof z, record) || Get(z, 4) != kZip64EndRecordSignature)
      return std::nullopt;
    // The record (with any extensible data) ends where the locator begins.
    const uint64_t length = Get(z + 4, 8);
    // The stored length leaves out the record's first 12 bytes, so it is at least 44. A record at
    // 1000 with length 44 ends at 1056, where the locator has to start.
    if (length < kZip64EndRecordSize - 12 || length > AEndRecord - kZip64LocatorSize - record ||
        record + 12 + length != AEndRecord - kZip64LocatorSize)
      return std::nullopt;
    if (Get(z + 16, 4) != 0 || Get(z + 20, 4) != 0 || Get(z + 24, 8) != Get(z + 32, 8)) return std::nullopt;
    count = Get(z + 32, 8);
    d.Size = Get(z + 40, 8);
    d.Offset = Get(z + 48, 8);
    d.EndRecordsOffset = record;
  }
  // The directory lies right before its end records, as every reader (and
  // Python's zipfile in particular) needs it.
  if (d.Offset > d.EndRecordsOffset || d.Size != d.EndRecordsOffset - d.Offset || d.Size > kMaxDirectoryBytes ||
      (count == 0) != (d.Size == 0))
    return std::nullopt;
  // A record where the directory starts, before reading it whole: bytes
  // that only look like an end record are passed over cheaply.
  char first[4];
  if (count > 0 && (!ReadArchiveBytes(AFd, first, sizeof first, d.Offset) || Get(first, 4) != kCentralRecordSignature))
    return std::nullopt;
  // Directory and end records are read in one piece, so the parsed records, the kept end bytes and
  // the CRC all describe the same read.
  const std::optional<std::string> bytes = ReadBytes(AFd, d.Offset, d.End - d.Offset);
  if (!bytes) return std::nullopt;
  std::optional<std::vector<CentralRecord>> records =
      ParseRecords(bytes->substr(0, static_cast<size_t>(d.Size)), count, d.Offset);
  if (!records) return std::nullopt;
  d.Records = std::move(*records);
  d.EndRecords = bytes->substr(static_cast<size_t>(d.Size));
  // The crc32_z form takes a size_t length, so the buffer need not be fed to zlib in parts.
  d.Crc = static_cast<uint32_t>(
      crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes->data()), bytes->size()));
  return d;
}

std::optional<Directory> FindLastDirectory(int AFd, uint64_t AFileSize, TaskProgress* AProgress) {
  if (AFileSize < kEndRecordSize) return std::nullopt;
  // An archive as written: its end record is the file's last bytes.
  if (std::optional<Directory> d = ReadDirectoryAt(AFd, AFileSize, AFileSize - kEndRecordSize)) return d;
  // Candidates start no later than 22 bytes before the end; a block is read
  // with the three bytes after it, so a signature across blocks is seen.
  uint64_t high = AFileSize - kEndRecordSize + 1;  // candidates below this
  std::string block;
  while (high > 0) {
    if (AProgress) {
      // Throws out of the search when a stop was asked for; checked once a block.
      AProgress->ThrowIfStopped();
      AProgress->Report(AFileSize - high, AFileSize);
    }
    // In a file of 3145728 bytes the first high is 3145707, so low is 2097131 and 1048579 bytes
    // are read. The last candidate, 3145706, then has its four signature bytes exactly at the
    // block's end.
    const uint64_t low = high > kSearchBlock ? high - kSearchBlock : 0;
    const uint64_t length = std::min<uint64_t>(high - low + 3, AFileSize - low);
    block.resize(static_cast<size_t>(length));
    // One failed read ends the search without a result, since an archive nearer the end could
    // otherwise be missed unnoticed.
    if (!ReadArchiveBytes(AFd, block.data(), block.size(), low)) return std::nullopt;
    // The comparison comes before the decrement, so at runs from high - 1 down to low and the loop
    // also ends properly when low is 0.
    for (uint64_t at = high; at-- > low;) {
      const size_t i = static_cast<size_t>(at - low);
      // Testing one byte first spares assembling the four-byte value at most positions.
      if (i + 4 > block.size() || block[i] != 'P' || Get(block.data() + i, 4) != kEndRecordSignature) continue;
      if (std::optional<Directory> d = ReadDirectoryAt(AFd, AFileSize, at)) return d;
    }
    high = low;
  }
  return std::nullopt;
}

void DosTimeOf(int64_t ATimeNs, uint16_t& ATime, uint16_t& ADate) {
  const time_t seconds = static_cast<time_t>(ATimeNs / 1000000000);
  std::tm local{};
  // tm_year counts from 1900, so 80 is 1980, the first year the format can hold. A failed
  // conversion gets the same fallback.
  if (!::localtime_r(&seconds, &local) || local.tm_year < 80) {
    ATime = 0;
    ADate = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Hours start at bit 11 and minutes at bit 5, and seconds are stored halved: 13:45:30 becomes
  // 26624 + 1440 + 15 = 28079. An odd second is rounded down.
  ATime = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  // The year has 7 bits counted from 1980, so later years are held at 2107 while month and day
  // stay as they are. 2024-03-15 becomes 22528 + 96 + 15 = 22639.
  ADate = static_cast<uint16_t>(((std::min(local.tm_year, 80 + 127) - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                local.tm_mday);
}

// The length depends only on the name and Zip64Local, not on the sizes or the CRC. Without
// Zip64Local both sizes must fit in 32 bits, because Put would cut them.
std::string LocalHeader(const EntryFields& AEntry) {
  std::string h;
  Put(h, kLocalHeaderSignature, 4);
  Put(h, AEntry.Zip64Local ? 45 : 20, 2);
  Put(h, kUtf8NameFlag, 2);
  Put(h, AEntry.Method, 2);
  Put(h, AEntry.DosTime, 2);
  Put(h, AEntry.DosDate, 2);
  Put(h, AEntry.Crc, 4);
  // Both sizes are escaped together, however small they are, since the extra field below holds the
  // pair.
  Put(h, AEntry.Zip64Local ? kEscape32 : AEntry.CompressedSize, 4);
  Put(h, AEntry.Zip64Local ? kEscape32 : AEntry.Size, 4);
  Put(h, AEntry.Name.size(), 2);
  Put(h, AEntry.Zip64Local ? 20 : 0, 2);
  h += AEntry.Name;
  if (AEntry.Zip64Local) {
    Put(h, kZip64ExtraId, 2);
    Put(h, 16, 2);
    // The uncompressed size comes first here, the reverse of the order in the fixed part above.
    Put(h, AEntry.Size, 8);
    Put(h, AEntry.CompressedSize, 8);
  }
  return h;
}

std::string CentralRecordOf(const EntryFields& AEntry, uint64_t ALocalOffset) {
  // The comparison includes equality because a real value of 0xFFFFFFFF would be read as the
  // escape mark. Unlike in the local header, each of the three figures is escaped on its own.
  const bool bigSize = AEntry.Size >= kEscape32, bigCompressed = AEntry.CompressedSize >= kEscape32,
             bigOffset = ALocalOffset >= kEscape32;
  std::string extra;
  // The order size, compressed size, offset is the one ApplyZip64Extra reads back. An offset of 5
  // GiB with small sizes gives just 8 bytes here.
  if (bigSize) Put(extra, AEntry.Size, 8);
  if (bigCompressed) Put(extra, AEntry.CompressedSize, 8);
  if (bigOffset) Put(extra, ALocalOffset, 8);
  // An entry whose local header has the ZIP64 form is marked as needing version 45 even if its
  // central record escapes nothing.
  const bool zip64 = !extra.empty() || AEntry.Zip64Local;
  std::string h;
  Put(h, kCentralRecordSignature, 4);
  Put(h, kUnixMadeBy | (zip64 ? 45 : 20), 2);
  Put(h, zip64 ? 45 : 20, 2);
  Put(h, kUtf8NameFlag, 2);
  Put(h, AEntry.Method, 2);
  Put(h, AEntry.DosTime, 2);
  Put(h, AEntry.DosDate, 2);
  Put(h, AEntry.Crc, 4);
  Put(h, bigCompressed ? kEscape32 : AEntry.CompressedSize, 4);
  Put(h, bigSize ? kEscape32 : AEntry.Size, 4);
  Put(h, AEntry.Name.size(), 2);
  // The 4 added bytes are the field's own id and length, which are written after the name.
  Put(h, extra.empty() ? 0 : extra.size() + 4, 2);
  Put(h, 0, 2);  // comment
  Put(h, 0, 2);  // disk
  Put(h, 0, 2);  // internal attributes
  Put(h, kRegularFileAttributes, 4);
  Put(h, bigOffset ? kEscape32 : ALocalOffset, 4);
  h += AEntry.Name;
  if (!extra.empty()) {
    Put(h, kZip64ExtraId, 2);
    Put(h, extra.size(), 2);
    h += extra;
  }
  return h;
}

EndRecords EndRecordsOf(uint64_t ACount, uint64_t AOffset, uint64_t ASize) {
  // One figure at its limit is enough to bring in the ZIP64 records, which then carry all three.
  // An archive of 65535 entries already needs them, as that count equals the 16-bit escape value.
  const bool zip64 = ACount >= kEscape16 || AOffset >= kEscape32 || ASize >= kEscape32;
  EndRecords r;
  if (zip64) {
    Put(r.Zip64, kZip64EndRecordSignature, 4);
    // The length leaves out the signature and itself, 12 bytes together, giving 44 as
    // ReadDirectoryAt expects.
    Put(r.Zip64, kZip64EndRecordSize - 12, 8);
    Put(r.Zip64, kUnixMadeBy | 45, 2);
    Put(r.Zip64, 45, 2);
    Put(r.Zip64, 0, 4);  // this disk
    Put(r.Zip64, 0, 4);  // the directory's disk
    Put(r.Zip64, ACount, 8);
    Put(r.Zip64, ACount, 8);
    Put(r.Zip64, ASize, 8);
    Put(r.Zip64, AOffset, 8);
    Put(r.Zip64, kZip64LocatorSignature, 4);
    Put(r.Zip64, 0, 4);
    // The ZIP64 end record starts where the directory ends, so the caller must write Zip64
    // directly after the directory and End directly after that.
    Put(r.Zip64, AOffset + ASize, 8);
    Put(r.Zip64, 1, 4);  // disks in all
  }
  Put(r.End, kEndRecordSignature, 4);
  Put(r.End, 0, 2);
  Put(r.End, 0, 2);
  // A figure too large is capped to its escape value, so 70000 entries are written as 0xFFFF; one
  // that fits keeps its real value even beside ZIP64 records.
  Put(r.End, std::min<uint64_t>(ACount, kEscape16), 2);
  Put(r.End, std::min<uint64_t>(ACount, kEscape16), 2);
  Put(r.End, std::min<uint64_t>(ASize, kEscape32), 4);
  Put(r.End, std::min<uint64_t>(AOffset, kEscape32), 4);
  // With no comment the record is exactly the last 22 bytes of the archive, the position
  // FindLastDirectory tries first.
  Put(r.End, 0, 2);
  return r;
}

}  // namespace crn::zipdir
