// Helpers for the platform tests that need other processes: forked children,
// this test binary run again (possibly inside new namespaces), outside commands.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"

extern char** environ;

namespace zelvo::test {

// Exit code of a child that could not set up what its test needs: the parent skips.
inline constexpr int kChildCannotRun = 77;
// What WaitChild gives for a child that was killed or did not end in time.
inline constexpr int kChildDidNotExit = -1;

// Runs `body` in a forked child, whose exit code is what body returns. The
// child leaves with _exit: no test framework teardown runs twice.
inline pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// Waits at most `timeoutMs` for the child; its exit code, or kChildDidNotExit
// (a child still running at the time-out is killed).
inline int WaitChild(pid_t pid, int timeoutMs = 30000) {
  double deadline = platform::MonotonicSeconds() + timeoutMs / 1000.0;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return kChildDidNotExit;
    if (platform::MonotonicSeconds() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildDidNotExit;
    }
    platform::SleepMs(2);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kChildDidNotExit;
}

// A pipe used to pass "go" tokens between processes. Both ends close with it.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool Send(char token = 'x') { return write(fds_[1], &token, 1) == 1; }
  // True when a token (or, with closed writers, end of file) arrived in time.
  bool Receive(int timeoutMs = 30000) {
    pollfd ready{fds_[0], POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1) return false;
    char token = 0;
    return read(fds_[0], &token, 1) >= 0;
  }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Runs a program found on PATH with the given arguments and extra environment
// ("NAME=value"); its exit code, or kChildDidNotExit.
inline int RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeoutMs = 60000) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
    return kChildDidNotExit;
  }
  return WaitChild(pid, timeoutMs);
}

// The path of this test binary.
inline std::string SelfExecutable() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Names the file that a re-run test creates when it got to its end.
inline constexpr const char* kChildMarkerVariable = "ZELVO_TEST_CHILD_MARKER";
// What RunSelf gives when the run exited 0 without the test getting to its end
// (for example a filter that matched nothing).
inline constexpr int kChildDidNotRun = 78;

// Called at the end of a test that a parent runs through RunSelf.
inline void MarkChildRan() {
  if (const char* path = getenv(kChildMarkerVariable)) std::ofstream(path) << "ran";
}

// Runs the tests matching `filter` in a fresh run of this binary, after the
// `wrapper` words (for example {"unshare", "-rn"}), with extra environment.
// Its exit code; kChildDidNotRun when it exited 0 without calling MarkChildRan.
inline int RunSelf(const std::string& filter, const std::vector<std::string>& env,
                   const std::vector<std::string>& wrapper = {}, int timeoutMs = 120000) {
  char folder[] = "/tmp/zelvo-child-XXXXXX";
  if (mkdtemp(folder) == nullptr) return kChildDidNotExit;
  std::string marker = std::string(folder) + "/ran";
  std::vector<std::string> argv(wrapper);
  argv.push_back(SelfExecutable());
  argv.push_back("--gtest_filter=" + filter);
  std::vector<std::string> environment(env);
  environment.push_back(std::string(kChildMarkerVariable) + "=" + marker);
  int code = RunProgram(argv, environment, timeoutMs);
  bool ran = access(marker.c_str(), F_OK) == 0;
  unlink(marker.c_str());
  rmdir(folder);
  return code == 0 && !ran ? kChildDidNotRun : code;
}

// Waits until the (single-threaded) child is blocked in a futex call, so a
// test can act on a waiter that is really waiting. False when that cannot
// be seen in time (the caller then goes on without the guarantee).
inline bool WaitUntilInFutex(pid_t pid, int timeoutMs = 10000) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  double deadline = platform::MonotonicSeconds() + timeoutMs / 1000.0;
  while (platform::MonotonicSeconds() < deadline) {
    std::ifstream in(path);
    long number = -1;
    if (!(in >> number)) return false;
    if (number == SYS_futex) return true;
    platform::SleepMs(1);
  }
  return false;
}

}  // namespace zelvo::test
