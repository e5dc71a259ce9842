#include "project/CRNSourceChecks.h"

#include "project/CRNProjectModel.h"

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/Threading.h"

using crn::FileStamp;
using crn::FileNamePart;
using crn::ReadFileStamp;

namespace {

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.exists == b.exists && a.size == b.size && a.modifiedUtc == b.modifiedUtc;
}

}  // namespace

TCRNSourceLook LookAtSource(const TCRNSourceFacts& AFacts) {
  TCRNSourceLook look;
  look.Stamp = ReadFileStamp(AFacts.FileName);
  if (!look.Stamp.exists) return look;
  // Moved since the run listed it: a writer is at work.
  if (AFacts.Listed.exists && !SameStamp(AFacts.Listed, look.Stamp)) {
    look.State = TCRNSourceState::Writing;
    return look;
  }
  const bool sameStamp = look.Stamp.size == AFacts.Size && look.Stamp.modifiedUtc == AFacts.ModifiedUtc;
  if (sameStamp && (AFacts.Identity.Known() || !AFacts.TakeIdentity)) {
    look.State = TCRNSourceState::Unchanged;
    return look;
  }
  const TCRNIdentityResult read = ReadFileIdentity(AFacts.FileName);
  const FileStamp after = ReadFileStamp(AFacts.FileName);
  switch (read.state) {
    case TCRNIdentityRead::Missing:
      look.State = TCRNSourceState::Missing;
      return look;
    case TCRNIdentityRead::Changing:
      look.State = TCRNSourceState::Writing;
      return look;
    case TCRNIdentityRead::Unreadable:
      // Judged by its stamp alone, as before identities were kept.
      look.State = sameStamp ? TCRNSourceState::Unchanged : TCRNSourceState::Changed;
      return look;
    case TCRNIdentityRead::Ok:
      break;
  }
  if (!SameStamp(after, look.Stamp)) {
    look.State = TCRNSourceState::Writing;
    return look;
  }
  look.Identity = read.identity;
  if (sameStamp)
    look.State = TCRNSourceState::Unchanged;
  else
    look.State = AFacts.Identity.Known() && AFacts.Identity == read.identity ? TCRNSourceState::SameBytes
                                                                             : TCRNSourceState::Changed;
  return look;
}

std::vector<TCRNSourceLook> LookAtSources(const std::vector<TCRNSourceFacts>& AFacts, int32_t AThreads,
                                          const std::atomic<bool>* AStop) {
  std::vector<TCRNSourceLook> looks(AFacts.size());
  crn::ForEachIndex(
      AFacts.size(), AThreads, [&](size_t i) { looks[i] = LookAtSource(AFacts[i]); }, AStop);
  return looks;
}

bool HoldsKnownBytes(const TCRNFileIdentity& AKnown, const std::string& AFileName, FileStamp& AStamp) {
  if (!AKnown.Known()) return false;
  TCRNSourceFacts fact;
  fact.FileName = AFileName;
  fact.Size = -1;  // no stamp of its own: the identity is read
  fact.Identity = AKnown;
  const TCRNSourceLook look = LookAtSource(fact);
  AStamp = look.Stamp;
  return look.State == TCRNSourceState::SameBytes;
}

TCRNMissingMatch MatchMissingSources(const std::vector<TCRNMissingSource>& AMissing,
                                     const std::vector<std::string>& ANames, const std::vector<int64_t>& ASizes,
                                     const std::vector<FileStamp>* AListed, int32_t AThreads,
                                     const std::atomic<bool>* AStop,
                                     const std::function<void(size_t, size_t)>& AProgress) {
  TCRNMissingMatch match;
  match.FileOf.assign(AMissing.size(), -1);
  match.Looks.resize(ANames.size());
  // What makes a file worth a read: the size of a known identity, or the name
  // and size of an entry without one.
  std::unordered_set<int64_t> knownSizes;
  std::unordered_map<std::string, std::vector<size_t>> unknownByName;
  for (size_t m = 0; m < AMissing.size(); ++m) {
    if (AMissing[m].Identity.Known())
      knownSizes.insert(AMissing[m].Identity.size);
    else if (!AMissing[m].FileTimeUtc.empty())
      unknownByName[FileNamePart(AMissing[m].SourceFileName)].push_back(m);
  }
  const auto wanted = [&](size_t i) {
    if (knownSizes.count(ASizes[i])) return true;
    const auto named = unknownByName.find(FileNamePart(ANames[i]));
    if (named == unknownByName.end()) return false;
    for (size_t m : named->second)
      if (AMissing[m].FileSize == ASizes[i]) return true;
    return false;
  };
  std::vector<size_t> asked;
  std::vector<TCRNSourceFacts> facts;
  for (size_t i = 0; i < ANames.size() && i < ASizes.size(); ++i) {
    if (!wanted(i)) continue;
    TCRNSourceFacts fact;
    fact.FileName = ANames[i];
    fact.Size = -1;  // no stamp of its own: the identity is read
    if (AListed && i < AListed->size()) fact.Listed = (*AListed)[i];
    fact.TakeIdentity = true;
    asked.push_back(i);
    facts.push_back(std::move(fact));
  }
  // In batches, so that a long read reports and stops between them.
  const size_t batch = std::max<size_t>(32, static_cast<size_t>(std::max(AThreads, 1)) * 4);
  for (size_t from = 0; from < facts.size(); from += batch) {
    if (AStop && AStop->load()) break;
    if (AProgress) AProgress(from, facts.size());
    const size_t to = std::min(facts.size(), from + batch);
    const std::vector<TCRNSourceFacts> part(facts.begin() + static_cast<ptrdiff_t>(from),
                                            facts.begin() + static_cast<ptrdiff_t>(to));
    const std::vector<TCRNSourceLook> looks = LookAtSources(part, AThreads, AStop);
    for (size_t k = 0; k < looks.size(); ++k) match.Looks[asked[from + k]] = looks[k];
    match.IdentitiesRead += static_cast<int64_t>(looks.size());
  }
  if (AProgress) AProgress(facts.size(), facts.size());
  // The files read, in their order: by identity, and by identity and name.
  // An archive may hold thousands of copies of one clip: each list is walked
  // once over all entries, not once per entry.
  std::unordered_map<std::string, std::vector<size_t>> byHash, byHashAndName, byName;
  for (size_t i : asked) {
    const TCRNFileIdentity& identity = match.Looks[i].Identity;
    if (!identity.Known()) continue;
    const std::string name = FileNamePart(ANames[i]);
    byHash[identity.sampleHash].push_back(i);
    byHashAndName[identity.sampleHash + '/' + name].push_back(i);
    if (!unknownByName.empty()) byName[name].push_back(i);
  }
  // An entry without an identity is known by its name and stamp only: two
  // such entries of one name and stamp, or files of that name and stamp
  // holding different bytes, cannot be told apart, and none of them is
  // matched (the files are then analysed as new ones).
  const auto stampKey = [](const std::string& AName, int64_t ASize, const std::string& ATime) {
    return AName + '/' + std::to_string(ASize) + '/' + ATime;
  };
  std::unordered_map<std::string, int32_t> entriesOfStamp;
  for (const auto& [name, entries] : unknownByName)
    for (size_t m : entries) ++entriesOfStamp[stampKey(name, AMissing[m].FileSize, AMissing[m].FileTimeUtc)];
  std::unordered_map<std::string, std::string> bytesOfStamp;  // the one identity files of a stamp hold, or "?"
  for (const auto& [name, files] : byName)
    for (size_t i : files) {
      const TCRNSourceLook& look = match.Looks[i];
      const auto [it, first] =
          bytesOfStamp.emplace(stampKey(name, look.Stamp.size, look.Stamp.modifiedUtc), look.Identity.sampleHash);
      if (!first && it->second != look.Identity.sampleHash) it->second = "?";
    }
  const auto unambiguous = [&](const TCRNMissingSource& AEntry, const std::string& AName) {
    const std::string key = stampKey(AName, AEntry.FileSize, AEntry.FileTimeUtc);
    const auto bytes = bytesOfStamp.find(key);
    return entriesOfStamp[key] == 1 && (bytes == bytesOfStamp.end() || bytes->second != "?");
  };
  std::vector<bool> taken(ANames.size(), false);
  std::unordered_map<const std::vector<size_t>*, size_t> cursors;  // how far each list was taken
  // The first file of AList not taken that holds missing source m's bytes.
  const auto take = [&](size_t m, const std::vector<size_t>& AList) {
    const TCRNMissingSource& missing = AMissing[m];
    size_t& k = cursors[&AList];
    while (k < AList.size() && taken[AList[k]]) ++k;
    for (size_t j = k; j < AList.size(); ++j) {
      const size_t i = AList[j];
      const TCRNSourceLook& look = match.Looks[i];
      const bool holds = missing.Identity.Known()
                             ? look.Identity == missing.Identity
                             : look.Stamp.size == missing.FileSize && look.Stamp.modifiedUtc == missing.FileTimeUtc;
      if (taken[i] || !holds) continue;
      taken[i] = true;
      match.FileOf[m] = static_cast<ptrdiff_t>(i);
      return;
    }
  };
  const auto find = [](const auto& AMap, const std::string& AKey) -> const std::vector<size_t>* {
    const auto it = AMap.find(AKey);
    return it == AMap.end() ? nullptr : &it->second;
  };
  // Files of the entry's own name first, for every entry; then the rest, so
  // that a renamed copy never takes the file another entry's name is on. An
  // entry without an identity takes only a file of its name.
  for (size_t m = 0; m < AMissing.size(); ++m) {
    const TCRNMissingSource& missing = AMissing[m];
    const std::string name = FileNamePart(missing.SourceFileName);
    const std::vector<size_t>* list = nullptr;
    if (missing.Identity.Known())
      list = find(byHashAndName, missing.Identity.sampleHash + '/' + name);
    else if (!missing.FileTimeUtc.empty() && unambiguous(missing, name))
      list = find(byName, name);
    if (list) take(m, *list);
  }
  for (size_t m = 0; m < AMissing.size(); ++m)
    if (match.FileOf[m] < 0 && AMissing[m].Identity.Known())
      if (const std::vector<size_t>* list = find(byHash, AMissing[m].Identity.sampleHash)) take(m, *list);
  return match;
}

std::vector<TCRNMovedMatch> MatchMovedSources(const TCRNProject& AProject, const std::vector<std::string>& ANewFiles,
                                              const std::vector<FileStamp>& AStamps, int32_t AThreads,
                                              const std::atomic<bool>* AStop) {
  std::vector<TCRNMovedMatch> matches(ANewFiles.size());
  // Entries that know their bytes, and those of a project written before
  // identities were kept, which MatchMissingSources knows by name and stamp.
  std::vector<TCRNMissingSource> missing;
  std::vector<TCRNProjectFile*> entries;
  for (const auto& f : AProject.Files())
    if (!f->SourceFileName.empty() && !f->FileId.empty() && !ReadFileStamp(f->SourceFileName).exists) {
      missing.push_back({f->FileId, f->SourceFileName, f->FileSize, f->FileTimeUtc, f->Identity});
      entries.push_back(f.get());
    }
  if (missing.empty()) return matches;
  std::vector<int64_t> sizes;
  for (size_t i = 0; i < ANewFiles.size(); ++i)
    sizes.push_back(i < AStamps.size() && AStamps[i].exists ? AStamps[i].size : -1);
  const TCRNMissingMatch match = MatchMissingSources(missing, ANewFiles, sizes, &AStamps, AThreads, AStop);
  for (size_t m = 0; m < missing.size(); ++m)
    if (const ptrdiff_t i = match.FileOf[m]; i >= 0) {
      const TCRNSourceLook& look = match.Looks[static_cast<size_t>(i)];
      matches[static_cast<size_t>(i)] = {entries[m], look.Stamp, look.Identity};
    }
  return matches;
}
