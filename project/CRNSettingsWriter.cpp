/*
 * Writes settings texts to disk, either on a background thread that takes the newest posted text
 * or at once on the caller's thread. Each text gets a rising ticket under FLock, and the write
 * itself runs under FWriteLock, where a text older than the one last written to its file is
 * dropped. The two locks are not held together, so posting does not wait for the disk.
 */
#include "project/CRNSettingsWriter.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "platform/TextFiles.h"
#include "platform/Threading.h"

namespace crn {

namespace fs = std::filesystem;

TCRNSettingsWriter::TCRNSettingsWriter() : FWrite(&TCRNSettingsWriter::WriteSettingsFile) {}

TCRNSettingsWriter::~TCRNSettingsWriter() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  // A text still waiting is written before the thread ends, since Run returns only once FPending
  // is empty.
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TCRNSettingsWriter::WriteSettingsFile(const fs::path& AFile, std::string_view AText) {
  std::error_code ec;
  fs::create_directories(AFile.parent_path(), ec);  // a failure surfaces as the write's error
  WriteTextFileWithBomAtomic(AFile, AText);
}

void TCRNSettingsWriter::Post(fs::path AFile, std::string AText) {
  {
    std::lock_guard lock(FLock);
    // Replaces whatever still waits: three posts during one write lead to one more write, of the
    // third text.
    FPending = TPending{std::move(AFile), std::move(AText), ++FLastTicket};
    // Started on first need: a program that never changes its settings
    // keeps no thread for them.
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  }
  FWake.notify_one();
}

void TCRNSettingsWriter::WriteNow(const fs::path& AFile, std::string_view AText) {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(FLock);
    ticket = ++FLastTicket;
    if (FPending && FPending->File == AFile) FPending.reset();
  }
  // Dropping the waiting text may be all that Flush was waiting for.
  FIdle.notify_all();
  std::lock_guard write(FWriteLock);
  // A failure here reaches the caller as an exception, not the failure handler.
  Write(AFile, AText, ticket);
}

bool TCRNSettingsWriter::Pending() const {
  std::lock_guard lock(FLock);
  return FPending.has_value();
}

void TCRNSettingsWriter::Flush() {
  std::unique_lock lock(FLock);
  FIdle.wait(lock, [this] { return !FPending && !FWriting; });
}

void TCRNSettingsWriter::SetFailureHandler(TFailureHandler AHandler) {
  std::lock_guard lock(FFailureLock);
  FOnFailure = std::move(AHandler);
}

void TCRNSettingsWriter::SetWriteFunction(TWriteFile AWrite) {
  std::lock_guard write(FWriteLock);
  FWrite = std::move(AWrite);
}

int64_t TCRNSettingsWriter::BackgroundWrites() const {
  std::lock_guard lock(FLock);
  return FBackgroundWrites;
}

// The caller must hold FWriteLock, which guards the tickets, FWrite and FFailing.
void TCRNSettingsWriter::Write(const fs::path& AFile, std::string_view AText, uint64_t ATicket) {
  // A text taken later has been written already: this older one must not
  // land on top of it.
  auto& written = FWrittenTickets[AFile];
  // Say Run took ticket 4 and WriteNow then wrote ticket 5 first: 4 < 5, so 4 is skipped.
  if (ATicket < written) return;
  FWrite(AFile, AText);
  written = ATicket;
  FFailing = false;
}

void TCRNSettingsWriter::Run() {
  for (;;) {
    TPending pending;
    {
      std::unique_lock lock(FLock);
      FWake.wait(lock, [this] { return FPending.has_value() || FStop; });
      if (!FPending) return;  // stopping, and nothing waits
      pending = std::move(*FPending);
      FPending.reset();
      // Set under the same lock that empties FPending, so Flush cannot see both clear in between.
      FWriting = true;
    }
    std::optional<std::string> failure;
    {
      std::lock_guard write(FWriteLock);
      try {
        Write(pending.File, pending.Text, pending.Ticket);
      } catch (...) {
        // Only the first failure in a row is reported; a successful write arms the report again.
        if (!FFailing) failure = ExceptionText(std::current_exception());
        FFailing = true;
      }
    }
    // Told before the write counts as done, so that whoever flushed hears
    // of it first.
    if (failure) Report(*failure);
    {
      std::lock_guard lock(FLock);
      FWriting = false;
      ++FBackgroundWrites;
    }
    FIdle.notify_all();
  }
}

// The handler must not call Flush: on the writer's thread FWriting is still set, and the wait
// would not end.
void TCRNSettingsWriter::Report(const std::string& AMessage) {
  std::lock_guard lock(FFailureLock);
  if (FOnFailure)
    FOnFailure(AMessage);
  else
    std::fprintf(stderr, "Settings could not be saved: %s\n", AMessage.c_str());
}

}  // namespace crn
