#pragma once
// Writes the settings file on a thread of its own, so that the window never
// waits for the disk. Each Post replaces the text that still waits (the
// newest wins; a burst of changes costs one write), and each write replaces
// the file atomically and durably, as a write on the calling thread would.
// A write made at once (WriteNow) is ordered with the thread's: it drops an
// older text that waits for the same file, waits for a write in progress,
// and no text handed over before it is written after it.
// The destructor writes what still waits before it joins the thread, so
// nothing posted is lost when the program ends.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace crn {

class TCRNSettingsWriter {
 public:
  // Writes the whole file; throws on failure.
  using TWriteFile = std::function<void(const std::filesystem::path& AFile, std::string_view AText)>;
  // Told of a failed background write, on the writer's thread.
  using TFailureHandler = std::function<void(const std::string& AMessage)>;

  // The default write creates the folder and writes the UTF-8 text after a
  // byte-order mark, atomically (WriteTextFileWithBomAtomic).
  TCRNSettingsWriter();
  ~TCRNSettingsWriter();
  TCRNSettingsWriter(const TCRNSettingsWriter&) = delete;
  TCRNSettingsWriter& operator=(const TCRNSettingsWriter&) = delete;

  static void WriteSettingsFile(const std::filesystem::path& AFile, std::string_view AText);

  // Queues AText to be written to AFile on the writer's thread; returns at once.
  void Post(std::filesystem::path AFile, std::string AText);
  // Writes on the calling thread, after a write in progress; an older text
  // waiting for the same file is dropped. Throws what the write throws.
  void WriteNow(const std::filesystem::path& AFile, std::string_view AText);
  // Returns once nothing posted waits or is being written.
  void Flush();
  // A posted text waits for the thread (not yet taken up by a write).
  bool Pending() const;

  // A run of failed background writes is reported once, with the first
  // failure's message; a write that succeeds ends the run. Without a
  // handler the report goes to standard error. The handler is never called
  // after SetFailureHandler returned with another one.
  void SetFailureHandler(TFailureHandler AHandler);
  // Replaces the write itself (tests hold or watch it).
  void SetWriteFunction(TWriteFile AWrite);
  // Background writes finished so far, failed ones included.
  int64_t BackgroundWrites() const;

 private:
  struct TPending {
    std::filesystem::path File;
    std::string Text;
    uint64_t Ticket = 0;  // the order in which texts were handed over
  };

  void Run();
  void Write(const std::filesystem::path& AFile, std::string_view AText, uint64_t ATicket);
  void Report(const std::string& AMessage);

  mutable std::mutex FLock;  // guards the fields below it up to FThread
  std::condition_variable FWake;
  std::condition_variable FIdle;
  std::optional<TPending> FPending;
  bool FWriting = false;
  bool FStop = false;
  uint64_t FLastTicket = 0;
  int64_t FBackgroundWrites = 0;
  std::thread FThread;

  std::mutex FWriteLock;  // held through every write, never together with FLock
  TWriteFile FWrite;
  std::map<std::filesystem::path, uint64_t> FWrittenTickets;  // newest text written, per file
  bool FFailing = false;  // under FWriteLock

  std::mutex FFailureLock;
  TFailureHandler FOnFailure;
};

}  // namespace crn
