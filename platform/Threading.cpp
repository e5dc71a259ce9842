#include "platform/Threading.h"

#include <exception>
#include <string>

namespace crn {

std::string ExceptionText(const std::exception_ptr& AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

void AutoResetEvent::Set() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FSignalled = true;
  }
  FCond.notify_one();
}

bool AutoResetEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(FLock);
  if (!FCond.wait_for(g, timeout, [&] { return FSignalled; })) return false;
  FSignalled = false;
  return true;
}

void AutoResetEvent::Wait() {
  std::unique_lock<std::mutex> g(FLock);
  FCond.wait(g, [&] { return FSignalled; });
  FSignalled = false;
}

int64_t TickCountMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TaskGroup::~TaskGroup() { WaitAll(); }

void TaskGroup::Start(std::function<void()> task) {
  FThreads.emplace_back([this, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(FLock);
      if (FFirstError.empty()) FFirstError = e.what()[0] ? e.what() : "Unknown error.";
    } catch (...) {
      std::lock_guard<std::mutex> g(FLock);
      if (FFirstError.empty()) FFirstError = "Unknown error.";
    }
  });
}

void TaskGroup::WaitAll() {
  for (auto& t : FThreads)
    if (t.joinable()) t.join();
  FThreads.clear();
}

std::string TaskGroup::FirstError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFirstError;
}

}  // namespace crn
