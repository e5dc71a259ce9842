#include "project/CRNModelIdentity.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// A file's state as far as a stat tells it: equal states, equal bytes.
struct TModelState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const TModelState&) const = default;
};

bool ReadState(const fs::path& AModel, TModelState& AState) {
  struct stat s {};
  if (::stat(AModel.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
  AState = {s.st_dev, s.st_ino, s.st_size, static_cast<int64_t>(s.st_mtim.tv_sec),
            static_cast<int64_t>(s.st_mtim.tv_nsec)};
  return true;
}

struct TKnownModel {
  TModelState state;
  std::string identity;
};

// A program sees a handful of models; the bound only keeps a long session
// that tries many from growing.
constexpr size_t kKnownModelsLimit = 32;

std::mutex gKnownLock;
std::map<std::string, TKnownModel> gKnown;
std::atomic<long> gDiskReads{0};

}  // namespace

std::string ModelIdentityText(const TCRNFileIdentity& AIdentity) {
  return std::to_string(AIdentity.size) + ":" + AIdentity.sampleHash;
}

long ModelIdentityDiskReads() { return gDiskReads.load(); }

std::string CurrentModelIdentity(const fs::path& AModel) {
  if (AModel.empty()) return {};
  TModelState before;
  if (!ReadState(AModel, before)) return {};
  const std::string key = AModel.string();
  {
    std::lock_guard<std::mutex> guard(gKnownLock);
    const auto known = gKnown.find(key);
    if (known != gKnown.end() && known->second.state == before) return known->second.identity;
  }
  ++gDiskReads;
  const TCRNIdentityResult read = ReadFileIdentity(AModel);
  // Kept only when the name named the same, unchanged file on both sides of
  // the read: the identity then belongs to that state.
  TModelState after;
  if (read.state != TCRNIdentityRead::Ok || !ReadState(AModel, after) || !(after == before)) return {};
  const std::string identity = ModelIdentityText(read.identity);
  std::lock_guard<std::mutex> guard(gKnownLock);
  if (gKnown.size() >= kKnownModelsLimit && !gKnown.count(key)) gKnown.clear();
  gKnown[key] = TKnownModel{before, identity};
  return identity;
}
