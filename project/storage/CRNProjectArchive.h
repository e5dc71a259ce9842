#pragma once
// The .crnproj archive of a project workspace: a ZIP archive of index.json
// and the artefact folders. Extraction stays within bounds; a save updates
// the archive in place with what changed when that is safe (ArchiveAppend.h),
// and otherwise writes it whole, carrying entries over from the previous
// archive, compressed bytes and all, when the workspace file they came from
// has not changed since; it tells whether anything did change. Opening and
// saving are declared in ProjectStorage.h; here are the whole write and the
// bounds that extraction keeps. Failures throw:
// EConvertError (kInvalidProjectArchive) for a malformed or implausible archive,
// std::system_error (ENOSPC) for one the disk has no room for,
// std::runtime_error for the ZIP reader's and writer's errors and
// std::system_error for the file system's.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "project/storage/ProjectStorage.h"

namespace crn {

// How many files and folders an archive whose index lists videoCount videos
// may make: a fixed allowance plus a few dozen per video.
uint64_t ProjectArchiveItemLimit(uint64_t videoCount);

// The videos an index document lists: objects of "files" with both a
// "sourceFileName" and a "fileId", as far as the document's size can hold
// videos the program writes. Other objects (padding) count for nothing; 0
// for a document that is not an index.
uint64_t IndexedVideoCount(std::string_view AIndexDocument);

// True when ASize bytes held in ACompressed bytes of an archive expand more
// than anything a project holds could (see kMaxExpansionRatio).
bool ExpandsImplausibly(uint64_t ASize, uint64_t ACompressed);

// Writes AArchiveFile (UTF-8 names) with "index.json" from AIndexDocument
// first and then what PlanArchiveContents lists: the regular files of the
// workspace's artefact folders but results the index does not name,
// leftover temporaries and ALeaveOut (the archive's final name, when it
// lies inside the workspace). An entry whose workspace file still has
// the state APrevious recorded is copied from APrevious's archive as it is
// held there (deflated or stored), provided that archive is unchanged too
// (or, when APrevious left entries in it, still holds them as opened), and
// so are held-back entries the index names and the entries left in the
// archive (a save that cannot take those throws, naming the first, rather
// than leave it out); other entries are deflated,
// except media that is compressed already
// (clips, pictures), which is stored. ANext receives the entries written;
// its archive fields are the caller's to fill once the archive is in place
// (RecordArchiveFile).
// Errors about the archive name AReportedName when one is given (the file
// the user saves, rather than its temporary). AProgress, when given, gets
// the bytes written; once it asks to stop, the write throws ETaskCancelled.
void WriteProjectArchive(const std::filesystem::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                         const std::filesystem::path& AArchiveFile, const std::filesystem::path& ALeaveOut,
                         const ProjectArchiveRecord& APrevious, ProjectArchiveRecord& ANext,
                         const std::filesystem::path& AReportedName = {}, TaskProgress* AProgress = nullptr,
                         const std::set<std::string>* ANamedResults = nullptr);

// How many SaveProjectArchive calls of this process have put an archive in
// place, in place or whole; tests and benchmarks count saves by it.
uint64_t ProjectArchiveSaveCount();

// True when the archive ARecord names is still the file it recorded and the
// workspace's artefact folders hold exactly the files it recorded (archived
// or left out), each in its recorded state: writing the workspace again
// would only repeat what the archive holds, apart from its index. ALeaveOut
// as for WriteProjectArchive.
bool ArchiveHoldsWorkspace(const std::filesystem::path& AWorkspace, const ProjectArchiveRecord& ARecord,
                           const std::filesystem::path& ALeaveOut);
// Adds an entry's declared size to a running total; false when the total
// would no longer fit in 64 bits (a crafted archive).
bool AddDeclaredSize(uint64_t& ATotal, uint64_t ASize);

}  // namespace crn
