// The discovery thread's runs, inside a private network (tests/netns):
// Restart stops one run and starts the next with its sink and fresh
// listeners, and a stop waits for the system back-end's pending resolves
// before it cancels them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/DnsSdBrowser.h"
#include "link/WireFormat.h"
#include "netns/NetNamespace.h"
#include "platform/Clock.h"
#include "platform/DnsSdLibrary.h"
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
  netns::ExpectPassInPrivateNetwork("BrowserInPrivateNetwork.*", {.avahi = true});
}

}  // namespace
}  // namespace zelvo::discovery
