// Engine 0 with phones on USB: an Android phone behind the adb stand-in and
// an iPhone behind the usbmuxd stand-in (tests/peers), each played by the
// phone simulator; how destroying engine 0 ends both bridges; and the
// libusbmuxd and libplist functions that the library exports. The engine
// tests run inside a private network namespace: the adb forward ports are
// fixed, and the engine's discovery must reach nothing beyond it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <usbmuxd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "discovery/AdbBridge.h"
#include "engine/Engine.h"
#include "link/PhoneDirectory.h"
#include "peers/FakeAdb.h"
#include "peers/FakeUsbmuxd.h"
#include "peers/PeerSupport.h"
#include "platform/SocketAddress.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::engine {
namespace {

using discovery::AdbBridge;
using test::HostLog;
constexpr auto OnStatus = test::LogStatus;
constexpr auto OnPhone = test::LogPhone;

// Engine 0 starts its USB bridges while it is still being constructed, so a
// phone that they report at once would reach an engine that is not yet
// complete. Each test plugs its phones in after this returns: the adb bridge
// sees them after a USB notification, the usbmuxd watcher reports through
// the sink that Open has handed it.
std::unique_ptr<Engine> OpenEngineZero() {
  HostLog::Get().Clear();
  auto e = std::make_unique<Engine>(0, OnStatus);
  e->SetCallbacks(nullptr, nullptr, OnPhone, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(e->Open());
  return e;
}

link::PhoneId IdWithFirstByte(uint8_t first, uint8_t last) {
  link::PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// A copy of the directory entry with this id, if there is one.
std::optional<link::PhoneEntry> Entry(const link::PhoneId& id) {
  link::PhoneDirectory& d = link::PhoneDirectory::Instance();
  std::lock_guard<std::mutex> lock(d.Lock());
  if (const link::PhoneEntry* e = d.Find(id)) return *e;
  return std::nullopt;
}

uint16_t AdbPort(const link::PhoneId& id) {
  auto e = Entry(id);
  return e && e->adbAddress.sin_family != 0 ? platform::ToHostOrder(e->adbAddress.sin_port) : 0;
}

std::vector<std::string> ForwardCall(const std::string& serial, uint16_t local, uint16_t remote) {
  return {"-s", serial, "forward", "tcp:" + std::to_string(local), "tcp:" + std::to_string(remote)};
}

bool ProcessGone(pid_t pid) {
  return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(UsbAndroid, PhoneIsForwardedProbedListedAndLinkedUntilUnplugged) {
  if (!test::FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::FakeAdb adb;
  test::PhoneProcess one({"--id", "2a000000000000000000000000000001", "--name", "Pixel"});
  test::PhoneProcess two({"--id", "2b000000000000000000000000000002", "--name", "Tablet"});
  ASSERT_TRUE(one.Ready() && two.Ready());
  test::FakeAdbDevice first{"R58M21", "device", one.AnnouncePort(), one.LinkPort()};
  test::FakeAdbDevice second{"emulator-5554", "device", two.AnnouncePort(), two.LinkPort()};
  auto e = OpenEngineZero();
  // Plugged in once the engine stands: the bridges' first reports then come
  // after its construction (see OpenEngineZero).
  adb.SetDevices({first});
  AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);

  // Forwarded (4600 to 4697, 4699 to 4699), probed, listed as on USB and
  // linked through the forward of the phone's link port.
  EXPECT_TRUE(HostLog::Get().WaitFor("phone 0 0 42 Pixel [USB] 1")) << HostLog::Get().Dump();
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 1"));
  EXPECT_EQ(adb.CountCalls(ForwardCall("R58M21", 4600, 4697)), 1u);
  EXPECT_EQ(adb.CountCalls(ForwardCall("R58M21", 4699, 4699)), 1u);
  link::PhoneId pixel = IdWithFirstByte(0x2a, 0x01);
  EXPECT_EQ(AdbPort(pixel), 4699);
  EXPECT_TRUE(e->LinkIsUsb());
  EXPECT_EQ(e->CurrentPhoneId(), pixel);
  EXPECT_EQ(adb.CountEvents("accepted", 4600), 1u);  // the probe
  EXPECT_EQ(adb.CountEvents("accepted", 4699), 1u);  // the link
  EXPECT_TRUE(one.WaitForEvent("hello_reply"));

  // A second device: the next two ports, reported with 4700; the first's
  // forwards are issued again and its link stays up.
  adb.SetDevices({first, second});
  AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kArrived);
  link::PhoneId tablet = IdWithFirstByte(0x2b, 0x02);
  EXPECT_TRUE(test::WaitUntil([&] { return AdbPort(tablet) == 4700; }, 30000));
  EXPECT_EQ(adb.CountCalls(ForwardCall("emulator-5554", 4601, 4697)), 1u);
  EXPECT_EQ(adb.CountCalls(ForwardCall("emulator-5554", 4700, 4699)), 1u);
  EXPECT_EQ(adb.CountCalls(ForwardCall("R58M21", 4699, 4699)), 2u);
  EXPECT_EQ(e->CurrentPhoneId(), pixel);
  EXPECT_EQ(one.Count("connected"), 1u);

  // Both unplugged: the links end, both phones are withdrawn, the engine is idle.
  HostLog::Get().Clear();
  adb.SetDevices({});
  AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 0")) << HostLog::Get().Dump();
  EXPECT_TRUE(test::WaitUntil([&] { return AdbPort(pixel) == 0 && AdbPort(tablet) == 0; }));
  EXPECT_TRUE(e->CurrentPhoneId().IsZero());
  EXPECT_TRUE(one.WaitForEvent("disconnected"));
  e->Stop();
  e.reset();
  test::MarkChildRan();
}

TEST(UsbIphone, PhoneIsProbedUntilItAnswersThenLinkedThroughUsbmuxd) {
  if (!test::FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::FakeAdb adb;  // no Android devices, and no real adb either
  test::FakeUsbmuxd daemon(service.Environment().RuntimeDir() + "/usbmuxd");
  test::ScopedVariable address("USBMUXD_SOCKET_ADDRESS", daemon.Address());
  ASSERT_TRUE(daemon.Ready());
  daemon.Attach(7);  // the app is not running yet
  auto e = OpenEngineZero();
  ASSERT_TRUE(daemon.WaitForConnects(7, 2));  // probed, and probed again

  test::PhoneProcess phone({"--id", "3c000000000000000000000000000003", "--name", "iPhone"});
  ASSERT_TRUE(phone.Ready());
  daemon.SetTarget(7, phone.LinkPort());
  EXPECT_TRUE(HostLog::Get().WaitFor("phone 0 0 60 iPhone [USB] 1")) << HostLog::Get().Dump();
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 1"));
  link::PhoneId id = IdWithFirstByte(0x3c, 0x03);
  auto entry = Entry(id);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->usbHandle, 7u);
  EXPECT_TRUE(entry->usbLink);
  EXPECT_TRUE(e->LinkIsUsb());
  EXPECT_TRUE(phone.WaitForEvent("hello_reply"));
  EXPECT_EQ(phone.Count("connected"), 2u);  // the probe, then the link through usbmuxd
  auto connects = daemon.Connects();
  EXPECT_TRUE(std::all_of(connects.begin(), connects.end(),
                          [](const auto& c) { return c.handle == 7 && c.port == 4699; }));

  // Unplugged: the entry goes with its only route and the engine is idle.
  HostLog::Get().Clear();
  daemon.Detach(7);
  EXPECT_TRUE(HostLog::Get().WaitFor("status 0 0")) << HostLog::Get().Dump();
  EXPECT_TRUE(test::WaitUntil([&] { return !Entry(id).has_value(); }));
  e->Stop();
  e.reset();
  test::MarkChildRan();
}

TEST(UsbIphone, DeviceReachedOverTheNetworkLandsInNetHandle) {
  if (!test::FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::FakeAdb adb;
  test::FakeUsbmuxd daemon(service.Environment().RuntimeDir() + "/usbmuxd");
  test::ScopedVariable address("USBMUXD_SOCKET_ADDRESS", daemon.Address());
  test::PhoneProcess phone({"--id", "3d000000000000000000000000000004", "--name", "Remote"});
  ASSERT_TRUE(daemon.Ready() && phone.Ready());
  auto e = OpenEngineZero();
  daemon.SetTarget(8, phone.LinkPort());
  daemon.Attach(8, true);
  // Linked through usbmuxd, but not over USB.
  EXPECT_TRUE(HostLog::Get().WaitFor("phone 0 0 61 Remote [WiFi] 1")) << HostLog::Get().Dump();
  auto entry = Entry(IdWithFirstByte(0x3d, 0x04));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->netHandle, 8u);
  EXPECT_EQ(entry->usbHandle, 0u);
  EXPECT_FALSE(entry->usbLink);
  EXPECT_FALSE(e->LinkIsUsb());
  EXPECT_EQ(daemon.ConnectCount(8), 2u);
  e->Stop();
  e.reset();
  test::MarkChildRan();
}

TEST(UsbShutdown, DestroyingEngineZeroEndsBothBridgesAndTheirThreads) {
  if (!test::FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  test::FakeAdb adb;
  adb.SetHang({"devices"});  // the listing never ends
  test::FakeUsbmuxd daemon(service.Environment().RuntimeDir() + "/usbmuxd");
  test::ScopedVariable address("USBMUXD_SOCKET_ADDRESS", daemon.Address());
  ASSERT_TRUE(daemon.Ready());
  daemon.Attach(9);  // probed every 2 s, never answers
  int before = test::ThreadCount();
  auto e = OpenEngineZero();
  ASSERT_TRUE(test::WaitUntil([&] { return adb.CountCalls({"devices"}) == 1; }));
  ASSERT_TRUE(daemon.WaitForConnects(9, 1));

  // At most the 5 s of the hanging command; kill-server, which would hang as
  // long again, is skipped.
  auto destroy = std::async(std::launch::async, [&] { e.reset(); });
  ASSERT_EQ(destroy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  destroy.get();
  pid_t hung = 0;
  for (const auto& r : adb.CallRecords()) {
    if (r.value("args", std::vector<std::string>{}) == std::vector<std::string>{"devices"}) {
      hung = r.value("pid", 0);
    }
  }
  EXPECT_TRUE(ProcessGone(hung));
  EXPECT_EQ(adb.CountCalls({"kill-server"}), 0u);
  // No thread is left behind, libusbmuxd's event thread included.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == before; }, 5000))
      << test::ThreadCount() << " threads, " << before << " before";
  test::MarkChildRan();
}

// The library exports the libusbmuxd and libplist functions under their own
// names: a host that loads it finds them through its handle.
TEST(UsbExports, LibusbmuxdAndLibplistResolveThroughTheLibrary) {
  pid_t child = test::ForkChild([] {
    std::string path = std::string(ZELVO_BUILD_DIR) + "/lib/libengine.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return 10;
    struct Name {
      const char* name;
      void* own;
    };
    const Name names[] = {
        {"usbmuxd_events_subscribe", reinterpret_cast<void*>(&usbmuxd_events_subscribe)},
        {"usbmuxd_connect", reinterpret_cast<void*>(&usbmuxd_connect)},
        {"usbmuxd_recv_timeout", reinterpret_cast<void*>(&usbmuxd_recv_timeout)},
        {"usbmuxd_send", reinterpret_cast<void*>(&usbmuxd_send)},
        {"usbmuxd_disconnect", reinterpret_cast<void*>(&usbmuxd_disconnect)},
        {"libusbmuxd_set_debug_level", reinterpret_cast<void*>(&libusbmuxd_set_debug_level)},
        {"libusbmuxd_set_use_inotify", reinterpret_cast<void*>(&libusbmuxd_set_use_inotify)},
        {"plist_new_dict", reinterpret_cast<void*>(&plist_new_dict)},
        {"plist_to_xml", reinterpret_cast<void*>(&plist_to_xml)},
        {"plist_free", reinterpret_cast<void*>(&plist_free)},
    };
    int code = 0;
    for (const Name& n : names) {
      if (dlsym(library, n.name) != n.own) code = 20;
    }
    // The engine's own exports are there too, and nothing of its internals.
    if (dlsym(library, "EInitialize") == nullptr) code = 30;
    if (dlsym(library, "_ZN5zelvo9discovery9AdbBridge7RefreshEv") != nullptr) code = 40;
    return code;
  });
  EXPECT_EQ(test::WaitChild(child), 0);
}

}  // namespace
}  // namespace zelvo::engine
