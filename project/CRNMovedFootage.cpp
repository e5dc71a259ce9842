/*
 * Finds where the project's missing videos went and points their entries at the new paths. One way
 * tries the path stored relative to the project and applies the matches at once. The other is
 * split: the missing entries and the taken paths are copied out of the project, a folder is
 * searched using only those copies, and the finds are then applied to the project, which may have
 * changed meanwhile. The search result is tied to the list of missing entries by index, so both
 * steps need the same list in the same order. A further check tells whether a file picked by hand
 * already belongs to another entry.
 */
#include "project/CRNMovedFootage.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/FolderWalk.h"
#include "platform/Threading.h"
#include "project/CRNProjectModel.h"

namespace fs = std::filesystem;
using crn::FileStamp;
using crn::ReadFileStamp;

std::string RelativeSourceName(const fs::path& AProjectFolder, const std::string& ASource) {
  if (ASource.empty() || AProjectFolder.empty() || ASource.front() != '/') return {};
  const fs::path source = fs::path(ASource).lexically_normal();
  // Most footage lies below the project's folder or beside it: the plain
  // prefix is taken without the path library's walk.
  const std::string& folder = AProjectFolder.native();
  const std::string& text = source.native();
  // The slash after the prefix matters: without that test /p/ab/v.mp4 would pass as lying below
  // /p/a. A root folder fails the length test and goes to the library call below.
  if (folder.size() > 1 && text.size() > folder.size() + 1 && text.compare(0, folder.size(), folder) == 0 &&
      text[folder.size()] == '/')
    return text.substr(folder.size() + 1);
  return source.lexically_relative(AProjectFolder).generic_string();
}

fs::path SourceBesideProject(const fs::path& AProjectFolder, std::string_view ARelative) {
  if (ARelative.empty() || ARelative.front() == '/' || ARelative.find('\0') != std::string_view::npos ||
      AProjectFolder.empty())
    return {};
  return (AProjectFolder / fs::path(std::string(ARelative))).lexically_normal();
}

std::vector<std::string> TakenSourcesOf(const TCRNProject& AProject) {
  std::vector<std::string> taken;
  taken.reserve(AProject.Files().size());
  for (const auto& f : AProject.Files())
    if (!f->SourceFileName.empty()) taken.push_back(NormalizePath(f->SourceFileName));
  return taken;
}

// All checks come before the first write, so a refusal leaves the entry as it was. An entry
// without an identity has nothing to compare here and adopts the one given; the caller must have
// matched it by other means.
bool TakeFoundSource(TCRNProject& AProject, TCRNProjectFile& AFile, const std::string& AFileName,
                     const FileStamp& AStamp, const TCRNFileIdentity& AIdentity) {
  if (!AIdentity.Known() || AStamp.size != AIdentity.size) return false;
  if (AFile.Identity.Known() && AFile.Identity != AIdentity) return false;
  AFile.Identity = AIdentity;
  AProject.KeepSameSource(AFile, AFileName, AStamp);
  return true;
}

// Looks first for an entry that uses the file now, by normalised path or by device and inode,
// which also catches hard and symbolic links. Only then does it match the file against the missing
// sources, which may mean reading it. An empty name or anything but a regular file has no owner.
TCRNOtherOwner FindOtherOwner(const TCRNProject& AProject, const TCRNProjectFile& AFile, const std::string& AFileName) {
  TCRNOtherOwner owner;
  struct stat chosen{};
  if (AFileName.empty() || ::stat(AFileName.c_str(), &chosen) != 0 || !S_ISREG(chosen.st_mode)) return owner;
  const std::string name = NormalizePath(AFileName);
  for (const auto& f : AProject.Files()) {
    if (f.get() == &AFile || f->SourceFileName.empty()) continue;
    struct stat other{};
    if (NormalizePath(f->SourceFileName) == name ||
        (::stat(f->SourceFileName.c_str(), &other) == 0 && other.st_dev == chosen.st_dev &&
         other.st_ino == chosen.st_ino)) {
      owner.Kind = TCRNOtherOwnerKind::SourceOf;
      owner.File = f.get();
      return owner;
    }
  }
  std::vector<TCRNMissingSource> missing = MissingSourcesOf(AProject);
  // AFile may be missing its source itself; left in the list, it could be matched as the owner of
  // its own video.
  std::erase_if(missing, [&AFile](const TCRNMissingSource& AMissing) { return AMissing.FileId == AFile.FileId; });
  if (missing.empty()) return owner;
  // The chosen file is the only candidate, so a match shows as index 0 in FileOf and its details
  // are in Looks[0].
  const TCRNMissingMatch match =
      MatchMissingSources(missing, {AFileName}, {static_cast<int64_t>(chosen.st_size)}, nullptr, 1, nullptr);
  for (size_t m = 0; m < missing.size(); ++m)
    if (match.FileOf[m] == 0 && match.Looks[0].Identity.Known()) {
      owner.Kind = TCRNOtherOwnerKind::MovedSourceOf;
      owner.File = AProject.FindFileById(missing[m].FileId);
      owner.Stamp = match.Looks[0].Stamp;
      owner.Identity = match.Looks[0].Identity;
      if (!owner.File) owner = {};
      return owner;
    }
  return owner;
}

// Works in three steps: collect entries whose hint leads to a file of the right size, look at
// those files together on the worker threads, then give each file to one entry at most. The
// project is changed only in the last step.
int32_t TakeSourcesBesideProject(TCRNProject& AProject, const fs::path& AProjectFolder, int32_t AThreads,
                                 const std::atomic<bool>* AStop) {
  std::vector<TCRNProjectFile*> entries;
  std::vector<TCRNSourceFacts> facts;
  std::unordered_set<std::string> taken;
  bool takenListed = false;
  for (const auto& f : AProject.Files()) {
    TCRNProjectFile& file = *f;
    if (file.SourceAvailable || file.RelativeSourceHint.empty() || file.SourceFileName.empty()) continue;
    const fs::path candidate = SourceBesideProject(AProjectFolder, file.RelativeSourceHint);
    // A hint that leads back to the recorded path offers no new place to look.
    if (candidate.empty() || candidate.native() == NormalizePath(file.SourceFileName)) continue;
    const FileStamp stamp = ReadFileStamp(candidate);
    // The size first: a file of another size is not read.
    if (!stamp.exists || stamp.size != (file.Identity.Known() ? file.Identity.size : file.FileSize)) continue;
    // Listed once, when the first candidate passes the size test, so a project without candidates
    // skips normalising its sources.
    if (!takenListed) {
      const std::vector<std::string> sources = TakenSourcesOf(AProject);
      taken.insert(sources.begin(), sources.end());
      takenListed = true;
    }
    // Another entry's file is never taken for this one.
    if (taken.count(candidate.native())) continue;
    // Pairs the candidate's path with the size, time and identity stored in the entry, so the look
    // compares the file found with the one remembered.
    TCRNSourceFacts fact;
    fact.FileName = candidate.string();
    fact.Size = file.FileSize;
    fact.ModifiedUtc = file.FileTimeUtc;
    fact.Identity = file.Identity;
    fact.Listed = stamp;
    fact.TakeIdentity = true;  // an entry without an identity takes one
    entries.push_back(&file);
    facts.push_back(std::move(fact));
  }
  if (entries.empty()) return 0;
  // Its stamp as stored is taken as the same file, as an unmoved source
  // is; otherwise its identity decides.
  const std::vector<TCRNSourceLook> looks = LookAtSources(facts, AThreads, AStop);
  int32_t count = 0;
  std::unordered_set<std::string> given;
  // A file two hints lead to (copies of one video) goes to the entry whose
  // name it has first.
  for (const bool ownName : {true, false})
    for (size_t i = 0; i < entries.size(); ++i) {
      TCRNProjectFile& file = *entries[i];
      const TCRNSourceLook& look = looks[i];
      // The first pass serves entries whose file name equals the candidate's, the second the rest.
      // If a.mp4 and b.mp4 both have hints leading to b.mp4, the entry b.mp4 gets it, whatever
      // their order in the project.
      if (ownName != (crn::FileNamePart(file.SourceFileName) == crn::FileNamePart(facts[i].FileName))) continue;
      // An unchanged stamp is accepted only together with an identity, either stored or just read.
      const bool same = look.State == TCRNSourceState::SameBytes ||
                        (look.State == TCRNSourceState::Unchanged && (file.Identity.Known() || look.Identity.Known()));
      // The order of the two tests matters: an entry that does not match must not reach the
      // insert, or it would reserve the file and keep it from an entry that does.
      if (!same || !given.insert(facts[i].FileName).second) continue;
      if (!file.Identity.Known()) file.Identity = look.Identity;
      AProject.KeepSameSource(file, facts[i].FileName, look.Stamp);
      ++count;
    }
  return count;
}

// Relies on the availability flag and does not look at the disk. Entries without an id are left
// out, because finds are applied by looking the id up again.
std::vector<TCRNMissingSource> MissingSourcesOf(const TCRNProject& AProject) {
  std::vector<TCRNMissingSource> missing;
  for (const auto& f : AProject.Files())
    if (!f->SourceAvailable && !f->SourceFileName.empty() && !f->FileId.empty())
      missing.push_back({f->FileId, f->SourceFileName, f->FileSize, f->FileTimeUtc, f->Identity});
  return missing;
}

namespace {

// Parallel lists: Names[i] and Sizes[i] describe the same file, so they must grow together.
struct TWalkedFiles {
  std::vector<std::string> Names;
  std::vector<int64_t> Sizes;
};

// Every regular file in AFolder and below, in path order, with its size.
TWalkedFiles WalkFolder(const fs::path& AFolder, std::vector<std::string>& AProblems, crn::TaskProgress* AProgress) {
  TWalkedFiles files;
  struct stat st{};
  if (::stat(AFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::error_code error(errno ? errno : ENOTDIR, std::generic_category());
    AProblems.push_back(AFolder.string() + ": " + error.message());
    return files;
  }
  crn::TFolderWalk walk({}, AProgress ? &AProgress->StopFlag() : nullptr);
  walk.AddFolder(AFolder);
  crn::TFolderWalkResult walked = walk.Finish();
  // A stopped walk may hold only part of the files; throwing here keeps that part from passing for
  // the whole folder.
  if (AProgress) AProgress->ThrowIfStopped();
  AProblems.insert(AProblems.end(), walked.Problems.begin(), walked.Problems.end());
  // Files that vanished since the walk, or are not regular files, drop out here.
  for (const fs::path& file : walked.Files)
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files.Names.push_back(file.string());
      files.Sizes.push_back(static_cast<int64_t>(st.st_size));
    }
  return files;
}

}  // namespace

// Walks the folder, removes the files other entries use, and matches the rest against the missing
// sources. Finds starts with one Absent entry per missing source, and the final loop raises those
// it can to Found or Changed.
TCRNMovedFootageSearch FindMovedFootage(const std::vector<TCRNMissingSource>& AMissing, const fs::path& AFolder,
                                        const std::vector<std::string>& ATaken, int32_t AThreads,
                                        crn::TaskProgress* AProgress) {
  TCRNMovedFootageSearch search;
  search.Finds.resize(AMissing.size());
  if (AProgress) AProgress->SetStep(0, 200);
  const TWalkedFiles walked = WalkFolder(crn::AbsolutePath(AFolder), search.Problems, AProgress);
  search.FilesSeen = static_cast<int64_t>(walked.Names.size());
  const std::unordered_set<std::string> taken(ATaken.begin(), ATaken.end());
  // The indices in the match refer to this filtered list, not to the walked one.
  TWalkedFiles files;  // the walked files no other entry has
  for (size_t i = 0; i < walked.Names.size(); ++i)
    if (!taken.count(walked.Names[i])) {
      files.Names.push_back(walked.Names[i]);
      files.Sizes.push_back(walked.Sizes[i]);
    }
  if (AProgress) {
    AProgress->ThrowIfStopped();
    AProgress->SetStep(200, 1000);
  }
  const TCRNMissingMatch match =
      MatchMissingSources(AMissing, files.Names, files.Sizes, nullptr, AThreads,
                          AProgress ? &AProgress->StopFlag() : nullptr, [AProgress](size_t ADone, size_t ATotal) {
                            if (AProgress) AProgress->Report(ADone, ATotal);
                          });
  // Must come before the outcomes are set: after a stop the match may be incomplete, and sources
  // not yet looked at would be reported as Changed or Absent.
  if (AProgress) AProgress->ThrowIfStopped();
  search.IdentitiesRead = match.IdentitiesRead;
  // Not found: a file of its name that holds other bytes is named.
  std::unordered_map<std::string, size_t> byName;
  // Emplace keeps the first file of a name, so with several of one name the earliest in the list
  // is reported.
  for (size_t i = 0; i < files.Names.size(); ++i) byName.emplace(crn::FileNamePart(files.Names[i]), i);
  for (size_t m = 0; m < AMissing.size(); ++m) {
    TCRNMovedSourceFind& find = search.Finds[m];
    // A negative index means that no file was matched to this source.
    if (const ptrdiff_t i = match.FileOf[m]; i >= 0) {
      const TCRNSourceLook& look = match.Looks[static_cast<size_t>(i)];
      find.Outcome = TCRNMovedSourceOutcome::Found;
      find.FileName = files.Names[static_cast<size_t>(i)];
      find.Stamp = look.Stamp;
      find.Identity = look.Identity;
    } else if (const auto named = byName.find(crn::FileNamePart(AMissing[m].SourceFileName)); named != byName.end()) {
      find.Outcome = TCRNMovedSourceOutcome::Changed;
      find.FileName = files.Names[named->second];
    }
  }
  return search;
}

// Applies the finds against the project as it is now. Each entry is looked up again by id, and the
// taken paths are listed afresh, since entries may have been removed or given other sources after
// the search began.
std::vector<TCRNProjectFile*> TakeMovedSources(TCRNProject& AProject, const std::vector<TCRNMissingSource>& AMissing,
                                               const TCRNMovedFootageSearch& ASearch) {
  std::vector<TCRNProjectFile*> moved;
  std::unordered_set<std::string> sources;
  for (const std::string& source : TakenSourcesOf(AProject)) sources.insert(source);
  for (size_t m = 0; m < AMissing.size() && m < ASearch.Finds.size(); ++m) {
    const TCRNMovedSourceFind& find = ASearch.Finds[m];
    if (find.Outcome != TCRNMovedSourceOutcome::Found) continue;
    TCRNProjectFile* file = AProject.FindFileById(AMissing[m].FileId);
    // Removed, located or back at its place while the search ran: left as it is.
    if (!file || file->SourceFileName != AMissing[m].SourceFileName || ReadFileStamp(file->SourceFileName).exists)
      continue;
    // The insert both tests and reserves the path: a file that became an entry's source meanwhile,
    // or was given out earlier in this loop, is skipped.
    if (!sources.insert(NormalizePath(find.FileName)).second) continue;
    if (TakeFoundSource(AProject, *file, find.FileName, find.Stamp, find.Identity)) moved.push_back(file);
  }
  return moved;
}
