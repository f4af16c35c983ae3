#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/PhoneDirectory.h"
#include "platform/Clock.h"
#include "platform/UdpSocket.h"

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
  EXPECT_TRUE(platform::ParseAddress4(text, &a.sin_addr)) << text;
  a.sin_port = platform::ToNetworkOrder(1);  // replaced by the given port
  return a;
}

platform::SocketAddress6 V6(const char* text, uint32_t scope) {
  platform::SocketAddress6 a{};
  a.sin6_family = platform::kFamilyIPv6;
  EXPECT_TRUE(platform::ParseAddress6(text, &a.sin6_addr)) << text;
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
  const platform::SocketAddress4 loopback = platform::Loopback4(4600);  // 127.0.0.1
  EXPECT_EQ(std::memcmp(&e.adbAddress.sin_addr, &loopback.sin_addr, sizeof loopback.sin_addr), 0);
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

// Ids 0x0100 + n, beyond the one-byte ids above.
PhoneId ManyId(int n) {
  PhoneId id;
  id.bytes[0] = static_cast<uint8_t>(n);
  id.bytes[1] = static_cast<uint8_t>(n >> 8);
  id.bytes[2] = 0x77;
  return id;
}

class BoundedDirectory : public PhoneDirectoryTest {
 protected:
  // Each phone from an address of its own (10.x.y.z from its id's first
  // three bytes): one address gets only a few entries.
  void Announce(const PhoneId& id) {
    std::string address = "10." + std::to_string(id.bytes[0]) + "." + std::to_string(id.bytes[1]) +
                          "." + std::to_string(id.bytes[2]);
    auto v4 = V4(address.c_str());
    dir.PhoneFound(id, 2, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  }
  void SetStateDirectly(const PhoneId& id, PhoneState state) {
    std::lock_guard<std::mutex> lock(dir.Lock());
    dir.Find(id)->state = state;
  }
  bool Has(const PhoneId& id) {
    std::lock_guard<std::mutex> lock(dir.Lock());
    return dir.Find(id) != nullptr;
  }
};

// A flood of announcements with ids never seen again: the directory keeps
// the newest, and never lets go of a phone that is in use or that a USB
// source holds.
TEST_F(BoundedDirectory, AFloodOfNewIdsKeepsTheCapAndWhatIsInUse) {
  Announce(Id(1));  // claimed
  Announce(Id(2));  // live
  dir.DeviceFound(Id(3), 9, true, "", changed);
  dir.PhoneForwarded(Id(4), 2, "", 5000, changed);
  Announce(Id(5));  // idle: the first to go
  SetStateDirectly(Id(1), PhoneState::Claimed);
  SetStateDirectly(Id(2), PhoneState::Live);
  notified = 0;
  const int kFlood = 1000;
  for (int n = 0; n < kFlood; ++n) Announce(ManyId(n));
  EXPECT_EQ(Size(), kMaxPhoneEntries);
  EXPECT_EQ(notified, kFlood);  // each new entry once, evicting or not
  for (uint8_t kept : {1, 2, 3, 4}) EXPECT_TRUE(Has(Id(kept))) << int(kept);
  EXPECT_FALSE(Has(Id(5)));
  // The newest of the flood are there, the older ones gone.
  EXPECT_TRUE(Has(ManyId(kFlood - 1)));
  EXPECT_TRUE(Has(ManyId(kFlood - static_cast<int>(kMaxPhoneEntries) + 4)));
  EXPECT_FALSE(Has(ManyId(kFlood - static_cast<int>(kMaxPhoneEntries) + 3)));
  // A phone heard again keeps its place: not the oldest any more.
  PhoneId old = ManyId(kFlood - static_cast<int>(kMaxPhoneEntries) + 4);
  Announce(old);
  Announce(ManyId(kFlood));
  EXPECT_TRUE(Has(old));
  EXPECT_FALSE(Has(ManyId(kFlood - static_cast<int>(kMaxPhoneEntries) + 5)));
  // A USB device is never turned away; at the cap it pushes out a
  // network-only entry.
  dir.DeviceFound(Id(6), 10, true, "", changed);
  EXPECT_TRUE(Has(Id(6)));
  EXPECT_EQ(Size(), kMaxPhoneEntries);
}

TEST_F(BoundedDirectory, AtTheCapWithEverythingInUseANetworkPhoneIsNotAdded) {
  for (int n = 0; n < static_cast<int>(kMaxPhoneEntries); ++n) {
    Announce(ManyId(n));
    SetStateDirectly(ManyId(n), n % 2 == 0 ? PhoneState::Claimed : PhoneState::Live);
  }
  notified = 0;
  Announce(Id(1));
  EXPECT_FALSE(Has(Id(1)));
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(Size(), kMaxPhoneEntries);
}

// Entries not heard from for minutes go, unless in use or held by a USB
// source; hearing from a phone (a report, a link outcome) starts its time
// anew.
TEST_F(BoundedDirectory, PhonesNotHeardFromForMinutesAreForgotten) {
  double start = platform::MonotonicSeconds();
  struct Case {
    const char* what;
    uint8_t id;
    bool forgotten;
  };
  const Case cases[] = {
      {"idle, over the network", 1, true},
      {"failed, over the network", 2, true},
      {"claimed", 3, false},
      {"live", 4, false},
      {"forwarded by adb", 5, false},
      {"attached through usbmuxd", 6, false},
      {"usbmuxd over the network", 7, false},
  };
  for (uint8_t id : {1, 2, 3, 4}) Announce(Id(id));
  SetStateDirectly(Id(2), PhoneState::LinkFailed);
  SetStateDirectly(Id(3), PhoneState::Claimed);
  SetStateDirectly(Id(4), PhoneState::Live);
  dir.PhoneForwarded(Id(5), 2, "", 5000, changed);
  dir.DeviceFound(Id(6), 9, true, "", changed);
  dir.DeviceFound(Id(7), 10, false, "", changed);
  notified = 0;
  // Minutes, not seconds: nothing goes before the time has passed.
  dir.ForgetStale(start + kForgetAfterSeconds - 1, changed);
  EXPECT_EQ(Size(), 7u);
  EXPECT_EQ(notified, 0);
  dir.ForgetStale(platform::MonotonicSeconds() + kForgetAfterSeconds + 1, changed);
  EXPECT_EQ(notified, 1);
  for (const Case& c : cases) EXPECT_EQ(Has(Id(c.id)), !c.forgotten) << c.what;

  // Heard from again later: the time counts from then.
  Announce(Id(8));
  double later = platform::MonotonicSeconds() + 100;
  EXPECT_TRUE(Has(Id(8)));
  dir.ForgetStale(later + kForgetAfterSeconds - 101, changed);
  EXPECT_TRUE(Has(Id(8)));
  // An adb forward that is lost leaves a network-only entry, which then ages.
  dir.PhoneLost(Id(5));
  auto v4 = V4("10.0.0.5");
  dir.PhoneFound(Id(5), 2, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  dir.ForgetStale(platform::MonotonicSeconds() + kForgetAfterSeconds + 1, changed);
  EXPECT_FALSE(Has(Id(5)));
  EXPECT_FALSE(Has(Id(8)));
}

// A phone a browse still knows is heard from without a new report: it stays
// past the forget interval, which a setting shortens; an id the directory
// does not hold says so, and nothing is added for it.
TEST_F(BoundedDirectory, APhoneStillPublishedIsHeardFromAndTheIntervalIsASetting) {
  dir.SetForgetAfter(20.0);
  Announce(Id(1));
  Announce(Id(2));
  double start = platform::MonotonicSeconds();
  dir.ForgetStale(start + 10, changed);
  EXPECT_TRUE(Has(Id(1)));
  // Time passes; only phone 1 is still published.
  platform::SleepMs(50);
  EXPECT_TRUE(dir.Heard(Id(1)));
  EXPECT_FALSE(dir.Heard(Id(3)));
  EXPECT_FALSE(Has(Id(3)));
  dir.ForgetStale(start + 20.03, changed);
  EXPECT_TRUE(Has(Id(1)));
  EXPECT_FALSE(Has(Id(2)));
  dir.SetForgetAfter(kForgetAfterSeconds);
  EXPECT_EQ(dir.ForgetAfter(), kForgetAfterSeconds);
}

}  // namespace
}  // namespace zelvo::link

namespace zelvo::link {
namespace {

class AddressShares : public BoundedDirectory {
 protected:
  void From(const PhoneId& id, const char* address) {
    auto v4 = V4(address);
    dir.PhoneFound(id, 2, "", reinterpret_cast<platform::SocketAddress*>(&v4), 0, changed);
  }
  void Fail(const PhoneId& id, const char* address) {
    {
      std::lock_guard<std::mutex> lock(dir.Lock());
      PhoneEntry* e = dir.Find(id);
      e->state = PhoneState::Claimed;
      e->linkStartedAt = platform::MonotonicSeconds();
      auto v4 = V4(address);
      e->linkAddress = HostAddress::Of(reinterpret_cast<platform::SocketAddress*>(&v4));
    }
    dir.SetState(id, PhoneState::LinkFailed, changed);
  }
};

// One address announcing many phones pushes out only its own entries, the
// one heard from longest ago first; an entry of that address in use stays.
TEST_F(AddressShares, OneAddressGetsAFewEntriesAndEvictsItsOwn) {
  From(Id(1), "10.0.0.1");  // another computer's phone
  From(Id(2), "10.0.0.66");
  SetStateDirectly(Id(2), PhoneState::Live);
  for (int n = 0; n < 200; ++n) From(ManyId(n), "10.0.0.66");
  EXPECT_TRUE(Has(Id(1)));
  EXPECT_TRUE(Has(Id(2)));
  EXPECT_EQ(Size(), 1 + kMaxEntriesPerAddress);
  // The newest three of the flood share the address with the live phone.
  for (int n = 197; n < 200; ++n) EXPECT_TRUE(Has(ManyId(n))) << n;
  EXPECT_FALSE(Has(ManyId(196)));
  // All in use: the address takes no new phone, the others still do.
  for (int n = 197; n < 200; ++n) SetStateDirectly(ManyId(n), PhoneState::Claimed);
  From(ManyId(500), "10.0.0.66");
  EXPECT_FALSE(Has(ManyId(500)));
  From(Id(3), "10.0.0.3");
  EXPECT_TRUE(Has(Id(3)));
}

// A link that fails holds back every phone announced from its address, new
// ones too, doubling as the failures go on; a hello from there ends it.
TEST_F(AddressShares, AFailedLinkHoldsBackItsAddressUntilAPhoneSaysHello) {
  From(Id(1), "10.0.0.66");
  From(Id(2), "10.0.0.66");
  From(Id(3), "10.0.0.3");
  double now = platform::MonotonicSeconds();
  Fail(Id(1), "10.0.0.66");
  EXPECT_NEAR(Entry(Id(2)).claimNotBefore - now, kFirstRetryPauseSeconds, 0.5);
  EXPECT_EQ(Entry(Id(3)).claimNotBefore, 0.0);
  // ... and each of them ranks as a phone whose link failed.
  EXPECT_TRUE(Entry(Id(1)).lastLinkFailed);
  EXPECT_TRUE(Entry(Id(2)).lastLinkFailed);
  EXPECT_FALSE(Entry(Id(3)).lastLinkFailed);
  Fail(Id(2), "10.0.0.66");
  EXPECT_NEAR(Entry(Id(1)).claimNotBefore - now, 2 * kFirstRetryPauseSeconds, 0.5);
  From(Id(4), "10.0.0.66");
  EXPECT_NEAR(Entry(Id(4)).claimNotBefore - now, 2 * kFirstRetryPauseSeconds, 0.5);
  EXPECT_TRUE(Entry(Id(4)).lastLinkFailed);
  // The first message scores nothing; the hello does, and clears the address.
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    PhoneEntry* e = dir.Find(Id(4));
    e->state = PhoneState::Claimed;
    auto v4 = V4("10.0.0.66");
    e->linkAddress = HostAddress::Of(reinterpret_cast<platform::SocketAddress*>(&v4));
  }
  dir.SetState(Id(4), PhoneState::Live, changed, false);
  EXPECT_EQ(Entry(Id(4)).wifiScore, 0);
  dir.LinkProven(Id(4));
  EXPECT_EQ(Entry(Id(4)).wifiScore, 2);
  EXPECT_FALSE(Entry(Id(4)).lastLinkFailed);
  From(Id(5), "10.0.0.66");
  EXPECT_EQ(Entry(Id(5)).claimNotBefore, 0.0);
  // A USB link (no address) holds nobody back.
  From(Id(6), "10.0.0.7");
  {
    std::lock_guard<std::mutex> lock(dir.Lock());
    dir.Find(Id(6))->state = PhoneState::Claimed;
    dir.Find(Id(6))->linkAddress = {};
  }
  From(Id(7), "10.0.0.7");
  dir.SetState(Id(6), PhoneState::LinkFailed, changed);
  EXPECT_EQ(Entry(Id(7)).claimNotBefore, 0.0);
}

}  // namespace
}  // namespace zelvo::link
