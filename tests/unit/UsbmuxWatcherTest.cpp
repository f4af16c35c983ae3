// The usbmuxd watcher through libusbmuxd and the usbmuxd stand-in
// (tests/peers/FakeUsbmuxd.h), with the phone simulator behind the tunnel:
// probing until the phone answers, USB and network devices, removals, the
// sink hand-over, a daemon that starts late, and how the watcher stops.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/UsbmuxWatcher.h"
#include "peers/FakeUsbmuxd.h"
#include "peers/PeerSupport.h"
#include "support/PhoneProcess.h"
#include "support/TestEnvironment.h"

namespace zelvo::link {
namespace {

using discovery::UsbmuxWatcher;

class SinkRecorder : public UsbmuxPhoneSink {
 public:
  struct Found {
    PhoneId id;
    uint32_t handle = 0;
    bool overUsb = false;
    std::string name;
  };
  void DeviceFound(const PhoneId& id, uint32_t handle, bool overUsb,
                   const std::string& name) override {
    std::lock_guard<std::mutex> lock(lock_);
    found_.push_back({id, handle, overUsb, name});
    cv_.notify_all();
  }
  void DeviceRemoved(uint32_t handle) override {
    std::lock_guard<std::mutex> lock(lock_);
    removed_.push_back(handle);
    cv_.notify_all();
  }
  std::optional<Found> WaitFound(uint32_t handle, size_t nth = 1, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<Found> result;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const Found& f : found_) {
        if (f.handle == handle && ++n == nth) result = f;
      }
      return result.has_value();
    });
    return result;
  }
  bool WaitRemoved(uint32_t handle, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::find(removed_.begin(), removed_.end(), handle) != removed_.end();
    });
  }
  size_t FoundCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return found_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Found> found_;
  std::vector<uint32_t> removed_;
};

constexpr const char* kIdHex = "5a000000000000000000000000000005";

PhoneId PhoneIdOf(uint8_t first, uint8_t last) {
  PhoneId id;
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

class UsbmuxWatcherTest : public ::testing::Test {
 protected:
  test::TestEnvironment env;
  std::string socketPath = env.RuntimeDir() + "/usbmuxd";
  test::ScopedVariable address{"USBMUXD_SOCKET_ADDRESS", "UNIX:" + socketPath};
};

TEST_F(UsbmuxWatcherTest, ProbesEveryTwoSecondsUntilThePhoneAnswers) {
  test::FakeUsbmuxd daemon(socketPath);
  ASSERT_TRUE(daemon.Ready());
  SinkRecorder sink;
  UsbmuxWatcher watcher;
  watcher.Start(&sink);
  ASSERT_TRUE(daemon.WaitForListener());
  daemon.Attach(3);  // plugged in, the app not running: every probe is refused
  ASSERT_TRUE(daemon.WaitForConnects(3, 3));
  EXPECT_EQ(sink.FoundCount(), 0u);
  auto probes = daemon.Connects();
  for (const auto& c : probes) EXPECT_EQ(c.port, 4699);
  // Two seconds from the end of one refused probe to the next: never
  // sooner, and (a generous bound) not much later.
  for (size_t i = 1; i < probes.size(); ++i) {
    double gap = probes[i].seconds - probes[i - 1].seconds;
    EXPECT_GE(gap, 1.95) << "probe " << i;
    EXPECT_LT(gap, 6.0) << "probe " << i;
  }

  test::PhoneProcess phone({"--id", kIdHex, "--name", "iPhone", "--no-stream"});
  ASSERT_TRUE(phone.Ready());
  daemon.SetTarget(3, phone.LinkPort());
  auto found = sink.WaitFound(3);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, PhoneIdOf(0x5a, 0x05));
  EXPECT_TRUE(found->overUsb);
  EXPECT_EQ(found->name, "");
  // The probe took the announcement and let go of the link.
  EXPECT_TRUE(phone.WaitForEvent("disconnected"));
  watcher.Stop();
}

TEST_F(UsbmuxWatcherTest, NetworkDeviceIsReportedAsNotOverUsbAndRemovalsAreReported) {
  test::FakeUsbmuxd daemon(socketPath);
  test::PhoneProcess phone({"--id", kIdHex, "--no-stream"});
  ASSERT_TRUE(daemon.Ready() && phone.Ready());
  daemon.Attach(9, true);
  daemon.SetTarget(9, phone.LinkPort());
  SinkRecorder sink;
  UsbmuxWatcher watcher;
  watcher.Start(&sink);
  auto found = sink.WaitFound(9);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->overUsb);
  daemon.Detach(9);
  EXPECT_TRUE(sink.WaitRemoved(9));
  watcher.Stop();
}

TEST_F(UsbmuxWatcherTest, NewSinkHearsEveryIdentifiedDeviceAndTheOldOneNothingMore) {
  test::FakeUsbmuxd daemon(socketPath);
  test::PhoneProcess phone({"--id", kIdHex, "--no-stream"});
  ASSERT_TRUE(daemon.Ready() && phone.Ready());
  daemon.Attach(4);
  daemon.SetTarget(4, phone.LinkPort());
  SinkRecorder first, second;
  UsbmuxWatcher watcher;
  watcher.Start(&first);
  ASSERT_TRUE(first.WaitFound(4).has_value());
  watcher.SetSinkAndAnnounce(&second);
  auto again = second.WaitFound(4, 1, 0);  // reported before SetSinkAndAnnounce returned
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, PhoneIdOf(0x5a, 0x05));
  EXPECT_TRUE(again->overUsb);

  // Without a sink, a new phone is probed but reported to nobody; a sink
  // set later hears of it with the others.
  watcher.SetSinkAndAnnounce(nullptr);
  test::PhoneProcess other({"--id", "6b000000000000000000000000000006", "--no-stream"});
  ASSERT_TRUE(other.Ready());
  daemon.Attach(5);
  daemon.SetTarget(5, other.LinkPort());
  ASSERT_TRUE(other.WaitForEvent("disconnected"));  // probed
  SinkRecorder third;
  ASSERT_TRUE(test::WaitUntil([&] {
    watcher.SetSinkAndAnnounce(&third);
    return third.WaitFound(5, 1, 0).has_value();
  }));
  EXPECT_EQ(third.WaitFound(5, 1, 0)->id, PhoneIdOf(0x6b, 0x06));
  EXPECT_TRUE(third.WaitFound(4, 1, 0).has_value());
  EXPECT_FALSE(second.WaitFound(5, 1, 0).has_value());
  EXPECT_EQ(first.FoundCount(), 1u);
  watcher.Stop();
}

TEST_F(UsbmuxWatcherTest, FindsADaemonThatStartsAfterIt) {
  // With the socket named by USBMUXD_SOCKET_ADDRESS, libusbmuxd must poll for
  // the daemon: watching /var/run would never see this one appear.
  SinkRecorder sink;
  UsbmuxWatcher watcher;
  watcher.Start(&sink);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  test::FakeUsbmuxd daemon(socketPath);
  test::PhoneProcess phone({"--id", kIdHex, "--no-stream"});
  ASSERT_TRUE(daemon.Ready() && phone.Ready());
  daemon.Attach(6);
  daemon.SetTarget(6, phone.LinkPort());
  EXPECT_TRUE(sink.WaitFound(6).has_value());
  watcher.Stop();
}

TEST_F(UsbmuxWatcherTest, StopEndsItsThreadsPromptlyWithOrWithoutADaemon) {
  for (bool withDaemon : {false, true}) {
    SCOPED_TRACE(withDaemon ? "daemon running" : "no daemon");
    std::unique_ptr<test::FakeUsbmuxd> daemon;
    if (withDaemon) {
      daemon = std::make_unique<test::FakeUsbmuxd>(socketPath);
      daemon->Attach(8);  // refused probes keep coming
    }
    int before = test::ThreadCount();
    SinkRecorder sink;
    auto watcher = std::make_unique<UsbmuxWatcher>();
    watcher->Start(&sink);
    if (daemon) {
      ASSERT_TRUE(daemon->WaitForConnects(8, 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GT(test::ThreadCount(), before);
    auto stop = std::async(std::launch::async, [&] { watcher.reset(); });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    stop.get();
    // libusbmuxd's event thread is gone with the watcher's own.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == before; }, 5000))
        << test::ThreadCount() << " threads, " << before << " before";
  }
}

}  // namespace
}  // namespace zelvo::link
