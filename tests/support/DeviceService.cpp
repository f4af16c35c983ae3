#include "support/DeviceService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(10);

// The result only borrows: its pointers lead into `program` and `args`, which must outlive it
// unchanged. The closing null is the end mark that exec and posix_spawn look for.
std::vector<char*> ArgumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A program that returns 3 gives 3; one ended by a signal has no exit code and gives -1.
int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for `pid` to end, at most `patience`; true with its exit code when it did.
bool WaitForExit(pid_t pid, Clock::duration patience, int* exitCode) {
  auto deadline = Clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      *exitCode = ExitCode(status);
      return true;
    }
    // On this path *exitCode keeps the value it had before the call. An interrupted wait is simply
    // tried again after the pause.
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    // Checked after waitpid, so a child that ended during the last sleep still counts as ended.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

}  // namespace

CommandResult RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return RunProgram(program, args, nullptr);
}

CommandResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::vector<OutputPiece>* pieces) {
  CommandResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv = ArgumentVector(program, args);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  // Both pipes are drained together, so neither can fill up and stall the program.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&result.out, &result.err};
  int openPipes = 2;
  while (spawned == 0 && openPipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
        if (i == 0 && pieces != nullptr) {
          int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
          pieces->push_back({at, static_cast<size_t>(n)});
        }
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (spawned == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = ExitCode(status);
  }
  return result;
}

// The first newline must also be the last character. "a 1 b 2\n" gives a=1 and b=2, while "a 1
// b\n" (a name without value), "a 1 a 2\n" (a name twice) and "a 1" (no newline) all give an empty
// map.
std::map<std::string, std::string> NamedValues(const std::string& line) {
  if (line.empty() || line.find('\n') != line.size() - 1) return {};
  std::map<std::string, std::string> values;
  std::istringstream words(line);
  std::string name, value;
  while (words >> name) {
    if (!(words >> value) || !values.emplace(name, value).second) return {};
  }
  return values;
}

std::string DeviceService::Program() {
  // A benchmark that compares builds names the other build's program.
  const char* other = getenv("ZELVO_DEVICES_PROGRAM");
  return other != nullptr && *other != '\0' ? other : ZELVO_BUILD_DIR "/bin/zelvo-devices";
}

DeviceService::DeviceService(const std::vector<std::string>& options)
    : DeviceService(options, Program()) {}

DeviceService::DeviceService(const std::vector<std::string>& options, std::string program)
    : program_(std::move(program)),
      eventsFile_(environment_.Root() + "/events.jsonl"),
      errorFile_(environment_.Root() + "/service.err") {
  Launch(options);
}

void DeviceService::Launch(const std::vector<std::string>& options) {
  ready_ = false;
  failure_.clear();
  // A benchmark measures the service as installed: without an events file.
  const char* quiet = getenv("ZELVO_DEVICES_NO_EVENTS");
  std::vector<std::string> args = {"serve"};
  if (quiet == nullptr || *quiet == '\0') args.insert(args.end(), {"--events", eventsFile_});
  args.insert(args.end(), options.begin(), options.end());
  // The computer's own v4l2loopback devices are never written by a test:
  // unless the test brings a tree of its own, the service looks in an empty one.
  if (std::find(options.begin(), options.end(), "--v4l2-root") == options.end()) {
    args.insert(args.end(), {"--v4l2-root", environment_.Root() + "/no-v4l2"});
  }
  const std::string& program = program_;
  std::vector<char*> argv = ArgumentVector(program, args);
  // The tests' fault options (--generation, --refuse-query, ...) are taken
  // only with this switch in the service's environment.
  // (service/ServiceOptions.h, kTestSwitchesVariable).
  std::string testSwitches = "ZELVO_DEVICES_TEST_SWITCHES=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(testSwitches.data());
  env.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. The service ends with the
    // test process, even when that one crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int err = open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, 2);
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
  if (pid_ < 0) {
    failure_ = "cannot start " + program;
    return;
  }
  auto deadline = Clock::now() + kPatience;
  while (!Exists(DirectoryFile())) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = ExitCode(status);
      pid_ = -1;
      failure_ = "the service ended with exit code " + std::to_string(exitCode_);
      return;
    }
    if (Clock::now() >= deadline) {
      failure_ = "the service did not publish its devices within 30 s";
      return;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  ready_ = true;
}

void DeviceService::Signal(int signal) const {
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

void DeviceService::Start(const std::vector<std::string>& options) {
  if (pid_ > 0) {
    ready_ = false;
    failure_ = "the service is still running";
    return;
  }
  // Launch takes the mere existence of this file as the sign of readiness, so one left over would
  // make the new service look ready at once.
  unlink(DirectoryFile().c_str());
  exitCode_ = -1;
  Launch(options);
}

DeviceService::~DeviceService() {
  // Stopping first means the error file is complete when it is read, and environment_ still exists
  // because members are destroyed after this body.
  Stop();
  std::string err = ErrorOutput();
  if (!err.empty() && ::testing::Test::HasFailure()) {
    fprintf(stderr, "zelvo-devices said:\n%s", err.c_str());
  }
}

std::string DeviceService::ErrorOutput() const {
  std::ifstream in(errorFile_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string DeviceService::DirectoryFile() const {
  return environment_.RuntimeDir() + "/zelvo-webcam/capture-devices";
}

std::vector<nlohmann::json> DeviceService::Events() const {
  std::vector<nlohmann::json> events;
  std::ifstream in(eventsFile_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A last line without its newline is still being written.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    // A malformed line becomes a discarded JSON value instead of an exception, so it still takes
    // its place in the order.
    events.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr,
                                           /*allow_exceptions=*/false));
  }
  return events;
}

bool DeviceService::WaitForEvents(
    const std::function<bool(const std::vector<nlohmann::json>&)>& done) const {
  auto deadline = Clock::now() + kPatience;
  // `done` gets the whole list from the first event each time, including those of a service run
  // before a restart.
  while (!done(Events())) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

CommandResult DeviceService::Run(const std::vector<std::string>& args) const {
  return RunProgram(program_, args);
}

nlohmann::json DeviceService::Status() const {
  CommandResult result = Run({"status", "--json"});
  if (result.exitCode != 0) return nullptr;
  // Output that does not parse gives a discarded value, which is distinct from the null of a
  // failed command.
  return nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
}

int DeviceService::Stop(int signal) {
  if (pid_ < 0) return exitCode_;
  // A stopped service acts on the signal only once it runs, so it is woken
  // first. Waking it after the signal could cancel the stop that a leak
  // checker's ptrace attach queues at exit, and the service would never end.
  kill(pid_, SIGCONT);
  kill(pid_, signal);
  // A service that outlasts the patience is killed and waited for again, so that it does not
  // remain as a zombie.
  if (!WaitForExit(pid_, kPatience, &exitCode_)) {
    kill(pid_, SIGKILL);
    WaitForExit(pid_, kPatience, &exitCode_);
    exitCode_ = -1;
  }
  pid_ = -1;
  return exitCode_;
}

}  // namespace zelvo::test
