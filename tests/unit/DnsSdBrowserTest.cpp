// The discovery thread's runs, inside a private network (tests/netns):
// Restart stops one run and starts the next with its sink and fresh
// listeners, and a stop waits for the system back-end's pending resolves
// before it cancels them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DnsSdBrowser.h"
#include "link/WireFormat.h"
#include "netns/NetNamespace.h"
#include "platform/Clock.h"
#include "platform/DnsSdLibrary.h"
#include "support/GroupSender.h"
#include "support/TestEnvironment.h"

namespace zelvo::discovery {
namespace {

namespace netns = test::netns;

class CountingSink : public link::NetworkPhoneSink {
 public:
  void PhoneFound(const link::PhoneId& id, uint32_t, const std::string&,
                  const platform::SocketAddress*, uint16_t) override {
    std::lock_guard<std::mutex> lock(lock_);
    ids_.push_back(id);
  }
  std::vector<link::PhoneId> Ids() {
    std::lock_guard<std::mutex> lock(lock_);
    return ids_;
  }
  // Waits (generous time-out) for a report of `id`.
  bool WaitFor(const link::PhoneId& id) {
    double start = platform::MonotonicSeconds();
    while (platform::MonotonicSeconds() - start < 30.0) {
      for (const auto& i : Ids()) {
        if (i == id) return true;
      }
      platform::SleepMs(5);
    }
    return false;
  }

 private:
  std::mutex lock_;
  std::vector<link::PhoneId> ids_;
};

link::PhoneId Id(uint8_t first) {
  link::PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = 0x5a;
  return id;
}

// One IPv4 announcement of `id`, out of zv0 (heard on zv1).
void Announce(const link::PhoneId& id) {
  std::vector<uint8_t> d(link::kAnnouncementLength, 0);
  link::PutU32(d.data(), link::HeaderWord(link::kPhoneAnnouncement, link::kAnnouncementLength));
  std::memcpy(d.data() + 4, id.bytes.data(), 16);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr via{};
  inet_pton(AF_INET, netns::Ipv4A().c_str(), &via);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4698);
  inet_pton(AF_INET, "239.255.188.58", &to.sin_addr);
  EXPECT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(d.size()));
  close(fd);
}

class BrowserInPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::InPrivateNetwork()) GTEST_SKIP() << "run by DnsSdBrowser.*InPrivateNetwork";
    platform::dnssd::OpenLibrary();  // as building engine 0 does
  }
  void TearDown() override {
    platform::dnssd::ReplaceLibraryForTests("libdns_sd.so.1");
    if (!HasFailure() && !IsSkipped()) netns::MarkChildRan();
  }
  test::TestEnvironment env;
};

TEST_F(BrowserInPrivateNetwork, RestartMovesToTheNewSinkAndNullStops) {
  DnsSdBrowser browser;
  CountingSink first, second;
  EXPECT_FALSE(browser.Running());
  browser.Restart(&first);
  EXPECT_TRUE(browser.Running());
  ASSERT_TRUE(netns::WaitForAnnouncementGroups(netns::InterfaceB()));
  EXPECT_EQ(browser.restartBudget.load(), kBrowseStartsPerRun);
  Announce(Id(1));
  ASSERT_TRUE(first.WaitFor(Id(1)));

  // The old run's listeners are gone when Restart returns; the new run opens
  // its own.
  browser.Restart(&second);
  EXPECT_TRUE(browser.Running());
  ASSERT_TRUE(netns::WaitForAnnouncementGroups(netns::InterfaceB()));
  Announce(Id(2));
  ASSERT_TRUE(second.WaitFor(Id(2)));
  for (const auto& id : first.Ids()) EXPECT_NE(id, Id(2));

  browser.Restart(nullptr);
  EXPECT_FALSE(browser.Running());
  // Stopped: every membership was dropped with its listener.
  EXPECT_FALSE(netns::AnnouncementGroupJoined(netns::InterfaceB(), false));
  EXPECT_FALSE(netns::AnnouncementGroupJoined(netns::InterfaceB(), true));
}

TEST_F(BrowserInPrivateNetwork, TheDestructorStops) {
  {
    DnsSdBrowser browser;
    CountingSink sink;
    browser.Restart(&sink);
    ASSERT_TRUE(netns::WaitForAnnouncementGroups(netns::InterfaceB()));
  }
  EXPECT_FALSE(netns::AnnouncementGroupJoined(netns::InterfaceB(), false));
}

// Two phones announcing out of zv0 every 500 ms, one over IPv4 and one over
// IPv6 (so that the listeners of both ends keep hearing datagrams): no
// listener may hold the discovery thread while another's announcement waits. Each of 20 trials,
// started at spread-out moments of the cycle, is reported well within the bound; a cycle waits at
// most 500 ms for datagrams and sleeps 500 ms.
TEST_F(BrowserInPrivateNetwork, AnAnnouncementIsReportedWithinTheBoundInEveryTrial) {
  DnsSdBrowser browser;
  CountingSink sink;
  browser.Restart(&sink);
  ASSERT_TRUE(netns::WaitForAnnouncementGroups(netns::InterfaceA()));
  ASSERT_TRUE(netns::WaitForAnnouncementGroups(netns::InterfaceB()));
  test::GroupSender sender(netns::InterfaceA());
  auto reported = [&](const link::PhoneId& id) {
    auto ids = sink.Ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<double> seconds = test::FirstDatagramToReported(
      sender, 20, [](int trial) { return Id(static_cast<uint8_t>(0x40 + trial)); }, reported,
      Id(0x3f), 0.5, 30.0);
  for (size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    EXPECT_GE(seconds[i], 0.0) << "never reported";
    // Generous for loaded machines; the listeners' own time-outs made it
    // about 5 s before.
    EXPECT_LT(seconds[i], 2.0);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("first datagram to reported: median %.3f s, max %.3f s\n", seconds[10], seconds[19]);
}

// The test's own threads carry this name and are not counted.
constexpr const char* kLaneName = "publish-lane";

// Entries of a folder of /proc/self, those for which `counted` holds.
size_t Entries(const std::string& folder,
               const std::function<bool(const std::string&)>& counted = nullptr) {
  size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && (!counted || counted(e->d_name))) ++n;
    }
    closedir(d);
  }
  return n;
}
// Threads (but the test's own) and open descriptors of this process.
struct Usage {
  size_t threads = Entries("/proc/self/task", [](const std::string& task) {
    std::string name = test::ReadFileBytes("/proc/self/task/" + task + "/comm");
    return name.rfind(kLaneName, 0) != 0;
  });
  size_t fds = Entries("/proc/self/fd");
};

std::string Hex(const link::PhoneId& id) {
  std::string text;
  char two[3];
  for (uint8_t b : id.bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// `avahi-publish -s` of one service for as long as it lives.
class Publisher {
 public:
  explicit Publisher(const std::string& name) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("avahi-publish", "avahi-publish", "-s", name.c_str(), "_zelvowebcam._tcp", "4699",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Publisher() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 private:
  pid_t pid_ = -1;
};

// Phones' services published and withdrawn, 50 times in all (ten at a time):
// every resolve and address look-up is released once its answer has been
// used, so the process's threads and descriptors (the DNS-SD library's
// connections to the daemon) come back to where they were.
TEST_F(BrowserInPrivateNetwork, PublishAndWithdrawFiftyTimesLeavesThreadsAndDescriptorsFlat) {
  if (netns::Variable("ZELVO_NETNS_AVAHI_PID").empty()) GTEST_SKIP() << "no private Avahi";
  // The DNS-SD library, where each handle costs a connection to the daemon
  // (and, with Avahi's, a thread of its own).
  {
    const bool library = true;
    DnsSdBrowser browser;
    CountingSink sink;
    browser.Restart(&sink);
    {
      Publisher warmUp(Hex(Id(0x7f)));
      ASSERT_TRUE(sink.WaitFor(Id(0x7f)));
    }
    auto settled = [&] {
      // Only the browse is left once the last answers are in or given up.
      double start = platform::MonotonicSeconds();
      while (platform::MonotonicSeconds() - start < 30.0 &&
             (browser.OpenHandles() > (library ? 1u : 0u) ||
              DnsSdBrowser::PendingSystemResolves() > 0)) {
        platform::SleepMs(20);
      }
      platform::SleepMs(200);
      return Usage();
    };
    Usage before = settled();
    constexpr int kLanes = 10, kCycles = 5;
    std::atomic<size_t> peakThreads{0}, peakFds{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
      lanes.emplace_back([&, lane] {
        pthread_setname_np(pthread_self(), kLaneName);
        for (int cycle = 0; cycle < kCycles; ++cycle) {
          link::PhoneId id = Id(static_cast<uint8_t>(lane * kCycles + cycle));
          Publisher published(Hex(id));
          EXPECT_TRUE(sink.WaitFor(id)) << Hex(id);
          Usage now;
          if (now.threads > peakThreads) peakThreads = now.threads;
          if (now.fds > peakFds) peakFds = now.fds;
        }
      });
    }
    for (auto& t : lanes) t.join();

    Usage after = settled();
    std::printf(
        "%s: threads %zu before, peak %zu, %zu after; fds %zu before, peak %zu, %zu after\n",
        library ? "library" : "system", before.threads, peakThreads.load(), after.threads,
        before.fds, peakFds.load(), after.fds);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LE(after.fds, before.fds);
    // While they ran, no more than the bound of look-ups at once, each of
    // which may cost the library a thread and several descriptors per query.
    EXPECT_LE(peakThreads.load(), before.threads + 3 * kLookupsInFlight);
    EXPECT_LE(peakFds.load(), before.fds + 20 * kLookupsInFlight);
    browser.Restart(nullptr);
  }
}

// A service whose host has no address: the system resolve stays pending
// until the daemon gives up on it, longer than the stop waits.
TEST_F(BrowserInPrivateNetwork, AStopWaitsThreeSecondsForPendingResolvesThenCancelsThem) {
  ASSERT_FALSE(netns::Variable("ZELVO_NETNS_AVAHI_PID").empty()) << "run without the private Avahi";
  platform::dnssd::ReplaceLibraryForTests(nullptr);  // the system back-end, then
  pid_t publisher = fork();
  if (publisher == 0) {
    execlp("avahi-publish", "avahi-publish", "-s", "-H", "nowhere.local",
           "0123456789abcdef0123456789abcdef", "_zelvowebcam._tcp", "4699",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  DnsSdBrowser browser;
  CountingSink sink;
  browser.Restart(&sink);
  double start = platform::MonotonicSeconds();
  while (DnsSdBrowser::PendingSystemResolves() == 0 && platform::MonotonicSeconds() - start < 30) {
    platform::SleepMs(2);
  }
  ASSERT_GT(DnsSdBrowser::PendingSystemResolves(), 0u);
  double stop = platform::MonotonicSeconds();
  browser.Restart(nullptr);
  // The full wait (30 steps of 100 ms), then every remaining resolve cancelled.
  EXPECT_GE(platform::MonotonicSeconds() - stop, 2.9);
  EXPECT_EQ(DnsSdBrowser::PendingSystemResolves(), 0u);
  EXPECT_TRUE(sink.Ids().empty());
  kill(publisher, SIGTERM);
  waitpid(publisher, nullptr, 0);
}

TEST(DnsSdBrowser, RunsInPrivateNetwork) {
  // Those below run in networks of their own, beside this one.
  netns::ExpectPassInPrivateNetwork(
      "BrowserInPrivateNetwork.*:-BrowserInPrivateNetwork.PublishAndWithdraw*:"
      "BrowserInPrivateNetwork.AnAnnouncementIsReported*",
      {.avahi = true});
}

TEST(DnsSdBrowser, AnnouncementTrialsInPrivateNetwork) {
  netns::ExpectPassInPrivateNetwork("BrowserInPrivateNetwork.AnAnnouncementIsReportedWithin*");
}

TEST(DnsSdBrowser, PublishAndWithdrawInPrivateNetwork) {
  netns::ExpectPassInPrivateNetwork("BrowserInPrivateNetwork.PublishAndWithdraw*", {.avahi = true});
}

}  // namespace
}  // namespace zelvo::discovery
