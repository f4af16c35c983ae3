// zelvo-phone announcing itself: the multicast datagram and the DNS-SD
// service. Everything that goes on a network happens inside a private
// network namespace that the test makes (a veth pair zph0 <-> zph1), so
// nothing reaches the machine's own interfaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimulatorHarness.h"

namespace {

using namespace zelvo::phonetest;
using Clock = std::chrono::steady_clock;

constexpr char kPhone[] = ZELVO_BUILD_DIR "/bin/zelvo-phone";

// Both ends of the pair in one namespace; duplicate-address detection off so
// the IPv6 link-local addresses are usable at once.
constexpr char kVethSetup[] =
    "ip link set lo up && ip link add zph0 type veth peer name zph1 &&"
    " echo 0 > /proc/sys/net/ipv6/conf/zph0/accept_dad &&"
    " echo 0 > /proc/sys/net/ipv6/conf/zph1/accept_dad &&"
    " ip link set zph0 up && ip link set zph1 up &&"
    " ip addr add 10.77.0.1/24 dev zph0 && ip addr add 10.77.0.2/24 dev zph1 &&"
    " ip addr add 10.77.0.9/24 dev zph0";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Starts `argv` with its standard output on `out` and its errors on `err`
// (nowhere when -1); it dies with its parent.
pid_t Spawn(const std::vector<std::string>& argv, int out, int err = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  dup2(null, STDIN_FILENO);
  dup2(out >= 0 ? out : null, STDOUT_FILENO);
  dup2(err >= 0 ? err : null, STDERR_FILENO);
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  _exit(127);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Lines read from a pipe, each parsed as JSON when it is JSON.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Reads what is there within `timeoutMs`; false at end of input.
  bool Pump(int timeoutMs) {
    if (!WaitReadable(fd_, timeoutMs)) return true;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
    return true;
  }
  // Reads until a JSON line has "event" == name, at most `timeoutMs`.
  std::optional<json> WaitForEvent(const std::string& name, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t seen = 0;
    for (;;) {
      for (; seen < lines_.size(); ++seen) {
        json e = json::parse(lines_[seen], nullptr, false);
        if (!e.is_discarded() && e.value("event", "") == name) return e;
      }
      if (Clock::now() >= until || !Pump(50)) return std::nullopt;
    }
  }
  void Drain(int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until && Pump(50)) {
    }
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  int fd_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// The outcome of a run inside the private network: what `body` returned, or
// why the namespace could not be made.
struct Isolated {
  std::string skip;
  json result;
};

// Runs `body` in a forked child inside a new network namespace with the veth
// pair. Without `asRoot` the child also gets a user namespace of its own, so
// no privilege is needed; with it (for daemons that insist on their own
// user) the test must run as root, and the child gets a private mount
// namespace instead.
Isolated InPrivateNetwork(bool asRoot, const std::function<json()>& body) {
  int result[2];
  if (pipe2(result, O_CLOEXEC) != 0) return {"pipe failed", {}};
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  pid_t child = fork();
  if (child == 0) {
    close(result[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    json out;
    bool ownUsers = !asRoot;
    int flags = CLONE_NEWNET | (asRoot ? CLONE_NEWNS : CLONE_NEWUSER);
    bool isolated = unshare(flags) == 0;
    if (!isolated && ownUsers && geteuid() == 0) {
      // A user namespace needs a single-threaded process, which sanitizer
      // runtimes may not leave; root can do without one.
      ownUsers = false;
      isolated = unshare(CLONE_NEWNET) == 0;
    }
    if (!isolated) {
      out = {{"skip", std::string("unshare: ") + std::strerror(errno)}};
    } else if (ownUsers && (!WriteText("/proc/self/setgroups", "deny") ||
                            !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
      out = {{"skip", "cannot map the user into the new user namespace"}};
    } else if (asRoot && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // Never let a mount below reach the machine's own tree.
      out = {{"skip", std::string("cannot make the mounts private: ") + std::strerror(errno)}};
    } else if (std::system(kVethSetup) != 0) {
      out = {{"skip", "cannot set up the veth pair (ip, veth or IPv6 missing)"}};
    } else {
      out = {{"result", body()}};
    }
    std::string text = out.dump();
    for (size_t at = 0; at < text.size();) {
      ssize_t n = write(result[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(result[1]);
  Fd reader(result[0]);
  std::string text;
  auto until = Clock::now() + std::chrono::seconds(60);
  // The child says nothing until it is done.
  while (Clock::now() < until && WaitReadable(reader.get(), 60000)) {
    char chunk[4096];
    ssize_t n = read(reader.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  json out = json::parse(text, nullptr, false);
  if (out.is_discarded()) return {"", {{"error", "the isolated child reported nothing"}}};
  if (out.contains("skip")) return {out["skip"].get<std::string>(), {}};
  return {"", out["result"]};
}

std::vector<std::string> PhoneArgs(const std::vector<std::string>& more) {
  std::vector<std::string> args = {kPhone, "--address",   "127.0.0.1", "--announce-port",
                                   "0",    "--link-port", "0",         "--no-stream"};
  args.insert(args.end(), kTestIdentity.begin(), kTestIdentity.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// --- Multicast ---

// A socket that has joined one discovery group on zph0 and reports each
// datagram's hop limit.
int JoinGroup(bool ipv6, unsigned index) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(4698);
    ipv6_mreq join{};
    inet_pton(AF_INET6, "ff02::2:d644", &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = index;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
      close(fd);
      return -1;
    }
  } else {
    setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4698);
    ip_mreqn join{};
    inet_pton(AF_INET, "239.255.188.58", &join.imr_multiaddr);
    join.imr_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Every datagram waiting on `fd`: its bytes, source address and hop limit.
void ReceiveAll(int fd, json& into) {
  for (;;) {
    uint8_t data[600];
    sockaddr_storage from{};
    alignas(cmsghdr) char control[128];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) return;
    int hops = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
        std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
      }
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(from).sin6_addr, text, sizeof text);
    }
    into.push_back({{"bytes", Bytes(data, data + n)}, {"from", text}, {"hops", hops}});
  }
}

struct MulticastCase {
  const char* name;
  std::vector<std::string> args;
  bool ipv4, ipv6;  // which groups must hear the announcement
  size_t count;     // datagrams to wait for on each of them
  double intervalMs;
  const char* ipv4From = "10.77.0.1";  // the IPv4 datagrams' source: zph0's first address
};

class PhoneMulticastTest : public SimulatorTest {};

TEST_F(PhoneMulticastTest, SendsTheAnnouncementToTheGroupsOfItsFamilies) {
  const std::vector<MulticastCase> cases = {
      {"both groups", {"--multicast", "zph0", "--multicast-interval", "50"}, true, true, 3, 50},
      {"IPv4 only",
       {"--multicast", "zph0", "--multicast-interval", "50", "--multicast-v4-only"},
       true,
       false,
       3,
       50},
      {"IPv6 only",
       {"--multicast", "zph0", "--multicast-interval", "50", "--multicast-v6-only"},
       false,
       true,
       3,
       50},
      {"default interval", {"--multicast", "zph0"}, true, true, 2, 1000},
      // A phone whose link address is another of the interface's addresses
      // announces from that one, which the engine then links to.
      {"from the link address",
       {"--multicast", "zph0", "--multicast-interval", "50", "--address", "10.77.0.9"},
       true,
       true,
       3,
       50,
       "10.77.0.9"},
  };
  for (const MulticastCase& c : cases) {
    SCOPED_TRACE(c.name);
    Isolated run = InPrivateNetwork(false, [&c]() -> json {
      unsigned index = if_nametoindex("zph0");
      Fd v4(JoinGroup(false, index)), v6(JoinGroup(true, index));
      if (v4.get() < 0 || v6.get() < 0) return {{"error", "cannot join the groups on zph0"}};
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return {{"error", "pipe failed"}};
      pid_t phone = Spawn(PhoneArgs(c.args), out[1], STDERR_FILENO);
      close(out[1]);
      Fd phoneOut(out[0]);
      LineReader lines(phoneOut.get());
      json got = {{"ipv4", json::array()}, {"ipv6", json::array()}};
      auto enough = [&] {
        return (!c.ipv4 || got["ipv4"].size() >= c.count) &&
               (!c.ipv6 || got["ipv6"].size() >= c.count);
      };
      for (auto until = Clock::now() + std::chrono::seconds(10);
           Clock::now() < until && !enough();) {
        pollfd fds[3] = {{v4.get(), POLLIN, 0}, {v6.get(), POLLIN, 0}, {phoneOut.get(), POLLIN, 0}};
        poll(fds, 3, 100);
        ReceiveAll(v4.get(), got["ipv4"]);
        ReceiveAll(v6.get(), got["ipv6"]);
        if (fds[2].revents != 0) lines.Pump(0);
      }
      Stop(phone);
      lines.Drain(2000);
      got["log"] = lines.Lines();
      got["index"] = index;
      return got;
    });
    if (!run.skip.empty()) GTEST_SKIP() << run.skip;
    ASSERT_FALSE(run.result.contains("error")) << run.result["error"];

    for (const char* family : {"ipv4", "ipv6"}) {
      SCOPED_TRACE(family);
      const json& datagrams = run.result[family];
      bool wanted = std::string(family) == "ipv4" ? c.ipv4 : c.ipv6;
      if (!wanted) {
        // The other group had as long as the wanted one to hear something.
        EXPECT_TRUE(datagrams.empty());
        continue;
      }
      ASSERT_GE(datagrams.size(), c.count);
      for (const json& d : datagrams) {
        EXPECT_EQ(d["bytes"].get<Bytes>(), TestAnnouncement());
        EXPECT_EQ(d["hops"], 1);  // link scope only
        std::string from = d["from"];
        // Sent from zph0's own address.
        if (std::string(family) == "ipv4") {
          EXPECT_EQ(from, c.ipv4From);
        } else {
          EXPECT_EQ(from.rfind("fe80:", 0), 0u) << from;
        }
      }
    }
    bool started = false;
    for (const std::string& line : run.result["log"].get<std::vector<std::string>>()) {
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded() || e.value("event", "") != "multicast_started") continue;
      started = true;
      EXPECT_EQ(e["interface"], "zph0");
      EXPECT_EQ(e["index"], run.result["index"]);
      EXPECT_EQ(e["interval_ms"], c.intervalMs);
      EXPECT_EQ(e["groups"].size(), (c.ipv4 ? 1u : 0u) + (c.ipv6 ? 1u : 0u));
    }
    EXPECT_TRUE(started);
  }
}

// --- DNS-SD ---

class PhoneDnsSdTest : public SimulatorTest {};

TEST_F(PhoneDnsSdTest, WithoutAnAvahiDaemonAnErrorLineSaysSoAndThePhoneRunsOn) {
  // A system bus address where nothing listens: no daemon can answer.
  SimulatorProcess phone(
      With(kTestIdentity, {"--dnssd", "--no-stream"}), true,
      {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + environment_.Root() + "/no-such-bus"});
  ASSERT_TRUE(phone.WaitListening());
  std::optional<json> error = phone.WaitFor("dnssd_error");
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["name"], kTestId);
  EXPECT_EQ((*error)["type"], "_zelvowebcam._tcp");
  EXPECT_NE((*error)["message"].get<std::string>().find("Avahi"), std::string::npos);
  // The link works all the same.
  auto engine = OpenLink(phone);
  engine->Send(ToBytes(link::BuildControlInt(4, 17)));
  EXPECT_EQ(engine->ReadMessage(), ToBytes(link::BuildControlInt(4, 17)));
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

// A bus that lets anyone own and call anything: only this test's daemon and
// clients are on it.
std::string BusConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

constexpr char kAvahiConfig[] = R"([server]
host-name=zelvo-phone-test
use-ipv4=yes
use-ipv6=yes
allow-interfaces=zph0,zph2
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

struct DnsSdCase {
  const char* name;
  std::vector<std::string> args;
  std::set<std::string> interfaces;  // where the service must be seen
};

// The engine's browser needs the service type, a name of the phone's id in
// 32 hex digits and the link port; Avahi's own browser checks all three.
TEST_F(PhoneDnsSdTest, RegistersTheLinkPortUnderTheIdWithARealAvahiDaemon) {
  if (geteuid() != 0) GTEST_SKIP() << "the Avahi daemon insists on its own user: needs root";
  for (const char* program : {"dbus-daemon", "avahi-daemon", "avahi-browse", "ip"}) {
    if (!OnPath(program)) GTEST_SKIP() << program << " is not installed";
  }
  const std::vector<DnsSdCase> cases = {
      {"every interface", {"--dnssd"}, {"zph0", "zph2"}},
      {"one interface", {"--dnssd", "--dnssd-interface", "zph0"}, {"zph0"}},
  };
  const std::string root = environment_.Root();
  const std::string bus = root + "/system_bus";
  ASSERT_TRUE(WriteText(root + "/bus.conf", BusConfig(bus)));
  ASSERT_TRUE(WriteText(root + "/avahi.conf", kAvahiConfig));
  for (const DnsSdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Isolated run = InPrivateNetwork(true, [&]() -> json {
      // Avahi's runtime folder and pid file stay in this mount namespace.
      if (mount("zelvo-test", "/run", "tmpfs", 0, nullptr) != 0) {
        return {{"error", std::string("cannot mount /run: ") + std::strerror(errno)}};
      }
      // A second pair, zph2 <-> zph3. The daemon serves zph0 and zph2 only,
      // so what it sees on an interface is only what was published there
      // (zph1 and zph3 would hear their peers' announcements).
      if (std::system("ip link add zph2 type veth peer name zph3 &&"
                      " echo 0 > /proc/sys/net/ipv6/conf/zph2/accept_dad &&"
                      " ip link set zph2 up && ip link set zph3 up &&"
                      " ip addr add 10.77.1.1/24 dev zph2") != 0) {
        return {{"error", "cannot set up the second veth pair"}};
      }
      unlink(bus.c_str());
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
      int daemonLog =
          open((root + "/daemons.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      pid_t dbus =
          Spawn({"dbus-daemon", "--config-file=" + root + "/bus.conf", "--nofork", "--nopidfile"},
                -1, daemonLog);
      // The daemon gives up at once when the bus is not there yet.
      struct stat st {};
      for (auto until = Clock::now() + std::chrono::seconds(10);
           stat(bus.c_str(), &st) != 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_t avahi = Spawn({"avahi-daemon", "-f", root + "/avahi.conf", "--no-drop-root",
                           "--no-chroot", "--no-rlimits", "--no-proc-title"},
                          -1, daemonLog);
      auto stopAll = [&] {
        Stop(avahi);
        Stop(dbus);
      };
      // Ready once a client can talk to it.
      bool ready = false;
      for (auto until = Clock::now() + std::chrono::seconds(10); !ready && Clock::now() < until;) {
        ready = std::system("avahi-browse -t -p _zelvowebcam._tcp > /dev/null 2>&1") == 0;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ready) {
        stopAll();
        return {{"error", "the Avahi daemon did not come up"},
                {"daemons", ReadFileText(root + "/daemons.log")}};
      }
      int out[2];
      if (pipe2(out, O_CLOEXEC) != 0) return {{"error", "pipe failed"}};
      pid_t phone = Spawn(PhoneArgs(c.args), out[1], STDERR_FILENO);
      close(out[1]);
      Fd phoneOut(out[0]);
      LineReader lines(phoneOut.get());
      json got;
      std::optional<json> registered = lines.WaitForEvent("dnssd_registered", 15000);
      if (registered) {
        // -r resolves each instance; -t ends once the list is complete.
        std::string browse = "avahi-browse -p -r -t " + std::string("_zelvowebcam._tcp") + " 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(browse.c_str(), "r"), pclose);
        std::vector<std::string> seen;
        char row[1024];
        while (p && std::fgets(row, sizeof row, p.get()) != nullptr) {
          std::string text(row);
          if (!text.empty() && text.back() == '\n') text.pop_back();
          if (text.rfind("=;", 0) == 0) seen.push_back(text);
        }
        got["browse"] = seen;
      }
      Stop(phone);
      lines.Drain(2000);
      stopAll();
      got["log"] = lines.Lines();
      return got;
    });
    if (!run.skip.empty()) GTEST_SKIP() << run.skip;
    ASSERT_FALSE(run.result.contains("error")) << run.result.dump(1);

    std::optional<json> listening, registered;
    for (const std::string& line : run.result["log"].get<std::vector<std::string>>()) {
      json e = json::parse(line, nullptr, false);
      if (e.is_discarded()) continue;
      if (e.value("event", "") == "listening") listening = e;
      if (e.value("event", "") == "dnssd_registered") registered = e;
      EXPECT_NE(e.value("event", ""), "dnssd_error") << line;
    }
    ASSERT_TRUE(listening && registered) << run.result["log"].dump();
    const int port = (*listening)["link_port"].get<int>();
    EXPECT_EQ((*registered)["name"], kTestId);
    EXPECT_EQ((*registered)["type"], "_zelvowebcam._tcp");
    EXPECT_EQ((*registered)["port"], port);

    // avahi-browse -p: =;interface;protocol;name;type;domain;host;address;port;txt
    std::set<std::string> interfaces;
    for (const std::string& row : run.result["browse"].get<std::vector<std::string>>()) {
      std::vector<std::string> fields;
      std::stringstream in(row);
      for (std::string f; std::getline(in, f, ';');) fields.push_back(f);
      ASSERT_GE(fields.size(), 9u) << row;
      interfaces.insert(fields[1]);
      EXPECT_EQ(fields[3], kTestId) << row;
      EXPECT_EQ(fields[4], "_zelvowebcam._tcp") << row;
      EXPECT_EQ(fields[8], std::to_string(port)) << row;
    }
    EXPECT_EQ(interfaces, c.interfaces);
  }
}

}  // namespace
