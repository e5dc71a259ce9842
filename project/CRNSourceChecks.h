#pragma once
// Whether a project's source file is still the file its entry knows: by its
// stamp (size and time) when that is as stored, and by its identity (a hash
// of sampled blocks) only when the stamp moved or no identity is stored, so
// an unchanged file costs one stat.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "project/CRNFileIdentity.h"
#include "project/CRNProjectIds.h"

enum class TCRNSourceState {
  Unchanged,  // the stamp is as stored
  SameBytes,  // the stamp moved, the bytes did not (touched, copied with new times)
  Changed,    // other bytes (rewritten, truncated, re-muxed)
  Writing,    // it changed while it was looked at: still being written
  Missing,
};

// What the entry knows of its source, and, when a run listed the file
// earlier, the stamp it had then.
struct TCRNSourceFacts {
  std::string FileName;
  int64_t Size = 0;
  std::string ModifiedUtc;
  TCRNFileIdentity Identity;
  crn::FileStamp Listed;  // Listed.exists false: not listed
  bool TakeIdentity = false;  // read the identity even with the stamp as stored, when none is known
};

struct TCRNSourceLook {
  TCRNSourceState State = TCRNSourceState::Missing;
  crn::FileStamp Stamp;       // the file as it is now
  TCRNFileIdentity Identity;  // of Stamp, when it was read
};

TCRNSourceLook LookAtSource(const TCRNSourceFacts& AFacts);

// The same for many files, side by side on up to AThreads threads, in
// AFacts' order. A stop leaves the files not yet looked at
// Missing, which changes nothing.
std::vector<TCRNSourceLook> LookAtSources(const std::vector<TCRNSourceFacts>& AFacts, int32_t AThreads,
                                          const std::atomic<bool>* AStop = nullptr);

struct TCRNProjectFile;

// The options of TCRNProject::MarkChangedSourceFilesStale, and what it found.
struct TCRNSourceCheck {
  int32_t Threads = 1;
  const std::atomic<bool>* Stop = nullptr;
  // The stamps the run listed its files with (by entry): a file that moved
  // on since is still being written, and one without an identity gets one
  // (an entry from before identities were kept).
  std::vector<std::pair<const TCRNProjectFile*, crn::FileStamp>> Listed;

  std::vector<TCRNProjectFile*> Writing;  // left as they were
  int32_t SameBytes = 0;                  // kept their results under a new stamp
};

class TCRNProject;

// Whether AFileName now holds the bytes AKnown names (false for an unknown
// identity, and for a file that changed while it was read), with the stamp
// it was read at.
bool HoldsKnownBytes(const TCRNFileIdentity& AKnown, const std::string& AFileName, crn::FileStamp& AStamp);

// Footage that moved: for each of ANewFiles (not in the project by name, at
// the stamps in AStamps) the entry whose source is missing and whose stored
// identity its bytes have, or null. An entry is matched at most once, so two
// copies of one file never become one; identities are read only for files
// whose size a missing entry has, side by side on up to AThreads threads.
std::vector<TCRNProjectFile*> MatchMovedSources(const TCRNProject& AProject, const std::vector<std::string>& ANewFiles,
                                                const std::vector<crn::FileStamp>& AStamps, int32_t AThreads,
                                                const std::atomic<bool>* AStop = nullptr);

// The word and the text the command reports for a file left because it was
// still being written.
inline constexpr const char* kStillBeingWrittenStatus = "still_being_written";
inline constexpr const char* kStillBeingWrittenText = "still being written; a later run takes it once it stops changing";
