// The reader that reads the shown file's result off the main thread: only
// the newest request is delivered, with the facts of its result; failures
// come with their reason, and a cancelled read is never delivered.
#include "ui/CRNResultReader.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "motion/QZMotionResultFile.h"
#include "platform/Dispatcher.h"
#include "platform/ConvertError.h"
#include "platform/TextFiles.h"
#include "tests/common/Fixtures.h"

namespace fs = std::filesystem;

namespace crn {
namespace {

// A saved motion result of AEvents events and ASamples samples.
fs::path SaveResult(const fs::path& AFile, int AEvents, int ASamples) {
  TQZMotionAnalysisResult r;
  r.DurationMs = 3600000;
  r.MotionComplete = true;
  for (int i = 0; i < ASamples; ++i) r.AddSample({i * 40, i, i % 5 == 0, 1.5 + i % 7, 0.25 * (i % 3)});
  for (int i = 0; i < AEvents; ++i) {
    auto e = std::make_unique<TQZMotionEvent>();
    e->StartTimeMs = i * 10000;
    e->EndTimeMs = i * 10000 + 5000;
    r.Events().push_back(std::move(e));
  }
  SaveMotionAnalysisResultFile(&r, AFile);
  return AFile;
}

TCRNFileResultRequest Request(const fs::path& AMotionFile) {
  TCRNFileResultRequest request;
  request.FileId = "F1";
  request.SourceFileName = (AMotionFile.parent_path() / "missing.mp4").string();
  request.MotionPath = AMotionFile;
  return request;
}

// ctest-labels: threaded
TEST(ResultReader, OnlyTheNewestRequestIsDelivered) {
  test::ScratchDir dir;
  // The first read is long enough to be under way when the second comes.
  const fs::path large = SaveResult(dir / "large.motion.json", 3, 400000);
  const fs::path small = SaveResult(dir / "small.motion.json", 1, 10);
  const fs::path broken = dir / "broken.motion.json";
  WriteFileAtomic(broken, "{\"events\":[");

  RunLoopDispatcher dispatcher;
  std::vector<uint64_t> delivered;
  std::vector<size_t> events;
  std::vector<std::string> errors;
  TCRNResultReader reader(dispatcher, [&](TCRNResultReadDone& ADone) {
    delivered.push_back(ADone.Generation);
    // Read through a const result: a non-const access would count as a change.
    events.push_back(ADone.Read.Result ? std::as_const(*ADone.Read.Result).Events().size() : 0);
    errors.push_back(ADone.Error);
    // A read comes with the facts of its own result, worked out in full.
    if (ADone.Read.Result) {
      EXPECT_TRUE(ADone.Facts && ADone.Facts->Describes(ADone.Read.Result.get()));
    } else {
      EXPECT_EQ(ADone.Facts, nullptr);
    }
  });
  auto settle = [&] {
    EXPECT_TRUE(dispatcher.RunUntil([&] { return !reader.Pending(); }, std::chrono::seconds(60)));
    dispatcher.ProcessPending();
  };

  EXPECT_FALSE(reader.Pending());
  reader.Start(Request(large));
  const uint64_t newest = reader.Start(Request(small));
  EXPECT_TRUE(reader.Pending());
  settle();
  EXPECT_EQ(delivered, std::vector<uint64_t>{newest});
  EXPECT_EQ(events, std::vector<size_t>{1});
  EXPECT_EQ(errors, std::vector<std::string>{""});

  // A file that is no result arrives with the reason.
  const uint64_t failing = reader.Start(Request(broken));
  settle();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1], failing);
  EXPECT_EQ(errors[1], "Invalid motion analysis JSON.");

  // A cancelled read is dropped; the next one is delivered alone.
  reader.Start(Request(large));
  reader.Cancel();
  EXPECT_FALSE(reader.Pending());
  const uint64_t after = reader.Start(Request(small));
  settle();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[2], after);

  // Shut down with a read under way: nothing more is delivered.
  reader.Start(Request(large));
  reader.Shutdown();
  dispatcher.ProcessPending();
  EXPECT_EQ(delivered.size(), 3u);
}

// A command's read behind the box: a quick read just returns; a read that
// takes long shows the box, whose Cancel stops it; a damaged file's error
// reaches the caller.
// ctest-labels: threaded
TEST(ResultReadBehindBox, ReturnsStopsOnCancelAndPassesErrorsOn) {
  bool stopped = true;
  auto quick = ReadResultBehindBox(
      nullptr, "Ai Scan", "gate.mp4",
      [](const std::atomic<bool>&) { return std::make_unique<TQZMotionAnalysisResult>(); }, stopped);
  EXPECT_TRUE(quick);
  EXPECT_FALSE(stopped);

  // The read goes on until it is told to stop (the bound only catches a hang).
  std::atomic<bool> sawStop{false};
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->objectName() != "ResultReadProgress") return;
    press.stop();
    EXPECT_TRUE(box->labelText().contains("gate.mp4"));
    QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
  });
  press.start(5);
  auto cancelled = ReadResultBehindBox(
      nullptr, "Ai Scan", "gate.mp4",
      [&](const std::atomic<bool>& AStop) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!AStop.load() && std::chrono::steady_clock::now() < giveUp)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = AStop.load();
        return std::unique_ptr<TQZMotionAnalysisResult>();
      },
      stopped);
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(sawStop);

  EXPECT_THROW(ReadResultBehindBox(
                   nullptr, "Ai Scan", "gate.mp4",
                   [](const std::atomic<bool>&) -> std::unique_ptr<TQZMotionAnalysisResult> {
                     throw EConvertError("Invalid motion analysis JSON.");
                   },
                   stopped),
               EConvertError);
}

}  // namespace
}  // namespace crn
