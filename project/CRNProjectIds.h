#pragma once
// Identities and names of projects and their video files: the project id,
// the file id that ties saved results to one state of a source video, the
// normalised path, the stored time texts, project file names and the
// temporary workspace folder of an open project. Nothing here creates files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace crn {

// What the file system says about one file; `exists` is false for a missing
// name and for anything that is not a regular file (after links).
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  std::string modifiedUtc;  // last-write time as UtcNowIso8601 text; empty when missing
};
FileStamp ReadFileStamp(const std::filesystem::path& file);

// 32-bit FNV-1a over the UTF-16 code units of UTF-8 text, one step per unit.
// Bytes that are not valid UTF-8 (file names may hold any bytes) each become
// their own unit 0xDC00 + byte, so different names never share a text.
uint32_t Fnv1aUtf16(std::string_view utf8);

// The part of a file name after its last "/".
std::string FileNamePart(std::string_view fileName);

}  // namespace crn

// The current time in UTC as "yyyy-mm-ddThh:nn:ss.zzzZ".
std::string UtcNowIso8601();
// The file's last-write time in UTC in the same form; empty when missing.
std::string FileTimeUtcText(const std::filesystem::path& AFileName);

// "yyyymmddhhnnsszzz" (local time), "-", 6 upper-case hexadecimal digits of
// a process-wide random generator seeded once.
std::string NewProjectId();

// Trimmed, absolute and lexically normal. Letter case is kept: names that
// differ only in case are different files here.
std::string NormalizePath(std::string_view AName);
// Whether NormalizePath gives AName back as it is: an absolute path with no
// blank at either end, no empty, "." or ".." part and no separator at its
// end. Most stored names are (they were normalised when taken).
bool InNormalForm(std::string_view AName);

// 8 upper-case hexadecimal digits of the FNV-1a hash of
// "<NormalizePath>|<size>|<FileTimeUtcText>" (a missing file: "...|0|").
std::string ComputeProjectFileId(const std::filesystem::path& AFileName);
// The same id of AFileName from AStamp, ReadFileStamp's of it: one look at
// the disk gives both.
std::string ComputeProjectFileId(const std::filesystem::path& AFileName, const crn::FileStamp& AStamp);
// The same id from the facts, without looking at the disk.
std::string ProjectFileIdOf(std::string_view ANormalizedPath, int64_t ASize, std::string_view AModifiedUtc);
// The id with a collision's "-2", "-3"... suffix taken off: the id a
// file's saved results carry.
std::string_view BaseFileId(std::string_view AStoredId);

// A state of a file (its normalised path, size and time) whose bytes were
// found by their identity to be those of the state that had AId: a file
// touched, copied with new times or moved keeps the id its saved results
// were made under, and ComputeProjectFileId gives AId for it. Vouched for by
// AOwner (a project) until ForgetVouchedStates; safe from any thread.
void VouchFileState(std::string_view ANormalizedPath, int64_t ASize, std::string_view AModifiedUtc,
                    std::string_view AId, const void* AOwner);
void ForgetVouchedStates(const void* AOwner);

// Whether an entry's stored id stands for the file state whose id is
// AComputedId: the same id (letter case aside), or that id with the "-2",
// "-3"... suffix a collision with another file's id gave it.
bool FileIdNamesState(std::string_view AStoredId, std::string_view AComputedId);

// A name safe to use as a project file name: the characters < > : " / \ | ? *
// become "_", trailing blanks and periods go, and nothing left gives
// "NewProject".
std::string SanitizeProjectName(std::string_view AName);

// "<folder>/<sanitised name>.crnproj", or "<name>-2.crnproj", "-3" ... while
// the name is taken. An empty folder means the projects folder. The name is
// shortened (on a character boundary) so that the file name, with its lock
// file beside it, fits the bytes the folder takes in a name
// (FolderNameMaxBytes).
std::filesystem::path UniqueProjectFileName(std::string_view AName, const std::filesystem::path& AFolder);

// The temporary working folder of a project: the private per-user temporary
// folder joined with the id. Throws std::invalid_argument for an id that is
// not one plain folder name (it must never point outside that folder, as an
// owned workspace is deleted with everything in it).
std::filesystem::path TempWorkspaceFolder(std::string_view AId);
