#include "project/storage/ZipWalk.h"

#include <algorithm>
#include <utility>

#include "platform/Numbers.h"
#include "platform/Threading.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ArchiveBytes.h"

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
// More entries than the largest project archive holds (as extraction
// bounds it: 8,192 files and folders besides 32 for each of the 131,072
// videos the largest index can name). A run of more local headers without
// a directory is not one the program wrote; no directory can name them all.
constexpr uint64_t kMaxArchiveEntries = 8192 + (uint64_t{64 << 20} / 512) * 32;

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

// The local header at AOffset with the sizes it declares, into AEntry
// (whose buffers a walk reuses, so that passing a header allocates
// nothing); with a data descriptor (sizes unknown) only when
// AAllowDescriptor, sizes left 0. False when there is none.
bool ReadLocalHeaderInto(FileWindow& AFile, uint64_t AOffset, bool AAllowDescriptor, LocalEntry& AEntry) {
  const char* h = AFile.At(AOffset, kLocalHeaderSize);
  if (!h || LittleEndian(h, 4) != kLocalHeaderSignature) return false;
  LocalEntry& e = AEntry;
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
  if (!whole) return false;
  e.Header.assign(whole, length);
  e.Name.assign(whole + kLocalHeaderSize, nameLength);
  const std::string_view extra = std::string_view(e.Header).substr(kLocalHeaderSize + nameLength);
  e.Stamp = SaveStampOf(extra);
  if (e.Flags & kDataDescriptorFlag) {
    if (!AAllowDescriptor) return false;
    e.Crc = 0;
    e.CompressedSize = e.Size = 0;
    return true;
  }
  if (!ApplyZip64Extra(extra, e.Size == kEscape32 ? &e.Size : nullptr,
                       e.CompressedSize == kEscape32 ? &e.CompressedSize : nullptr, nullptr))
    return false;
  return e.CompressedSize <= AFile.Size() && e.DataOffset() <= AFile.Size() - e.CompressedSize;
}

std::optional<LocalEntry> ReadLocalHeader(FileWindow& AFile, uint64_t AOffset, bool AAllowDescriptor) {
  LocalEntry e;
  if (!ReadLocalHeaderInto(AFile, AOffset, AAllowDescriptor, e)) return std::nullopt;
  return e;
}

// The directory at AOffset; none when it holds more than AMaxRecords
// records, which is found before any of it is held.
std::optional<Directory> DirectoryFrom(FileWindow& AFile, int AFd, uint64_t AOffset,
                                       uint64_t AMaxRecords = kMaxArchiveEntries) {
  uint64_t at = AOffset;
  for (uint64_t count = 0;; ++count) {
    const char* r = AFile.At(at, 4);
    if (!r) return std::nullopt;
    if (LittleEndian(r, 4) != kCentralRecordSignature) break;
    if (count >= AMaxRecords) return std::nullopt;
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

// The entries walked since the archive before (or since the file's first
// byte): each starts where the one before ends, so the first one's offset,
// their count and where the last ends say where every one lies. The walk
// keeps no more, however many it passes.
struct Segment {
  uint64_t Start = 0;
  uint64_t Count = 0;
  uint64_t End = 0;  // where the last entry ends; Start when none
};

// The archive ATaken makes of the entries walked: none unless each
// record refers either to an entry of ALast (the archive before, which an
// update keeps entries of) or to one of ASegment, as that entry's header
// has it, none twice, and every entry of ASegment is among them; after a
// stamped archive, the first of ASegment carries a stamp, and its record
// the same. The headers of ASegment are read again here, in the order of
// the walk. What is kept of ALast is moved from it once the archive is
// found, and only then: an archive of tens of thousands of entries is held
// once, not three times, while the walk passes it.
std::optional<LocatedArchive> Describe(FileWindow& AFile, Directory ATaken, LocatedArchive* ALast,
                                       const Segment& ASegment, bool AStampRequired) {
  if (AStampRequired && ASegment.Count == 0) return std::nullopt;
  LocatedArchive archive;
  archive.Dir = std::move(ATaken);
  const Directory& dir = archive.Dir;
  archive.Entries.resize(dir.Records.size());
  std::vector<std::pair<size_t, size_t>> keep;  // (record, entry of ALast)
  // The entries of the archive before, by offset.
  std::vector<std::pair<uint64_t, size_t>> before;
  if (ALast) {
    before.reserve(ALast->Entries.size());
    for (size_t i = 0; i < ALast->Entries.size(); ++i) before.emplace_back(ALast->Entries[i].Offset, i);
    std::sort(before.begin(), before.end());
  }
  std::vector<bool> kept(before.size());
  std::vector<size_t> walked;  // the records of ASegment's entries
  for (size_t i = 0; i < dir.Records.size(); ++i) {
    const CentralRecord& r = dir.Records[i];
    if (r.LocalOffset >= ASegment.Start) {
      walked.push_back(i);
      continue;
    }
    const auto at = std::lower_bound(before.begin(), before.end(), std::make_pair(r.LocalOffset, size_t{0}));
    if (at == before.end() || at->first != r.LocalOffset) return std::nullopt;
    const auto k = static_cast<size_t>(at - before.begin());
    if (kept[k] || !SameEntry(r, ALast->Entries[at->second])) return std::nullopt;
    kept[k] = true;
    keep.emplace_back(i, at->second);
  }
  // As many as were walked, each where the one before ends: exactly the
  // entries walked.
  if (walked.size() != ASegment.Count) return std::nullopt;
  std::sort(walked.begin(), walked.end(), [&dir](size_t a, size_t b) {
    return dir.Records[a].LocalOffset < dir.Records[b].LocalOffset;
  });
  uint64_t expected = ASegment.Start;
  for (size_t i : walked) {
    const CentralRecord& r = dir.Records[i];
    std::optional<LocalEntry> e = r.LocalOffset == expected ? ReadLocalHeader(AFile, expected, false) : std::nullopt;
    if (!e || !SameEntry(r, *e)) return std::nullopt;
    if (AStampRequired && expected == ASegment.Start && (e->Stamp.empty() || r.Stamp != e->Stamp))
      return std::nullopt;
    expected = e->End();
    archive.Entries[i] = std::move(*e);
  }
  if (expected != ASegment.End || expected > dir.Offset) return std::nullopt;
  for (const auto& [record, entry] : keep) archive.Entries[record] = std::move(ALast->Entries[entry]);
  return archive;
}

// A file the walk could not read from its start: the archive whose end
// record, with its comment, ends the file, when each record's local header
// agrees with it (sizes from the record where a data descriptor follows
// the data).
constexpr const char* kNoEndRecord = "it ends with no end-of-central-directory record";

// AWhyNot is told why there is none.
std::optional<LocatedArchive> ArchiveEndingTheFile(FileWindow& AFile, int AFd, std::string& AWhyNot) {
  const uint64_t size = AFile.Size();
  const uint64_t from = size >= kEndRecordSize ? size - kEndRecordSize : 0;
  const uint64_t to = from > kMaxEndRecordComment ? from - kMaxEndRecordComment : 0;
  std::optional<Directory> d;
  bool endRecordMet = false;
  for (uint64_t at = from + 1; size >= kEndRecordSize && at-- > to && !d;) {
    const char* e = AFile.At(at, kEndRecordSize);
    if (e && LittleEndian(e, 4) == kEndRecordSignature && at + kEndRecordSize + LittleEndian(e + 20, 2) == size) {
      endRecordMet = true;
      d = ReadDirectoryAt(AFd, size, at);
    }
  }
  if (!d) {
    AWhyNot = endRecordMet ? "the central directory its end record names cannot be read" : kNoEndRecord;
    return std::nullopt;
  }
  LocatedArchive archive;
  archive.Dir = std::move(*d);
  for (const CentralRecord& r : archive.Dir.Records) {
    std::optional<LocalEntry> e = ReadLocalHeader(AFile, r.LocalOffset, true);
    const auto disagrees = [&] {
      AWhyNot = Format("its central directory does not match the entry \"%s\" at byte %u", ShownName(r.Name),
                       r.LocalOffset);
      return std::nullopt;
    };
    if (!e || e->Name != r.Name || e->Method != r.Method) return disagrees();
    if (e->Flags & kDataDescriptorFlag) {
      e->Crc = r.Crc;
      e->CompressedSize = r.CompressedSize;
      e->Size = r.Size;
    } else if (!SameEntry(r, *e)) {
      return disagrees();
    }
    if (e->End() > archive.Dir.Offset) return disagrees();
    archive.Entries.push_back(std::move(*e));
  }
  // No two records share bytes.
  std::vector<const LocalEntry*> order;
  for (const LocalEntry& e : archive.Entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const LocalEntry* a, const LocalEntry* b) { return a->Offset < b->Offset; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i - 1]->End() > order[i]->Offset) {
      AWhyNot = Format("its entries \"%s\" and \"%s\" share bytes", ShownName(order[i - 1]->Name),
                       ShownName(order[i]->Name));
      return std::nullopt;
    }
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

std::optional<LocatedArchive> LocateArchive(int AFd, uint64_t AFileSize, TaskProgress* AProgress,
                                            std::string* AWhyNot) {
  FileWindow file(AFd, AFileSize);
  LocalEntry entry;  // the header passed last
  Segment segment;
  std::optional<LocatedArchive> last;
  uint64_t at = 0;
  bool stampRequired = false, crossedHole = false, descriptorMet = false, walkedAny = false;
  std::string why;  // what stopped the walk
  // After the last entry walked, or at the file's start.
  const auto where = [&] {
    return segment.Count > 0 ? Format("after the entry \"%s\"", ShownName(entry.Name)) : std::string("at its start");
  };
  for (uint64_t step = 0;; ++step) {
    if (AProgress && step % 256 == 0) {
      AProgress->ThrowIfStopped();
      AProgress->Report(at, AFileSize);
    }
    const char* next = file.At(at, 4);
    if (!next) {
      why = at >= AFileSize
                ? Format("it ends %s with no central directory: it was cut short, or its save never finished", where())
                : Format("it ends inside a record at byte %u, %s: it was cut short", at, where());
      break;
    }
    const uint64_t signature = LittleEndian(next, 4);
    if (signature == kLocalHeaderSignature && !crossedHole) {
      if (!ReadLocalHeaderInto(file, at, false, entry)) {
        descriptorMet = ReadLocalHeaderInto(file, at, true, entry) && (entry.Flags & kDataDescriptorFlag);
        const char* fixed = file.At(at, kLocalHeaderSize);
        why = !fixed || !file.At(at, kLocalHeaderSize + LittleEndian(fixed + 26, 2) + LittleEndian(fixed + 28, 2))
                  ? Format("it ends inside the header of an entry at byte %u: it was cut short", at)
                  : Format("the entry \"%s\" at byte %u runs past its end: it was cut short, or the entry's sizes "
                           "are damaged", ShownName(entry.Name), at);
        break;
      }
      if (at == segment.Start && stampRequired && entry.Stamp.empty()) break;
      if (segment.Count >= kMaxArchiveEntries) {
        why = Format("more than %u entries follow one another with no central directory, more than any project holds",
                     kMaxArchiveEntries);
        break;
      }
      walkedAny = true;
      ++segment.Count;
      at = segment.End = entry.End();
      continue;
    }
    if (signature == kCentralRecordSignature || signature == kZip64EndRecordSignature ||
        signature == kEndRecordSignature) {
      // Each record names an entry of the archive before or one walked since.
      const uint64_t records = segment.Count + (last ? last->Entries.size() : 0);
      std::optional<Directory> d = DirectoryFrom(file, AFd, at, records);
      std::optional<LocatedArchive> archive =
          d ? Describe(file, std::move(*d), last ? &*last : nullptr, segment, stampRequired) : std::nullopt;
      if (!archive) {
        why = d ? Format("the central directory at byte %u does not describe the entries before it", at)
                : Format("the central directory at byte %u is damaged or cut short", at);
        break;
      }
      stampRequired = archive->Dir.Stamped();
      at = archive->Dir.End;
      segment = Segment{at, 0, at};
      crossedHole = false;
      last = std::move(archive);
      continue;
    }
    // The hole before an update's directory: after its entries, once.
    if (next[0] == 0 && segment.Count > 0 && !crossedHole) {
      const std::optional<uint64_t> past = PastZeros(file, at, kMaxHole);
      if (!past) {
        why = Format("zero bytes run from byte %u %s, longer than a save leaves (%s at most)", at, where(),
                     ByteSizeText(kMaxHole));
        break;
      }
      at = *past;
      crossedHole = true;
      continue;
    }
    why = Format("the bytes at byte %u, %s, are no ZIP record", at, where());
    break;
  }
  if (AProgress) AProgress->Report(AFileSize, AFileSize);
  if (last) {
    last->FoundByWalk = true;
    return last;
  }
  // Only a file that another tool wrote, as far as the walk saw: one that
  // looks like the program's but has no archive the walk reaches is
  // damaged, and an end record at its end may be any entry's bytes.
  if (!descriptorMet && walkedAny) {
    if (AWhyNot) *AWhyNot = why;
    return std::nullopt;
  }
  std::string endWhy;
  std::optional<LocatedArchive> ending = ArchiveEndingTheFile(file, AFd, endWhy);
  if (!ending && AWhyNot)
    *AWhyNot = walkedAny || descriptorMet || endWhy != kNoEndRecord
                   ? endWhy
                   : "Not a zip archive: it neither starts with a ZIP entry nor ends with an end-of-central-directory "
                     "record";
  return ending;
}

}  // namespace crn::zipdir
