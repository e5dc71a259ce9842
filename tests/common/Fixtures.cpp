#include "tests/common/Fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <sys/wait.h>
#include <cstdlib>

#include "platform/Folders.h"
#include "platform/Guid.h"

namespace crn::test {
namespace fs = std::filesystem;

fs::path FixtureDir() {
  fs::path dir = CORVANEL_FIXTURE_DIR;
  fs::create_directories(dir);
  return dir;
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

namespace {
std::string Quote(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'') s += "'\\''";
    else s += c;
  }
  return s + "'";
}

std::string TempSibling(const fs::path& target) {
  // Keep the extension last: ffmpeg picks the container from it.
  return (target.parent_path() / (".part-" + std::to_string(::getpid()) + "-" + NewGuidText().substr(1, 8) + "-" +
                                   target.filename().string()))
      .string();
}

// Holds the lock of one fixture's making while it lives: the processes of
// a parallel test run make each fixture once, one after the other, and a
// made fixture is never replaced under a test that reads it (a model file
// replaced mid-test is another model to the project that recorded it).
class FixtureLock {
 public:
  explicit FixtureLock(const fs::path& ATarget) {
    const fs::path lock = ATarget.parent_path() / ("." + ATarget.filename().string() + ".lock");
    FFd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (FFd < 0) return;
    while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FixtureLock() {
    if (FFd >= 0) ::close(FFd);  // closing lets go of the lock
  }
  FixtureLock(const FixtureLock&) = delete;
  FixtureLock& operator=(const FixtureLock&) = delete;

 private:
  int FFd = -1;
};

fs::path Build(const std::string& name, const std::function<std::string(const std::string&)>& commandFor) {
  fs::path target = FixtureDir() / name;
  if (fs::exists(target)) return target;
  const FixtureLock lock(target);
  // Another process may have made it while this one waited.
  if (fs::exists(target)) return target;
  std::string temp = TempSibling(target);
  std::string cmd = commandFor(temp);
  int rc = RunCommand(cmd);
  if (rc != 0 || !fs::exists(temp)) {
    std::error_code ec;
    fs::remove(temp, ec);
    ADD_FAILURE() << "fixture command failed (" << rc << "): " << cmd;
    return {};
  }
  fs::rename(temp, target);
  return target;
}
}  // namespace

fs::path VideoFixture(const std::string& name, const std::string& ffmpegArgs) {
  return Build(name, [&](const std::string& out) {
    return "ffmpeg -nostdin -y -hide_banner -loglevel error " + ffmpegArgs + " " + Quote(out);
  });
}

fs::path PythonFixture(const std::string& name, const std::string& script, const std::string& extraArgs) {
  return Build(name, [&](const std::string& out) {
    return "/usr/bin/python3 " + Quote(fs::path(CORVANEL_SOURCE_DIR) / script) + " " + Quote(out) + " " + extraArgs;
  });
}

fs::path GlidingSquareClip() {
  return VideoFixture("queue-glide-7s.mp4",
                      "-f lavfi -i color=c=black:s=320x240:r=25:d=7 -f lavfi -i color=c=white:s=40x40:r=25:d=7 "
                      "-filter_complex \"[0][1]overlay=x='if(lt(t,3),20,20+(t-3)*60)':y=100:shortest=1\" "
                      "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

fs::path SquareDetectorModel() {
  return PythonFixture("det-yolox-160.onnx", "tests/ai/make_detector_models.py",
                       "yolox --width 160 --height 160 --rows 50");
}

void UseOwnDefaultModelFolder() {
  static const ScratchDir folder;
  SetDefaultModelSearchFolder(folder.Path());
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  FPath = fs::temp_directory_path() /
          ("corvanel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           NewGuidText().substr(1, 8));
  fs::create_directories(FPath);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(FPath, ec);
}

}  // namespace crn::test
