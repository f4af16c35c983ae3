#include <gtest/gtest.h>

#include <vector>

#include "link/PhoneDirectory.h"
#include "platform/Clock.h"

namespace zelvo::link {
namespace {

PhoneId Id(uint8_t first) {
  PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = 0xAA;
  return id;
}

platform::SocketAddress4 V4(const char* text) {
  platform::SocketAddress4 a{};
  a.sin_family = platform::kFamilyIPv4;
  inet_pton(AF_INET, text, &a.sin_addr);
  a.sin_port = platform::ToNetworkOrder(1);  // replaced by the given port
  return a;
}

platform::SocketAddress6 V6(const char* text, uint32_t scope) {
  platform::SocketAddress6 a{};
  a.sin6_family = platform::kFamilyIPv6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  a.sin6_scope_id = scope;
  return a;
}

class PhoneDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.Clear(); }
  void TearDown() override { dir.Clear(); }
  PhoneEntry Entry(const PhoneId& id) {
    std::lock_guard<std::mutex> lock(dir.Lock());
    PhoneEntry* e = dir.Find(id);
    return e != nullptr ? *e : PhoneEntry{};
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(dir.Lock());
    return dir.Entries().size();
  }
  PhoneDirectory& dir = PhoneDirectory::Instance();
  int notified = 0;
  PhoneDirectory::Notify changed = [this] { ++notified; };
};

TEST_F(PhoneDirectoryTest, NetworkAddressesGatherInOneEntry) {
  auto v4 = V4("192.168.1.20");
  auto v6 = V6("fe80::1", 3);
  uint16_t port = platform::ToNetworkOrder(4699);
  dir.PhoneFound(Id(1), 7, "Pixel", reinterpret_cast<platform::SocketAddress*>(&v4), port, changed);
  dir.PhoneFound(Id(1), 2, "", reinterpret_cast<platform::SocketAddress*>(&v6), port, changed);
  EXPECT_EQ(notified, 1);
  ASSERT_EQ(Size(), 1u);
  PhoneEntry e = Entry(Id(1));
  EXPECT_EQ(e.kind, 7u);       // kind is not changed by a later report
  EXPECT_EQ(e.name, "Pixel");  // an empty name keeps the stored one
  EXPECT_EQ(e.wifiAddress4.sin_port, port);
  EXPECT_EQ(e.wifiAddress6.sin6_port, port);
  EXPECT_EQ(e.wifiAddress6.sin6_scope_id, 3u);
  EXPECT_EQ(e.state, PhoneState::Idle);
}

TEST_F(PhoneDirectoryTest, NamesAreCutTo255Bytes) {
  auto v4 = V4("10.0.0.2");
  dir.PhoneFound(Id(1), 2, std::string(300, 'n'), reinterpret_cast<platform::SocketAddress*>(&v4),
                 0, changed);
  EXPECT_EQ(Entry(Id(1)).name.size(), 255u);
}

TEST_F(PhoneDirectoryTest, UsbmuxDevicesAndRemoval) {
  dir.DeviceFound(Id(2), 11, true, "", changed);
  PhoneEntry e = Entry(Id(2));
  EXPECT_EQ(e.kind, 7u);
  EXPECT_EQ(e.usbScore, 0);
  EXPECT_TRUE(e.usbLink);
  EXPECT_EQ(e.usbHandle, 11u);
  dir.DeviceFound(Id(2), 12, false, "iPhone", changed);
  e = Entry(Id(2));
  EXPECT_EQ(e.usbScore, 5);
  EXPECT_EQ(e.netHandle, 12u);
  EXPECT_EQ(notified, 1);
  dir.DeviceRemoved(11, changed);
  EXPECT_EQ(Size(), 1u);  // still reachable through the network handle
  EXPECT_FALSE(Entry(Id(2)).usbLink);
  dir.DeviceRemoved(12, changed);
  EXPECT_EQ(Size(), 0u);
  EXPECT_EQ(notified, 2);
  dir.DeviceRemoved(99, changed);  // unknown handle: purges, changes nothing
  EXPECT_EQ(notified, 2);
}

TEST_F(PhoneDirectoryTest, LostAdbForwardStaysUntilTheNextPurge) {
  dir.PhoneForwarded(Id(3), 2, "Android", 4600, changed);
  PhoneEntry e = Entry(Id(3));
  EXPECT_TRUE(e.usbLink);
  EXPECT_EQ(e.adbAddress.sin_port, platform::ToNetworkOrder(4600));
  EXPECT_EQ(e.adbAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  dir.PhoneLost(Id(3));
  EXPECT_EQ(Size(), 1u);
  EXPECT_FALSE(Entry(Id(3)).usbLink);
  dir.Purge(changed);
  EXPECT_EQ(Size(), 0u);
  EXPECT_EQ(notified, 2);
}

TEST_F(PhoneDirectoryTest, LiveScores) {
  const std::pair<int32_t, int32_t> cases[] = {{-3, 0}, {0, 2}, {5, 7}, {-1, 0}};
  auto v4 = V4("10.0.0.3");
  for (auto [before, after] : cases) {
    SCOPED_TRACE(before);
    dir.PhoneFound(Id(4), 7, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
    {
      std::lock_guard<std::mutex> lock(dir.Lock());
      dir.Find(Id(4))->wifiScore = before;
      dir.Find(Id(4))->state = PhoneState::Idle;
    }
    dir.SetState(Id(4), PhoneState::Live, changed);
    EXPECT_EQ(Entry(Id(4)).wifiScore, after);
  }
  // Live again: no notification, but the score still rises.
  int before = notified;
  dir.SetState(Id(4), PhoneState::Live, changed);
  EXPECT_EQ(notified, before);
  EXPECT_EQ(Entry(Id(4)).wifiScore, 2);
  // Claimed never notifies.
  dir.SetState(Id(4), PhoneState::Claimed, changed);
  EXPECT_EQ(notified, before);
}

TEST_F(PhoneDirectoryTest, RepeatedFailuresDropTheRouteAndThePhone) {
  auto v4 = V4("10.0.0.4");
  auto v6 = V6("fe80::4", 2);
  dir.PhoneFound(Id(5), 7, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  dir.PhoneFound(Id(5), 7, "", reinterpret_cast<platform::SocketAddress*>(&v6), 0, changed);
  for (int i = 1; i <= 11; ++i) dir.SetState(Id(5), PhoneState::LinkFailed, changed);
  PhoneEntry e = Entry(Id(5));
  EXPECT_EQ(e.wifiScore, -11);
  EXPECT_NE(e.wifiAddress4.sin_family, 0);
  dir.SetState(Id(5), PhoneState::LinkFailed, changed);  // from -11: the routes go
  EXPECT_EQ(Size(), 0u);
}

TEST_F(PhoneDirectoryTest, UsbFailuresCountOnlyForKind2WithUsb) {
  auto v4 = V4("10.0.0.5");
  dir.PhoneFound(Id(6), 2, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  dir.PhoneForwarded(Id(6), 2, "", 4601, changed);
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    dir.Find(Id(6))->usbScore = -11;
  }
  dir.SetState(Id(6), PhoneState::LinkFailed, changed);
  PhoneEntry e = Entry(Id(6));
  EXPECT_EQ(e.usbScore, -12);
  EXPECT_EQ(e.wifiScore, 0);
  EXPECT_FALSE(e.usbLink);
  EXPECT_EQ(e.adbAddress.sin_family, 0);
  EXPECT_NE(e.wifiAddress4.sin_family, 0);  // Wi-Fi untouched
}

TEST_F(PhoneDirectoryTest, UnknownIdOnlyPurges) {
  dir.PhoneForwarded(Id(7), 2, "", 4602, changed);
  dir.PhoneLost(Id(7));
  notified = 0;
  dir.SetState(Id(8), PhoneState::Live, changed);
  EXPECT_EQ(Size(), 0u);
  EXPECT_EQ(notified, 1);  // the purge removed the unreachable entry
}

// Each link that ends soon after its claim lengthens the pause before the
// phone is claimed again, doubling up to the longest; a link that lasted
// starts the count afresh. How it ended (failed or ordinary) does not matter;
// state changes that end no link (Idle to LinkFailed) count nothing.
TEST_F(PhoneDirectoryTest, LinksThatEndEarlyLengthenThePauseUntilOneLasts) {
  auto v4 = V4("10.0.0.9");
  dir.PhoneFound(Id(9), 2, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  struct Step {
    double livedSeconds;  // how long ago the link was claimed when it ends
    PhoneState end;
    double pause;  // expected claimNotBefore - now; 0: none
  };
  const Step steps[] = {
      {0.1, PhoneState::LinkFailed, 1.0},
      {0.1, PhoneState::Idle, 2.0},
      {2.0, PhoneState::LinkFailed, 4.0},
      {0.1, PhoneState::LinkFailed, 4.0},
      {kLinkLivesSeconds + 1, PhoneState::Idle, 0.0},
      {0.1, PhoneState::Idle, 1.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pause);
    double now = platform::MonotonicSeconds();
    {
      std::lock_guard<std::mutex> lock(dir.Lock());
      PhoneEntry* e = dir.Find(Id(9));
      e->state = PhoneState::Live;
      e->linkStartedAt = now - step.livedSeconds;
      e->wifiScore = 0;
    }
    dir.SetState(Id(9), step.end, changed);
    PhoneEntry e = Entry(Id(9));
    if (step.pause == 0.0) {
      EXPECT_EQ(e.claimNotBefore, 0.0);
      EXPECT_EQ(e.shortLinks, 0);
    } else {
      EXPECT_NEAR(e.claimNotBefore - now, step.pause, 0.5);
    }
  }
  // No link ended: a failed start from Idle changes no pause.
  double pause = Entry(Id(9)).claimNotBefore;
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    dir.Find(Id(9))->state = PhoneState::Idle;
  }
  dir.SetState(Id(9), PhoneState::LinkFailed, changed);
  EXPECT_EQ(Entry(Id(9)).claimNotBefore, pause);
}

// Destroying an engine forgets what the network will announce again, and
// keeps the phones on USB routes and the ones being linked.
TEST_F(PhoneDirectoryTest, ClearUnconfirmedKeepsUsbRoutesAndLinkedPhones) {
  auto v4 = V4("10.0.0.10");
  auto* a = reinterpret_cast<platform::SocketAddress*>(&v4);
  dir.PhoneFound(Id(10), 2, "", a, 0, changed);      // network only, idle: forgotten
  dir.PhoneFound(Id(11), 2, "", a, 0, changed);      // network only, live: kept
  dir.PhoneForwarded(Id(12), 2, "", 4700, changed);  // adb: kept
  dir.DeviceFound(Id(13), 7, true, "", changed);     // usbmuxd over USB: kept
  dir.DeviceFound(Id(14), 8, false, "", changed);    // usbmuxd over the network: kept
  dir.PhoneFound(Id(15), 2, "", a, 0, changed);      // network only, claimed: kept
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    dir.Find(Id(11))->state = PhoneState::Live;
    dir.Find(Id(15))->state = PhoneState::Claimed;
  }
  dir.ClearUnconfirmed();
  std::vector<uint8_t> left;
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    for (const PhoneEntry& e : dir.Entries()) left.push_back(e.id.bytes[0]);
  }
  EXPECT_EQ(left, (std::vector<uint8_t>{11, 12, 13, 14, 15}));
  EXPECT_EQ(Entry(Id(11)).wifiAddress4.sin_family, platform::kFamilyIPv4);
}

}  // namespace
}  // namespace zelvo::link
