#include "project/CRNProjectMerge.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "platform/FileLock.h"
#include "platform/Numbers.h"
#include "platform/Json.h"
#include "platform/TextFiles.h"
#include "project/CRNProjectIds.h"
#include "project/CRNDamagedParts.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNFileResultRead.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"
#include "project/storage/ProjectStorage.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

constexpr const char* kNothingWritten = " Nothing was written.";

std::string Shown(const fs::path& AFile) { return "'" + AFile.string() + "'"; }

std::string ShardText(const TCRNShardRecord& AShard) {
  return std::to_string(AShard.ShardIndex) + " of " + std::to_string(AShard.ShardCount);
}

std::string InputsText(const std::vector<std::string>& AInputs) {
  std::string text;
  for (const std::string& input : AInputs) text += (text.empty() ? "" : ", ") + input;
  return text;
}

// What a shard analysed: the folders and files it was given, or a list of
// files, of which its record keeps only the digest.
std::string AnalysedText(const TCRNShardRecord& ARecord) {
  if (!ARecord.Inputs.empty()) return InputsText(ARecord.Inputs);
  return ARecord.FilesDigest.empty() ? std::string("no folder it names") : std::string("a list of files (--files-from)");
}

// One project taking part: the output as it was, or a shard.
struct Source {
  fs::path File;
  std::unique_ptr<TCRNProject> Project;  // null for the output, which the merge holds
  std::filesystem::path Root;              // its workspace, where its results are read
  std::map<std::string, ArchivedEntryFacts> Entries;
};

// The names of a video's own entries in its project's archive.
std::vector<std::string> ArtefactNames(const TCRNProjectFile& AFile) {
  std::vector<std::string> names;
  for (const std::string* name :
       {&AFile.ResultJsonFileName, &AFile.MotionResultJsonFileName, &AFile.MaskFileName, &AFile.ThumbnailFileName})
    if (!name->empty()) names.push_back(NormalArtefactName(*name));
  return names;
}

// What a video's result is in its project: the result entries the index
// names, as the archive's directory gives them. Empty when it has none.
std::vector<std::pair<std::string, ArchivedEntryFacts>> ResultOf(const TCRNProjectFile& AFile, const Source& ASource) {
  std::vector<std::pair<std::string, ArchivedEntryFacts>> result;
  for (const std::string* name : {&AFile.ResultJsonFileName, &AFile.MotionResultJsonFileName}) {
    if (name->empty()) continue;
    const std::string normal = NormalArtefactName(*name);
    const auto entry = ASource.Entries.find(normal);
    if (entry != ASource.Entries.end()) result.emplace_back(normal, entry->second);
  }
  return result;
}

// A JSON value as one line of text, members in their order.
std::string ValueText(const json::Value& AValue) {
  std::string text = AValue.text;
  for (const auto& [key, value] : AValue.members) text += "{" + key + ":" + ValueText(value) + "}";
  for (const json::Value& value : AValue.elements) text += "[" + ValueText(value) + "]";
  return text;
}

// The keys of the "settings" objects in which two projects differ.
std::string SettingsDifference(const TCRNProjectSettings& A, const TCRNProjectSettings& B) {
  const auto members = [](const TCRNProjectSettings& settings) {
    json::Writer w;
    settings.ToJson(w);
    std::map<std::string, std::string> out;
    const std::optional<json::Value> doc = json::Parse(w.Take());
    if (doc && doc->IsObject())
      for (const auto& [key, value] : doc->members) out[key] = ValueText(value);
    return out;
  };
  const auto a = members(A), b = members(B);
  std::string keys;
  for (const auto& [key, value] : a) {
    const auto other = b.find(key);
    if (other == b.end() || other->second != value) keys += (keys.empty() ? "" : ", ") + key;
  }
  for (const auto& [key, value] : b)
    if (!a.count(key)) keys += (keys.empty() ? "" : ", ") + key;
  return keys.empty() ? "their settings" : keys;
}

// A part whose data is damaged is merged from no file: its project no
// longer names it, and the notice names it and the file that holds it.
void LeaveOutDamagedParts(const TCRNProject& AProject, Source& ASource, TCRNMergeSummary& ASummary) {
  for (const TCRNDamagedPart& part : DamagedPartsOf(AProject)) {
    ASource.Entries.erase(part.Name);
    ASummary.DamagedParts.push_back(part.Notice);
  }
}

// Whether two of a video's results hold the same events and objects. How
// fast each scan ran is no part of it: two scans never match byte for byte.
bool SameEvents(const TQZMotionAnalysisResult& A, const TQZMotionAnalysisResult& B) {
  if (A.Events().size() != B.Events().size()) return false;
  for (size_t i = 0; i < A.Events().size(); ++i) {
    const TQZMotionEvent& a = *A.Events()[i];
    const TQZMotionEvent& b = *B.Events()[i];
    if (a.StartTimeMs != b.StartTimeMs || a.EndTimeMs != b.EndTimeMs || a.StartFrameIndex != b.StartFrameIndex ||
        a.EndFrameIndex != b.EndFrameIndex || a.Status != b.Status || a.FilterReason != b.FilterReason ||
        !std::equal(a.Objects().begin(), a.Objects().end(), b.Objects().begin(), b.Objects().end()))
      return false;
  }
  return true;
}

bool SameResult(const TCRNProjectFile& AFile, const Source& ASource, const TCRNProjectFile& AOther,
                const Source& AOtherSource) {
  const auto mine = ResultOf(AFile, ASource);
  const auto other = ResultOf(AOther, AOtherSource);
  if (mine == other) return true;
  if (mine.size() != other.size() || mine.empty()) return false;
  try {
    for (size_t i = 0; i < mine.size(); ++i) {
      const auto a = LoadWorkspaceResult(ASource.Root / mine[i].first);
      const auto b = LoadWorkspaceResult(AOtherSource.Root / other[i].first);
      if (!a || !b || !SameEvents(*a, *b)) return false;
    }
  } catch (const std::exception&) {
    return false;  // a result that does not read is no match
  }
  return true;
}

// "shard 1 of 3", from a shard's record or else its file's name.
std::string ShardNameOf(const fs::path& AFile, const TCRNShardRecord* ARecord) {
  if (ARecord && !ARecord->Empty()) return "shard " + ShardText(*ARecord);
  int index = -1, count = -1;
  const std::string name = AFile.filename().string();
  const size_t at = name.rfind(".shard-");
  if (at != std::string::npos && std::sscanf(name.c_str() + at, ".shard-%d-of-%d.crnproj", &index, &count) == 2)
    return "shard " + std::to_string(index) + " of " + std::to_string(count);
  return "shard";
}

bool IsFailedStatus(TCRNProjectFileStatus AStatus) { return AStatus == pfsError || AStatus == pfsMdDoneAiFailed; }
bool IsFinishedStatus(TCRNProjectFileStatus AStatus) {
  return AStatus == pfsMdDone || AStatus == pfsAiDone || AStatus == pfsMdDoneAiSkipped || IsFailedStatus(AStatus);
}

// The output's project, opened holding its lock; or, when there is none
// yet, the lock of its name held in ALock. Refused when another program
// holds it or the file is marked read-only, as a save refuses it.
std::unique_ptr<TCRNProject> ClaimOutput(const fs::path& AOutput, const fs::path& AShown, ExclusiveFileLock& ALock) {
  for (int attempt = 0;; ++attempt) {
    if (ProjectFileProblem(AOutput).empty()) {
      std::unique_ptr<TCRNProject> project = TCRNProject::LoadFromFile(AOutput);
      switch (project->ReadOnlyReason()) {
        case TProjectReadOnly::No:
          break;
        case TProjectReadOnly::OpenElsewhere:
          throw EMergeRefused("Cannot merge into " + Shown(AShown) +
                              ": another program has it open (a merge, an analysis or a window)." + kNothingWritten);
        default:
          throw EMergeRefused("Cannot merge into " + Shown(AShown) + ": " + project->ReadOnlyWhy() + "." +
                              kNothingWritten);
      }
      if (project->SavesToIndexFile() || !LooksLikeZipArchive(AOutput))
        throw EMergeRefused("Cannot merge into " + Shown(AShown) + ": it is not a .crnproj archive." + kNothingWritten);
      return project;
    }
    if (fs::exists(fs::symlink_status(AOutput)))
      throw EMergeRefused("Cannot merge into " + Shown(AShown) + ": " + ProjectFileProblem(AOutput) + kNothingWritten);
    std::error_code ec;
    fs::create_directories(AOutput.parent_path(), ec);
    switch (ALock.TryLock(ProjectLockFileName(AOutput), ec)) {
      case ExclusiveFileLock::TOutcome::Locked:
        break;
      case ExclusiveFileLock::TOutcome::Busy:
        throw EMergeRefused("Cannot merge into " + Shown(AShown) +
                            ": another program has it open (a merge, an analysis or a window)." + kNothingWritten);
      case ExclusiveFileLock::TOutcome::Failed:
        throw std::system_error(ec, ProjectLockFailedMessage(AOutput, "merge into project"));
    }
    // Made by another program between the look and the lock: open it.
    if (!ProjectFileProblem(AOutput).empty() || attempt > 0) return nullptr;
    ALock.Release();
  }
}

}  // namespace

fs::path ShardProjectFileName(const fs::path& AProject, int32_t AIndex, int32_t ACount) {
  fs::path name = AProject;
  const std::string stem = AProject.extension() == ".crnproj" ? AProject.stem().string() : AProject.filename().string();
  name.replace_filename(stem + ".shard-" + std::to_string(AIndex) + "-of-" + std::to_string(ACount) + ".crnproj");
  return name;
}

std::string FileListDigest(const std::vector<fs::path>& AFiles) {
  // FNV-1a over the paths, each ended by a line break: a list's identity,
  // not a guard against anyone.
  uint64_t hash = 14695981039346656037ull;
  for (const fs::path& file : AFiles) {
    for (const unsigned char c : file.string()) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ '\n') * 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::to_string(AFiles.size()) + ":" + text;
}

TCRNMergeSummary MergeShardProjects(const TCRNMergeRequest& ARequest) {
  const fs::path output = fs::absolute(ARequest.Output).lexically_normal();
  if (output.extension() != ".crnproj")
    throw EMergeRefused("Cannot merge into " + Shown(ARequest.Output) + ": the merged project must be a .crnproj file." +
                        kNothingWritten);
  if (ARequest.Shards.empty()) throw EMergeRefused("Nothing to merge: name the shard projects after the output.");
  TCRNMergeSummary summary;

  // The output first, held as a save holds it: a second merge, an analysis
  // or a window on it, or a file marked read-only, is refused before
  // anything is read.
  ExclusiveFileLock outputLock;
  std::unique_ptr<TCRNProject> merged = ClaimOutput(output, ARequest.Output, outputLock);
  const bool existing = merged != nullptr;
  if (existing && merged->ProjectFileName() != output) merged->SetProjectFileName(output);

  // The shards that exist; a missing one is named, and merged past only
  // when asked.
  std::vector<fs::path> present;
  std::vector<std::string> notEnded;  // "shard 1 of 3 did not end: 'file': why"
  std::set<fs::path> seen;
  for (const fs::path& shard : ARequest.Shards) {
    const fs::path normal = fs::absolute(shard).lexically_normal();
    if (normal == output)
      throw EMergeRefused("Cannot merge " + Shown(shard) + " into itself: name another output." + kNothingWritten);
    if (!seen.insert(normal).second) continue;
    const std::string problem = ProjectFileProblem(shard);
    if (problem.empty()) {
      present.push_back(shard);
    } else {
      summary.MissingFiles.push_back(shard);
      notEnded.push_back(ShardNameOf(shard, nullptr) + " did not end: " + Shown(shard) + ": " +
                         (problem == ProjectFileProblem("") ? std::string("its project is missing") : problem));
    }
  }

  // Each shard is read with its lock held: a task still writing it holds
  // it, and its project is not whole yet.
  std::vector<Source> shards;
  for (const fs::path& file : present) {
    Source source;
    source.File = file;
    source.Project = TCRNProject::LoadFromFile(file);
    source.Root = source.Project->ProjectRoot();
    if (source.Project->OpenedWhileOpenElsewhere())
      throw EMergeRefused("Shard project " + Shown(file) +
                          " is open in another program: its task may still be running. Merge once it has ended." +
                          kNothingWritten);
    if (source.Project->SavesToIndexFile() || !LooksLikeZipArchive(file))
      throw EMergeRefused("Shard project " + Shown(file) + " is not a .crnproj archive." + kNothingWritten);
    // A task stopped, killed or timed out saved its files as they were,
    // without the mark its last save sets.
    const TCRNShardRecord& record = source.Project->Shard();
    if (!record.Empty() && !record.Ended) {
      summary.NotEnded.push_back(file);
      notEnded.push_back(ShardNameOf(file, &record) + " did not end: " + Shown(file) +
                         ": its task was stopped, killed or timed out, or its last save failed");
    }
    source.Entries = ListArchivedEntries(file);
    LeaveOutDamagedParts(*source.Project, source, summary);
    shards.push_back(std::move(source));
  }
  summary.NotEndedShards = notEnded;
  if (!notEnded.empty() && !ARequest.AllowMissing) {
    std::string text = "Cannot merge: not every shard ended:";
    for (const std::string& line : notEnded) text += "\n  " + line;
    throw EMergeRefused(text +
                        "\nRun their tasks again (each resumes where it ended), or merge what the shards hold with "
                        "--allow-missing." +
                        kNothingWritten);
  }
  if (shards.empty()) throw EMergeRefused("None of the shard projects exists." + std::string(kNothingWritten));

  // One analysis: the same inputs, the same split, each shard once.
  const Source* recorded = nullptr;
  std::map<int32_t, const Source*> byIndex;
  for (const Source& shard : shards) {
    const TCRNShardRecord& record = shard.Project->Shard();
    if (record.Empty()) continue;
    if (!recorded) {
      recorded = &shard;
    } else {
      const TCRNShardRecord& first = recorded->Project->Shard();
      if (record.Inputs != first.Inputs)
        throw EMergeRefused("Shard project " + Shown(shard.File) + " comes from another folder of footage than " +
                            Shown(recorded->File) + ": it analysed " + AnalysedText(record) + ", the other " +
                            AnalysedText(first) + "." + kNothingWritten);
      if (record.FilesDigest != first.FilesDigest)
        throw EMergeRefused("Shard project " + Shown(shard.File) + " comes from another list of files than " +
                            Shown(recorded->File) + "." + kNothingWritten);
      if (record.ShardCount != first.ShardCount)
        throw EMergeRefused("Shard project " + Shown(shard.File) + " is shard " + ShardText(record) + " but " +
                            Shown(recorded->File) + " is shard " + ShardText(first) +
                            ": they come from different splits of the footage." + kNothingWritten);
    }
    const auto [at, added] = byIndex.emplace(record.ShardIndex, &shard);
    if (!added)
      throw EMergeRefused("Shard projects " + Shown(at->second->File) + " and " + Shown(shard.File) + " are both shard " +
                          ShardText(record) + "." + kNothingWritten);
  }
  if (recorded) {
    const TCRNShardRecord& first = recorded->Project->Shard();
    std::string absent;
    for (int32_t k = 0; k < first.ShardCount; ++k)
      if (!byIndex.count(k)) {
        summary.MissingShards.push_back(std::to_string(k) + " of " + std::to_string(first.ShardCount));
        absent += (absent.empty() ? "" : ", ") + std::to_string(k);
      }
    if (!absent.empty() && !ARequest.AllowMissing && summary.MissingFiles.empty()) {
      int32_t firstAbsent = 0;
      while (byIndex.count(firstAbsent)) ++firstAbsent;
      throw EMergeRefused("No shard project given holds shard " + absent + " of " + std::to_string(first.ShardCount) +
                          " (such as " + Shown(ShardProjectFileName(ARequest.Output, firstAbsent, first.ShardCount)) +
                          "). Run its task again, or merge the shards given with --allow-missing." + kNothingWritten);
    }
  }

  // The list the analysis was given: each shard holds exactly the files
  // the list gives it (position K modulo N); a listed file elsewhere or
  // nowhere is named.
  std::map<const Source*, std::set<std::string>> assigned;
  if (ARequest.ListedFiles && recorded) {
    const std::string digest = FileListDigest(*ARequest.ListedFiles);
    const std::string listName = ARequest.ListName.empty() ? std::string("the list") : Shown(ARequest.ListName);
    for (const Source& shard : shards)
      if (!shard.Project->Shard().Empty() && shard.Project->Shard().FilesDigest != digest)
        throw EMergeRefused("Shard project " + Shown(shard.File) + " was not analysed from " + listName +
                            ": it was given " +
                            (shard.Project->Shard().FilesDigest.empty() ? std::string("folders, not a list")
                                                                        : std::string("another list of files")) +
                            "." + kNothingWritten);
    const auto holds = [](const Source& AShard, const std::string& AFile) {
      if (AShard.Project->FindFileBySourceFileName(AFile)) return true;
      for (const auto& [path, reason] : AShard.Project->Shard().NotAdded)
        if (path == AFile) return true;
      return false;
    };
    const int32_t count = recorded->Project->Shard().ShardCount;
    std::vector<std::string> astray;
    for (size_t i = 0; i < ARequest.ListedFiles->size(); ++i) {
      const std::string file = (*ARequest.ListedFiles)[i].string();
      const auto owner = byIndex.find(static_cast<int32_t>(i % static_cast<size_t>(count)));
      if (owner == byIndex.end()) continue;  // its shard is missing, and named
      assigned[owner->second].insert(file);
      // A shard that did not end may not have come to every file.
      if (!owner->second->Project->Shard().Ended || holds(*owner->second, file)) continue;
      std::string where;
      for (const auto& [index, shard] : byIndex)
        if (holds(*shard, file)) where += (where.empty() ? "" : ", ") + std::to_string(index);
      astray.push_back("'" + file + "' (the list gives it to shard " + std::to_string(owner->first) + "; " +
                       (where.empty() ? std::string("no shard holds it") : "shard " + where + " holds it") + ")");
    }
    if (!astray.empty()) {
      std::string text = Format("Cannot merge: %d listed files are not in their shard: ", static_cast<int>(astray.size()));
      for (size_t i = 0; i < astray.size() && i < 5; ++i) text += (i ? "; " : "") + astray[i];
      if (astray.size() > 5) text += Format("; and %d more", static_cast<int>(astray.size() - 5));
      throw EMergeRefused(text + ". The shards were not made from this list: submit the analysis again." +
                          kNothingWritten);
    }
  }
  // What a shard holds beyond the list's share for it (an earlier split's
  // files in a project used again) is left out.
  const auto takes = [&](const Source& AShard, const std::string& AFile) {
    const auto share = assigned.find(&AShard);
    if (!ARequest.ListedFiles || AShard.Project->Shard().Empty()) return true;
    return share != assigned.end() && share->second.count(AFile) > 0;
  };

  // One set of settings.
  for (const Source& shard : shards)
    if (!shard.Project->Settings().SameRuntimeSettings(&shards.front().Project->Settings()))
      throw EMergeRefused("Shard project " + Shown(shard.File) + " was analysed with other settings than " +
                          Shown(shards.front().File) + " (" +
                          SettingsDifference(shard.Project->Settings(), shards.front().Project->Settings()) +
                          "). Merge shards of one analysis only." + kNothingWritten);

  // The output as it is, or a new one with the shards' settings.
  std::optional<Source> held;
  if (existing) {
    Source source;
    source.File = output;
    source.Root = merged->ProjectRoot();
    source.Entries = ListArchivedEntries(output);
    LeaveOutDamagedParts(*merged, source, summary);
    if (!merged->Files().empty() && !merged->Settings().SameRuntimeSettings(&shards.front().Project->Settings()))
      throw EMergeRefused("Project " + Shown(ARequest.Output) + " holds results made with other settings than " +
                          Shown(shards.front().File) + " (" +
                          SettingsDifference(merged->Settings(), shards.front().Project->Settings()) + ")." +
                          kNothingWritten);
    held = std::move(source);
  }

  // Which project each video of the merged project comes from.
  std::map<std::string, std::pair<TCRNProjectFile, const Source*>> videos;  // by source file name
  std::vector<std::string> order;
  if (held) {
    for (const auto& file : merged->Files())
      if (videos.emplace(file->SourceFileName, std::make_pair(*file, &*held)).second)
        order.push_back(file->SourceFileName);
  }
  const size_t heldBefore = order.size();
  std::vector<std::string> conflicts;
  std::set<std::string> replaced;
  for (const Source& shard : shards)
    for (const auto& file : shard.Project->Files()) {
      if (!takes(shard, file->SourceFileName)) {
        ++summary.LeftOut;
        continue;
      }
      const auto at = videos.find(file->SourceFileName);
      if (at == videos.end()) {
        videos.emplace(file->SourceFileName, std::make_pair(*file, &shard));
        order.push_back(file->SourceFileName);
        continue;
      }
      const Source& other = *at->second.second;
      const auto mine = ResultOf(*file, shard);
      const auto others = ResultOf(at->second.first, other);
      if (mine.empty()) continue;
      if (!others.empty()) {
        if (SameResult(*file, shard, at->second.first, other)) continue;
        conflicts.push_back("video '" + file->SourceFileName + "' has different events in " + Shown(other.File) +
                            " and " + Shown(shard.File));
        continue;
      }
      at->second = std::make_pair(*file, &shard);
      if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(heldBefore), file->SourceFileName) !=
          order.begin() + static_cast<std::ptrdiff_t>(heldBefore))
        replaced.insert(file->SourceFileName);
    }
  if (!conflicts.empty()) {
    std::string text = "Cannot merge: ";
    for (size_t i = 0; i < conflicts.size() && i < 5; ++i) text += (i ? "; " : "") + conflicts[i];
    if (conflicts.size() > 5) text += Format("; and %d more", static_cast<int>(conflicts.size() - 5));
    throw EMergeRefused(text + ". Merge shards of one analysis only." + kNothingWritten);
  }

  // The index: the output's records first, as they were, then the new
  // videos in path order, as one analysis of them all would list them.
  if (!existing) {
    merged = TCRNProject::CreateNew(output.stem().string());
    merged->Settings().Assign(&shards.front().Project->Settings());
    merged->SetProjectFileName(output);
  }
  merged->SetShard({});
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(heldBefore), order.end());
  std::map<std::string, JoinedEntry> entries;
  if (held)
    for (const auto& [name, facts] : held->Entries)
      if (name != "index.json" && name.back() != '/') entries[name] = JoinedEntry{held->File, name};
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [file, source] = videos.at(order[i]);
    if (i < heldBefore) {
      if (!replaced.count(order[i])) continue;
      *merged->FindFileBySourceFileName(order[i]) = file;
      ++summary.Replaced;
    } else {
      merged->AddFileCopy(file);
      ++summary.Added;
    }
    for (const std::string& name : ArtefactNames(file))
      if (source->Entries.count(name)) entries[name] = JoinedEntry{source->File, name};
  }
  summary.Kept = static_cast<int32_t>(heldBefore) - summary.Replaced;
  // What belongs to no video (the project's own mask, exports) comes from
  // the output, else from the first shard that holds it.
  for (const Source& shard : shards) {
    std::set<std::string> own;
    for (const auto& file : shard.Project->Files())
      for (const std::string& name : ArtefactNames(*file)) own.insert(name);
    for (const auto& [name, facts] : shard.Entries)
      if (name != "index.json" && name.back() != '/' && !own.count(name) && !entries.count(name))
        entries[name] = JoinedEntry{shard.File, name};
  }
  // The files a shard could not even add are kept as failed videos, so
  // the project names them with their reasons as the shard did.
  for (const Source& shard : shards)
    for (const auto& [path, reason] : shard.Project->Shard().NotAdded)
      if (takes(shard, path) && !merged->FindFileBySourceFileName(path))
        if (TCRNProjectFile* file = merged->AddOrUpdateFile(path)) {
          file->Status = pfsError;
          file->LastError = reason.empty() ? std::string("it could not be added") : reason;
          ++summary.Added;
        }
  summary.Videos = static_cast<int32_t>(merged->Files().size());
  // Every video that did not end well, with its reason.
  for (const auto& file : merged->Files())
    if (IsFailedStatus(file->Status))
      summary.Failed.emplace_back(file->SourceFileName,
                                  file->LastError.empty() ? ProjectFileStatusToText(file->Status) : file->LastError);
    else if (file->Status == pfsBeingWritten)
      summary.BeingWritten.push_back(file->SourceFileName);
    else if (!IsFinishedStatus(file->Status))
      summary.Unfinished.push_back(file->SourceFileName);
  std::vector<JoinedEntry> list;
  list.reserve(entries.size());
  for (auto& [name, entry] : entries) list.push_back(std::move(entry));
  merged->SaveJoined(output, list, std::move(outputLock));
  return summary;
}

}  // namespace crn
