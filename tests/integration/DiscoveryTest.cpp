// Discovery from end to end, inside a private network (tests/netns): engine
// 0 finds the phone simulator by its multicast announcements (IPv4 and IPv6)
// and through a private Avahi daemon by DNS-SD (the DNS-SD library and the
// system back-end), puts it in the phone directory and connects to it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "link/PhoneDirectory.h"
#include "link/WireFormat.h"
#include "netns/NetNamespace.h"
#include "platform/Clock.h"
#include "platform/DnsSdLibrary.h"
#include "platform/SystemDnsService.h"
#include "support/DeviceService.h"
#include "support/GroupSender.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

namespace netns = test::netns;

constexpr const char* kPhoneHex = "5a0e1c0000000000000000000000beef";
constexpr const char* kPhoneName = "Pixel 8";

link::PhoneId PhoneIdOf(const std::string& hex) {
  link::PhoneId id;
  for (size_t i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return id;
}

// The status reports of the engines, with a way to wait for one.
class StatusLog {
 public:
  static StatusLog& Get() {
    static StatusLog log;
    return log;
  }
  void Add(int32_t engine, int32_t code) {
    std::lock_guard<std::mutex> lock(lock_);
    codes_.emplace_back(engine, code);
    cv_.notify_all();
  }
  bool WaitFor(int32_t engine, int32_t code, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto& c : codes_) {
        if (c.first == engine && c.second == code) return true;
      }
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    codes_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, int32_t>> codes_;
};

void OnStatus(int32_t engine, int32_t code) {
  StatusLog::Get().Add(engine, code);
}

// A copy of the phone's directory entry once `ready` holds for it, waiting
// at most `timeoutMs`; the time it took in `seconds`.
std::optional<link::PhoneEntry> WaitForEntry(
    const link::PhoneId& id, const std::function<bool(const link::PhoneEntry&)>& ready,
    int timeoutMs = 30000, double* seconds = nullptr) {
  double start = platform::MonotonicSeconds();
  while (platform::MonotonicSeconds() - start < timeoutMs / 1000.0) {
    {
      link::PhoneDirectory& d = link::PhoneDirectory::Instance();
      std::lock_guard<std::mutex> lock(d.Lock());
      if (link::PhoneEntry* e = d.Find(id); e != nullptr && ready(*e)) {
        if (seconds != nullptr) *seconds = platform::MonotonicSeconds() - start;
        return *e;
      }
    }
    platform::SleepMs(5);
  }
  return std::nullopt;
}

bool HasAddress4(const link::PhoneEntry& e) {
  return e.wifiAddress4.sin_family == AF_INET;
}
bool HasAddress6(const link::PhoneEntry& e) {
  return e.wifiAddress6.sin6_family == AF_INET6;
}

std::string Text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}
std::string Text(const sockaddr_in6& a) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return text;
}

bool IsLinkLocal(const in6_addr& a) {
  return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

// True once the file holds `text` (generous time-out).
bool FileHolds(const std::string& path, const std::string& text, int timeoutMs = 30000) {
  double start = platform::MonotonicSeconds();
  while (platform::MonotonicSeconds() - start < timeoutMs / 1000.0) {
    if (test::ReadFileBytes(path).find(text) != std::string::npos) return true;
    platform::SleepMs(20);
  }
  return false;
}

// Both announcement groups joined on zv1 (the end that receives what is sent
// out of zv0), so a datagram sent now is heard.
bool GroupsJoinedOnB() {
  return netns::WaitForAnnouncementGroups(netns::InterfaceB());
}

// True when this build's phone simulator announces itself (the options
// appear in its usage text).
bool SimulatorAnnounces() {
  test::CommandResult r =
      test::RunProgram(std::string(ZELVO_BUILD_DIR) + "/bin/zelvo-phone", {"--help"});
  return r.out.find("--multicast-v6-only") != std::string::npos &&
         r.out.find("--dnssd-interface") != std::string::npos;
}

std::vector<uint8_t> Announcement(const link::PhoneId& id, uint16_t kind, const std::string& name) {
  std::vector<uint8_t> d(link::kAnnouncementLength, 0);
  link::PutU32(d.data(), link::HeaderWord(link::kPhoneAnnouncement, link::kAnnouncementLength));
  std::memcpy(d.data() + 4, id.bytes.data(), 16);
  d[20] = static_cast<uint8_t>(kind);
  d[21] = static_cast<uint8_t>(kind >> 8);
  std::memcpy(d.data() + 24, name.data(), name.size());
  return d;
}

// Sends one announcement out of zv0, as a phone on that end would.
void SendAnnouncement(bool ipv6, const std::vector<uint8_t>& d) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ssize_t sent;
  int off = 0;  // no local copy: the datagram arrives once, on zv1
  if (ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof off);
    unsigned index = if_nametoindex(netns::InterfaceA().c_str());
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(4698);
    inet_pton(AF_INET6, "ff02::2:d644", &to.sin6_addr);
    to.sin6_scope_id = index;
    sent = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    in_addr via{};
    inet_pton(AF_INET, netns::Ipv4A().c_str(), &via);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4698);
    inet_pton(AF_INET, "239.255.188.58", &to.sin_addr);
    sent = sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  EXPECT_EQ(sent, static_cast<ssize_t>(d.size())) << strerror(errno);
  close(fd);
}

// `avahi-publish -s NAME _zelvowebcam._tcp PORT` against the private daemon,
// for as long as the object lives.
class PublishedService {
 public:
  PublishedService(const std::string& name, uint16_t port) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("avahi-publish", "avahi-publish", "-s", name.c_str(), "_zelvowebcam._tcp",
             std::to_string(port).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PublishedService() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PublishedService(const PublishedService&) = delete;
  PublishedService& operator=(const PublishedService&) = delete;

 private:
  pid_t pid_ = -1;
};

class DiscoveryInPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::InPrivateNetwork()) GTEST_SKIP() << "run by Discovery.*InPrivateNetwork";
    StatusLog::Get().Clear();
    ASSERT_TRUE(service.Ready()) << service.Failure();
    // An adb that finds no device, so the adb bridge records nothing and the
    // error trail stays free for discovery's own records.
    std::string bin = netns::WorkFolder() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/adb") << "#!/bin/sh\necho 'List of devices attached'\n";
    chmod((bin + "/adb").c_str(), 0755);
    if (netns::Variable("PATH").rfind(bin, 0) != 0) {
      setenv("PATH", (bin + ":" + netns::Variable("PATH")).c_str(), 1);
    }
    simulatorAnnounces = SimulatorAnnounces();
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    platform::dnssd::ReplaceLibraryForTests("libdns_sd.so.1");
    platform::sysdns::DisableForTests(false);
    if (!HasFailure() && !IsSkipped()) netns::MarkChildRan();
  }

  // Engine 0, open: its discovery runs.
  void OpenEngine() {
    engine = std::make_unique<Engine>(0, OnStatus);
    ASSERT_TRUE(engine->Open());
  }

  // The simulator on every address of the namespace, link port 4699.
  std::unique_ptr<test::PhoneProcess> StartPhone(const std::vector<std::string>& extra) {
    std::vector<std::string> args{
        "--id", kPhoneHex,     "--name", kPhoneName,        "--kind", "2",       "--address",
        "::",   "--link-port", "4699",   "--announce-port", "4697",   "--modes", "640x480@30"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto phone = std::make_unique<test::PhoneProcess>(args);
    EXPECT_TRUE(phone->Ready());
    return phone;
  }

  // Checks the entry of a phone found by its IPv4 or IPv6 announcement.
  void ExpectAnnouncedEntry(bool ipv6, bool simulatorSent) {
    double seconds = 0;
    auto entry = WaitForEntry(
        phoneId, [&](const link::PhoneEntry& e) { return ipv6 ? HasAddress6(e) : HasAddress4(e); },
        30000, &seconds);
    ASSERT_TRUE(entry.has_value()) << "not in the directory";
    RecordProperty(ipv6 ? "ipv6_seconds_to_directory" : "ipv4_seconds_to_directory",
                   std::to_string(seconds));
    std::printf("found over IPv%d %.3f s after the first datagram\n", ipv6 ? 6 : 4, seconds);
    EXPECT_EQ(entry->kind, 2u);
    EXPECT_EQ(entry->name, kPhoneName);
    if (ipv6) {
      EXPECT_FALSE(HasAddress4(*entry));
      EXPECT_EQ(Text(entry->wifiAddress6), netns::Ipv6A());
      EXPECT_EQ(ntohs(entry->wifiAddress6.sin6_port), 4699);
      // Heard on zv1; the simulator's own copy (multicast loop) comes in on zv0.
      unsigned b = if_nametoindex(netns::InterfaceB().c_str());
      unsigned a = if_nametoindex(netns::InterfaceA().c_str());
      if (simulatorSent) {
        EXPECT_TRUE(entry->wifiAddress6.sin6_scope_id == a ||
                    entry->wifiAddress6.sin6_scope_id == b);
      } else {
        EXPECT_EQ(entry->wifiAddress6.sin6_scope_id, b);
      }
    } else {
      EXPECT_EQ(Text(entry->wifiAddress4), netns::Ipv4A());
      EXPECT_EQ(ntohs(entry->wifiAddress4.sin_port), 4699);
    }
  }

  test::DeviceService service;
  std::unique_ptr<Engine> engine;
  link::PhoneId phoneId = PhoneIdOf(kPhoneHex);
  bool simulatorAnnounces = false;
};

// ---- multicast ----

class MulticastEndToEnd : public DiscoveryInPrivateNetwork,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(MulticastEndToEnd, FoundByItsAnnouncementAndConnected) {
  bool ipv6 = GetParam();
  OpenEngine();
  ASSERT_TRUE(GroupsJoinedOnB()) << "the engine's listeners did not join the groups";
  std::unique_ptr<test::PhoneProcess> phone;
  if (simulatorAnnounces) {
    phone = StartPhone({"--multicast", netns::InterfaceA(), "--multicast-interval", "500",
                        ipv6 ? "--multicast-v6-only" : "--multicast-v4-only"});
    ASSERT_TRUE(phone->WaitForEvent("multicast_sent"));
  } else {
    phone = StartPhone({});
    SendAnnouncement(ipv6, Announcement(phoneId, 2, kPhoneName));
  }
  ExpectAnnouncedEntry(ipv6, simulatorAnnounces);
  // The engine claims the phone and links to it over the address heard.
  EXPECT_TRUE(phone->WaitForEvent("hello_reply", 1, 30000));
  EXPECT_TRUE(StatusLog::Get().WaitFor(0, 1));
}

INSTANTIATE_TEST_SUITE_P(Families, MulticastEndToEnd, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "IPv6" : "IPv4"; });

// Junk on both groups, 20 datagrams a second on each, too short to be
// announcements (as a flood of about 3 KB/s would be): every one is passed
// over and the phone's announcements behind them are still read, so the
// phone is linked as soon as without the junk.
TEST_F(DiscoveryInPrivateNetwork, JunkOnTheGroupsDoesNotKeepAPhoneFromBeingLinked) {
  ASSERT_TRUE(simulatorAnnounces);
  double took[2] = {-1, -1};
  for (bool junk : {false, true}) {
    SCOPED_TRACE(junk ? "with junk" : "without junk");
    OpenEngine();
    ASSERT_TRUE(GroupsJoinedOnB());
    std::atomic<bool> flooding{junk};
    std::thread flood([&] {
      test::GroupSender sender(netns::InterfaceA());
      std::vector<uint8_t> d(150, 0x5A);
      while (flooding.load()) {
        sender.Send(false, d);
        sender.Send(true, d);
        platform::SleepMs(50);
      }
    });
    // The engine past its warm-up, and the junk there before the phone.
    platform::SleepMs(2000);
    double start = platform::MonotonicSeconds();
    {
      auto phone = StartPhone({"--multicast", netns::InterfaceA(), "--multicast-interval", "500"});
      EXPECT_TRUE(phone->WaitForEvent("hello_reply", 1, 30000)) << "never linked";
      took[junk] = platform::MonotonicSeconds() - start;
    }
    flooding = false;
    flood.join();
    engine->Stop();
    engine.reset();
    StatusLog::Get().Clear();
  }
  std::printf("start to linked: %.3f s without junk, %.3f s with junk\n", took[0], took[1]);
}

// ---- DNS-SD through the private Avahi daemon ----

enum class BackEnd { kLibrary, kSystem };

class DnsSdEndToEnd : public DiscoveryInPrivateNetwork,
                      public ::testing::WithParamInterface<BackEnd> {
 protected:
  void SetUp() override {
    DiscoveryInPrivateNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(netns::Variable("ZELVO_NETNS_AVAHI_PID").empty())
        << "run without the private Avahi";
    platform::dnssd::OpenLibrary();  // as building engine 0 does
    // Without the library the browser falls back on the system back-end.
    if (GetParam() == BackEnd::kSystem) platform::dnssd::ReplaceLibraryForTests(nullptr);
    ASSERT_EQ(platform::dnssd::LibraryLoaded(), GetParam() == BackEnd::kLibrary);
  }
  // The phone simulator registered by DNS-SD (by itself, or by avahi-publish).
  std::unique_ptr<test::PhoneProcess> StartRegisteredPhone() {
    if (simulatorAnnounces) {
      auto phone = StartPhone({"--dnssd"});
      EXPECT_TRUE(phone->WaitForEvent("dnssd_registered"));
      return phone;
    }
    auto phone = StartPhone({});
    published = std::make_unique<PublishedService>(kPhoneHex, 4699);
    return phone;
  }

  std::unique_ptr<PublishedService> published;
};

TEST_P(DnsSdEndToEnd, FoundByItsServiceAndConnected) {
  OpenEngine();
  auto phone = StartRegisteredPhone();
  auto entry = WaitForEntry(phoneId, [&](const link::PhoneEntry& e) {
    // The system back-end reports both families, IPv4 first.
    return GetParam() == BackEnd::kSystem ? HasAddress4(e) && HasAddress6(e)
                                          : HasAddress4(e) || HasAddress6(e);
  });
  ASSERT_TRUE(entry.has_value()) << "not in the directory";
  EXPECT_EQ(entry->kind, 7u);  // DNS-SD gives no kind and no name
  if (HasAddress4(*entry)) {
    std::string a = Text(entry->wifiAddress4);
    EXPECT_TRUE(a == netns::Ipv4A() || a == netns::Ipv4B()) << a;
    EXPECT_EQ(ntohs(entry->wifiAddress4.sin_port), 4699);
  }
  if (HasAddress6(*entry)) {
    std::string a = Text(entry->wifiAddress6);
    EXPECT_TRUE(a == netns::Ipv6A() || a == netns::Ipv6B()) << a;
    EXPECT_EQ(ntohs(entry->wifiAddress6.sin6_port), 4699);
    ASSERT_TRUE(IsLinkLocal(entry->wifiAddress6.sin6_addr));
    unsigned scope = entry->wifiAddress6.sin6_scope_id;
    EXPECT_TRUE(scope == if_nametoindex(netns::InterfaceA().c_str()) ||
                scope == if_nametoindex(netns::InterfaceB().c_str()))
        << scope;
  }
  EXPECT_TRUE(phone->WaitForEvent("hello_reply", 1, 30000));
  EXPECT_TRUE(StatusLog::Get().WaitFor(0, 1));
}

TEST_P(DnsSdEndToEnd, ANameWithoutTheDotAtPosition32IsNotAPhone) {
  OpenEngine();
  auto phone = StartPhone({});
  // 33 digits: the library's resolve gives a full name that fails the check
  // ("mc" 483); the system browse passes over its records silently.
  std::string name = std::string(kPhoneHex) + "0";
  PublishedService bad(name, 4699);
  PublishedService good(kPhoneHex, 4699);
  // The good one shows the browse ran far enough for the bad one to be seen.
  ASSERT_TRUE(WaitForEntry(phoneId, [](const link::PhoneEntry&) { return true; }).has_value());
  if (GetParam() == BackEnd::kLibrary) {
    EXPECT_TRUE(FileHolds(service.Environment().TrailFile(), "we:mc:483"));
  } else {
    EXPECT_EQ(test::ReadFileBytes(service.Environment().TrailFile()), "");
  }
  link::PhoneDirectory& d = link::PhoneDirectory::Instance();
  std::lock_guard<std::mutex> lock(d.Lock());
  EXPECT_EQ(d.Entries().size(), 1u);
}

// A phone found only through DNS-SD, while the engine streams another one:
// it stays in the directory (and so in the engine's list) as long as it is
// published, over several forget intervals, though the browse reports it
// only once; once it is no longer published it goes within an interval.
TEST_P(DnsSdEndToEnd, APhoneStaysWhilePublishedAndGoesOnceUnpublished) {
  constexpr double kInterval = 3.0;
  link::PhoneDirectory::Instance().SetForgetAfter(kInterval);
  OpenEngine();
  ASSERT_TRUE(GroupsJoinedOnB());
  // The streamed phone, by multicast; the engine holds it before the other
  // one is published.
  test::PhoneProcess streamed({"--id",
                               "2a000000000000000000000000000001",
                               "--name",
                               "Streamed",
                               "--kind",
                               "2",
                               "--address",
                               netns::Ipv4A(),
                               "--link-port",
                               "4699",
                               "--announce-port",
                               "4697",
                               "--multicast",
                               netns::InterfaceA(),
                               "--multicast-interval",
                               "500",
                               "--multicast-v4-only",
                               "--no-audio",
                               "--modes",
                               "640x480@30"});
  ASSERT_TRUE(streamed.Ready());
  ASSERT_TRUE(StatusLog::Get().WaitFor(0, 1));
  auto other = std::make_unique<test::PhoneProcess>(
      std::vector<std::string>{"--id", kPhoneHex, "--kind", "2", "--address", "::", "--link-port",
                               "4701", "--announce-port", "4696", "--dnssd", "--no-audio"});
  ASSERT_TRUE(other->Ready());
  ASSERT_TRUE(other->WaitForEvent("dnssd_registered"));
  ASSERT_TRUE(WaitForEntry(phoneId, [](const link::PhoneEntry&) { return true; }).has_value());
  double found = platform::MonotonicSeconds();
  double missingAt = -1;
  while (platform::MonotonicSeconds() - found < 3 * kInterval && missingAt < 0) {
    if (!WaitForEntry(
             phoneId, [](const link::PhoneEntry&) { return true; }, 10)
             .has_value()) {
      missingAt = platform::MonotonicSeconds() - found;
    }
    platform::SleepMs(100);
  }
  EXPECT_LT(missingAt, 0) << "forgotten " << missingAt << " s after it was found, still published";
  {
    link::PhoneDirectory& d = link::PhoneDirectory::Instance();
    std::lock_guard<std::mutex> lock(d.Lock());
    link::PhoneEntry* e = d.Find(phoneId);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, link::PhoneState::Idle);  // listed, not claimed
  }
  // Unpublished: the daemon drops the service of a client that is gone.
  other.reset();
  double gone = platform::MonotonicSeconds();
  bool forgotten = false;
  while (!forgotten && platform::MonotonicSeconds() - gone < 30) {
    forgotten = !WaitForEntry(
                     phoneId, [](const link::PhoneEntry&) { return true; }, 10)
                     .has_value();
    platform::SleepMs(50);
  }
  double took = platform::MonotonicSeconds() - gone;
  std::printf("forgotten %.3f s after it was unpublished (interval %.0f s)\n", took, kInterval);
  EXPECT_TRUE(forgotten);
  // Within an interval, give or take a pass of the worker and the daemon's
  // news of the client that went.
  EXPECT_LT(took, kInterval + 10.0);
  link::PhoneDirectory::Instance().SetForgetAfter(link::kForgetAfterSeconds);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DnsSdEndToEnd,
                         ::testing::Values(BackEnd::kLibrary, BackEnd::kSystem), [](const auto& p) {
                           return p.param == BackEnd::kLibrary ? "Library" : "System";
                         });

// The system back-end loses its daemon: the browse callback reports the
// failure ("mc" 629); the next browse start, 6 s later, finds no daemon and
// the run goes on with multicast alone.
TEST_F(DiscoveryInPrivateNetwork, SystemBrowseRecordsTheDaemonGoingAway) {
  std::string avahi = netns::Variable("ZELVO_NETNS_AVAHI_PID");
  ASSERT_FALSE(avahi.empty()) << "run without the private Avahi";
  platform::dnssd::ReplaceLibraryForTests(nullptr);
  OpenEngine();
  auto phone = StartPhone({});
  {
    PublishedService good(kPhoneHex, 4699);
    ASSERT_TRUE(WaitForEntry(phoneId, [](const link::PhoneEntry&) { return true; }).has_value());
  }
  EXPECT_EQ(test::ReadFileBytes(service.Environment().TrailFile()), "");
  ASSERT_EQ(kill(std::stoi(avahi), SIGTERM), 0);
  EXPECT_TRUE(FileHolds(service.Environment().TrailFile(), "we:mc:629"));
  // Still listening: a multicast announcement is heard.
  ASSERT_TRUE(GroupsJoinedOnB());
  link::PhoneId other = PhoneIdOf("77000000000000000000000000000077");
  SendAnnouncement(false, Announcement(other, 2, "Other"));
  EXPECT_TRUE(
      WaitForEntry(other, [](const link::PhoneEntry& e) { return e.name == "Other"; }).has_value());
}

// Neither back-end: discovery still listens for announcements, and records
// nothing.
TEST_F(DiscoveryInPrivateNetwork, WithNeitherBackEndMulticastStillWorks) {
  platform::dnssd::ReplaceLibraryForTests(nullptr);
  platform::sysdns::DisableForTests(true);
  OpenEngine();
  auto phone = StartPhone({});
  ASSERT_TRUE(GroupsJoinedOnB());
  SendAnnouncement(true, Announcement(phoneId, 2, kPhoneName));
  ExpectAnnouncedEntry(true, false);
  EXPECT_TRUE(phone->WaitForEvent("hello_reply", 1, 30000));
  EXPECT_EQ(test::ReadFileBytes(service.Environment().TrailFile()), "");
}

// An address change restarts discovery, whose new run listens on the
// adapters as they are then: here a pair that came up after the engine.
TEST_F(DiscoveryInPrivateNetwork, AnAdapterAddedLaterIsHeardAfterTheRestart) {
  OpenEngine();
  auto phone = StartPhone({});
  ASSERT_TRUE(GroupsJoinedOnB());
  auto ip = [](const std::string& arguments) {
    return test::RunProgram("/bin/sh", {"-c", "ip " + arguments}).exitCode;
  };
  ASSERT_EQ(ip("link add zv4 type veth peer name zv5"), 0);
  for (const char* setting : {"net.ipv4.conf.zv5.accept_local=1", "net.ipv4.conf.zv5.rp_filter=0",
                              "net.ipv6.conf.zv4.accept_dad=0", "net.ipv6.conf.zv5.accept_dad=0"}) {
    ASSERT_EQ(test::RunProgram("/bin/sh", {"-c", std::string("sysctl -qw ") + setting}).exitCode,
              0);
  }
  ASSERT_EQ(ip("link set zv4 up"), 0);
  ASSERT_EQ(ip("link set zv5 up"), 0);
  EXPECT_FALSE(netns::AnnouncementGroupJoined("zv5", false));
  ASSERT_EQ(ip("addr add 10.233.5.1/24 dev zv4"), 0);
  ASSERT_EQ(ip("addr add 10.233.5.2/24 dev zv5"), 0);
  // The engine's worker notices the change within about a second.
  ASSERT_TRUE(netns::WaitForAnnouncementGroups("zv5"));
  ASSERT_TRUE(GroupsJoinedOnB());  // the other adapters are listened to again as well
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr via{};
  inet_pton(AF_INET, "10.233.5.1", &via);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  int off = 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4698);
  inet_pton(AF_INET, "239.255.188.58", &to.sin_addr);
  std::vector<uint8_t> d = Announcement(phoneId, 2, kPhoneName);
  ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  close(fd);
  auto entry = WaitForEntry(phoneId, HasAddress4);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(Text(entry->wifiAddress4), "10.233.5.1");
  EXPECT_TRUE(phone->WaitForEvent("hello_reply", 1, 30000));
  ip("link del zv4");
}

// ---- the runs in private networks ----

TEST(Discovery, MulticastInPrivateNetwork) {
  netns::ExpectPassInPrivateNetwork(
      "Families/MulticastEndToEnd.*:DiscoveryInPrivateNetwork.WithNeitherBackEnd*:"
      "DiscoveryInPrivateNetwork.AnAdapterAdded*:DiscoveryInPrivateNetwork.JunkOnTheGroups*");
}

TEST(Discovery, DnsSdInPrivateNetwork) {
  netns::ExpectPassInPrivateNetwork("BackEnds/DnsSdEndToEnd.*", {.avahi = true});
}

TEST(Discovery, DaemonGoneInPrivateNetwork) {
  // A network of its own: this run ends its Avahi daemon.
  netns::ExpectPassInPrivateNetwork(
      "DiscoveryInPrivateNetwork.SystemBrowseRecordsTheDaemonGoingAway", {.avahi = true});
}

}  // namespace
}  // namespace zelvo::engine
