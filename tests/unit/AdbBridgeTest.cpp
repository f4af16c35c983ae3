// The adb bridge against the adb stand-in (tests/peers/fake-adb): the device
// listing, the ports and forwards it sets up, how it runs adb, and its
// thread's cycle of probes, reports and withdrawals with phone simulators
// behind the forwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/AdbBridge.h"
#include "link/WireFormat.h"
#include "peers/FakeAdb.h"
#include "peers/PeerSupport.h"
#include "support/PhoneProcess.h"
#include "support/TestEnvironment.h"

namespace zelvo::discovery {
namespace {

using test::FakeAdb;
using test::FakeAdbDevice;

// What the bridge reports, with a way to wait for it.
class SinkRecorder : public link::AdbPhoneSink {
 public:
  struct Forwarded {
    link::PhoneId id;
    uint32_t kind = 0;
    std::string name;
    uint16_t port = 0;
  };
  void PhoneForwarded(const link::PhoneId& id, uint32_t kind, const std::string& name,
                      uint16_t port) override {
    std::lock_guard<std::mutex> lock(lock_);
    forwarded_.push_back({id, kind, name, port});
    cv_.notify_all();
  }
  void PhoneLost(const link::PhoneId& id) override {
    std::lock_guard<std::mutex> lock(lock_);
    lost_.push_back(id);
    cv_.notify_all();
  }
  // The first report of a phone with this name, waiting for it.
  std::optional<Forwarded> WaitForwarded(const std::string& name, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<Forwarded> found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const Forwarded& f : forwarded_) {
        if (f.name == name) found = f;
      }
      return found.has_value();
    });
    return found;
  }
  bool WaitLost(const link::PhoneId& id, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> lock(lock_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return std::find(lost_.begin(), lost_.end(), id) != lost_.end(); });
  }
  size_t ForwardedCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return forwarded_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Forwarded> forwarded_;
  std::vector<link::PhoneId> lost_;
};

std::vector<std::string> ForwardCall(const std::string& serial, uint16_t local, uint16_t remote) {
  return {"-s", serial, "forward", "tcp:" + std::to_string(local), "tcp:" + std::to_string(remote)};
}

link::PhoneId IdFromHex(const std::string& hex) {
  link::PhoneId id;
  for (size_t i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return id;
}

bool ProcessGone(pid_t pid) {
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// ---------------------------------------------------------------------------
// One line of the listing.

struct LineCase {
  const char* line;
  const char* serial;  // nullptr: no device
};

TEST(AdbListing, LineNamesADeviceOnlyInStateDevice) {
  const LineCase cases[] = {
      {"0123456789ABCDEF\tdevice\n", "0123456789ABCDEF"},
      {"emulator-5554\tdevice\r\n", "emulator-5554"},  // CR LF line ends
      {"R58M21ABCDE   device\n", "R58M21ABCDE"},       // trailing white space of the serial goes
      {"a serial with spaces\tdevice\n", "a serial with spaces"},
      {"List of devices attached\n", nullptr},
      {"R58M21ABCDE\tunauthorized\n", nullptr},
      {"R58M21ABCDE\toffline\n", nullptr},
      {"R58M21ABCDE\tno permissions; see [http://developer.android.com/tools/device.html]\n",
       nullptr},
      {"R58M21ABCDE\tdevice product:x model:y\n", nullptr},  // "devices -l" is not what is asked
      {"mydevice\toffline\n", nullptr},
      {"xdevice\n", nullptr},  // the state is a word of its own
      {"\tdevice\n", nullptr},
      {"device\n", nullptr},
      {"\n", nullptr},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<std::string> serial = ListedSerial(c.line);
    if (c.serial == nullptr) {
      EXPECT_FALSE(serial.has_value()) << *serial;
    } else {
      ASSERT_TRUE(serial.has_value());
      EXPECT_EQ(*serial, c.serial);
    }
  }
}

// ---------------------------------------------------------------------------
// Refresh and RunCommand on the test's thread, the bridge thread not started.
// The stand-in only records its forwards here, so no port is taken.

class AdbRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
    adb = std::make_unique<FakeAdb>();
    ASSERT_TRUE(adb->Ready());
    adb->SetListen(false);
  }
  std::vector<std::string> Serials() const {
    std::vector<std::string> s;
    for (const AdbDevice& d : bridge.Devices()) s.push_back(d.serial);
    return s;
  }

  test::TestEnvironment env;
  std::unique_ptr<FakeAdb> adb;
  AdbBridge bridge{nullptr};
};

TEST_F(AdbRefresh, NewDevicesGetTheLowestFreePortsAndEveryForwardIsIssuedAgain) {
  adb->SetDevices({{"first", "device", 1, 2}, {"locked", "unauthorized", 1, 2}});
  bridge.Refresh();
  ASSERT_EQ(Serials(), std::vector<std::string>{"first"});
  EXPECT_EQ(bridge.Devices()[0].probeForwardPort, 4600);
  EXPECT_EQ(bridge.Devices()[0].linkForwardPort, 4699);
  EXPECT_TRUE(bridge.Devices()[0].unconfirmed);  // not probed yet
  EXPECT_EQ(adb->Calls(),
            (std::vector<std::vector<std::string>>{
                {"devices"}, ForwardCall("first", 4600, 4697), ForwardCall("first", 4699, 4699)}));

  // Listed again: confirmed, nothing new, no forwards.
  bridge.Refresh();
  EXPECT_EQ(adb->Calls().size(), 4u);

  // A second device while the first stays: the next ports, and the first's
  // forwards once more with its own.
  adb->SetDevices({{"first", "device", 1, 2}, {"second", "device", 3, 4}});
  bridge.Refresh();
  ASSERT_EQ(Serials(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(bridge.Devices()[0].probeForwardPort, 4600);
  EXPECT_EQ(bridge.Devices()[0].linkForwardPort, 4699);
  EXPECT_EQ(bridge.Devices()[1].probeForwardPort, 4601);
  EXPECT_EQ(bridge.Devices()[1].linkForwardPort, 4700);
  EXPECT_FALSE(bridge.Devices()[0].unconfirmed);
  EXPECT_TRUE(bridge.Devices()[1].unconfirmed);
  EXPECT_EQ(adb->CountCalls(ForwardCall("first", 4600, 4697)), 2u);
  EXPECT_EQ(adb->CountCalls(ForwardCall("first", 4699, 4699)), 2u);
  EXPECT_EQ(adb->CountCalls(ForwardCall("second", 4601, 4697)), 1u);
  EXPECT_EQ(adb->CountCalls(ForwardCall("second", 4700, 4699)), 1u);

  // Unlisted devices stay (unconfirmed) until a probe withdraws them.
  adb->SetDevices({});
  bridge.Refresh();
  EXPECT_EQ(Serials().size(), 2u);
  EXPECT_TRUE(bridge.Devices()[0].unconfirmed);
  EXPECT_TRUE(bridge.Devices()[1].unconfirmed);
}

TEST_F(AdbRefresh, ListingWithCrLfLineEndsNamesTheSameDevices) {
  adb->SetLineEnd("\r\n");
  adb->SetDevices({{"crlf", "device", 1, 2}, {"gone", "offline", 1, 2}});
  bridge.Refresh();
  EXPECT_EQ(Serials(), std::vector<std::string>{"crlf"});
}

TEST_F(AdbRefresh, DeviceAttachedOverTheNetworkIsNeverAdded) {
  adb->SetDevices({{"192.168.1.20:5555", "device", 1, 2}, {"[fe80::1]:5555", "device", 1, 2}});
  bridge.Refresh();
  bridge.Refresh();
  EXPECT_TRUE(bridge.Devices().empty());
  EXPECT_EQ(adb->Calls(), (std::vector<std::vector<std::string>>{{"devices"}, {"devices"}}));
}

TEST_F(AdbRefresh, SerialWithShellCharactersReachesAdbAsOneArgument) {
  std::string marker = env.Root() + "/touched";
  std::string serial =
      "a b;touch " + marker + ";'\"$(touch " + marker + ")`touch " + marker + "`|&>*";
  adb->SetDevices({{serial, "device", 1, 2}});
  bridge.Refresh();
  ASSERT_EQ(Serials(), std::vector<std::string>{serial});
  EXPECT_EQ(adb->CountCalls(ForwardCall(serial, 4600, 4697)), 1u);
  EXPECT_EQ(adb->CountCalls(ForwardCall(serial, 4699, 4699)), 1u);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a shell ran the command line";
}

TEST_F(AdbRefresh, RunCommandGivesStandardOutputAndErrorTogether) {
  adb->SetDevices({{"one", "device", 1, 2}});
  EXPECT_EQ(bridge.RunCommand({"devices"}), "List of devices attached\none\tdevice\n\n");
  // Without arguments the stand-in writes its usage to standard error.
  EXPECT_NE(bridge.RunCommand({}).find("usage: adb devices"), std::string::npos);
  EXPECT_EQ(test::ReadFileBytes(env.TrailFile()), "");
}

TEST_F(AdbRefresh, OutputIsNotKeptOnceTheBridgeStops) {
  adb->SetDevices({{"one", "device", 1, 2}});
  bridge.Stop();
  EXPECT_EQ(bridge.RunCommand({"devices"}), "");
  EXPECT_EQ(adb->CountCalls({"devices"}), 1u);  // it ran all the same
}

TEST_F(AdbRefresh, HangingCommandIsKilledAfterFiveSeconds) {
  adb->SetHang({"devices"});
  auto run = std::async(std::launch::async, [&] { return bridge.RunCommand({"devices"}); });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), "");
  auto records = adb->CallRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(ProcessGone(records[0].value("pid", 0)));
}

TEST(AdbMissing, EveryCommandRecordsTheSystemErrorAndListsNothing) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  test::TestEnvironment env;
  FakeAdb adb(false);  // a PATH without any adb
  AdbBridge bridge(nullptr);
  EXPECT_EQ(bridge.RunCommand({"devices"}), "err");
  bridge.Refresh();
  EXPECT_TRUE(bridge.Devices().empty());
  // ENOENT is 2; only the first record is kept.
  EXPECT_EQ(test::ReadFileBytes(env.TrailFile()),
            std::string("\x01\x00\x00\x00we:mc.2:94\x00", 15));
}

// ---------------------------------------------------------------------------
// The bridge thread, with phone simulators behind real forwards on 127.0.0.1.
// Each test runs again inside a private network namespace, where the fixed
// forward ports (4600..., 4699...) are its own.

std::vector<std::string> PhoneArgs(const char* idHex, const char* name) {
  return {"--id", idHex, "--name", name, "--no-stream"};
}

TEST(AdbBridgeThread, ProbesReportsAndWithdrawsPhones) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::TestEnvironment env;
  FakeAdb adb;
  test::PhoneProcess one(PhoneArgs("11000000000000000000000000000001", "One"));
  test::PhoneProcess two(PhoneArgs("22000000000000000000000000000002", "Two"));
  test::PhoneProcess three(PhoneArgs("33000000000000000000000000000003", "Three"));
  ASSERT_TRUE(one.Ready() && two.Ready() && three.Ready());
  adb.SetDevices({{"serial-one", "device", one.AnnouncePort(), one.LinkPort()}});
  SinkRecorder sink;
  {
    AdbBridge bridge(&sink);
    bridge.Start();

    // Probed through local port 4600 and reported with the link forward 4699.
    auto first = sink.WaitForwarded("One");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, IdFromHex("11000000000000000000000000000001"));
    EXPECT_EQ(first->kind, 2u);
    EXPECT_EQ(first->port, 4699);
    EXPECT_EQ(adb.CountEvents("accepted", 4600), 1u);
    EXPECT_TRUE(one.WaitForEvent("announcement_served"));

    // A second device arrives: listed about 2 s after the notification.
    adb.SetDevices({{"serial-one", "device", one.AnnouncePort(), one.LinkPort()},
                    {"serial-two", "device", two.AnnouncePort(), two.LinkPort()}});
    AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kArrived);
    auto second = sink.WaitForwarded("Two");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->port, 4700);
    EXPECT_EQ(adb.CountEvents("accepted", 4601), 1u);
    EXPECT_EQ(adb.CountCalls(ForwardCall("serial-one", 4699, 4699)), 2u);

    // The first is unplugged: its forwards end, its probe fails, it is withdrawn.
    adb.SetDevices({{"serial-two", "device", two.AnnouncePort(), two.LinkPort()}});
    AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);
    EXPECT_TRUE(sink.WaitLost(first->id));

    // A third device takes the ports the first has left.
    adb.SetDevices({{"serial-two", "device", two.AnnouncePort(), two.LinkPort()},
                    {"serial-three", "device", three.AnnouncePort(), three.LinkPort()}});
    AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);
    auto third = sink.WaitForwarded("Three");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->port, 4699);
    EXPECT_EQ(adb.CountCalls(ForwardCall("serial-three", 4600, 4697)), 1u);
    EXPECT_EQ(adb.CountCalls(ForwardCall("serial-two", 4700, 4699)), 2u);
    EXPECT_EQ(sink.ForwardedCount(), 3u);  // confirmed phones are not reported again
  }
  // The bridge ends with kill-server, which ends the forwards.
  EXPECT_EQ(adb.CountCalls({"kill-server"}), 1u);
  EXPECT_EQ(adb.Calls().front(), std::vector<std::string>{});  // the presence probe came first
  EXPECT_TRUE(test::WaitUntil([&] { return adb.CountEvents("forward_closed", 4699) >= 2; }));
  test::MarkChildRan();
}

// A phone stand-in on 127.0.0.1 that sends the given messages, one every
// `gapMs`, to every connection.
class ScriptedPhone {
 public:
  ScriptedPhone(std::vector<std::vector<uint8_t>> messages, int gapMs)
      : messages_(std::move(messages)), gapMs_(gapMs) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    platform::SocketAddress4 a = platform::Loopback4(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = platform::ToHostOrder(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPhone() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      for (const auto& m : messages_) {
        if (send(c, m.data(), m.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(gapMs_));
      }
      close(c);
    }
  }
  std::vector<std::vector<uint8_t>> messages_;
  int gapMs_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::vector<uint8_t> Announcement(uint8_t firstIdByte, const std::string& name, int length) {
  std::vector<uint8_t> m(static_cast<size_t>(length), 0);
  link::PutU32(m.data(), link::HeaderWord(link::kPhoneAnnouncement, static_cast<uint32_t>(length)));
  if (length >= 280) {
    m[4] = firstIdByte;
    m[20] = 2;
    std::copy(name.begin(), name.end(), m.begin() + 24);
  }
  return m;
}

struct ProbeCase {
  const char* what;
  std::vector<std::vector<uint8_t>> messages;
  bool reported;
};

TEST(AdbBridgeThread, ProbeWaitsForTheAnnouncementOnly) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  std::vector<uint8_t> control(12, 0);
  link::PutU32(control.data(), link::HeaderWord(link::kControl, 12));
  const ProbeCase cases[] = {
      {"another message first", {control, Announcement(0x51, "After a control", 280)}, true},
      {"an announcement cut short", {Announcement(0x52, "", 100)}, false},
      {"nothing at all", {}, false},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestEnvironment env;
    FakeAdb adb;
    ScriptedPhone phone(c.messages, 500);
    adb.SetDevices({{"scripted", "device", phone.Port(), phone.Port()}});
    SinkRecorder sink;
    AdbBridge bridge(&sink);
    bridge.Start();
    if (c.reported) {
      auto f = sink.WaitForwarded("After a control");
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->id.bytes[0], 0x51);
    } else {
      // Withdrawn with the all-zero id of a phone that never answered.
      EXPECT_TRUE(sink.WaitLost(link::PhoneId{}));
      EXPECT_EQ(sink.ForwardedCount(), 0u);
      // Listed again as new at the next listing: forwards and a probe once more.
      AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);
      EXPECT_TRUE(test::WaitUntil(
          [&] { return adb.CountCalls(ForwardCall("scripted", 4600, 4697)) >= 2; }));
      EXPECT_TRUE(test::WaitUntil([&] { return adb.CountEvents("accepted", 4600) >= 2; }));
    }
  }
  test::MarkChildRan();
}

TEST(AdbBridgeThread, KeepsPollingWhileAdbIsMissing) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  if (!test::netns::EnterPrivateNetwork()) return;
  test::TestEnvironment env;
  FakeAdb adb(false);
  test::PhoneProcess phone(PhoneArgs("44000000000000000000000000000004", "Late"));
  ASSERT_TRUE(phone.Ready());
  SinkRecorder sink;
  AdbBridge bridge(&sink);
  bridge.Start();
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadFileBytes(env.TrailFile()) ==
           std::string("\x01\x00\x00\x00we:mc.2:94\x00", 15);
  }));
  // adb is installed later; the next listing finds the phone.
  adb.SetDevices({{"late", "device", phone.AnnouncePort(), phone.LinkPort()}});
  adb.Install();
  AdbBridge::NoteUsbChange(AdbBridge::UsbChange::kRemoved);
  auto f = sink.WaitForwarded("Late");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->port, 4699);
  test::MarkChildRan();
}

// Stopping while adb hangs: the command under way gets its five seconds, and
// once a command has run out of time at the stop, none follows it (above all
// not kill-server, which would hang as long again). The whole stop stays
// within 6 s.
struct StopCase {
  const char* what;
  std::vector<std::string> hang;  // commands of the stand-in that never end
  size_t killServerRuns;          // kill-server started at the end
  bool killServerHangs;           // ... and was killed at its limit
};

class AdbBridgeStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(AdbBridgeStop, HungAdbCostsOneWaitAtMost) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  const StopCase& c = GetParam();
  test::TestEnvironment env;
  FakeAdb adb;
  adb.SetHang(c.hang);
  auto bridge = std::make_unique<AdbBridge>(nullptr);
  bridge->Start();
  // The first listing is under way (and, where it hangs, stays so).
  ASSERT_TRUE(test::WaitUntil([&] { return adb.CountCalls({"devices"}) == 1; }));
  auto began = std::chrono::steady_clock::now();
  auto stop = std::async(std::launch::async, [&] { bridge.reset(); });
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(seconds, 6.0);
  EXPECT_EQ(adb.CountCalls({"kill-server"}), c.killServerRuns);
  // Every run the bridge started has ended: killed at its limit or done.
  for (const auto& r : adb.CallRecords()) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(ProcessGone(r.value("pid", 0)));
  }
  if (c.killServerHangs) {
    EXPECT_GT(seconds, 4.0);  // it had its full time
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, AdbBridgeStop,
    ::testing::Values(StopCase{"nothing", {}, 1, false}, StopCase{"listing", {"devices"}, 0, false},
                      StopCase{"listing_and_kill_server", {"devices", "kill-server"}, 0, false},
                      StopCase{"kill_server_only", {"kill-server"}, 1, true}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace zelvo::discovery
