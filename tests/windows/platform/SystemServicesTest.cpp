// The IP helper's adapter list and address-change notification, the
// performance-counter clock, and the USB arrival window, under Wine.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/AddressChangeNotifier.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "platform/SocketLibrary.h"
#include "platform/UsbMonitor.h"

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

TEST(UsbMonitorTest, DeviceChangesReachTheHiddenWindowAndAreTakenOnce) {
  auto monitor = UsbMonitor::Open();
  ASSERT_NE(monitor, nullptr);
  HWND window = FindWindowW(L"szAppNamee", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(monitor->TakePending(), UsbMonitor::Change::kNone);

  // The messages the system sends on an arrival and a removal; the last one wins.
  struct Case {
    std::vector<WPARAM> events;
    UsbMonitor::Change expected;
  };
  const Case cases[] = {
      {{DBT_DEVICEARRIVAL}, UsbMonitor::Change::kArrived},
      {{DBT_DEVICEREMOVECOMPLETE}, UsbMonitor::Change::kRemoved},
      {{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}, UsbMonitor::Change::kRemoved},
      {{DBT_DEVNODES_CHANGED}, UsbMonitor::Change::kNone},
  };
  for (const Case& c : cases) {
    for (WPARAM e : c.events) ASSERT_TRUE(PostMessageW(window, WM_DEVICECHANGE, e, 0));
    EXPECT_EQ(monitor->TakePending(), c.expected);
    EXPECT_EQ(monitor->TakePending(), UsbMonitor::Change::kNone);
  }
  // A second monitor in the process cannot have the class: none.
  EXPECT_EQ(UsbMonitor::Open(), nullptr);
  monitor.reset();
  EXPECT_EQ(FindWindowW(L"szAppNamee", nullptr), nullptr);
  // The class is free again.
  EXPECT_NE(UsbMonitor::Open(), nullptr);
}

}  // namespace
}  // namespace zelvo::platform
