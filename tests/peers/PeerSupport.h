// Small helpers for tests that run the peers: a scoped environment variable,
// waiting for a condition, and running a test again inside a private network
// namespace (for tests that need fixed loopback ports such as adb's 4600
// and 4699). Header-only: the peers are shared by several test binaries.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SocketAddress.h"
#include "unit/platform/ChildProcess.h"

namespace zelvo::test {

// Sets (or, with no value, removes) an environment variable for its lifetime.
// Only while no other thread of the test reads the environment.
class ScopedVariable {
 public:
  ScopedVariable(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `done` every 20 ms for at most `timeoutMs`; true once it held.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The number of threads of this process.
inline int ThreadCount() {
  // ThreadSanitizer starts a thread of its own with the first thread a
  // process makes: let that happen before anything is counted.
  static const bool settled = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)settled;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// A phone's end of a TCP connection, played by the test: a listener on
// 127.0.0.1 and the one connection it accepts.
class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    platform::SocketAddress4 a = platform::Loopback4(0);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener_, 4) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = platform::ToHostOrder(a.sin_port);
    }
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;
  ~LoopbackPeer() {
    Close();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  bool Accept(int timeoutMs = 10000) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    Close();
    fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool Send(const std::vector<uint8_t>& b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Reads exactly `n` bytes; shorter when the connection ends or 10 s pass.
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      ssize_t r = read(fd_, b.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline constexpr const char* kPrivateNetworkVariable = "ZELVO_TEST_PRIVATE_NETWORK";

// Brings up the loopback interface of a fresh network namespace.
inline bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up && (request.ifr_flags & IFF_UP) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  close(s);
  return up;
}

// For a test that must own fixed loopback ports: called first in the test.
// In the test's own run it runs the test again in this binary inside a new
// user and network namespace ("unshare -rn") and reports that run's outcome;
// it then returns false and the test returns at once. Inside that run it
// brings up loopback and returns true: the test goes on, and ends with
// MarkChildRan(). Nothing the test does can reach another machine or
// another test's ports.
inline bool InPrivateNetwork() {
  if (std::getenv(kPrivateNetworkVariable) != nullptr) {
    if (!LoopbackUp()) _exit(kChildCannotRun);
    return true;
  }
  if (RunProgram({"unshare", "-rn", "true"}) != 0) {
    [] { GTEST_SKIP() << "no private network namespace here (unshare -rn)"; }();
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  int code =
      RunSelf(name, {std::string(kPrivateNetworkVariable) + "=1"}, {"unshare", "-rn"}, 240000);
  if (code == kChildCannotRun) {
    [] { GTEST_SKIP() << "loopback cannot be brought up in a private network namespace"; }();
    return false;
  }
  EXPECT_EQ(code, 0) << "the run inside the private network namespace failed; its output is above";
  return false;
}

}  // namespace zelvo::test
