#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/Clock.h"

extern char** environ;

namespace zelvo::platform {
namespace {

constexpr size_t kReadChunk = 2001;
constexpr int kPollStepMs = 100;
constexpr int kReapStepMs = 10;

// One file descriptor, closed with its owner.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct FileActionsDeleter {
  void operator()(posix_spawn_file_actions_t* a) const {
    posix_spawn_file_actions_destroy(a);
    delete a;
  }
};
struct SpawnAttrDeleter {
  void operator()(posix_spawnattr_t* a) const {
    posix_spawnattr_destroy(a);
    delete a;
  }
};
using FileActions = std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>;
using SpawnAttr = std::unique_ptr<posix_spawnattr_t, SpawnAttrDeleter>;

FileActions MakeFileActions(int writeEnd) {
  auto* a = new posix_spawn_file_actions_t;
  if (posix_spawn_file_actions_init(a) != 0) {
    delete a;
    return nullptr;
  }
  FileActions actions(a);
  if (posix_spawn_file_actions_addopen(a, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(a, writeEnd, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_adddup2(a, writeEnd, STDERR_FILENO) != 0) {
    return nullptr;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of this process leaks into the program (or into a server
  // that it leaves behind).
  if (posix_spawn_file_actions_addclosefrom_np(a, STDERR_FILENO + 1) != 0) return nullptr;
#endif
  return actions;
}

SpawnAttr MakeSpawnAttr() {
  auto* a = new posix_spawnattr_t;
  if (posix_spawnattr_init(a) != 0) {
    delete a;
    return nullptr;
  }
  SpawnAttr attr(a);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Its own process group, so that a time-out ends whatever it started too;
  // default signal handling whatever this process has set up.
  if (posix_spawnattr_setflags(
          a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
      posix_spawnattr_setpgroup(a, 0) != 0 || posix_spawnattr_setsigmask(a, &none) != 0 ||
      posix_spawnattr_setsigdefault(a, &all) != 0) {
    return nullptr;
  }
  return attr;
}

int RemainingMs(double deadline) {
  double left = deadline - MonotonicSeconds();
  return left <= 0 ? 0 : static_cast<int>(left * 1000.0) + 1;
}

// True once the child has ended (or can no longer be waited for).
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t done = waitpid(pid, &status, WNOHANG);
  return done == pid || (done < 0 && errno != EINTR);
}

}  // namespace

ProcessRunner::Result ProcessRunner::Run(const std::vector<std::string>& argv, int timeoutMs,
                                         const std::function<bool()>& keepReading) {
  Result result;
  if (argv.empty() || argv[0].empty()) {
    result.outcome = Outcome::kNotStarted;
    result.error = ENOENT;
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.outcome = Outcome::kNoPipe;
    result.error = errno;
    return result;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  FileActions actions = MakeFileActions(writeEnd.Get());
  SpawnAttr attr = MakeSpawnAttr();
  if (!actions || !attr) {
    result.outcome = Outcome::kNotStarted;
    result.error = ENOMEM;
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  double deadline = MonotonicSeconds() + timeoutMs / 1000.0;
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  writeEnd.Reset();  // the child holds its own copy; end of file comes when it lets go
  if (spawned != 0) {
    result.outcome = Outcome::kNotStarted;
    result.error = spawned;
    return result;
  }

  bool ended = false;  // reaped already
  char chunk[kReadChunk];
  for (;;) {
    int wait = RemainingMs(deadline);
    if (wait == 0) break;
    pollfd ready{readEnd.Get(), POLLIN, 0};
    int n = poll(&ready, 1, wait < kPollStepMs ? wait : kPollStepMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // Quiet pipe: a program that has ended while something it started keeps
      // the pipe open is done all the same. What it wrote is taken below.
      if (!ended && Reaped(pid)) ended = true;
      if (!ended) continue;
      fcntl(readEnd.Get(), F_SETFL, O_NONBLOCK);
    }
    ssize_t got = read(readEnd.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (keepReading()) result.output.append(chunk, static_cast<size_t>(got));
  }
  readEnd.Reset();

  while (!ended && RemainingMs(deadline) > 0) {
    if (Reaped(pid)) {
      ended = true;
    } else {
      SleepMs(kReapStepMs);
    }
  }
  if (!ended && Reaped(pid)) ended = true;
  if (!ended) {
    kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.outcome = Outcome::kKilled;
    return result;
  }
  result.outcome = Outcome::kFinished;
  return result;
}

}  // namespace zelvo::platform
