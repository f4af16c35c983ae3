// The IP helper's adapter list and address-change notification and the
// performance-counter clock, under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/AddressChangeNotifier.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "platform/SocketLibrary.h"

namespace zelvo::platform {
namespace {

TEST(NetworkAdaptersTest, TheLoopbackAdapterIsListedWithItsKindAndAddress) {
  ASSERT_EQ(StartSocketLibrary(), 0);
  std::vector<NetworkAdapter> adapters;
  ASSERT_TRUE(ListNetworkAdapters(&adapters));
  const NetworkAdapter* loopback = nullptr;
  for (const NetworkAdapter& a : adapters) {
    if (a.type == kAdapterLoopback) loopback = &a;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->operStatus, kAdapterUp);
  bool has127 = false;
  for (const SocketAddressStorage& s : loopback->unicast) {
    if (s.ss_family != kFamilyIPv4) continue;
    const auto& a4 = reinterpret_cast<const SocketAddress4&>(s);
    EXPECT_EQ(a4.sin_port, 0);
    has127 = has127 || std::memcmp(&a4.sin_addr, "\x7f\x00\x00\x01", 4) == 0;
  }
  EXPECT_TRUE(has127);
  StopSocketLibrary();
}

TEST(AddressChangeNotifierTest, RegistersAndStaysQuietWhileNothingChanges) {
  auto notifier = CreateAddressChangeNotifier();
  // The request is in place (ERROR_IO_PENDING underneath), and asking again
  // while it waits keeps it.
  ASSERT_EQ(notifier->Register(), 0);
  EXPECT_EQ(notifier->Register(), 0);
  EXPECT_FALSE(notifier->IsSignalled());
  notifier->Reset();
  EXPECT_FALSE(notifier->IsSignalled());
}

TEST(ClockTest, CountsSecondsFromTheCounterAndSleeps) {
  double start = MonotonicSeconds();
  EXPECT_GE(start, 0.0);
  SleepMs(50);
  double later = MonotonicSeconds();
  // A lower bound only, with room for the timer's granularity.
  EXPECT_GE(later - start, 0.040);
  SleepMs(0);
  SleepMs(-5);
  EXPECT_GE(MonotonicSeconds(), later);
}

}  // namespace
}  // namespace zelvo::platform
