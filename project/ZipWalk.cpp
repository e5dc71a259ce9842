#include "project/ZipWalk.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/Threading.h"
#include "project/ArchiveFileSources.h"

namespace crn::zipdir {

namespace {

constexpr uint32_t kEscape32 = 0xFFFFFFFF;
constexpr uint16_t kDataDescriptorFlag = 0x0008;
constexpr size_t kCentralRecordSize = 46;
constexpr size_t kWindowBlock = 64 * 1024;
// The longest hole an update in place leaves before its directory.
constexpr uint64_t kMaxHole = kEndRecordReach + 2 * kEndRecordSector;
// As ReadDirectoryAt bounds a directory.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxEndRecordComment = 0xFFFF;
// More local entries than a project's archive and its updates hold (the
// largest index allows about four million files and folders): a file of
// more is not one the program wrote, and would take gigabytes to hold.
constexpr size_t kMaxWalkedEntries = size_t{1} << 22;

// The bytes of a file read a block at a time, so that the many small
// headers the walk reads cost few reads.
class FileWindow {
 public:
  FileWindow(int AFd, uint64_t ASize) : FFd(AFd), FSize(ASize) {}
  uint64_t Size() const { return FSize; }
  // ALength bytes at AOffset, valid until the next call; null when the file
  // ends before them or they cannot be read.
  const char* At(uint64_t AOffset, size_t ALength) {
    if (AOffset > FSize || ALength > FSize - AOffset) return nullptr;
    if (AOffset < FStart || AOffset + ALength > FStart + FBlock.size()) {
      const auto length = static_cast<size_t>(std::min<uint64_t>(std::max(ALength, kWindowBlock), FSize - AOffset));
      FBlock.resize(length);
      if (!ReadArchiveBytes(FFd, FBlock.data(), length, AOffset)) {
        FBlock.clear();
        return nullptr;
      }
      FStart = AOffset;
    }
    return FBlock.data() + (AOffset - FStart);
  }

 private:
  int FFd;
  uint64_t FSize;
  std::string FBlock;
  uint64_t FStart = 0;
};

// The local header at AOffset with the sizes it declares; with a data
// descriptor (sizes unknown) only when AAllowDescriptor, sizes left 0.
std::optional<LocalEntry> ReadLocalHeader(FileWindow& AFile, uint64_t AOffset, bool AAllowDescriptor) {
  const char* h = AFile.At(AOffset, kLocalHeaderSize);
  if (!h || LittleEndian(h, 4) != kLocalHeaderSignature) return std::nullopt;
  LocalEntry e;
  e.Offset = AOffset;
  e.Flags = static_cast<uint16_t>(LittleEndian(h + 6, 2));
  e.Method = static_cast<uint16_t>(LittleEndian(h + 8, 2));
  e.Crc = static_cast<uint32_t>(LittleEndian(h + 14, 4));
  e.CompressedSize = LittleEndian(h + 18, 4);
  e.Size = LittleEndian(h + 22, 4);
  const auto nameLength = static_cast<size_t>(LittleEndian(h + 26, 2));
  const auto extraLength = static_cast<size_t>(LittleEndian(h + 28, 2));
  const size_t length = kLocalHeaderSize + nameLength + extraLength;
  const char* whole = AFile.At(AOffset, length);
  if (!whole) return std::nullopt;
  e.Header.assign(whole, length);
  e.Name = e.Header.substr(kLocalHeaderSize, nameLength);
  const std::string_view extra = std::string_view(e.Header).substr(kLocalHeaderSize + nameLength);
  e.Stamp = SaveStampOf(extra);
  if (e.Flags & kDataDescriptorFlag) {
    if (!AAllowDescriptor) return std::nullopt;
    e.Crc = 0;
    e.CompressedSize = e.Size = 0;
    return e;
  }
  if (!ApplyZip64Extra(extra, e.Size == kEscape32 ? &e.Size : nullptr,
                       e.CompressedSize == kEscape32 ? &e.CompressedSize : nullptr, nullptr))
    return std::nullopt;
  if (e.CompressedSize > AFile.Size() || e.DataOffset() > AFile.Size() - e.CompressedSize) return std::nullopt;
  return e;
}

std::optional<Directory> DirectoryFrom(FileWindow& AFile, int AFd, uint64_t AOffset) {
  uint64_t at = AOffset;
  for (;;) {
    const char* r = AFile.At(at, 4);
    if (!r) return std::nullopt;
    if (LittleEndian(r, 4) != kCentralRecordSignature) break;
    r = AFile.At(at, kCentralRecordSize);
    if (!r) return std::nullopt;
    at += kCentralRecordSize + LittleEndian(r + 28, 2) + LittleEndian(r + 30, 2) + LittleEndian(r + 32, 2);
    if (at - AOffset > kMaxDirectoryBytes) return std::nullopt;
  }
  const uint64_t records = at;
  uint64_t endRecord = at;
  const char* z = AFile.At(at, 12);
  if (z && LittleEndian(z, 4) == kZip64EndRecordSignature) {
    const uint64_t length = LittleEndian(z + 4, 8);
    if (length > kMaxEndRecordComment) return std::nullopt;
    endRecord = at + 12 + length + kZip64LocatorSize;
  }
  std::optional<Directory> d = ReadDirectoryAt(AFd, AFile.Size(), endRecord);
  if (!d || d->Offset != AOffset || d->EndRecordsOffset != records) return std::nullopt;
  return d;
}

// Where the zero bytes from AOffset end: the first byte that is not zero,
// no further than ALimit on; none when the zeros run longer or to the end.
std::optional<uint64_t> PastZeros(FileWindow& AFile, uint64_t AOffset, uint64_t ALimit) {
  uint64_t at = AOffset;
  while (at - AOffset <= ALimit) {
    const auto length = static_cast<size_t>(std::min<uint64_t>(kWindowBlock, AFile.Size() - std::min(at, AFile.Size())));
    const char* block = length > 0 ? AFile.At(at, length) : nullptr;
    if (!block) return std::nullopt;
    const char* nonZero = std::find_if(block, block + length, [](char c) { return c != 0; });
    if (nonZero != block + length) {
      at += static_cast<uint64_t>(nonZero - block);
      return at - AOffset <= ALimit ? std::optional<uint64_t>(at) : std::nullopt;
    }
    at += length;
  }
  return std::nullopt;
}

bool SameEntry(const CentralRecord& ARecord, const LocalEntry& AEntry) {
  return ARecord.Name == AEntry.Name && ARecord.Method == AEntry.Method && ARecord.Crc == AEntry.Crc &&
         ARecord.CompressedSize == AEntry.CompressedSize && ARecord.Size == AEntry.Size;
}

// The archive ADirectory makes of the entries walked: none unless each
// record refers to an entry walked before it, as that entry's header has
// it, none twice, and every entry walked since the archive before (from
// ASegment on) is among them; after a stamped archive, the first of those
// carries a stamp, and its record the same.
std::optional<LocatedArchive> Describe(const Directory& ADirectory, const std::map<uint64_t, LocalEntry>& AWalked,
                                       uint64_t ASegment, const std::vector<uint64_t>& ASegmentEntries,
                                       bool AStampRequired) {
  LocatedArchive archive;
  archive.Dir = ADirectory;
  archive.Entries.reserve(ADirectory.Records.size());
  std::set<uint64_t> referenced;
  for (const CentralRecord& r : ADirectory.Records) {
    const auto walked = AWalked.find(r.LocalOffset);
    if (walked == AWalked.end() || !referenced.insert(r.LocalOffset).second || !SameEntry(r, walked->second) ||
        walked->second.End() > ADirectory.Offset)
      return std::nullopt;
    if (AStampRequired && r.LocalOffset == ASegment && (walked->second.Stamp.empty() || r.Stamp != walked->second.Stamp))
      return std::nullopt;
    archive.Entries.push_back(walked->second);
  }
  for (uint64_t offset : ASegmentEntries)
    if (!referenced.count(offset)) return std::nullopt;
  if (AStampRequired && (ASegmentEntries.empty() || ASegmentEntries.front() != ASegment)) return std::nullopt;
  return archive;
}

// A file the walk could not read from its start: the archive whose end
// record, with its comment, ends the file, when each record's local header
// agrees with it (sizes from the record where a data descriptor follows
// the data).
std::optional<LocatedArchive> ArchiveEndingTheFile(FileWindow& AFile, int AFd) {
  const uint64_t size = AFile.Size();
  if (size < kEndRecordSize) return std::nullopt;
  const uint64_t from = size - kEndRecordSize;
  const uint64_t to = from > kMaxEndRecordComment ? from - kMaxEndRecordComment : 0;
  std::optional<Directory> d;
  for (uint64_t at = from + 1; at-- > to && !d;) {
    const char* e = AFile.At(at, kEndRecordSize);
    if (e && LittleEndian(e, 4) == kEndRecordSignature && at + kEndRecordSize + LittleEndian(e + 20, 2) == size)
      d = ReadDirectoryAt(AFd, size, at);
  }
  if (!d) return std::nullopt;
  LocatedArchive archive;
  archive.Dir = std::move(*d);
  for (const CentralRecord& r : archive.Dir.Records) {
    std::optional<LocalEntry> e = ReadLocalHeader(AFile, r.LocalOffset, true);
    if (!e || e->Name != r.Name || e->Method != r.Method) return std::nullopt;
    if (e->Flags & kDataDescriptorFlag) {
      e->Crc = r.Crc;
      e->CompressedSize = r.CompressedSize;
      e->Size = r.Size;
    } else if (!SameEntry(r, *e)) {
      return std::nullopt;
    }
    if (e->End() > archive.Dir.Offset) return std::nullopt;
    archive.Entries.push_back(std::move(*e));
  }
  // No two records share bytes.
  std::vector<const LocalEntry*> order;
  for (const LocalEntry& e : archive.Entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const LocalEntry* a, const LocalEntry* b) { return a->Offset < b->Offset; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i - 1]->End() > order[i]->Offset) return std::nullopt;
  return archive;
}

}  // namespace

std::optional<LocalEntry> ReadLocalEntry(int AFd, uint64_t AFileSize, uint64_t AOffset) {
  FileWindow file(AFd, AFileSize);
  return ReadLocalHeader(file, AOffset, false);
}

std::optional<Directory> ReadDirectoryFrom(int AFd, uint64_t AFileSize, uint64_t AOffset) {
  FileWindow file(AFd, AFileSize);
  return DirectoryFrom(file, AFd, AOffset);
}

std::optional<LocatedArchive> LocateArchive(int AFd, uint64_t AFileSize, TaskProgress* AProgress) {
  FileWindow file(AFd, AFileSize);
  std::map<uint64_t, LocalEntry> walked;
  std::vector<uint64_t> segmentEntries;  // walked since the last archive
  std::optional<LocatedArchive> last;
  uint64_t at = 0, segment = 0;
  bool stampRequired = false, crossedHole = false, descriptorMet = false;
  for (uint64_t step = 0;; ++step) {
    if (AProgress && step % 256 == 0) {
      AProgress->ThrowIfStopped();
      AProgress->Report(at, AFileSize);
    }
    const char* next = file.At(at, 4);
    if (!next) break;
    const uint64_t signature = LittleEndian(next, 4);
    if (signature == kLocalHeaderSignature && !crossedHole) {
      std::optional<LocalEntry> entry = ReadLocalHeader(file, at, false);
      if (!entry) {
        const std::optional<LocalEntry> described = ReadLocalHeader(file, at, true);
        descriptorMet = described && (described->Flags & kDataDescriptorFlag);
        break;
      }
      if ((at == segment && stampRequired && entry->Stamp.empty()) || walked.size() >= kMaxWalkedEntries) break;
      segmentEntries.push_back(at);
      at = entry->End();
      walked.emplace(entry->Offset, std::move(*entry));
      continue;
    }
    if (signature == kCentralRecordSignature || signature == kZip64EndRecordSignature ||
        signature == kEndRecordSignature) {
      std::optional<Directory> d = DirectoryFrom(file, AFd, at);
      std::optional<LocatedArchive> archive =
          d ? Describe(*d, walked, segment, segmentEntries, stampRequired) : std::nullopt;
      if (!archive) break;
      stampRequired = archive->Dir.Stamped();
      at = segment = archive->Dir.End;
      segmentEntries.clear();
      crossedHole = false;
      last = std::move(archive);
      continue;
    }
    // The hole before an update's directory: after its entries, once.
    if (next[0] == 0 && at != segment && !crossedHole) {
      const std::optional<uint64_t> past = PastZeros(file, at, kMaxHole);
      if (!past) break;
      at = *past;
      crossedHole = true;
      continue;
    }
    break;
  }
  if (AProgress) AProgress->Report(AFileSize, AFileSize);
  if (last) return last;
  // Only a file that another tool wrote, as far as the walk saw: one that
  // looks like the program's but has no archive the walk reaches is
  // damaged, and an end record at its end may be any entry's bytes.
  if (!descriptorMet && !walked.empty()) return std::nullopt;
  return ArchiveEndingTheFile(file, AFd);
}

}  // namespace crn::zipdir
