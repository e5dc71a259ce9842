#pragma once
// Coalesces the saves that changes ask for, the user's commands and the
// background's alike (a job's states, video metadata arriving one file at a
// time while a folder is added): the project is saved once a burst of
// requests has been quiet for QuietMs, or MaxDelayMs after the first request
// of a burst that does not end, and the archive is written and made durable
// on a thread of its own, so the main thread only prepares the index. A
// request when nothing changed writes nothing, and a project file that
// someone else saved since is never written over from here. A kill loses at
// most what changed within the delay; the file keeps its previous archive
// whole.
// A request stays pending until a write that holds it has landed: its own,
// or a save of the owner's that took it in (SavedThrough). A save that does
// not happen leaves it pending.
// Everything here but the write runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/Dispatcher.h"

class TCRNProject;
struct TCRNProjectArchiveSave;
namespace crn {
class EProjectReadOnly;
}  // namespace crn

class TCRNProjectAutoSave {
 public:
  struct TTiming {
    int32_t QuietMs = 1500;
    int32_t MaxDelayMs = 10000;
  };

  TCRNProjectAutoSave(crn::Dispatcher& ADispatcher, TTiming ATiming);
  explicit TCRNProjectAutoSave(crn::Dispatcher& ADispatcher) : TCRNProjectAutoSave(ADispatcher, TTiming()) {}
  // Waits for a running write; what was still pending is not saved.
  ~TCRNProjectAutoSave();
  TCRNProjectAutoSave(const TCRNProjectAutoSave&) = delete;
  TCRNProjectAutoSave& operator=(const TCRNProjectAutoSave&) = delete;

  // The project whose saves are coalesced; the previous one's running write
  // is waited for, and its pending request dropped (Flush first to keep it).
  void SetProject(TCRNProject* AProject);
  // A background change worth saving was made; ANowMs on a steady clock.
  void Request(uint64_t ANowMs);
  // As Request, due at once rather than after the quiet wait: the end of a
  // job, whose results belong on disk when the window says it finished.
  // Still written off the main thread, after a write that is running; a
  // save that fails is tried again after the usual wait, not at once.
  void RequestNow(uint64_t ANowMs);
  // Starts the save once it is due and no write runs.
  void Poll(uint64_t ANowMs);
  // Waits for a running write and takes its result; a pending request
  // stays pending (and is scheduled again).
  void Settle();
  // Settle, then a pending request is saved at once on this thread (throws
  // what the save throws, and the request stays pending).
  void Flush();
  // How many requests were made so far: an owner's save notes it before it
  // takes in the project, and tells SavedThrough once it has landed.
  uint64_t Requests() const { return FRequests; }
  // A save of the owner's own landed, holding everything asked for in the
  // first requests requests: pending only what was asked for since.
  void SavedThrough(uint64_t requests);
  // A save of the owner's own failed and the owner told the user: a retry
  // here that fails the same way is not told again.
  void NoteFailure(const std::string& error);

  TCRNProject* Project() const { return FProject; }
  bool Pending() const { return FPending; }
  bool Writing() const { return FWriter.joinable(); }
  // The write running now, or null: a caller may wait for it off the main
  // thread (TCRNProjectArchiveSave::WaitUntilRun), after which Flush takes
  // its result without waiting.
  std::shared_ptr<TCRNProjectArchiveSave> RunningWrite() const { return Writing() ? FSave : nullptr; }
  // Milliseconds from ANowMs until Poll has work; -1 when nothing is pending.
  int64_t DueInMs(uint64_t ANowMs) const;
  int64_t SavesWritten() const { return FSavesWritten; }

  // When Poll should be called next (the delay in milliseconds); the owner
  // arms a timer with it.
  std::function<void(int64_t ADelayMs)> OnSchedule;
  // A save failed; the text names the project file. The request stays
  // pending, so the next change or Flush tries again. A retry that fails
  // the same way is not told again until a save has succeeded.
  std::function<void(const std::string& AError)> OnError;
  // The project file was saved by someone else since the project read or
  // wrote it: nothing is written over it from here, the request stays
  // pending for a save the user decides on. Told once per project, until a
  // save succeeds.
  std::function<void()> OnChangedElsewhere;
  // The project file may not be written from here (crn::EProjectReadOnly:
  // another instance has it open, it is marked read-only, its folder takes
  // no lock): nothing is written, the request stays pending. Told as
  // OnChangedElsewhere is.
  std::function<void(const crn::EProjectReadOnly& refusal)> OnReadOnly;

  // Runs a background write on the writer thread; by default Run. Tests
  // hold a write here.
  using TWriteRunner = std::function<void(TCRNProjectArchiveSave& save)>;
  void SetWriteRunner(TWriteRunner runner);

 private:
  void Finish();
  void Schedule(uint64_t ANowMs);
  void Failed(const std::string& AError);
  void Succeeded();
  // A save landed: failures and notices are told afresh.
  void Landed();
  // Tells handler once, until a save succeeds.
  void TellOnce(bool& told, const std::function<void()>& handler);

  crn::Dispatcher& FDispatcher;
  TTiming FTiming;
  TCRNProject* FProject = nullptr;
  bool FPending = false;
  bool FDueNow = false;  // the pending request was asked for at once
  uint64_t FRequests = 0;
  uint64_t FFirstRequestMs = 0;
  uint64_t FLastRequestMs = 0;
  std::shared_ptr<TCRNProjectArchiveSave> FSave;
  std::thread FWriter;
  // Completions queued to the main thread find out through this whether the
  // write they report is still the running one.
  std::shared_ptr<uint64_t> FGeneration;
  int64_t FSavesWritten = 0;
  bool FFailing = false;  // the last save failed, and was told
  std::string FLastError;
  bool FChangedElsewhereTold = false;
  bool FReadOnlyTold = false;
  TWriteRunner FRunWrite;
};
