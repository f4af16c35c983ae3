// Runs tests of the current binary inside a private network made by
// netns-run.sh (a veth pair zv0/zv1 in new user, network, mount and PID
// namespaces, optionally with a private D-Bus and Avahi daemon), so that
// multicast and mDNS traffic never touches the machine's interfaces.
//
// The pattern: a parent test calls RunSelfInPrivateNetwork with a filter
// for child tests; the child tests skip unless InPrivateNetwork() holds and
// call MarkChildRan() when they got to their end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvo::test::netns {

// Exit codes of the runner: namespaces not permitted, daemons missing.
inline constexpr int kCannotRun = 77;
inline constexpr int kNoAvahi = 75;
// The run exited 0 but no child test got to its end (a filter that matched
// nothing, or every child skipped).
inline constexpr int kDidNotRun = 78;
// The run did not end in time, or ended by a signal.
inline constexpr int kDidNotExit = -1;

inline constexpr const char* kParentVariable = "ZELVO_NETNS_PARENT_NET";
inline constexpr const char* kMarkerVariable = "ZELVO_NETNS_CHILD_MARKER";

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

// Called at the end of a child test that passed.
inline void MarkChildRan() {
  std::string marker = Variable(kMarkerVariable);
  if (!marker.empty()) std::ofstream(marker) << "ran";
}

// Runs `argv` (found on PATH) with extra environment; its exit code, or
// kDidNotExit (a run still going at the time-out is ended: TERM, then KILL).
inline int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeoutMs) {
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
    return kDidNotExit;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      return kDidNotExit;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kDidNotExit;
}

// True when this machine lets an unprivileged process make the namespaces.
inline bool NamespacesPermitted() {
  return RunProgram({"unshare", "--user", "--map-root-user", "--net", "--mount", "--pid", "--fork",
                     "true"},
                    {}, 30000) == 0;
}

// Runs this binary's tests matching `filter` inside a private network. The
// run's exit code: 0 when the tests passed and at least one got to its end,
// kCannotRun, kNoAvahi, kDidNotRun, kDidNotExit, or the failing code.
inline int RunSelfInPrivateNetwork(const std::string& filter, const Options& options = {},
                                   int timeoutMs = 240000) {
  if (!NamespacesPermitted()) return kCannotRun;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kDidNotExit;
  char folder[] = "/tmp/zelvo-netns-child-XXXXXX";
  if (mkdtemp(folder) == nullptr) return kDidNotExit;
  std::string marker = std::string(folder) + "/ran";
  std::vector<std::string> argv{Script()};
  if (options.avahi) argv.push_back("--avahi");
  if (options.peer) argv.push_back("--peer");
  argv.insert(argv.end(),
              {"--", std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + filter});
  int code = RunProgram(argv,
                        {std::string(kParentVariable) + "=" + NetworkNamespaceId(),
                         std::string(kMarkerVariable) + "=" + marker},
                        timeoutMs);
  bool ran = access(marker.c_str(), F_OK) == 0;
  unlink(marker.c_str());
  rmdir(folder);
  return code == 0 && !ran ? kDidNotRun : code;
}

}  // namespace zelvo::test::netns
