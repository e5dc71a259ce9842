/*
 * Decides which workspace files a project archive takes, and matches their names with those the
 * index stores. PlanArchiveContents lists the regular files of the artefact folders, sets aside
 * results the index does not name, then adds entries of the previous archive that the workspace
 * lacks. Names from the index and from the disk are brought to one lower-case key before they are
 * compared, while the lists returned keep the spelling they were found with.
 */
#include "project/storage/ArchiveContents.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "platform/Json.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/IndexDocument.h"
#include "project/storage/ProjectStorage.h"
#include "project/storage/SavedIndexDocument.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr std::string_view kResultsFolder = "Results/";

// Regular files below `folder`, relative to `root` with "/" between parts,
// in a stable order; links, leftover temporaries and project locks are not
// taken.
void CollectFiles(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  // A missing folder ends here quietly, and so does a link to a folder, as symlink_status does not
  // follow it. A folder that exists but cannot be listed throws from directory_iterator below.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_directory(st)) CollectFiles(root, p, out);
    else if (fs::is_regular_file(st) && !IsLeftoverTemporaryName(p.filename().string()) &&
             !IsProjectLockFileName(p.filename().string()))
      out.push_back(p.lexically_relative(root).generic_string());
  }
}

// The results the index names, lower-cased; none when it is not an index.
std::optional<std::set<std::string>> NamedResults(std::string_view AIndexDocument) {
  struct Names final : IndexEntrySink {
    std::set<std::string> Named;
    void Entry(IndexList, const json::Value& AEntry) override {
      for (const char* key : {"resultJsonFileName", "motionResultJsonFileName"})
        if (std::optional<std::string> name = StoredArchiveName(ReadTextRule(AEntry, key, "")))
          Named.insert(std::move(*name));
    }
  } names;
  const std::optional<json::Value> root = ReadIndexDocument(AIndexDocument, names);
  // No set is not the same as an empty one: without a set PlanArchiveContents keeps every result,
  // with an empty one it leaves them all out.
  if (!root || !root->IsObject()) return std::nullopt;
  return std::move(names.Named);
}

bool IsResultsFile(std::string_view AName) { return AName.substr(0, kResultsFolder.size()) == kResultsFolder; }

}  // namespace

std::string ArchiveEntryKey(std::string_view AEntryName) {
  std::string lower(AEntryName);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

std::optional<std::string> StoredArchiveName(std::string_view AStoredName) {
  if (!IsContainedRelativeName(AStoredName)) return std::nullopt;
  std::string relative(AStoredName);
  // Has to come before fs::path, which on POSIX takes a backslash for an ordinary character and
  // would see one part. "Results\A.json" ends as "results/a.json".
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return ArchiveEntryKey(fs::path(relative).lexically_normal().generic_string());
}

std::vector<std::string> WorkspaceArtefactFiles(const fs::path& AWorkspace, const fs::path& ALeaveOut) {
  std::vector<std::string> names;
  for (const char* sub : kProjectArtefactFolders) CollectFiles(AWorkspace, AWorkspace / sub, names);
  if (ALeaveOut.empty()) return names;
  // Makes a relative and an absolute spelling of one path equal. It works on the text alone, so a
  // path through a link does not match its target.
  const auto normal = [](const fs::path& p) { return fs::absolute(p).lexically_normal(); };
  const fs::path leaveOut = normal(ALeaveOut);
  std::erase_if(names, [&](const std::string& name) { return normal(AWorkspace / name) == leaveOut; });
  return names;
}

std::optional<std::set<std::string>> NamedResultEntries(const std::vector<std::string_view>& AStoredNames) {
  std::set<std::string> named;
  for (const std::string_view stored : AStoredNames) {
    if (stored.empty()) continue;
    // Gives up the whole set: one that merely lacked this name would have PlanArchiveContents
    // leave its result out of the archive.
    if (json::RepairUtf8(stored)) return std::nullopt;
    if (std::optional<std::string> name = StoredArchiveName(stored)) named.insert(std::move(*name));
  }
  return named;
}

ArchiveContents PlanArchiveContents(const fs::path& AWorkspace, const SavedIndexDocument& AIndexDocument,
                                    const fs::path& ALeaveOut, const ProjectArchiveRecord& APrevious,
                                    const std::set<std::string>* ANamedResults) {
  ArchiveContents contents;
  // Reading back the document just written would cost every save the
  // whole index again.
  std::optional<std::set<std::string>> read;
  if (!ANamedResults) AIndexDocument.UseText([&read](std::string_view AText) { read = NamedResults(AText); });
  // Points into `read`, which therefore has to outlive isNamed. Null means the names are unknown,
  // and isNamed then accepts everything, so an unreadable index costs space and not results.
  const std::set<std::string>* named = ANamedResults ? ANamedResults : read ? &*read : nullptr;
  const auto isNamed = [&named](const std::string& AName) { return !named || named->count(ArchiveEntryKey(AName)) > 0; };
  for (std::string& name : WorkspaceArtefactFiles(AWorkspace, ALeaveOut)) {
    if (IsResultsFile(name) && !isNamed(name)) contents.LeftOut.push_back(std::move(name));
    else contents.Files.push_back(std::move(name));
  }
  if (APrevious.HeldBack.empty() && APrevious.Deferred.empty()) return contents;
  // Results in LeftOut need no place here, since the isNamed tests below turn them away as well.
  // Names are compared as spelled, without ArchiveEntryKey.
  const std::set<std::string> present(contents.Files.begin(), contents.Files.end());
  // What the user chose to save without is carried by no kind of save.
  const auto carried = [&](const std::string& AName) {
    return !present.count(AName) && !APrevious.LeaveBehind.count(AName);
  };
  for (const auto& held : APrevious.HeldBack)
    if (isNamed(held.first) && carried(held.first)) contents.HeldBack.push_back(held.first);
  // A file the workspace holds under the name of an entry left in the
  // archive is newer than the entry, or the entry itself taken meanwhile.
  for (const auto& left : APrevious.Deferred)
    if ((!IsResultsFile(left.first) || isNamed(left.first)) && carried(left.first))
      contents.HeldBack.push_back(left.first);
  return contents;
}

bool StoredNameIs(std::string_view AStoredName, std::string_view AEntryName) {
  const std::optional<std::string> name = StoredArchiveName(AStoredName);
  return name && *name == ArchiveEntryKey(AEntryName);
}

// A true answer has the update in place store the file as read and keep it from the deflating
// threads.
bool IsCompressedMediaName(const std::string& AName) {
  static constexpr const char* kExtensions[] = {".mp4", ".m4v", ".mov", ".mkv", ".webm", ".avi",
                                                ".ts",  ".jpg", ".jpeg", ".png", ".webp", ".gif"};
  const size_t dot = AName.rfind('.');
  // The last dot may belong to a folder: in "Clips.mp4/raw" a "/" follows it, so the file has no
  // extension.
  if (dot == std::string::npos || AName.find('/', dot) != std::string::npos) return false;
  const std::string_view extension(AName.data() + dot, AName.size() - dot);
  for (const char* known : kExtensions)
    if (SameText(extension, known)) return true;
  return false;
}

bool InArtefactFolder(const std::string& AName) {
  for (const char* sub : kProjectArtefactFolders) {
    const std::string_view folder(sub);
    // The "/" after the prefix keeps a folder "Results" from claiming "Results2/a.json", and the
    // size test keeps that index within the name.
    if (AName.size() > folder.size() && AName.compare(0, folder.size(), folder) == 0 && AName[folder.size()] == '/')
      return true;
  }
  return false;
}

bool IsLeftoverTemporaryName(const std::string& AFileName) {
  const std::string_view name(AFileName);
  // A file named just ".tmp" is not taken for a leftover. Below, "p.tmp.abc123" has 12 characters
  // and its last 11 start with ".tmp.", so it is one.
  if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") return true;
  // libzip's temporary: the archive's name followed by "." and six characters.
  return name.size() > 11 && name.substr(name.size() - 11, 5) == ".tmp.";
}

}  // namespace crn
