#pragma once
// A project file that ends in what a save that never finished wrote (the
// program stopped before the save's end record was on the disk): it opens
// as the archive it held before that save, and the bytes after it may hold
// the only copy of what the save was writing (an export, a day's result).
// Such a file is kept under a name of its own before any write replaces it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "project/storage/ProjectStorage.h"

namespace crn {

// The name a file that ends in an unfinished save is kept under, beside
// it: its own name with " (unfinished save YYYY-MM-DD HH.MM.SS)" before the
// extension, the local time the file was last written; numbered (" 2",
// " 3", ...) when that names another file or the file itself. The stem is
// shortened (on a character boundary) so that the name takes no more than
// the bytes its folder takes in a name; a file whose own name ends in the mark (a
// kept file) gives a name with that mark replaced, never a second one. A
// name beside it with that mark that holds this very file already is the
// one given.
std::filesystem::path UnfinishedSaveKeptName(const std::filesystem::path& file);

// True when the file's name (before its extension) ends in the mark that
// UnfinishedSaveKeptName gives: a kept file.
bool IsUnfinishedSaveKeptName(const std::filesystem::path& file);

// Before a whole archive replaces `target`: when it is the file ARecord
// recorded, still as recorded, and ends in an unfinished save, it is kept
// (KeepUnfinishedSave), or where a second name cannot be given, moved to
// its kept name so that the replacement takes only the name it leaves.
// Throws std::system_error when it can be neither, so nothing replaces it.
void KeepUnfinishedSaveBeforeReplacing(const std::filesystem::path& target, const ProjectArchiveRecord& record);

}  // namespace crn
