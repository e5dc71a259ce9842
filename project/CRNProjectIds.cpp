/*
 * Makes the ids and names that files, projects and workspaces go by. A file's id is a hash of its
 * normalized path, size and modification time, so moving or touching the file changes it. A table
 * of vouched states, shared by the whole process, can give such a state another id instead. The
 * table is guarded by a mutex, and an atomic flag spares lookups that mutex while the table is
 * empty. Stored ids may carry a numeric suffix, which is checked and stripped by text alone.
 */
#include "project/CRNProjectIds.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/Folders.h"
#include "platform/IsoTime.h"
#include "platform/Numbers.h"
#include "platform/TextCase.h"
#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "project/CRNWorkspaceNames.h"

namespace fs = std::filesystem;

namespace crn {

// Links are followed here. An empty name, a missing file or anything but a regular file returns
// the stamp as constructed.
FileStamp ReadFileStamp(const fs::path& file) {
  FileStamp stamp;
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return stamp;
  stamp.exists = true;
  stamp.size = static_cast<int64_t>(st.st_size);
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  stamp.modifiedUtc =
      FormatIsoUtc(SystemTime(std::chrono::duration_cast<SystemTime::duration>(since)));
  return stamp;
}

// FNV-1a over UTF-16 code units instead of bytes: plain ASCII hashes as it would bytewise, while
// the bytes C3 A9 go in as the one unit 00E9.
uint32_t Fnv1aUtf16(std::string_view s) {
  uint32_t hash = 2166136261u;
  auto step = [&hash](uint32_t unit) {
    hash ^= unit & 0xFFFFu;
    hash *= 16777619u;
  };
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    }
    // The length is checked first, so a sequence cut off by the end of the text is never read past
    // it.
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                  (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      valid = false;
    if (!valid) {
      // A byte that begins no valid character goes in as a lone low surrogate, FF as DCFF, and
      // only that byte is consumed, so reading resumes at the very next one.
      step(0xDC00u + b0);
      ++i;
      continue;
    }
    // Past U+FFFF a character takes two steps: U+1F600 leaves F600, whose upper bits 3D give D83D
    // and lower ten bits 200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      step(0xD800u + (cp >> 10));
      step(0xDC00u + (cp & 0x3FF));
    } else {
      step(cp);
    }
    i += len;
  }
  return hash;
}

std::string FileNamePart(std::string_view fileName) {
  size_t slash = fileName.find_last_of('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

}  // namespace crn

using namespace crn;

std::string UtcNowIso8601() { return NowIsoUtc(); }

std::string FileTimeUtcText(const fs::path& AFileName) { return ReadFileStamp(AFileName).modifiedUtc; }

// Seventeen digits of local time down to the millisecond, a dash and 24 random bits as six hex
// digits.
std::string NewProjectId() {
  // One generator for the whole process, seeded once: ids made in the same
  // millisecond still differ in their random part.
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  uint32_t random;
  {
    std::lock_guard<std::mutex> guard(lock);
    random = std::uniform_int_distribution<uint32_t>(0, 0xFFFFFF)(generator);
  }
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local {};
  ::localtime_r(&now.tv_sec, &local);
  return Format("%.4d%.2d%.2d%.2d%.2d%.2d%.3d-%.6X", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), random);
}

// Tells whether NormalizePath may return a name untouched. "/a/..b" passes; "/a//b", "/a/./b" and
// "/a/" do not.
bool InNormalForm(std::string_view AName) {
  if (AName.empty() || AName.front() != '/') return false;
  if (static_cast<unsigned char>(AName.back()) <= ' ') return false;
  if (AName.size() > 1 && AName.back() == '/') return false;
  size_t start = 1;
  while (start <= AName.size()) {
    size_t end = AName.find('/', start);
    if (end == std::string_view::npos) end = AName.size();
    const std::string_view part = AName.substr(start, end - start);
    // An empty part is accepted only at the very end, which leaves the root "/" as the one such
    // name.
    if (part.empty() ? end < AName.size() : (part == "." || part == "..")) return false;
    start = end + 1;
  }
  return true;
}

// Works on the text alone: "/a/b/../c" becomes "/a/c", and links are not resolved. A relative name
// is completed from the current folder.
std::string NormalizePath(std::string_view AName) {
  // Without the path library's parse, for the thousands of an archive.
  if (InNormalForm(AName)) return std::string(AName);
  std::string name = TrimText(AName);
  if (name.empty()) return name;
  std::error_code ec;
  fs::path full = fs::absolute(fs::path(name), ec);
  if (ec) full = fs::path(name);
  return full.lexically_normal().string();
}

namespace {

// Both the hashed text and the key of gVouched, so a change of format here changes the ids
// computed for files. "/v/a.mp4" with 1200 bytes gives "/v/a.mp4|1200|" and then the time.
std::string StateText(std::string_view ANormalizedPath, int64_t ASize, std::string_view AModifiedUtc) {
  std::string text(ANormalizedPath);
  text += "|" + std::to_string(ASize) + "|";
  text += AModifiedUtc;
  return text;
}

struct TVouchedState {
  std::string Id;
  // Compared as an address and never dereferenced.
  const void* Owner = nullptr;
};

// Few entries (only files that were touched or moved), read on every id.
std::mutex gVouchedLock;
std::unordered_map<std::string, TVouchedState> gVouched;
// Stored only while gVouchedLock is held, so it follows each change of the table.
std::atomic<bool> gAnyVouched{false};

}  // namespace

// The plain hash: vouched states are not consulted, unlike in ComputeProjectFileId.
std::string ProjectFileIdOf(std::string_view ANormalizedPath, int64_t ASize, std::string_view AModifiedUtc) {
  return Format("%.8X", Fnv1aUtf16(StateText(ANormalizedPath, ASize, AModifiedUtc)));
}

namespace {

std::string FileIdOfStamp(const std::string& normalized, const FileStamp& stamp) {
  // A missing file still gets an id, from its path and size 0, but is never looked up among the
  // vouched states.
  const std::string state = StateText(normalized, stamp.exists ? stamp.size : 0, stamp.modifiedUtc);
  if (stamp.exists && gAnyVouched.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(gVouchedLock);
    const auto found = gVouched.find(state);
    if (found != gVouched.end()) return found->second.Id;
  }
  return Format("%.8X", Fnv1aUtf16(state));
}

}  // namespace

std::string ComputeProjectFileId(const fs::path& AFileName) {
  const std::string normalized = NormalizePath(AFileName.native());
  return FileIdOfStamp(normalized, ReadFileStamp(normalized));
}

std::string ComputeProjectFileId(const fs::path& AFileName, const FileStamp& AStamp) {
  // A name in another form is looked at again where its normal form leads.
  if (!InNormalForm(AFileName.native())) return ComputeProjectFileId(AFileName);
  return FileIdOfStamp(AFileName.native(), AStamp);
}

// "1A2B3C4D-2" gives "1A2B3C4D", while "1A2B3C4D-02" comes back whole. The result points into the
// caller's text and must not outlive it.
std::string_view BaseFileId(std::string_view AStoredId) {
  const size_t dash = AStoredId.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return AStoredId;
  return FileIdNamesState(AStoredId, AStoredId.substr(0, dash)) ? AStoredId.substr(0, dash) : AStoredId;
}

void VouchFileState(std::string_view ANormalizedPath, int64_t ASize, std::string_view AModifiedUtc,
                    std::string_view AId, const void* AOwner) {
  std::string state = StateText(ANormalizedPath, ASize, AModifiedUtc);
  std::lock_guard<std::mutex> guard(gVouchedLock);
  // The state's own id needs no entry.
  if (SameText(AId, Format("%.8X", Fnv1aUtf16(state)))) {
    // Any earlier entry goes too, whoever owned it, so that the hash applies again.
    gVouched.erase(state);
  } else {
    // A later vouch for the same state replaces both the id and the owner.
    gVouched[std::move(state)] = TVouchedState{std::string(AId), AOwner};
  }
  gAnyVouched.store(!gVouched.empty(), std::memory_order_release);
}

// Entries another owner has since taken over stay, because each holds only its latest owner.
void ForgetVouchedStates(const void* AOwner) {
  std::lock_guard<std::mutex> guard(gVouchedLock);
  for (auto i = gVouched.begin(); i != gVouched.end();)
    i = i->second.Owner == AOwner ? gVouched.erase(i) : std::next(i);
  gAnyVouched.store(!gVouched.empty(), std::memory_order_release);
}

bool FileIdNamesState(std::string_view AStoredId, std::string_view AComputedId) {
  if (AComputedId.empty() || AStoredId.size() < AComputedId.size() ||
      !SameText(AStoredId.substr(0, AComputedId.size()), AComputedId))
    return false;
  const std::string_view suffix = AStoredId.substr(AComputedId.size());
  if (suffix.empty()) return true;
  // The suffix is a dash and a decimal number without a leading zero: "-2" and "-10" pass, "-",
  // "-02" and "-2a" do not.
  return suffix.size() >= 2 && suffix[0] == '-' && suffix[1] != '0' &&
         suffix.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// "Gate: north?" becomes "Gate_ north_"; a name of nothing but blanks and periods becomes
// "NewProject".
std::string SanitizeProjectName(std::string_view AName) {
  std::string name = TrimText(AName);
  for (char& c : name)
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        c = '_';
        break;
      default:
        break;
    }
  name = TrimText(name);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name.empty() ? "NewProject" : name;
}

namespace {

// The bytes a lock file's name adds to its project file's ("." and ".lock"):
// a name that leaves room for them keeps the lock name every version uses.
constexpr size_t kLockNameBytes = 6;

// AName with ASuffix, the name shortened on a character boundary (and of
// the blanks and periods the cut leaves at its end) so that both fit
// maxBytes: a project name has no length limit, a file name has.
std::string FittedFileName(const std::string& AName, const std::string& ASuffix, size_t maxBytes) {
  // With 249 bytes allowed, ".crnproj" leaves 241 for the name. When the suffix leaves too little
  // room, the limit for the name is still one byte.
  std::string name(Utf8PrefixBytes(AName, maxBytes > ASuffix.size() + 1 ? maxBytes - ASuffix.size() : 1));
  if (name.size() < AName.size())
    while (name.size() > 1 && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  return name + ASuffix;
}

}  // namespace

// Tries "Gate.crnproj", then "Gate-2.crnproj" and so on. The name is looked up, not reserved: no
// file is created here.
fs::path UniqueProjectFileName(std::string_view AName, const fs::path& AFolder) {
  fs::path folder = AFolder.empty() ? GetProjectsFolder() : AFolder;
  std::string name = SanitizeProjectName(AName);
  // Links are not followed, so a link whose target is gone still counts as taken.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  const size_t maxBytes = FolderNameMaxBytes(folder) - kLockNameBytes;
  fs::path candidate = JoinPath(folder, FittedFileName(name, ".crnproj", maxBytes));
  // The counter is part of the suffix, so a long name gives up more of its own characters and the
  // number is never cut.
  for (int counter = 2; taken(candidate); ++counter)
    candidate = JoinPath(folder, FittedFileName(name, Format("-%d%s", counter, ".crnproj"), maxBytes));
  return candidate;
}

// The id becomes a folder name, so it is checked before it is joined to the path.
fs::path TempWorkspaceFolder(std::string_view AId) {
  if (!IsPlainName(AId))
    throw std::invalid_argument("Invalid project workspace id '" + std::string(AId) + "'.");
  return JoinPath(PrivateTempFolder(), std::string(AId));
}
