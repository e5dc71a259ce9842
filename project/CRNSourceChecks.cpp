#include "project/CRNSourceChecks.h"

#include "project/CRNProjectModel.h"

#include <algorithm>
#include <map>
#include <thread>

using crn::FileStamp;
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
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < AFacts.size() && !(AStop && AStop->load()); i = next.fetch_add(1))
      looks[i] = LookAtSource(AFacts[i]);
  };
  const int32_t threads = std::clamp<int32_t>(AThreads, 1, static_cast<int32_t>(std::max<size_t>(AFacts.size(), 1)));
  if (threads == 1) {
    work();
    return looks;
  }
  std::vector<std::thread> workers;
  for (int32_t t = 0; t < threads; ++t) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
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

std::vector<TCRNProjectFile*> MatchMovedSources(const TCRNProject& AProject, const std::vector<std::string>& ANewFiles,
                                                const std::vector<FileStamp>& AStamps, int32_t AThreads,
                                                const std::atomic<bool>* AStop) {
  std::vector<TCRNProjectFile*> matches(ANewFiles.size(), nullptr);
  std::multimap<int64_t, TCRNProjectFile*> missing;  // by the size of their bytes
  for (const auto& f : AProject.Files())
    if (f->Identity.Known() && !f->SourceFileName.empty() && !ReadFileStamp(f->SourceFileName).exists)
      missing.emplace(f->Identity.size, f.get());
  if (missing.empty()) return matches;
  std::vector<size_t> asked;
  std::vector<TCRNSourceFacts> facts;
  for (size_t i = 0; i < ANewFiles.size() && i < AStamps.size(); ++i) {
    if (!AStamps[i].exists || missing.find(AStamps[i].size) == missing.end()) continue;
    TCRNSourceFacts fact;
    fact.FileName = ANewFiles[i];
    fact.Size = -1;  // no stamp of its own: the identity is read
    fact.Listed = AStamps[i];
    fact.TakeIdentity = true;
    asked.push_back(i);
    facts.push_back(std::move(fact));
  }
  const std::vector<TCRNSourceLook> looks = LookAtSources(facts, AThreads, AStop);
  for (size_t k = 0; k < asked.size(); ++k) {
    if (!looks[k].Identity.Known()) continue;  // gone, unreadable or still being written
    const auto [from, to] = missing.equal_range(looks[k].Identity.size);
    for (auto it = from; it != to; ++it)
      if (it->second->Identity == looks[k].Identity) {
        matches[asked[k]] = it->second;
        missing.erase(it);
        break;
      }
  }
  return matches;
}
