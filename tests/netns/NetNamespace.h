// Runs tests of the current binary inside a private network made by
// netns-run.sh (a veth pair zv0/zv1 in new user, network, mount and PID
// namespaces, optionally with a private D-Bus and Avahi daemon), so that
// multicast and mDNS traffic never touches the machine's interfaces.
//
// Two patterns, both strict: a run passes only when every test it selects
// got to its end inside.
//   - A parent test calls ExpectPassInPrivateNetwork with a filter for child
//     tests; the children skip unless InPrivateNetwork() holds and call
//     MarkChildRan() when they passed. Child suites are not registered as
//     tests of their own (tests/CMakeLists.txt, CHILDREN).
//   - A test that needs a private network of its own (fixed loopback ports)
//     starts with `if (!EnterPrivateNetwork()) return;` and ends with
//     MarkChildRan().
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "unit/platform/ChildProcess.h"

namespace zelvo::test::netns {

// Exit codes of the runner: namespaces not permitted, daemons missing.
inline constexpr int kCannotRun = 77;
inline constexpr int kNoAvahi = 75;
// The run exited 0 but a test it selected did not get to its end.
inline constexpr int kDidNotRun = kChildDidNotRun;
// The run did not end in time, or ended by a signal.
inline constexpr int kDidNotExit = kChildDidNotExit;
static_assert(kCannotRun == kChildCannotRun);

inline constexpr const char* kParentVariable = "ZELVO_NETNS_PARENT_NET";

using test::MarkChildRan;

struct Options {
  bool avahi = false;  // a private dbus-daemon and avahi-daemon
  bool peer = false;   // zv1 in a second namespace
};

inline std::string Script() {
  return std::string(ZELVO_SOURCE_DIR) + "/tests/netns/netns-run.sh";
}

// "device:inode" of this process's network namespace; empty when unknown.
inline std::string NetworkNamespaceId() {
  struct stat info {};
  if (stat("/proc/self/ns/net", &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

inline std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// True in a child run inside the private network, and only there.
inline bool InPrivateNetwork() {
  std::string parent = Variable(kParentVariable);
  std::string own = NetworkNamespaceId();
  return Variable("ZELVO_NETNS") == "1" && !parent.empty() && !own.empty() && parent != own;
}

// The two ends of the pair and their addresses (inside only).
inline std::string InterfaceA() {
  return Variable("ZELVO_NETNS_IF_A");
}
inline std::string InterfaceB() {
  return Variable("ZELVO_NETNS_IF_B");
}
inline std::string Ipv4A() {
  return Variable("ZELVO_NETNS_IPV4_A");
}
inline std::string Ipv4B() {
  return Variable("ZELVO_NETNS_IPV4_B");
}
inline std::string Ipv6A() {
  return Variable("ZELVO_NETNS_IPV6_A");
}
inline std::string Ipv6B() {
  return Variable("ZELVO_NETNS_IPV6_B");
}
inline std::string WorkFolder() {
  return Variable("ZELVO_NETNS_WORK");
}

// True when `device` is a member of the announcement group of that family,
// as the kernel lists memberships in /proc/net/igmp and /proc/net/igmp6.
inline bool AnnouncementGroupJoined(const std::string& device, bool ipv6) {
  std::ifstream in(ipv6 ? "/proc/net/igmp6" : "/proc/net/igmp");
  std::string line;
  if (ipv6) {
    // "<index> <device> <group> <users> <flags> <timer>"
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string index, name, group;
      fields >> index >> name >> group;
      if (name == device && group == "ff02000000000000000000000002d644") return true;
    }
    return false;
  }
  // A device line "<index>\t<device> : ...", then one line per group, the
  // address as a hexadecimal number in host byte order.
  std::string current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    if (line[0] != '\t') {
      std::string index;
      fields >> index >> current;
    } else {
      std::string group;
      fields >> group;
      if (current == device && group == "3ABCFFEF") return true;  // 239.255.188.58
    }
  }
  return false;
}

// Waits (generous time-out) until AnnouncementGroupJoined gives `joined`
// for both families.
inline bool WaitForAnnouncementGroups(const std::string& device, bool joined = true,
                                      int timeoutMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (AnnouncementGroupJoined(device, false) == joined &&
        AnnouncementGroupJoined(device, true) == joined) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// True when this machine lets an unprivileged process make the namespaces.
inline bool NamespacesPermitted() {
  return RunProgram({"unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork",
                     "true"},
                    {}, 30000) == 0;
}

// True when `program` is found on PATH, as the runner looks for it.
inline bool OnPath(const std::string& program) {
  return RunProgram({"/bin/sh", "-c", "command -v " + program + " >/dev/null"}, {}, 30000) == 0;
}

// Runs this binary's tests matching `filter` inside a private network. The
// run's exit code: 0 when every test the filter selects got to its end,
// kCannotRun, kNoAvahi, kDidNotRun, kDidNotExit, or the failing code.
inline int RunSelfInPrivateNetwork(const std::string& filter, const Options& options = {},
                                   int timeoutMs = 240000) {
  if (!NamespacesPermitted()) return kCannotRun;
  std::vector<std::string> wrapper{Script()};
  if (options.avahi) wrapper.push_back("--avahi");
  if (options.peer) wrapper.push_back("--peer");
  wrapper.push_back("--");
  return RunSelf(filter, {std::string(kParentVariable) + "=" + NetworkNamespaceId()}, wrapper,
                 timeoutMs);
}

// For a parent test: runs the tests matching `filter` inside a private
// network and fails the calling test unless every one of them passed there.
// The calling test is skipped only where this machine cannot make the
// namespaces, or (with `avahi`) where the daemons are not installed; daemons
// that are installed but do not start fail it.
inline void ExpectPassInPrivateNetwork(const std::string& filter, const Options& options = {},
                                       int timeoutMs = 240000) {
  int code = RunSelfInPrivateNetwork(filter, options, timeoutMs);
  if (code == kCannotRun) GTEST_SKIP() << "user and network namespaces are not permitted here";
  if (code == kNoAvahi) {
    if (!OnPath("avahi-daemon") || !OnPath("dbus-daemon")) {
      GTEST_SKIP() << "avahi-daemon or dbus-daemon is not installed";
    }
    ADD_FAILURE() << "the Avahi and D-Bus daemons are installed but did not start in the "
                     "private network (netns-run.sh said why above)";
    return;
  }
  EXPECT_EQ(code, 0) << "the run of \"" << filter
                     << "\" inside the private network failed (its output is above); " << kDidNotRun
                     << " means a selected test was skipped or did not run";
}

// For a test that must run in a private network of its own: called first.
// In the test's own run it runs this one test again inside one and reports
// that run's outcome, then returns false and the test returns at once.
// Inside, it returns true: the test goes on, and ends with MarkChildRan().
inline bool EnterPrivateNetwork(const Options& options = {}) {
  if (InPrivateNetwork()) return true;
  ExpectPassInPrivateNetwork(CurrentTestName(), options);
  return false;
}

}  // namespace zelvo::test::netns
