#pragma once
// An entry copied from one archive into another as its compressed bytes
// (media of gigabytes is never inflated and deflated again), and checked as
// it passes: a stored entry's CRC-32 over its bytes, a deflated one
// inflated by ISA-L on the side for its CRC-32 and size. Stored and
// deflated entries follow the one rule: data that does not match its entry
// is never written into the new archive as if it were sound.
#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace crn {

namespace zipdir {
struct CentralRecord;
struct LocalEntry;
}  // namespace zipdir

// Whether CheckedEntryCopy serves the entry: stored or deflated, and not
// encrypted (every entry the program writes).
bool CopiedChecked(const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal);

// Entries whose data did not match them, with the cause of each ("it is
// damaged (CRC mismatch)"), as a write found them.
using EntryFaults = std::vector<std::pair<std::string, std::string>>;

// A source of the entry's compressed bytes read from the archive open as AFd
// (not taken over; it must stay open until the archive written is closed),
// with a stat that names its method, sizes and CRC-32, so that libzip copies
// them as they are. The read that would end the data fails instead
// (ZIP_ER_CRC) when the data does not match the entry, and AFaults, which
// must outlive the write, gets its name and the cause.
zip_source_t* CreateCheckedEntryCopy(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal,
                                     EntryFaults* AFaults, zip_error_t* AError);

// Reads the entry's data where it lies and checks it as CreateCheckedEntryCopy
// does: empty when it matches the entry, otherwise the cause.
std::string CheckEntryData(int AFd, const zipdir::CentralRecord& ARecord, const zipdir::LocalEntry& ALocal);

}  // namespace crn
