#pragma once
// Whether a project's source file is still the file its entry knows: by its
// stamp (size and time) when that is as stored, and by its identity (a hash
// of sampled blocks) only when the stamp moved or no identity is stored, so
// an unchanged file costs one stat.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  std::vector<TCRNProjectFile*> Writing;  // marked still being written, id and stamp kept
  int32_t SameBytes = 0;                  // kept their results under a new stamp
};

class TCRNProject;

// Whether AFileName now holds the bytes AKnown names (false for an unknown
// identity, and for a file that changed while it was read), with the stamp
// it was read at.
bool HoldsKnownBytes(const TCRNFileIdentity& AKnown, const std::string& AFileName, crn::FileStamp& AStamp);

// An entry whose source is missing, as a search for it sees it: a copy, so
// the search runs on a worker while the project stays with its owner.
struct TCRNMissingSource {
  std::string FileId;
  std::string SourceFileName;
  int64_t FileSize = 0;
  std::string FileTimeUtc;
  TCRNFileIdentity Identity;
};

// Which of the files ANames (of sizes ASizes; with AListed, at the stamps a
// run listed them with) holds the bytes of each of AMissing.
struct TCRNMissingMatch {
  std::vector<ptrdiff_t> FileOf;       // per missing source: an index in ANames, or -1
  std::vector<TCRNSourceLook> Looks;   // per file: what was read (Identity unknown when it was not)
  int64_t IdentitiesRead = 0;
};
// A known identity is matched by the identities of the files whose size it
// has (no other file is read); an unknown one, of an entry written before
// identities were kept, by the file of its name at its stamp as stored,
// whose identity the entry then takes, only while no other such entry and no
// file of other bytes has that name and stamp (two files are never joined).
// A file goes to one entry at most, a file of the entry's own name first, so
// two copies of a video stay two.
// AProgress (may be empty) hears files read of files to read.
TCRNMissingMatch MatchMissingSources(const std::vector<TCRNMissingSource>& AMissing,
                                     const std::vector<std::string>& ANames, const std::vector<int64_t>& ASizes,
                                     const std::vector<crn::FileStamp>* AListed, int32_t AThreads,
                                     const std::atomic<bool>* AStop,
                                     const std::function<void(size_t, size_t)>& AProgress = {});

// Footage that moved: for each of ANewFiles (not in the project by name, at
// the stamps in AStamps) the entry whose source is missing and whose bytes it
// holds (an entry without an identity: the file of its name at its stamp as
// stored, when no other entry or file has that name and stamp), or none. An
// entry is matched at most once, so two copies of one file never become one;
// identities are read only for files whose size a missing entry has, side by
// side on up to AThreads threads.
struct TCRNMovedMatch {
  TCRNProjectFile* File = nullptr;  // null: no entry
  crn::FileStamp Stamp;             // the new file as its identity was read
  TCRNFileIdentity Identity;        // its identity, which an entry without one takes
};
std::vector<TCRNMovedMatch> MatchMovedSources(const TCRNProject& AProject, const std::vector<std::string>& ANewFiles,
                                              const std::vector<crn::FileStamp>& AStamps, int32_t AThreads,
                                              const std::atomic<bool>* AStop = nullptr);

// The word and the text the command reports for a file left because it was
// still being written.
inline constexpr const char* kStillBeingWrittenStatus = "still_being_written";
inline constexpr const char* kStillBeingWrittenText = "still being written; a later run takes it once it stops changing";
