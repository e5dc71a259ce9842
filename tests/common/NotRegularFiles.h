#pragma once
// Names that stand where the program reads a file but hold none: a FIFO
// with no writer (open(2) for reading waits for one), a folder, a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

namespace crn::test {

// A FIFO at AName; false when it cannot be made.
inline bool MakeFifo(const std::filesystem::path& AName) { return ::mkfifo(AName.c_str(), 0600) == 0; }

// Runs AAttempt on a thread of its own and gives what it returned. An
// attempt still held after a minute is taken for a hang: the FIFO (when
// given) is opened for writing, which lets a reader stuck waiting for a
// writer go on, and "hung" is returned.
inline std::string OutcomeWithoutHanging(const std::function<std::string()>& AAttempt,
                                         const std::filesystem::path& AFifo = {}) {
  std::future<std::string> outcome = std::async(std::launch::async, AAttempt);
  if (outcome.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return outcome.get();
  if (!AFifo.empty()) {
    const int writer = ::open(AFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  outcome.wait();
  return "hung";
}

}  // namespace crn::test
