// The settings' writer thread: the newest text wins, a write made at once is
// ordered with the thread's, nothing posted is lost when the writer goes,
// and a run of failures is reported once.
// ctest-file-labels: threaded
#include "project/CRNSettingsWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/TextFiles.h"
#include "project/CRNAppSettings.h"
#include "tests/project/ProjectTestSupport.h"

namespace crn::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the disk: keeps every write's text and thread, can hold
// the writes until released, and fails the texts it is told to fail.
class RecordedWrites {
 public:
  TCRNSettingsWriter::TWriteFile Function() {
    return [this](const fs::path& AFile, std::string_view AText) {
      std::unique_lock lock(FLock);
      FEntered.push_back(std::string(AText));
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return !FHeld; });
      FThreads.push_back(std::this_thread::get_id());
      if (AText.rfind("fail", 0) == 0) throw std::runtime_error("disk refused " + std::string(AText));
      TCRNSettingsWriter::WriteSettingsFile(AFile, AText);
      FWritten.push_back(std::string(AText));
    };
  }
  void Hold() {
    std::lock_guard lock(FLock);
    FHeld = true;
  }
  void Release() {
    std::lock_guard lock(FLock);
    FHeld = false;
    FChanged.notify_all();
  }
  // Waits until a write of this text has begun (it may be held there).
  void WaitEntered(const std::string& AText) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return std::find(FEntered.begin(), FEntered.end(), AText) != FEntered.end(); });
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(FLock);
    return FWritten;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(FLock);
    return FThreads;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = false;
  std::vector<std::string> FEntered;
  std::vector<std::string> FWritten;
  std::vector<std::thread::id> FThreads;
};

std::string OnDisk(const fs::path& AFile) { return ReadTextFile(AFile); }

TEST(SettingsWriter, TextsPostedDuringAWriteBecomeOneWriteOfTheNewest) {
  ScratchDir scratch;
  const fs::path file = scratch / "config/settings.json";
  RecordedWrites disk;
  TCRNSettingsWriter writer;
  writer.SetWriteFunction(disk.Function());
  disk.Hold();
  writer.Post(file, "1");
  disk.WaitEntered("1");
  for (const char* text : {"2", "3", "4"}) writer.Post(file, text);
  disk.Release();
  writer.Flush();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(writer.BackgroundWrites(), 2);
  EXPECT_EQ(OnDisk(file), "4");
  for (std::thread::id id : disk.Threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(SettingsWriter, AWriteMadeAtOnceFollowsTheRunningWriteAndDropsTheOlderText) {
  ScratchDir scratch;
  const fs::path file = scratch / "settings.json";
  RecordedWrites disk;
  TCRNSettingsWriter writer;
  writer.SetWriteFunction(disk.Function());
  disk.Hold();
  writer.Post(file, "old running");
  disk.WaitEntered("old running");
  writer.Post(file, "old waiting");
  std::thread now([&] { writer.WriteNow(file, "new"); });
  // The held write cannot take the waiting text: only the write made at
  // once drops it.
  while (writer.Pending()) std::this_thread::yield();
  disk.Release();
  now.join();
  writer.Flush();
  // The running write could not be undone; the waiting one never landed on
  // top of the newer text.
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"old running", "new"}));
  EXPECT_EQ(OnDisk(file), "new");
}

TEST(SettingsWriter, WhatWaitsIsWrittenBeforeTheWriterGoes) {
  ScratchDir scratch;
  const fs::path file = scratch / "settings.json";
  RecordedWrites disk;
  {
    TCRNSettingsWriter writer;
    writer.SetWriteFunction(disk.Function());
    disk.Hold();
    writer.Post(file, "first");
    disk.WaitEntered("first");
    writer.Post(file, "last");
    disk.Release();
  }
  EXPECT_EQ(disk.Written().back(), "last");
  EXPECT_EQ(OnDisk(file), "last");

  // The settings object writes what it posted as it goes (the program's exit).
  UserFoldersInScratch folders;
  {
    TCRNAppSettings settings;
    settings.LastVideoFileName = "/videos/last.mp4";
    settings.SaveSettingsInBackground();
  }
  TCRNAppSettings reread;
  reread.LoadSettings();
  EXPECT_EQ(reread.LastVideoFileName, "/videos/last.mp4");
}

TEST(SettingsWriter, ARunOfFailuresIsReportedOnceAndASuccessEndsIt) {
  ScratchDir scratch;
  const fs::path file = scratch / "settings.json";
  RecordedWrites disk;
  TCRNSettingsWriter writer;
  writer.SetWriteFunction(disk.Function());
  std::mutex lock;
  std::vector<std::string> reports;
  writer.SetFailureHandler([&](const std::string& AMessage) {
    std::lock_guard guard(lock);
    reports.push_back(AMessage);
  });
  const auto post = [&](const char* AText) {
    writer.Post(file, AText);
    writer.Flush();
  };
  const auto reported = [&] {
    std::lock_guard guard(lock);
    return reports;
  };
  post("fail 1");
  post("fail 2");
  post("fail 3");
  EXPECT_EQ(reported(), (std::vector<std::string>{"disk refused fail 1"}));
  post("fine");
  post("fail 4");
  EXPECT_EQ(reported(), (std::vector<std::string>{"disk refused fail 1", "disk refused fail 4"}));
  EXPECT_EQ(OnDisk(file), "fine");

  // After the handler is taken away, nothing reaches it.
  writer.SetFailureHandler({});
  post("fine again");
  post("fail 5");
  EXPECT_EQ(reported().size(), 2u);
}

TEST(SettingsWriter, ASettingsFileThatCannotBeWrittenIsReportedFromTheBackground) {
  UserFoldersInScratch folders;
  TCRNAppSettings settings;
  // A plain file where the settings' folder should be.
  fs::create_directories(settings.FileName().parent_path().parent_path());
  fs::remove_all(settings.FileName().parent_path());
  { std::ofstream(settings.FileName().parent_path()) << "not a folder"; }
  std::mutex lock;
  std::vector<std::string> reports;
  settings.SetBackgroundSaveFailureHandler([&](const std::string& AMessage) {
    std::lock_guard guard(lock);
    reports.push_back(AMessage);
  });
  settings.SaveSettingsInBackground();
  settings.SaveSettingsInBackground();
  settings.FlushSettings();
  std::lock_guard guard(lock);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(settings.FileName().parent_path().string()), std::string::npos) << reports[0];
}

}  // namespace
}  // namespace crn::test
