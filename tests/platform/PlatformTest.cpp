/*
 * Checks the platform layer against the real system: files in scratch folders, threads,
 * environment variables and a loaded shared library. The write tests share one pattern: they write
 * through the atomic functions, read the raw bytes back, then count the folder's entries to show
 * that no helper file stayed behind. The thread tests let this thread play the main thread, so it
 * has to run queued work before it joins a waiting worker. Several tests change state that belongs
 * to the whole process (file size limit, signal handler, locale, environment), so they must not
 * run beside other tests in one process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <functional>
#include <set>
#include <thread>

#include "platform/Dispatcher.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileDescriptor.h"
#include "platform/Folders.h"
#include "platform/Guid.h"
#include "platform/IsoTime.h"
#include "platform/LockedTemporary.h"
#include "platform/Numbers.h"
#include "platform/Sha256.h"
#include "platform/TextFiles.h"
#include "platform/Threading.h"
#include "tests/common/Fixtures.h"
#include "tests/common/NotRegularFiles.h"

namespace fs = std::filesystem;
using namespace crn;

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemporary) {
  test::ScratchDir dir;
  // Nothing here creates sub/folder, so the first write has to make the missing parents itself.
  fs::path target = dir / "sub/folder/result.json";
  WriteFileAtomic(target, "first");
  WriteFileAtomic(target, "second");
  EXPECT_EQ(ReadFileBytes(target), "second");
  // The target is the one entry expected; a leftover temporary or lock file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  WriteTextFileWithBomAtomic(target, "x");
  // The raw read shows the three bytes of the byte order mark and then x; the text read below
  // drops the mark. In the literal, x ends the last escape because it is no hex digit; a letter
  // from a to f would be taken into it.
  EXPECT_EQ(ReadFileBytes(target), "\xEF\xBB\xBFx");
  EXPECT_EQ(ReadTextFile(target), "x");
}

TEST(AtomicWrite, FailedReplaceKeepsOldContentAndRemovesTemporary) {
  test::ScratchDir dir;
  // The target is a non-empty directory: the rename must fail.
  fs::path target = dir / "target";
  fs::create_directories(target / "inside");
  EXPECT_THROW(WriteFileAtomic(target, "new"), std::system_error);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The iterator does not descend, so "inside" is not counted and the target alone gives 1.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "temporary left";

  if (::geteuid() != 0) {  // root ignores permission bits
    fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(locked / "f.json") << "old";
    // Without the write bit no new entry can be made in the folder, while f.json itself stays
    // writable. A write in place would succeed here, so the expected error shows that the write
    // goes through a new file.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(WriteFileAtomic(locked / "f.json", "new"), std::system_error);
    EXPECT_EQ(ReadFileBytes(locked / "f.json"), "old");
  }
}

// A write that fails half-way (here the file size limit) must leave the old
// file as it was: only a write into a temporary can promise that.
TEST(AtomicWrite, AWriteCutShortLeavesTheOldFileIntact) {
  test::ScratchDir dir;
  const fs::path target = dir / "settings.json";
  const std::string old(1000, 'o');
  WriteFileAtomic(target, old);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // 16 KiB lies between the old content (1000 bytes) and the new (64 KiB), so the first write
  // passes and the second breaks off part-way. Lowering the soft limit alone lets an ordinary user
  // raise it again afterwards.
  limited.rlim_cur = 16 * 1024;
  // Past the limit write(2) fails with EFBIG instead of ending the process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The outcome is noted here and checked once limit and signal handler are restored, so that a
  // failure report sent to a file is not cut by the limit as well.
  bool threw = false;
  try {
    WriteFileAtomic(target, std::string(64 * 1024, 'n'));
  } catch (const std::system_error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadFileBytes(target), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1) << "temporary left";
}

// A name the file system takes is written, however long: the temporary
// beside it (and its lock file) is cut to fit, at a character boundary.
TEST(AtomicWrite, NamesUpToTheFileSystemsLimitAreWritten) {
  test::ScratchDir dir;
  std::string accented;
  while (accented.size() + 2 <= 250) accented += "\xC3\xA9";  // "é", two bytes each
  // Both names have exactly 255 bytes: the loop stops at 250 bytes (125 characters of two bytes),
  // and ".json" adds 5.
  for (const std::string& name : {std::string(255, 'n'), accented + ".json"}) {
    WriteFileAtomic(dir / name, "whole");
    EXPECT_EQ(ReadFileBytes(dir / name), "whole");
    const std::string temporary = TemporaryNameBeside(dir / name).filename().string();
    // The lock file appends 5 bytes to the temporary's name, which leaves the temporary at most
    // 250.
    EXPECT_LE(temporary.size() + std::string(".lock").size(), 255u) << temporary;
    EXPECT_TRUE(IsTemporaryBesideName(temporary)) << temporary;
    // Cut between characters: the kept part is the name's own start.
    const size_t kept = temporary.size() - 38 - 4;
    EXPECT_EQ(temporary.substr(0, kept), name.substr(0, kept));
    // name[kept] is the first byte left out. UTF-8 continuation bytes have the form 10xxxxxx: 0xA9
    // & 0xC0 is 0x80, so a cut before it would split a character, while the lead byte 0xC3 gives
    // 0xC0 and passes.
    EXPECT_NE(static_cast<unsigned char>(name[kept]) & 0xC0, 0x80) << "cut inside a character";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2) << "temporary left";
  EXPECT_EQ(TemporaryNameBeside(dir / "short.json").filename().string().substr(0, 10), "short.json");
}

TEST(Files, ReadMissingFileNamesIt) {
  try {
    ReadFileBytes("/nonexistent/corvanel.json");
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/corvanel.json"), std::string::npos);
  }
}

// A FIFO, folder or device where a file is read by name is refused at once:
// the open never waits for a FIFO's writer, and a device is never read.
TEST(Files, OnlyRegularFilesAreRead) {
  test::ScratchDir dir;
  ASSERT_TRUE(test::MakeFifo(dir / "fifo.json"));
  fs::create_directories(dir / "folder.json");
  std::ofstream(dir / "plain.json") << "{}";
  // Stays false throughout, so "stopped" could appear as a result only if a read wrongly reported
  // a stop.
  const std::atomic<bool> noStop{false};
  for (const fs::path& name : {dir / "fifo.json", dir / "folder.json", fs::path("/dev/zero")}) {
    SCOPED_TRACE(name);
    const int fd = OpenRegularFileForReading(name);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EINVAL);
    if (fd >= 0) ::close(fd);
    const std::function<std::string()> readers[] = {
        [&] { return ReadFileBytes(name); }, [&] { return ReadTextFile(name); },
        [&] { return ReadFileBytes(name, noStop).value_or("stopped"); }};
    for (const auto& read : readers) {
      // Success and error both become text, so a single comparison covers them, and an unexpected
      // read shows what it returned.
      const std::string outcome = test::OutcomeWithoutHanging(
          [&]() -> std::string {
            try {
              return "read " + read();
            } catch (const std::system_error& e) {
              return e.what();
            }
          },
          name);
      // rfind with position 0 tests for a prefix; the system's own error text may follow it.
      EXPECT_EQ(outcome.rfind("Cannot read '" + name.string() + "': not a regular file", 0), 0u) << outcome;
    }
  }
  const int fd = OpenRegularFileForReading(dir / "plain.json");
  EXPECT_GE(fd, 0);
  char bytes[4] = {};
  // Asks for 4 bytes of a 2-byte file: the answer 2 shows that the descriptor is readable and
  // still at the start.
  EXPECT_EQ(::read(fd, bytes, sizeof bytes), 2);
  ::close(fd);
  EXPECT_EQ(ReadFileBytes(dir / "plain.json"), "{}");
}

// A size-limited read takes a file up to its limit and refuses a larger one
// before reading it, or as soon as it grows past the limit while being read
// (a file of /proc reports no size), with the stop variant alike.
TEST(Files, SizeLimitedReadsRefuseLargerFiles) {
  test::ScratchDir dir;
  const fs::path file = dir / "ten.json";
  std::ofstream(file) << "0123456789";
  const std::atomic<bool> noStop{false};
  // The limit is inclusive: 10 bytes pass a limit of 10.
  EXPECT_EQ(ReadFileBytesAtMost(file, 10), "0123456789");
  EXPECT_EQ(ReadFileBytesAtMost(file, 10, noStop).value_or("stopped"), "0123456789");
  fs::resize_file(dir / "ten.json", uint64_t{5} << 30);  // a hole: no disk, and far too long to read here
  // The messages differ by what is known. 5 GiB against 10 bytes reads well in rounded units;
  // against a limit one byte smaller both would round to 5.0 GiB, so exact counts are given. The
  // /proc file reports no size, so its message can name only the limit.
  struct Case {
    fs::path file;
    uint64_t limit;
    std::string message;
  } cases[] = {
      {file, 10, "it holds 5.0 GiB, more than the 10 bytes such a file can hold"},
      {file, (uint64_t{5} << 30) - 1, "it holds 5368709120 bytes, more than the 5368709119 bytes such a file can hold"},
      {"/proc/self/status", 16, "it holds more than the 16 bytes such a file can hold"},
  };
  for (const Case& c : cases) {
    const std::function<std::string()> readers[] = {
        [&] { return ReadFileBytesAtMost(c.file, c.limit); },
        [&] { return ReadFileBytesAtMost(c.file, c.limit, noStop).value_or("stopped"); }};
    for (const auto& read : readers) {
      try {
        // The read runs while the failure's message is being built. If it throws, as expected, the
        // failure is never recorded and control goes to the handler.
        ADD_FAILURE() << c.file << " read: " << read().size() << " bytes";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
        EXPECT_EQ(std::string(e.what()).rfind("Cannot read '" + c.file.string() + "': " + c.message, 0), 0u) << e.what();
      }
    }
  }
}

TEST(Identity, GuidShaIsoTime) {
  // The fixed 4 and the 8, 9, A or B after the next hyphen are the version and variant digits of a
  // random UUID; braces and upper case are part of the format.
  std::regex guid("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string g = NewGuidText();
    EXPECT_TRUE(std::regex_match(g, guid)) << g;
    // A set drops duplicates, so a repeated value would leave fewer than 1000 entries.
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);

  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  SystemTime t = SystemTime(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(FormatIsoUtc(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ParseIsoTime("2023-11-14T22:13:20.123Z"), t);
  // 23:13:20 at one hour ahead of UTC is 22:13:20 UTC, the same instant as t.
  EXPECT_EQ(ParseIsoTime("2023-11-14T23:13:20.123+01:00"), t);
  // The shape is right but there is no month 13, so the fields' ranges are checked too.
  EXPECT_FALSE(ParseIsoTime("2023-13-14T22:13:20Z"));
  EXPECT_FALSE(ParseIsoTime("yesterday"));
}

TEST(Numbers, RoundHalfEvenAndLocaleFreeFormat) {
  // Ties go to the even neighbour: 1.5 and 2.5 both give 2. 2.4999 and 2.5001 are no ties and go
  // to the nearer number. 1e12 + 0.5 is exact in a double, so it is a true tie as well.
  struct {
    double in;
    int64_t out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3}, {1e12 + 0.5, 1000000000000}};
  for (auto c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
  // German number formatting uses a decimal comma, which must not reach the formatted text.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // 2.25 is exact in binary, so one decimal is a tie and gives 2.2, padded to five characters; %%
  // yields the percent sign.
  EXPECT_EQ(Format("%.2f|%d|%s|%5.1f%%", 3.14159, 42, "x", 2.25), "3.14|42|x|  2.2%");
  std::setlocale(LC_ALL, "C");
}

TEST(Numbers, SizesForMessagesCountOneByteInTheSingular) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 bytes"},         {1, "1 byte"},   {2, "2 bytes"}, {1023, "1023 bytes"},
      {1024, "1.0 KiB"}, {uint64_t{3} << 30, "3.0 GiB"}};
  for (const auto& [bytes, text] : sizes) {
    EXPECT_EQ(ByteSizeText(bytes), text);
    // Below 1023 both neighbours are plain byte counts, whose texts already differ, so the pair
    // keeps the ordinary text. From 1023 the neighbour is 1024, where the unit changes.
    if (bytes < 1023) { EXPECT_EQ(DistinctByteSizeTexts(bytes, bytes + 1).first, text); }
  }
  // Rounded to one decimal, 2^40 and 2^40 + 1 would read alike, so both are spelled out in bytes.
  EXPECT_EQ(DistinctByteSizeTexts(uint64_t{1} << 40, (uint64_t{1} << 40) + 1),
            std::make_pair(std::string("1099511627776 bytes"), std::string("1099511627777 bytes")));
}

TEST(Folders, UserFoldersFollowXdgAndTempIsPrivate) {
  test::ScratchDir dir;
  setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(UserFolder(UserFolderKind::Config), dir / "cfg/Corvanel");
  EXPECT_EQ(UserFolder(UserFolderKind::Data), dir / "data/Corvanel");
  // The XDG rules call for absolute paths, so a relative value is ignored. The folder used instead
  // depends on the user's home, hence the check of just its last part and its beginning.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(UserFolder(UserFolderKind::Config).filename(), "Corvanel");
  EXPECT_NE(UserFolder(UserFolderKind::Config).string().rfind("relative", 0), 0u);
  // Unset so that later tests in this process do not resolve their folders inside this scratch
  // folder.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");

  setenv("TMPDIR", dir.Path().c_str(), 1);
  fs::path t = PrivateTempFolder();
  struct stat st {};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the folder that the first one made.
  EXPECT_EQ(PrivateTempFolder(), t);

  // A symbolic link planted in place of the folder is refused.
  fs::path other = dir / "other";
  fs::create_directories(other / "x");
  // remove takes away a folder only when it is empty; the path must be free before the link can be
  // made there.
  fs::remove(t);
  fs::create_directory_symlink(other / "x", t);
  EXPECT_THROW(PrivateTempFolder(), std::runtime_error);
  unsetenv("TMPDIR");

  EXPECT_TRUE(fs::exists(ProgramPath()));
}

TEST(DynamicLibraryTest, LoadsAndClassifiesFailures) {
  LibraryLoadFailure failure;
  std::string message;
  auto libc = DynamicLibrary::Open("libc.so.6", &failure, &message);
  ASSERT_TRUE(libc) << message;
  EXPECT_NE(libc->Symbol("strlen"), nullptr);
  EXPECT_EQ(libc->Symbol("no_such_symbol_corvanel"), nullptr);

  test::ScratchDir dir;
  EXPECT_FALSE(DynamicLibrary::Open(dir / "missing.so", &failure, &message));
  EXPECT_EQ(failure, LibraryLoadFailure::NotFound);
  // This file exists but is no library, which separates "not found" from the other load failures.
  std::ofstream(dir / "junk.so") << "not a library";
  EXPECT_FALSE(DynamicLibrary::Open(dir / "junk.so", &failure, &message));
  EXPECT_EQ(failure, LibraryLoadFailure::Other);
  EXPECT_FALSE(message.empty());
}

TEST(DispatcherTest, QueueSynchronizeAndShutdown) {
  RunLoopDispatcher d;
  EXPECT_TRUE(d.IsMainThread());
  int inlineRuns = 0;
  // On the main thread the work runs inline. Waiting for the queue would block the very thread
  // that has to empty it.
  EXPECT_TRUE(d.Synchronize([&] { ++inlineRuns; }));
  EXPECT_EQ(inlineRuns, 1);

  // Records the sequence as decimal digits: 1 and then 2 gives 12, the reverse would give 21. Both
  // steps run on the main thread, so the separate read and write do not collide.
  std::atomic<int> order{0};
  int syncSeenOnMain = 0;
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    d.Queue([&] { order = order * 10 + 1; });
    bool ran = d.Synchronize([&] {
      syncSeenOnMain = d.IsMainThread();
      order = order * 10 + 2;
    });
    EXPECT_TRUE(ran);
    workerDone = true;
  });
  // Must come before the join: the worker waits in Synchronize until this thread runs its work, so
  // joining first would leave both waiting.
  EXPECT_TRUE(d.RunUntil([&] { return workerDone.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(order, 12) << "queued work runs in order";
  EXPECT_EQ(syncSeenOnMain, 1);

  // Work that throws on the main thread still releases its waiting worker.
  std::atomic<bool> released{false};
  std::thread thrower([&] {
    // The exception comes out of ProcessPending on the main thread. If it left this thread's
    // function instead, std::terminate would end the process.
    d.Synchronize([] { throw std::runtime_error("handler failed"); });
    released = true;
  });
  bool caught = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The worker may not have queued its work yet when ProcessPending is called, so the call repeats
  // until the exception arrives or the deadline passes.
  while (!caught && std::chrono::steady_clock::now() < deadline) {
    try {
      d.ProcessPending();
    } catch (const std::runtime_error&) {
      caught = true;
    }
    std::this_thread::yield();
  }
  thrower.join();
  EXPECT_TRUE(caught);
  EXPECT_TRUE(released);

  // After shutdown a worker's Synchronize returns at once without running.
  std::atomic<bool> blocked{false}, returned{false};
  std::thread late([&] {
    blocked = true;
    bool ran = d.Synchronize([] { ADD_FAILURE() << "ran after shutdown"; });
    EXPECT_FALSE(ran);
    returned = true;
  });
  while (!blocked) std::this_thread::yield();
  // The flag is set just before Synchronize, so it does not prove that the worker waits yet; the
  // pause makes that likely. Either way the work must not run, since this thread no longer
  // processes the queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Has to precede the join, because it is what releases the waiting worker.
  d.Shutdown();
  late.join();
  EXPECT_TRUE(returned);
}

TEST(ThreadingTest, AutoResetEventAndTaskGroup) {
  AutoResetEvent e;
  EXPECT_FALSE(e.WaitFor(std::chrono::milliseconds(1)));
  // A signal set while nobody waits is remembered, and the next wait uses it up.
  e.Set();
  EXPECT_TRUE(e.WaitFor(std::chrono::milliseconds(1)));
  EXPECT_FALSE(e.WaitFor(std::chrono::milliseconds(1))) << "the signal resets after one wait";

  std::atomic<int> sum{0};
  TaskGroup group;
  // i is captured by value because the loop goes on changing it while tasks run; 1 + 2 + 3 + 4
  // gives the 10 expected below.
  for (int i = 1; i <= 4; ++i) group.Start([&, i] { sum += i; });
  group.Start([] { throw std::runtime_error("boom"); });
  // Returns normally although a task threw: the error is kept as text for FirstError, and the
  // other tasks still count.
  group.WaitAll();
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(group.FirstError(), "boom");
}

// A stop asked for after the task ended changes nothing: the task's outcome
// stands, and the one who ran it hears whether the stop came in time.
TEST(ThreadingTest, AStopCountsOnlyBeforeTheTaskEnds) {
  TaskProgress late;
  // End reports whether a stop was asked for before it; none was, so the later request is ignored.
  EXPECT_FALSE(late.End());
  late.RequestStop();
  EXPECT_TRUE(late.Ended());
  EXPECT_FALSE(late.StopRequested());
  EXPECT_NO_THROW(late.ThrowIfStopped());

  TaskProgress early;
  early.RequestStop();
  EXPECT_TRUE(early.End());
  EXPECT_TRUE(early.StopRequested());
}
