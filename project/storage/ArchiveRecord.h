#pragma once
// Which version of a project file a workspace was last read from or written
// to (ProjectArchiveRecord, in ProjectStorage.h): the file's identity and
// state, and the end records its archive ends in.
#include "project/storage/ProjectStorage.h"

namespace crn {

namespace zipdir {
struct Directory;
}

// The end records of ADirectory as they stand in its file, with the
// checksum of the directory.
ArchiveEnd ArchiveEndOf(const zipdir::Directory& ADirectory);

}  // namespace crn
