// Helpers for the platform tests that need other processes: forked children,
// this test binary run again (possibly inside new namespaces), outside commands.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Waits at most `timeoutMs` for the child; its exit code, or kChildDidNotExit.
// A child still running at the time-out is killed; with `graceMs` it is first
// asked to end (SIGTERM) and given that long, so that a runner script can end
// what it started.
inline int WaitChild(pid_t pid, int timeoutMs = 30000, int graceMs = 0) {
  double deadline = platform::MonotonicSeconds() + timeoutMs / 1000.0;
  int status = 0;
  bool asked = false;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return kChildDidNotExit;
    if (platform::MonotonicSeconds() > deadline) {
      if (graceMs > 0 && !asked) {
        asked = true;
        kill(pid, SIGTERM);
        deadline = platform::MonotonicSeconds() + graceMs / 1000.0;
        continue;
      }
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kChildDidNotExit;
    }
    platform::SleepMs(2);
  }
  return WIFEXITED(status) && !asked ? WEXITSTATUS(status) : kChildDidNotExit;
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
// ("NAME=value"); its exit code, or kChildDidNotExit. With `output`, the
// program's standard output goes to that file.
inline int RunProgram(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {}, int timeoutMs = 60000,
                      const std::string& output = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return kChildDidNotExit;
  return WaitChild(pid, timeoutMs, 3000);
}

// The path of this test binary.
inline std::string SelfExecutable() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Names the file where a re-run test notes that it got to its end.
inline constexpr const char* kChildMarkerVariable = "ZELVO_TEST_CHILD_MARKER";
// What RunSelf gives when the run exited 0 but a test it selected did not get
// to its end: skipped, not run, or a filter that selects nothing.
inline constexpr int kChildDidNotRun = 78;

// "Suite.Name" of the test now running; empty outside a test.
inline std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Called at the end of a test that a parent runs through RunSelf, once it
// passed: notes the test's name in the parent's marker file.
inline void MarkChildRan() {
  const char* path = getenv(kChildMarkerVariable);
  if (path != nullptr) std::ofstream(path, std::ios::app) << CurrentTestName() << "\n";
}

// The enabled tests of this binary that `filter` selects, as "Suite.Name",
// read from its --gtest_list_tests output; empty when that cannot be had.
inline std::vector<std::string> SelectedTests(const std::string& filter) {
  char folder[] = "/tmp/zelvo-list-XXXXXX";
  if (mkdtemp(folder) == nullptr) return {};
  std::string listing = std::string(folder) + "/tests";
  int code = RunProgram({SelfExecutable(), "--gtest_list_tests", "--gtest_filter=" + filter}, {},
                        60000, listing);
  std::vector<std::string> names;
  std::ifstream in(listing);
  std::string line, suite;
  auto strip = [](std::string text) {
    size_t comment = text.find("  #");
    if (comment != std::string::npos) text.resize(comment);
    size_t start = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
  };
  // "Suite." lines, each followed by "  Name" lines; anything else (the
  // framework's own first line) ends a suite.
  while (code == 0 && std::getline(in, line)) {
    if (line.rfind("  ", 0) == 0) {
      std::string name = strip(line);
      bool disabled = name.rfind("DISABLED_", 0) == 0 || suite.rfind("DISABLED_", 0) == 0 ||
                      suite.find("/DISABLED_") != std::string::npos;
      if (!suite.empty() && !name.empty() && !disabled) names.push_back(suite + name);
    } else {
      suite = strip(line);
      if (suite.empty() || suite.back() != '.') suite.clear();
    }
  }
  unlink(listing.c_str());
  rmdir(folder);
  return names;
}

// Copies a child run's standard output to this test's, each line marked as
// the child's. CTest takes gtest's skip marker anywhere in a test's output to
// mean the test was skipped, whatever its result: a child's marker would hide
// its parent's failure, so it is relayed in lower case.
inline void RelayChildOutput(const std::string& path) {
  std::ifstream in(path);
  const std::string skipMarker = "[  SKIPPED ]";
  for (std::string line; std::getline(in, line);) {
    for (size_t at = line.find(skipMarker); at != std::string::npos;
         at = line.find(skipMarker, at)) {
      line.replace(at, skipMarker.size(), "[  skipped ]");
    }
    std::printf("  | %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// Runs the tests matching `filter` in a fresh run of this binary, after the
// `wrapper` words (for example {"unshare", "-rn"}), with extra environment.
// Its exit code; kChildDidNotRun when it exited 0 but one of the tests the
// filter selects did not call MarkChildRan (their names go to stderr).
inline int RunSelf(const std::string& filter, const std::vector<std::string>& env,
                   const std::vector<std::string>& wrapper = {}, int timeoutMs = 120000) {
  std::vector<std::string> selected = SelectedTests(filter);
  char folder[] = "/tmp/zelvo-child-XXXXXX";
  if (mkdtemp(folder) == nullptr) return kChildDidNotExit;
  std::string marker = std::string(folder) + "/ran";
  std::vector<std::string> argv(wrapper);
  argv.push_back(SelfExecutable());
  argv.push_back("--gtest_filter=" + filter);
  std::vector<std::string> environment(env);
  environment.push_back(std::string(kChildMarkerVariable) + "=" + marker);
  std::string output = std::string(folder) + "/output";
  int code = RunProgram(argv, environment, timeoutMs, output);
  RelayChildOutput(output);
  std::vector<std::string> ran;
  {
    std::ifstream in(marker);
    for (std::string name; std::getline(in, name);) ran.push_back(name);
  }
  unlink(marker.c_str());
  unlink(output.c_str());
  rmdir(folder);
  if (code != 0) return code;
  std::string missing;
  for (const std::string& name : selected) {
    if (std::find(ran.begin(), ran.end(), name) == ran.end()) missing += " " + name;
  }
  if (selected.empty()) missing = " (the filter \"" + filter + "\" selects no test)";
  if (missing.empty()) return 0;
  std::fprintf(stderr, "tests that did not get to their end:%s\n", missing.c_str());
  return kChildDidNotRun;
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
