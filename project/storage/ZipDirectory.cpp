/*
 * Reads the directory end of a ZIP archive into a Directory and builds the byte strings of
 * headers, central records and end records for new entries. Reading starts from a supposed end
 * record: ReadDirectoryAt checks it, lets a ZIP64 record replace its figures, then has
 * ParseRecords take the central records apart; the first thing that does not fit gives none. The
 * checksum stored there lets DirectoryStillAt compare the file later without parsing. On the
 * writing side the functions only return strings, so the caller must place them at the offsets it
 * passed in.
 */
#include "project/storage/ZipDirectory.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <zlib.h>

#include "project/storage/ArchiveBytes.h"

namespace crn::zipdir {

namespace {

// A field that holds its escape value has its real value in a ZIP64 structure, so the escape value
// itself cannot be stored as a plain figure.
constexpr uint32_t kEscape32 = 0xFFFFFFFF;
constexpr uint16_t kEscape16 = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kCentralRecordSize = 46;
// No directory the program reads is larger: a record takes 46 bytes and a
// name, and an archive holds at most a few hundred thousand entries.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{1} << 30;
constexpr uint16_t kUtf8NameFlag = 0x0800;
// The high byte names Unix as the maker, which tells readers to take the upper half of the
// external attributes as a Unix file mode.
constexpr uint16_t kUnixMadeBy = 3 << 8;
constexpr uint32_t kRegularFileAttributes = uint32_t{0100644} << 16;

// Appends the low ASize bytes, lowest first: Put(h, 45, 2) adds 2D 00. Higher bytes are dropped
// silently, so a value that may not fit has to be replaced by its escape value before the call.
void Put(std::string& AOut, uint64_t AValue, size_t ASize) {
  for (size_t i = 0; i < ASize; ++i) AOut.push_back(static_cast<char>((AValue >> (8 * i)) & 0xFF));
}

// The whole buffer is allocated before the read, so the caller has to bound ASize first.
std::optional<std::string> ReadBytes(int fd, uint64_t AOffset, uint64_t ASize) {
  std::string bytes(static_cast<size_t>(ASize), '\0');
  if (!ReadArchiveBytes(fd, bytes.data(), bytes.size(), AOffset)) return std::nullopt;
  return bytes;
}

// Parses the records of a directory of ACount entries that must fill ABytes
// exactly; none when they do not, or an entry does not lie before AOffset.
std::optional<std::vector<CentralRecord>> ParseRecords(const std::string& ABytes, uint64_t ACount, uint64_t AOffset) {
  std::vector<CentralRecord> records;
  // Bounds the reserve below by the bytes really present: 100 bytes hold at most two records, so a
  // declared count of 3 is refused before memory is taken for it.
  if (ACount > ABytes.size() / kCentralRecordSize) return std::nullopt;
  records.reserve(static_cast<size_t>(ACount));
  size_t at = 0;
  for (uint64_t i = 0; i < ACount; ++i) {
    if (at + kCentralRecordSize > ABytes.size()) return std::nullopt;
    const char* r = ABytes.data() + at;
    if (LittleEndian(r, 4) != kCentralRecordSignature) return std::nullopt;
    const auto nameLength = static_cast<size_t>(LittleEndian(r + 28, 2));
    const auto extraLength = static_cast<size_t>(LittleEndian(r + 30, 2));
    const auto commentLength = static_cast<size_t>(LittleEndian(r + 32, 2));
    const size_t length = kCentralRecordSize + nameLength + extraLength + commentLength;
    if (at + length > ABytes.size()) return std::nullopt;
    CentralRecord record;
    record.Method = static_cast<uint16_t>(LittleEndian(r + 10, 2));
    record.Crc = static_cast<uint32_t>(LittleEndian(r + 16, 4));
    record.CompressedSize = LittleEndian(r + 20, 4);
    record.Size = LittleEndian(r + 24, 4);
    record.LocalOffset = LittleEndian(r + 42, 4);
    record.ExtraLength = static_cast<uint16_t>(extraLength);
    record.Name.assign(r + kCentralRecordSize, nameLength);
    const std::string_view extra(r + kCentralRecordSize + nameLength, extraLength);
    record.Stamp = SaveStampOf(extra);
    // Only fields holding the escape value are passed on; the others keep their 32-bit figure, and
    // the ZIP64 field has no place for them.
    if (!ApplyZip64Extra(extra, record.Size == kEscape32 ? &record.Size : nullptr,
                         record.CompressedSize == kEscape32 ? &record.CompressedSize : nullptr,
                         record.LocalOffset == kEscape32 ? &record.LocalOffset : nullptr))
      return std::nullopt;
    const auto disk = LittleEndian(r + 34, 2);
    if (disk != 0 && disk != kEscape16) return std::nullopt;
    // Its local header (whose extra field may be shorter) and data.
    if (record.LocalOffset > AOffset || record.CompressedSize > AOffset ||
        kLocalHeaderSize + nameLength + record.CompressedSize > AOffset - record.LocalOffset)
      return std::nullopt;
    record.Bytes.assign(r, length);
    records.push_back(std::move(record));
    at += length;
  }
  if (at != ABytes.size()) return std::nullopt;
  return records;
}

}  // namespace

// Goes from the last byte down, so the first ends up lowest: 50 4B 05 06 gives 0x06054B50. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher ones.
uint64_t LittleEndian(const char* AAt, size_t ASize) {
  uint64_t value = 0;
  for (size_t i = ASize; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(AAt[i]);
  return value;
}

namespace {

// The data of the field AId of an extra field: none when it has none, or
// when a field before it claims more than the extra field holds (AMalformed
// then set).
std::optional<std::string_view> ExtraField(std::string_view AExtra, uint16_t AId, bool& AMalformed) {
  AMalformed = false;
  // One to three bytes left at the end are too few for a field header and are passed over, not
  // counted as malformed.
  for (size_t at = 0; at + 4 <= AExtra.size();) {
    const auto id = static_cast<uint16_t>(LittleEndian(AExtra.data() + at, 2));
    const auto length = static_cast<size_t>(LittleEndian(AExtra.data() + at + 2, 2));
    AMalformed = at + 4 + length > AExtra.size();
    if (AMalformed) break;
    if (id == AId) return AExtra.substr(at + 4, length);
    at += 4 + length;
  }
  return std::nullopt;
}

}  // namespace

bool ApplyZip64Extra(std::string_view AExtra, uint64_t* size, uint64_t* compressedSize, uint64_t* offset) {
  bool malformed = false;
  std::optional<std::string_view> field = ExtraField(AExtra, kZip64ExtraId, malformed);
  // Without the field the call succeeds only if no value was asked for and the fields before the
  // end were well formed.
  if (!field) return !malformed && !size && !compressedSize && !offset;
  // Bytes are consumed only for a value that was asked for. When just the offset is escaped, the
  // first 8 bytes of the field are the offset, not the size.
  auto take = [&field](uint64_t* AValue) {
    if (!AValue) return true;
    if (field->size() < 8) return false;
    *AValue = LittleEndian(field->data(), 8);
    field->remove_prefix(8);
    return true;
  };
  return take(size) && take(compressedSize) && take(offset);
}

uint64_t Directory::LiveBytes() const {
  // End minus EndRecordsOffset takes in any ZIP64 records, the end record and its comment. Gaps
  // between entries are not counted, so the total can be smaller than End.
  uint64_t total = Size + (End - EndRecordsOffset);
  for (const CentralRecord& r : Records) total += r.Span();
  return total;
}

const CentralRecord* Directory::Index() const {
  for (const CentralRecord& r : Records)
    if (r.Name == "index.json") return &r;
  return nullptr;
}

bool Directory::Stamped() const {
  const CentralRecord* index = Index();
  return index && !index->Stamp.empty();
}

std::string NewSaveStamp() {
  std::string stamp(kSaveStampSize, '\0');
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so it is called until the stamp
  // is full.
  while (got < stamp.size()) {
    const ssize_t n = ::getrandom(stamp.data() + got, stamp.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "Cannot draw a save stamp");
    got += static_cast<size_t>(n);
  }
  return stamp;
}

// A 16-byte stamp gives 20 bytes: 43 53 for the id, 10 00 for the length, then the stamp.
std::string SaveStampExtra(const std::string& AStamp) {
  std::string extra;
  Put(extra, kSaveStampExtraId, 2);
  Put(extra, AStamp.size(), 2);
  return extra + AStamp;
}

std::string SaveStampOf(std::string_view AExtra) {
  bool malformed = false;
  const std::optional<std::string_view> stamp = ExtraField(AExtra, kSaveStampExtraId, malformed);
  // A stamp of zeros is what a lost write leaves, never one drawn.
  if (!stamp || stamp->size() != kSaveStampSize || stamp->find_first_not_of('\0') == std::string_view::npos) return {};
  return std::string(*stamp);
}

std::optional<Directory> ReadDirectoryAt(int AFd, uint64_t AFileSize, uint64_t AEndRecord) {
  // The first comparison keeps the unsigned subtraction in the second from wrapping.
  if (AEndRecord > AFileSize || AFileSize - AEndRecord < kEndRecordSize) return std::nullopt;
  char end[kEndRecordSize];
  if (!ReadArchiveBytes(AFd, end, sizeof end, AEndRecord) || LittleEndian(end, 4) != kEndRecordSignature) return std::nullopt;
  if (LittleEndian(end + 4, 2) != 0 || LittleEndian(end + 6, 2) != 0 || LittleEndian(end + 8, 2) != LittleEndian(end + 10, 2)) return std::nullopt;
  Directory d;
  d.EndRecord = AEndRecord;
  d.End = AEndRecord + kEndRecordSize + LittleEndian(end + 20, 2);
  if (d.End > AFileSize) return std::nullopt;
  uint64_t count = LittleEndian(end + 10, 2);
  d.Size = LittleEndian(end + 12, 4);
  d.Offset = LittleEndian(end + 16, 4);
  d.EndRecordsOffset = AEndRecord;
  char locator[kZip64LocatorSize];
  // A locator signature right before the end record makes the ZIP64 record binding: its count,
  // size and offset replace the end record's whole, and a fault in it gives none instead of
  // falling back.
  if (AEndRecord >= kZip64LocatorSize &&
      ReadArchiveBytes(AFd, locator, sizeof locator, AEndRecord - kZip64LocatorSize) &&
      LittleEndian(locator, 4) == kZip64LocatorSignature) {
    const uint64_t record = LittleEndian(locator + 8, 8);
    char z[kZip64EndRecordSize];
    if (LittleEndian(locator + 4, 4) != 0 || LittleEndian(locator + 16, 4) > 1 || record > AEndRecord ||
        !ReadArchiveBytes(AFd, z, sizeof z, record) || LittleEndian(z, 4) != kZip64EndRecordSignature)
      return std::nullopt;
    // The record (with any extensible data) ends where the locator begins.
    const uint64_t length = LittleEndian(z + 4, 8);
    // The stated length leaves out the signature and itself, 12 bytes, so a plain 56-byte record
    // states 44. At 1000 such a record ends at 1056, where the locator must start, with the end
    // record at 1076.
    if (length < kZip64EndRecordSize - 12 || length > AEndRecord - kZip64LocatorSize - record ||
        record + 12 + length != AEndRecord - kZip64LocatorSize)
      return std::nullopt;
    if (LittleEndian(z + 16, 4) != 0 || LittleEndian(z + 20, 4) != 0 || LittleEndian(z + 24, 8) != LittleEndian(z + 32, 8)) return std::nullopt;
    count = LittleEndian(z + 32, 8);
    d.Size = LittleEndian(z + 40, 8);
    d.Offset = LittleEndian(z + 48, 8);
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
  if (count > 0 && (!ReadArchiveBytes(AFd, first, sizeof first, d.Offset) || LittleEndian(first, 4) != kCentralRecordSignature))
    return std::nullopt;
  // Directory and end records are read in one piece, because Crc covers both; they are split at
  // d.Size afterwards.
  const std::optional<std::string> bytes = ReadBytes(AFd, d.Offset, d.End - d.Offset);
  if (!bytes) return std::nullopt;
  std::optional<std::vector<CentralRecord>> records =
      ParseRecords(bytes->substr(0, static_cast<size_t>(d.Size)), count, d.Offset);
  if (!records) return std::nullopt;
  d.Records = std::move(*records);
  d.EndRecords = bytes->substr(static_cast<size_t>(d.Size));
  d.Crc = static_cast<uint32_t>(
      crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes->data()), bytes->size()));
  return d;
}

// Works through the range in pieces, so memory stays at 64 KiB however large the directory: 150000
// bytes are read as 65536, 65536 and 18928. Bytes appended after End do not change the answer.
bool DirectoryStillAt(int AFd, const Directory& ADirectory) {
  constexpr size_t kPiece = size_t{64} << 10;
  const std::unique_ptr<char[]> piece(new char[kPiece]);
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t at = ADirectory.Offset; at < ADirectory.End;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, ADirectory.End - at));
    if (!ReadArchiveBytes(AFd, piece.get(), n, at)) return false;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.get()), n);
    at += n;
  }
  return static_cast<uint32_t>(crc) == ADirectory.Crc;
}

void DosTimeOf(int64_t ATimeNs, uint16_t& ATime, uint16_t& ADate) {
  const time_t seconds = static_cast<time_t>(ATimeNs / 1000000000);
  std::tm local{};
  if (!::localtime_r(&seconds, &local) || local.tm_year < 80) {
    ATime = 0;
    ADate = (1 << 5) | 1;  // 1980-01-01
    return;
  }
  // Seconds are kept in steps of two: 13:45:31 becomes 26624 + 1440 + 15 = 28079 and reads back as
  // 13:45:30.
  ATime = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  // The year has seven bits counted from 1980, so later years are held at 2107 to keep them from
  // spilling out of the field.
  ADate = static_cast<uint16_t>(((std::min(local.tm_year, 80 + 127) - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                local.tm_mday);
}

// The length depends on Name, Extra and Zip64Local alone, so a header rebuilt with the final sizes
// and checksum fits exactly over an earlier one. Without Zip64Local both sizes must be below 4
// GiB, or their upper bytes are lost.
std::string LocalHeader(const EntryFields& AEntry) {
  std::string h;
  Put(h, kLocalHeaderSignature, 4);
  Put(h, AEntry.Zip64Local ? 45 : 20, 2);
  Put(h, kUtf8NameFlag, 2);
  Put(h, AEntry.Method, 2);
  Put(h, AEntry.DosTime, 2);
  Put(h, AEntry.DosDate, 2);
  Put(h, AEntry.Crc, 4);
  Put(h, AEntry.Zip64Local ? kEscape32 : AEntry.CompressedSize, 4);
  Put(h, AEntry.Zip64Local ? kEscape32 : AEntry.Size, 4);
  Put(h, AEntry.Name.size(), 2);
  // The ZIP64 field takes 20 bytes: a 4-byte header and two 8-byte sizes.
  Put(h, (AEntry.Zip64Local ? 20 : 0) + AEntry.Extra.size(), 2);
  h += AEntry.Name;
  if (AEntry.Zip64Local) {
    Put(h, kZip64ExtraId, 2);
    Put(h, 16, 2);
    Put(h, AEntry.Size, 8);
    Put(h, AEntry.CompressedSize, 8);
  }
  return h + AEntry.Extra;
}

// Unlike the local header, this puts into the ZIP64 field only the values that do not fit. A size
// of 5 GiB, compressed to 3 GiB at offset 100, gives one 8-byte value, and only the size field is
// escaped. The order size, compressed size, offset is the one ApplyZip64Extra reads.
std::string CentralRecordOf(const EntryFields& AEntry, uint64_t ALocalOffset) {
  const bool bigSize = AEntry.Size >= kEscape32, bigCompressed = AEntry.CompressedSize >= kEscape32,
             bigOffset = ALocalOffset >= kEscape32;
  std::string extra;
  if (bigSize) Put(extra, AEntry.Size, 8);
  if (bigCompressed) Put(extra, AEntry.CompressedSize, 8);
  if (bigOffset) Put(extra, ALocalOffset, 8);
  // An entry with a ZIP64 local header asks for version 45 here too, even when no value needs the
  // field.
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
  Put(h, (extra.empty() ? 0 : extra.size() + 4) + AEntry.Extra.size(), 2);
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
  return h + AEntry.Extra;
}

// recordsAt matters only to the ZIP64 locator, as the end record has no field for its own
// position.
EndRecords EndRecordsOf(uint64_t ACount, uint64_t AOffset, uint64_t ASize, std::optional<uint64_t> recordsAt) {
  // The comparisons include the escape values themselves: exactly 65535 entries already need the
  // ZIP64 record, since 65535 in the end record means to look there.
  const bool zip64 = ACount >= kEscape16 || AOffset >= kEscape32 || ASize >= kEscape32;
  EndRecords r;
  if (zip64) {
    Put(r.Zip64, kZip64EndRecordSignature, 4);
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
    Put(r.Zip64, recordsAt.value_or(AOffset + ASize), 8);
    Put(r.Zip64, 1, 4);  // disks in all
  }
  Put(r.End, kEndRecordSignature, 4);
  Put(r.End, 0, 2);
  Put(r.End, 0, 2);
  // A figure too large is stored as its escape value: 70000 entries read 65535 here and 70000 in
  // the ZIP64 record. The count stands twice, for this disk and for all, and ReadDirectoryAt
  // refuses a record where the two differ.
  Put(r.End, std::min<uint64_t>(ACount, kEscape16), 2);
  Put(r.End, std::min<uint64_t>(ACount, kEscape16), 2);
  Put(r.End, std::min<uint64_t>(ASize, kEscape32), 4);
  Put(r.End, std::min<uint64_t>(AOffset, kEscape32), 4);
  Put(r.End, 0, 2);
  return r;
}

}  // namespace crn::zipdir
