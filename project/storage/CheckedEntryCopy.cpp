/*
 * Passes an archive entry's compressed bytes along unchanged while a running check compares what
 * they decode to with the size and CRC-32 in the entry's central record. One check class does this
 * for two callers: a libzip source that checks a block before handing it on, and a plain loop that
 * reads the entry where it lies. Both feed blocks in file order through Take and then call Finish
 * once the compressed bytes are used up. A fault comes back as text, and the source also turns it
 * into a libzip error and adds it to the caller's fault list.
 */
#include "project/storage/CheckedEntryCopy.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "project/storage/ArchiveBytes.h"
#include "project/storage/ArchiveSourceBase.h"
#include "project/storage/ZipDirectory.h"
#include "project/storage/ZipWalk.h"

namespace crn {

using zipsource::MakeSource;
using zipsource::SourceBase;

namespace {

constexpr size_t kCopyBlock = size_t{1} << 20;

// The entry's data checked as its compressed bytes pass, in any pieces.
class EntryDataCheck {
 public:
  // Whatever is not stored is treated as raw deflate, so CopiedChecked must have accepted the
  // entry first.
  EntryDataCheck(const zipdir::CentralRecord& ARecord)
      : FStored(ARecord.Method == ZIP_CM_STORE), FSize(ARecord.Size), FCrc(ARecord.Crc) {
    if (!FStored) {
      FState = std::make_unique<inflate_state>();
      isal_inflate_init(FState.get());
      FState->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 that ZIP takes too
      FOut.reset(new uint8_t[kCopyBlock]);
    }
  }

  // Takes the next compressed bytes; false (Fault says why) once they
  // cannot be the entry's.
  bool Take(const char* AData, size_t ASize) {
    // A fault is final: later blocks are refused and Finish repeats the same cause.
    if (!FFault.empty()) return false;
    if (FStored) {
      FYielded += ASize;
      // The CRC so far seeds the next call, so the result does not depend on how the data is cut
      // into pieces.
      FStoredCrc = crc32_gzip_refl(FStoredCrc, reinterpret_cast<const unsigned char*>(AData), ASize);
      return Within();
    }
    inflate_state& s = *FState;
    // The cast only satisfies the field's type; the input is read, not changed.
    s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(AData));
    s.avail_in = static_cast<uint32_t>(ASize);
    // Bytes past the end of the stream are no data of the entry's.
    while (s.block_state != ISAL_BLOCK_FINISH) {
      // Each round overwrites the same buffer, since only the count and the CRC of the output
      // matter. A block inflating to 2.5 MiB takes three rounds, the last leaving half the buffer
      // free.
      s.next_out = FOut.get();
      s.avail_out = static_cast<uint32_t>(kCopyBlock);
      const int code = isal_inflate(&s);
      if (code < 0) {
        FFault = "it is damaged (invalid compressed data, code " + std::to_string(code) + ")";
        return false;
      }
      FYielded += kCopyBlock - s.avail_out;
      // Checked every round, so data that inflates far past its declared size is given up at most
      // one buffer beyond it.
      if (!Within()) return false;
      // Room left over: it took in all it was given.
      if (s.avail_out > 0) break;
    }
    return true;
  }

  // After the last compressed byte: empty when the data is the entry's.
  std::string Finish() {
    if (!FFault.empty()) return FFault;
    // Excess data has already failed in Take, so what remains is a stream without its end, too few
    // bytes, or the right count with wrong content. An empty stored entry passes with size 0 and
    // CRC 0.
    if (!FStored && FState->block_state != ISAL_BLOCK_FINISH) return "it is damaged (the compressed data ends early)";
    if (FYielded < FSize) return "it holds less data than its header declares";
    if ((FStored ? FStoredCrc : FState->crc) != FCrc) return "it is damaged (CRC mismatch)";
    return {};
  }

  const std::string& Fault() const { return FFault; }

 private:
  bool Within() {
    if (FYielded <= FSize) return true;
    FFault = "it holds more data than its header declares";
    return false;
  }

  const bool FStored;
  const uint64_t FSize;
  const uint32_t FCrc;
  uint64_t FYielded = 0;
  uint32_t FStoredCrc = 0;
  std::unique_ptr<inflate_state> FState;
  std::unique_ptr<uint8_t[]> FOut;
  std::string FFault;
};

// The cause of a read of the entry's data that came short.
std::string ReadFault() {
  // Callers zero errno before reading, so 0 here means the read failed without a system error, as
  // when the file ends too soon.
  if (errno == 0) return "the file has changed since the project was opened or saved";
  return std::string("Read error: ") + std::strerror(errno);
}

// The modification time a central record keeps (DOS, local time).
time_t RecordTime(const zipdir::CentralRecord& ARecord) {
  // The time and date lie at offsets 12 and 14 of the record, two bytes each; a record too short
  // for both gives 0.
  if (ARecord.Bytes.size() < 16) return 0;
  const auto time = static_cast<uint16_t>(zipdir::LittleEndian(ARecord.Bytes.data() + 12, 2));
  const auto date = static_cast<uint16_t>(zipdir::LittleEndian(ARecord.Bytes.data() + 14, 2));
  std::tm tm{};
  // DOS years count from 1980 and tm years from 1900, hence 80. A date of 0x5A21 gives 45 + 80 =
  // 125, month 1 - 1 = 0 and day 1: 1 January 2025.
  tm.tm_year = ((date >> 9) & 0x7f) + 80;
  tm.tm_mon = ((date >> 5) & 0x0f) - 1;
  tm.tm_mday = date & 0x1f;
  tm.tm_hour = (time >> 11) & 0x1f;
  tm.tm_min = (time >> 5) & 0x3f;
  // DOS time keeps seconds in steps of two.
  tm.tm_sec = (time & 0x1f) * 2;
  // Lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The libzip side of the copy. It keeps its own copy of the record, but only borrows the
// descriptor and the fault list.
class CheckedCopySource final : public SourceBase {
 public:
  CheckedCopySource(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal,
                    EntryFaults* AFaults)
      : SourceBase(ZIP_SOURCE_SUPPORTS_READABLE), FFd(AFd), FRecord(ARecord), FAt(ALocal.DataOffset()),
        FFaults(AFaults), FModified(RecordTime(ARecord)) {}

 protected:
  zip_int64_t Command(void* AData, zip_uint64_t ALength, zip_source_cmd_t ACommand) override {
    switch (ACommand) {
      case ZIP_SOURCE_OPEN:
        // Position and check start afresh together, so a source opened again is verified from its
        // first byte.
        FPos = 0;
        FCheck = std::make_unique<EntryDataCheck>(FRecord);
        return 0;
      case ZIP_SOURCE_READ:
        return Read(static_cast<char*>(AData), ALength);
      case ZIP_SOURCE_CLOSE:
        FCheck.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, AData, ALength, &FError);
        if (!st) return -1;
        zip_stat_init(st);
        // These describe the compressed data as it stands; with the method named, libzip can take
        // the bytes without compressing them again.
        st->size = FRecord.Size;
        st->comp_size = FRecord.CompressedSize;
        st->comp_method = FRecord.Method;
        st->encryption_method = ZIP_EM_NONE;
        st->crc = FRecord.Crc;
        st->mtime = FModified;
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                     ZIP_STAT_CRC | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

 private:
  zip_int64_t Read(char* AOut, zip_uint64_t ALength) {
    if (!FCheck) return Fail(ZIP_ER_INTERNAL, 0);
    // Cannot wrap below zero, because FPos only grows by n, which is at most what was left.
    const uint64_t left = FRecord.CompressedSize - FPos;
    const auto n = static_cast<size_t>(std::min<uint64_t>(ALength, left));
    if (n == 0) {
      // The end of the data: it is the entry's, or nothing of it counts.
      const std::string fault = FCheck->Finish();
      if (fault.empty()) return 0;
      return Damaged(fault);
    }
    errno = 0;
    // A system error is reported as a read error; a file that merely ended early counts as data
    // that does not match.
    if (!ReadArchiveBytes(FFd, AOut, n, FAt + FPos)) return Damaged(ReadFault(), errno ? ZIP_ER_READ : ZIP_ER_CRC);
    FPos += n;
    // The block is already in the caller's buffer, but a failure is returned instead of its
    // length.
    if (!FCheck->Take(AOut, n)) return Damaged(FCheck->Fault());
    return static_cast<zip_int64_t>(n);
  }

  zip_int64_t Damaged(const std::string& ACause, int AZipError = ZIP_ER_CRC) {
    // The list is optional; without one, the caller sees only the libzip error.
    if (FFaults) FFaults->emplace_back(FRecord.Name, ACause);
    return Fail(AZipError, AZipError == ZIP_ER_READ ? errno : 0);
  }

  const int FFd;
  const zipdir::CentralRecord FRecord;
  const uint64_t FAt;
  EntryFaults* FFaults;
  const time_t FModified;
  uint64_t FPos = 0;
  std::unique_ptr<EntryDataCheck> FCheck;
};

}  // namespace

bool CopiedChecked(const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal) {
  // The lowest flag bit of a ZIP entry marks it as encrypted.
  return (ARecord.Method == ZIP_CM_STORE || ARecord.Method == ZIP_CM_DEFLATE) && (ALocal.Flags & 1) == 0;
}

zip_source_t* CreateCheckedEntryCopy(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal,
                                     EntryFaults* AFaults, zip_error_t* AError) {
  return MakeSource(new CheckedCopySource(AFd, ARecord, ALocal, AFaults), AError);
}

std::string CheckEntryData(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal) {
  EntryDataCheck check(ARecord);
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  // An entry without compressed bytes skips the loop and is judged by Finish alone.
  for (uint64_t at = 0; at < ARecord.CompressedSize;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kCopyBlock, ARecord.CompressedSize - at));
    errno = 0;
    if (!ReadArchiveBytes(AFd, block.get(), n, ALocal.DataOffset() + at)) return ReadFault();
    if (!check.Take(block.get(), n)) return check.Fault();
    at += n;
  }
  return check.Finish();
}

}  // namespace crn
