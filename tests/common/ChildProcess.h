#pragma once
// Checks that need a real condition this process cannot have: a read-only
// medium (a tmpfs mounted read-only in a mount namespace of the child's
// own), or another user's rights (root passes over permission bits, so the
// child becomes an unprivileged user). The check runs in a forked child and
// reports back as text.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace crn::test {

// What a child reported: its failures (empty when it passed), or why the
// condition it needs cannot be made here.
struct ChildReport {
  bool Skipped = false;
  std::string Text;
};

// Failures gathered in a child, which has no test framework of its own.
struct ChildChecks {
  std::string Failures;
  void Expect(bool ok, const std::string& what) {
    if (!ok) Failures += what + "\n";
  }
  template <typename T, typename U>
  void ExpectEq(const T& actual, const U& expected, const std::string& what) {
    if (!(actual == expected)) Failures += what + ": got \"" + Text(actual) + "\", expected \"" + Text(expected) + "\"\n";
  }

 private:
  static std::string Text(const std::string& value) { return value; }
  static std::string Text(const char* value) { return value; }
  template <typename T>
  static std::string Text(const T& value) {
    if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return std::to_string(static_cast<long long>(value));
    else return "?";
  }
};

// A body's answer that says the condition cannot be made here.
inline std::string SkipBecause(const std::string& why) { return "SKIP:" + why; }

// Runs body in a forked child; it returns its failures ("" passes) or
// SkipBecause(...). An exception out of it, or a child that dies, fails.
inline ChildReport RunInChild(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {false, "pipe: " + std::string(std::strerror(errno))};
  const pid_t child = ::fork();
  if (child < 0) return {false, "fork: " + std::string(std::strerror(errno))};
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    } catch (...) {
      answer = "unknown exception";
    }
    for (size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(pipeEnds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeEnds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return {false, "the child died: " + answer};
  if (answer.rfind("SKIP:", 0) == 0) return {true, answer.substr(5)};
  return {false, answer};
}

// In a child: folder becomes a tmpfs of the child's own, fill writes into
// it, and it is made read-only (EROFS from then on, for root too). Empty
// when done, else why it cannot be.
inline std::string MountReadOnlyTmpfs(const std::filesystem::path& folder, const std::function<void()>& fill) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to, a user namespace may still give one.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return "no mount namespace here (" + std::string(std::strerror(errno)) + ")";
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user into a user namespace";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "cannot make the mounts private (" + std::string(std::strerror(errno)) + ")";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") != 0)
    return "cannot mount a tmpfs (" + std::string(std::strerror(errno)) + ")";
  fill();
  if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
    return "cannot make the tmpfs read-only (" + std::string(std::strerror(errno)) + ")";
  return {};
}

// In a child that runs as root: becomes the unprivileged user "nobody", so
// permission bits hold for it. Empty when done, else why it cannot be.
inline std::string BecomeNobody() {
  if (::geteuid() != 0) return {};  // already bound by permissions
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return "no user \"nobody\" here";
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
      ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0)
    return "cannot become \"nobody\" (" + std::string(std::strerror(errno)) + ")";
  return {};
}

}  // namespace crn::test
