// The adb bridge's hidden window for USB notifications, under Wine with a
// display (windows need one): the messages the system sends on an arrival
// and a removal reach the window procedure when the owner takes them.
#include <gtest/gtest.h>

#include "platform/UsbMonitor.h"
// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <atomic>
#include <thread>
#include <vector>

namespace zelvo::platform {
namespace {

TEST(UsbMonitorTest, DeviceChangesReachTheHiddenWindowAndAreTakenOnce) {
  auto monitor = UsbMonitor::Open();
  ASSERT_NE(monitor, nullptr);
  HWND window = FindWindowW(L"szAppNamee", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(monitor->TakePending(), UsbMonitor::Change::kNone);

  // The system sends (never posts: the message carries a pointer) these on
  // an arrival and a removal, from another thread: each is delivered while
  // the owner takes its messages. The last change taken wins.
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
    std::atomic<bool> delivered{false};
    std::thread system([&] {
      for (WPARAM e : c.events) SendMessageW(window, WM_DEVICECHANGE, e, 0);
      delivered.store(true);
    });
    UsbMonitor::Change last = UsbMonitor::Change::kNone;
    for (int i = 0; i < 3000 && !delivered.load(); ++i) {
      UsbMonitor::Change taken = monitor->TakePending();
      if (taken != UsbMonitor::Change::kNone) last = taken;
      Sleep(1);
    }
    system.join();
    UsbMonitor::Change taken = monitor->TakePending();
    if (taken != UsbMonitor::Change::kNone) last = taken;
    EXPECT_EQ(last, c.expected);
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
