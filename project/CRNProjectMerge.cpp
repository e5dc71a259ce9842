#include "project/CRNProjectMerge.h"

#include <algorithm>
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

// One project taking part: the output as it was, or a shard.
struct Source {
  fs::path File;
  std::unique_ptr<TCRNProject> Project;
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
void LeaveOutDamagedParts(Source& ASource, TCRNMergeSummary& ASummary) {
  for (const TCRNDamagedPart& part : DamagedPartsOf(*ASource.Project)) {
    ASource.Entries.erase(part.Name);
    ASummary.DamagedParts.push_back(part.Notice);
  }
}

}  // namespace

fs::path ShardProjectFileName(const fs::path& AProject, int32_t AIndex, int32_t ACount) {
  fs::path name = AProject;
  const std::string stem = AProject.extension() == ".crnproj" ? AProject.stem().string() : AProject.filename().string();
  name.replace_filename(stem + ".shard-" + std::to_string(AIndex) + "-of-" + std::to_string(ACount) + ".crnproj");
  return name;
}

TCRNMergeSummary MergeShardProjects(const TCRNMergeRequest& ARequest) {
  const fs::path output = fs::absolute(ARequest.Output).lexically_normal();
  if (output.extension() != ".crnproj")
    throw EMergeRefused("Cannot merge into " + Shown(ARequest.Output) + ": the merged project must be a .crnproj file." +
                        kNothingWritten);
  if (ARequest.Shards.empty()) throw EMergeRefused("Nothing to merge: name the shard projects after the output.");
  TCRNMergeSummary summary;

  // The output's lock first: a second merge, an analysis or a window on it
  // is refused before anything is read.
  ExclusiveFileLock outputLock;
  {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    switch (outputLock.TryLock(ProjectLockFileName(output), ec)) {
      case ExclusiveFileLock::TOutcome::Locked:
        break;
      case ExclusiveFileLock::TOutcome::Busy:
        throw EMergeRefused("Cannot merge into " + Shown(ARequest.Output) +
                            ": another program has it open (a merge, an analysis or a window)." + kNothingWritten);
      case ExclusiveFileLock::TOutcome::Failed:
        throw std::system_error(ec, ProjectLockFailedMessage(output, "merge into project"));
    }
  }

  // The shards that exist; a missing one is named, and merged past only
  // when asked.
  std::vector<fs::path> present;
  std::vector<std::string> problems;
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
      problems.push_back(problem);
    }
  }
  if (!summary.MissingFiles.empty() && !ARequest.AllowMissing) {
    std::string names;
    for (size_t i = 0; i < summary.MissingFiles.size(); ++i) {
      names += (names.empty() ? "" : ", ") + Shown(summary.MissingFiles[i]);
      // Say why where it is not simply absent.
      if (problems[i] != ProjectFileProblem("")) names += " (" + problems[i] + ")";
    }
    throw EMergeRefused(std::string(summary.MissingFiles.size() == 1 ? "Shard project " : "Shard projects ") + names +
                        (summary.MissingFiles.size() == 1 ? " is" : " are") +
                        " missing: its task failed or has not run. Run it again, or merge the shards that exist with "
                        "--allow-missing." +
                        kNothingWritten);
  }
  if (present.empty()) throw EMergeRefused("None of the shard projects exists." + std::string(kNothingWritten));

  // Each shard is read with its lock held: a task still writing it holds
  // it, and its project is not whole yet.
  std::vector<Source> shards;
  for (const fs::path& file : present) {
    Source source;
    source.File = file;
    source.Project = TCRNProject::LoadFromFile(file);
    if (source.Project->OpenedWhileOpenElsewhere())
      throw EMergeRefused("Shard project " + Shown(file) +
                          " is open in another program: its task may still be running. Merge once it has ended." +
                          kNothingWritten);
    if (source.Project->SavesToIndexFile() || !LooksLikeZipArchive(file))
      throw EMergeRefused("Shard project " + Shown(file) + " is not a .crnproj archive." + kNothingWritten);
    source.Entries = ListArchivedEntries(file);
    LeaveOutDamagedParts(source, summary);
    shards.push_back(std::move(source));
  }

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
                            Shown(recorded->File) + ": it analysed " + InputsText(record.Inputs) + ", the other " +
                            InputsText(first.Inputs) + "." + kNothingWritten);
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

  // One set of settings.
  for (const Source& shard : shards)
    if (!shard.Project->Settings().SameRuntimeSettings(&shards.front().Project->Settings()))
      throw EMergeRefused("Shard project " + Shown(shard.File) + " was analysed with other settings than " +
                          Shown(shards.front().File) + " (" +
                          SettingsDifference(shard.Project->Settings(), shards.front().Project->Settings()) +
                          "). Merge shards of one analysis only." + kNothingWritten);

  // The output as it is, or a new one with the shards' settings.
  std::optional<Source> existing;
  std::unique_ptr<TCRNProject> merged;
  if (ProjectFileProblem(output).empty()) {
    Source source;
    source.File = output;
    source.Project = TCRNProject::LoadFromFile(output);
    if (!LooksLikeZipArchive(output))
      throw EMergeRefused("Cannot merge into " + Shown(ARequest.Output) + ": it is not a .crnproj archive." +
                          kNothingWritten);
    source.Entries = ListArchivedEntries(output);
    LeaveOutDamagedParts(source, summary);
    if (!source.Project->Files().empty() &&
        !source.Project->Settings().SameRuntimeSettings(&shards.front().Project->Settings()))
      throw EMergeRefused("Project " + Shown(ARequest.Output) + " holds results made with other settings than " +
                          Shown(shards.front().File) + " (" +
                          SettingsDifference(source.Project->Settings(), shards.front().Project->Settings()) + ")." +
                          kNothingWritten);
    existing = std::move(source);
  } else if (fs::exists(fs::symlink_status(output))) {
    throw EMergeRefused("Cannot merge into " + Shown(ARequest.Output) + ": " + ProjectFileProblem(output) +
                        kNothingWritten);
  }

  // Which project each video of the merged project comes from.
  std::map<std::string, std::pair<TCRNProjectFile, const Source*>> videos;  // by source file name
  std::vector<std::string> order;
  if (existing)
    for (const auto& file : existing->Project->Files())
      if (videos.emplace(file->SourceFileName, std::make_pair(*file, &*existing)).second)
        order.push_back(file->SourceFileName);
  const size_t heldBefore = order.size();
  std::vector<std::string> conflicts;
  std::set<std::string> replaced;
  for (const Source& shard : shards)
    for (const auto& file : shard.Project->Files()) {
      const auto at = videos.find(file->SourceFileName);
      if (at == videos.end()) {
        videos.emplace(file->SourceFileName, std::make_pair(*file, &shard));
        order.push_back(file->SourceFileName);
        continue;
      }
      const auto mine = ResultOf(*file, shard);
      const auto held = ResultOf(at->second.first, *at->second.second);
      if (mine == held || mine.empty()) continue;
      if (held.empty()) {
        at->second = std::make_pair(*file, &shard);
        if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(heldBefore), file->SourceFileName) !=
            order.begin() + static_cast<std::ptrdiff_t>(heldBefore))
          replaced.insert(file->SourceFileName);
        continue;
      }
      conflicts.push_back("video '" + file->SourceFileName + "' has different results in " +
                          Shown(at->second.second->File) + " and " + Shown(shard.File));
    }
  if (!conflicts.empty()) {
    std::string text = "Cannot merge: ";
    for (size_t i = 0; i < conflicts.size() && i < 5; ++i) text += (i ? "; " : "") + conflicts[i];
    if (conflicts.size() > 5) text += Format("; and %d more", static_cast<int>(conflicts.size() - 5));
    throw EMergeRefused(text + ". Merge shards of one analysis only." + kNothingWritten);
  }

  // The index: the output's records first, as they were, then the new
  // videos in path order, as one analysis of them all would list them.
  if (existing) {
    merged = std::move(existing->Project);
  } else {
    merged = std::make_unique<TCRNProject>();
    merged->SetProjectId(NewProjectId());
    merged->SetProjectName(output.stem().string());
    merged->Settings().Assign(&shards.front().Project->Settings());
  }
  merged->SetProjectFileName(output);
  merged->SetShard({});
  std::sort(order.begin() + static_cast<std::ptrdiff_t>(heldBefore), order.end());
  std::map<std::string, JoinedEntry> entries;
  if (existing)
    for (const auto& [name, facts] : existing->Entries)
      if (name != "index.json" && name.back() != '/') entries[name] = JoinedEntry{existing->File, name};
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
  summary.Videos = static_cast<int32_t>(merged->Files().size());
  merged->SetUpdatedUtc(UtcNowIso8601());
  const std::string document = std::string(kUtf8Bom) + merged->ToJsonText();
  std::vector<JoinedEntry> list;
  list.reserve(entries.size());
  for (auto& [name, entry] : entries) list.push_back(std::move(entry));
  // What merges or saves killed before left beside the output is the lock
  // holder's to delete.
  RemoveStaleSaveTemporaries(output, true);
  WriteJoinedProjectArchive(output, document, list);
  return summary;
}

}  // namespace crn
