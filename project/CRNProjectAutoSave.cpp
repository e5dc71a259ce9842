#include "project/CRNProjectAutoSave.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/Threading.h"
#include "project/CRNProjectLocks.h"
#include "project/CRNProjectModel.h"

TCRNProjectAutoSave::TCRNProjectAutoSave(crn::Dispatcher& ADispatcher, TTiming ATiming)
    : FDispatcher(ADispatcher),
      FTiming(ATiming),
      FGeneration(std::make_shared<uint64_t>(0)),
      FRunWrite([](TCRNProjectArchiveSave& save) { save.Run(); }) {}

TCRNProjectAutoSave::~TCRNProjectAutoSave() {
  ++*FGeneration;
  if (FWriter.joinable()) FWriter.join();
}

void TCRNProjectAutoSave::SetProject(TCRNProject* AProject) {
  if (AProject == FProject) return;
  ++*FGeneration;
  if (FWriter.joinable()) FWriter.join();
  FSave.reset();  // the write finished; the project it was for has moved on
  FPending = false;
  FDueNow = false;
  FFailing = false;
  FLastError.clear();
  FChangedElsewhereTold = false;
  FReadOnlyTold = false;
  FProject = AProject;
}

void TCRNProjectAutoSave::SetWriteRunner(TWriteRunner runner) { FRunWrite = std::move(runner); }

void TCRNProjectAutoSave::Failed(const std::string& AError) {
  FPending = true;  // try again with the next change or Flush
  // A retry that fails the same way again is not news.
  if (FFailing && AError == FLastError) return;
  FFailing = true;
  FLastError = AError;
  if (OnError) OnError(AError);
}

void TCRNProjectAutoSave::NoteFailure(const std::string& error) {
  FFailing = true;
  FLastError = error;
}

void TCRNProjectAutoSave::Succeeded() {
  ++FSavesWritten;
  Landed();
}

void TCRNProjectAutoSave::Landed() {
  FFailing = false;
  FLastError.clear();
  FChangedElsewhereTold = false;
  FReadOnlyTold = false;
}

void TCRNProjectAutoSave::TellOnce(bool& told, const std::function<void()>& handler) {
  if (!std::exchange(told, true) && handler) handler();
}

void TCRNProjectAutoSave::Request(uint64_t ANowMs) {
  if (!FProject) return;
  if (!FPending) FFirstRequestMs = ANowMs;
  FPending = true;
  ++FRequests;
  FLastRequestMs = ANowMs;
  Schedule(ANowMs);
}

void TCRNProjectAutoSave::RequestNow(uint64_t ANowMs) {
  if (!FProject) return;
  FDueNow = true;
  Request(ANowMs);
}

int64_t TCRNProjectAutoSave::DueInMs(uint64_t ANowMs) const {
  if (!FPending) return -1;
  if (FDueNow) return 0;
  const uint64_t quiet = FLastRequestMs + static_cast<uint64_t>(FTiming.QuietMs);
  const uint64_t latest = FFirstRequestMs + static_cast<uint64_t>(FTiming.MaxDelayMs);
  const uint64_t due = std::min(quiet, latest);
  return due > ANowMs ? static_cast<int64_t>(due - ANowMs) : 0;
}

void TCRNProjectAutoSave::Schedule(uint64_t ANowMs) {
  // A running write reschedules when it finishes.
  if (FPending && !Writing() && OnSchedule) OnSchedule(DueInMs(ANowMs));
}

void TCRNProjectAutoSave::Poll(uint64_t ANowMs) {
  if (!FProject || !FPending || Writing()) return;
  if (DueInMs(ANowMs) > 0) {
    Schedule(ANowMs);
    return;
  }
  if (!FProject->HasUnsavedChanges()) {
    FPending = false;
    FDueNow = false;
    return;
  }
  if (FProject->ProjectFileChangedElsewhere()) {
    // Stays pending: what becomes of the change is the user's to say.
    TellOnce(FChangedElsewhereTold, OnChangedElsewhere);
    return;
  }
  FPending = false;
  FDueNow = false;  // a failure below waits as any request does
  // A bare index worked in place is rewritten as JSON in a moment; only an
  // archive is written on the worker (and never under an index's name).
  // Nothing is written when either throws; the request waits for the next
  // change or Flush.
  try {
    if (FProject->SavesToIndexFile()) {
      FProject->Save();
      Succeeded();
      return;
    }
    FSave = FProject->BeginArchiveSave(FProject->ProjectFileName());
  } catch (const crn::EProjectReadOnly& refusal) {
    // Expected while the other instance has it open, or the file is
    // read-only here: no failure.
    FPending = true;
    if (!std::exchange(FReadOnlyTold, true) && OnReadOnly) OnReadOnly(refusal);
    return;
  } catch (const std::exception& e) {
    Failed(e.what());
    return;
  }
  const std::weak_ptr<uint64_t> generation = FGeneration;
  const uint64_t mine = ++*FGeneration;
  FWriter = std::thread([this, save = FSave, run = FRunWrite, generation, mine] {
    run(*save);
    FDispatcher.Queue([this, generation, mine] {
      const auto current = generation.lock();
      if (current && *current == mine) Finish();
    });
  });
}

void TCRNProjectAutoSave::Finish() {
  if (FWriter.joinable()) FWriter.join();
  std::shared_ptr<TCRNProjectArchiveSave> save = std::move(FSave);
  if (!save || !FProject) return;
  ++*FGeneration;
  try {
    FProject->FinishArchiveSave(*save);
  } catch (...) {
    Failed(crn::ExceptionText(std::current_exception()));
    return;
  }
  Succeeded();
  if (FPending) {
    // Requests that came in during the write: start the quiet wait afresh.
    FFirstRequestMs = FLastRequestMs;
    Schedule(FLastRequestMs);
  }
}

void TCRNProjectAutoSave::Settle() {
  if (FWriter.joinable() || FSave) Finish();
}

void TCRNProjectAutoSave::Flush() {
  Settle();
  if (!FPending || !FProject) return;
  FProject->Save();  // a failure leaves the request pending
  FPending = false;
  FDueNow = false;
  Succeeded();
}

void TCRNProjectAutoSave::SavedThrough(uint64_t requests) {
  if (FRequests == requests) FPending = FDueNow = false;
  Landed();
}
