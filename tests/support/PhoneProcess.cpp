/*
 * Forks the simulator with its standard input and output on two pipes, then has a reader thread
 * split the output into lines and parse them as JSON. The reader files each event under lock_, as
 * a count or in lines_, and wakes the waiting thread; the waits scan lines_ from its start and
 * give up early once the output has closed. The constructor waits for the "listening" event
 * itself, so the ports are known when it returns, or still 0 if it never came.
 */
#include "support/PhoneProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace zelvo::test {

std::vector<std::string> AnnouncingPhone(const std::string& id, const std::string& name,
                                         const char* address, const char* interface) {
  auto env = [](const char* variable) {
    const char* value = getenv(variable);
    return std::string(value != nullptr ? value : "");
  };
  return {"--id",
          id,
          "--name",
          name,
          "--address",
          env(address),
          "--link-port",
          "4699",
          "--announce-port",
          "4697",
          "--multicast",
          env(interface),
          "--multicast-interval",
          "300"};
}

PhoneProcess::PhoneProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& countOnly)
    : countOnly_(countOnly) {
  signal(SIGPIPE, SIG_IGN);  // a simulator that ended must not end the test with it
  std::vector<std::string> all = args;
  auto has = [&](const char* o) { return std::find(all.begin(), all.end(), o) != all.end(); };
  if (!has("--announce-port")) all.insert(all.end(), {"--announce-port", "0"});
  if (!has("--link-port")) all.insert(all.end(), {"--link-port", "0"});
  std::string program = std::string(ZELVO_BUILD_DIR) + "/bin/zelvo-phone";
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other programs the test starts, where a stray copy would
  // hold a pipe open. The copies dup2 makes at 0 and 1 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // Built before the fork, because a child forked from a process with threads should not allocate.
  // The pointers lead into `program` and `all`, which must stay unchanged until execv.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test died before prctl took effect, no death signal would come; a changed parent
    // shows that case.
    if (getppid() != parent) _exit(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // The child must hold the last write end, or the reader would never see the end of the output.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (pid_ < 0) return;
  reader_ = std::thread(&PhoneProcess::Read, this);
  nlohmann::json listening;
  if (WaitFor([](const nlohmann::json& j) { return j.value("event", "") == "listening"; }, 20000,
              &listening)) {
    announcePort_ = listening.value("announce_port", 0);
    linkPort_ = listening.value("link_port", 0);
  }
}

PhoneProcess::~PhoneProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 500 checks 10 ms apart, about 5 s, before SIGKILL. Once the child has been reaped, the
    // next waitpid returns -1 rather than 0, so the kill is skipped.
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (in_ >= 0) close(in_);
  // The reader ends when the simulator's end of the pipe closes. out_ is closed only after the
  // join, so the thread cannot read from a descriptor number that has been reused.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
}

void PhoneProcess::Read() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one; an unfinished tail stays in `pending` for
    // the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::string event = j.value("event", "");
      std::lock_guard<std::mutex> lock(lock_);
      if (std::find(countOnly_.begin(), countOnly_.end(), event) != countOnly_.end()) {
        ++counted_[event];
        continue;
      }
      lines_.push_back(std::move(j));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(lock_);
  ended_ = true;
  changed_.notify_all();
}

// `match` runs with lock_ held, so it must not call Count or Events. `seen` is an index because
// lines_ may reallocate while the wait releases the lock; each line is offered to `match` once,
// which the counter in WaitForEvent relies on.
bool PhoneProcess::WaitFor(const Match& match, int timeoutMs, nlohmann::json* found) {
  std::unique_lock<std::mutex> lock(lock_);
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (; seen < lines_.size(); ++seen) {
      if (match(lines_[seen])) {
        if (found != nullptr) *found = lines_[seen];
        return true;
      }
    }
    if (ended_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A line may have been added just as the time ran out, so the unseen ones get a last look.
      for (; seen < lines_.size(); ++seen) {
        if (match(lines_[seen])) {
          if (found != nullptr) *found = lines_[seen];
          return true;
        }
      }
      return false;
    }
  }
}

// Counts from the first line kept, not from the call: with `count` 3 and two such events already
// there, it waits for one more.
bool PhoneProcess::WaitForEvent(const std::string& event, size_t count, int timeoutMs) {
  size_t n = 0;
  return WaitFor(
      [&](const nlohmann::json& j) { return j.value("event", "") == event && ++n >= count; },
      timeoutMs);
}

size_t PhoneProcess::Count(const std::string& event) {
  std::lock_guard<std::mutex> lock(lock_);
  // A count-only event that has not come yet has no entry here; the scan below then gives 0.
  if (auto c = counted_.find(event); c != counted_.end()) return c->second;
  return static_cast<size_t>(std::count_if(
      lines_.begin(), lines_.end(), [&](const auto& j) { return j.value("event", "") == event; }));
}

std::vector<nlohmann::json> PhoneProcess::Events() {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

void PhoneProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Keeps the destructor and Signal from signalling a process number the system may have given to
  // another process.
  pid_ = -1;
}

void PhoneProcess::Command(const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = write(in_, l.data(), l.size());
  (void)ignored;
}

void PhoneProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

}  // namespace zelvo::test
