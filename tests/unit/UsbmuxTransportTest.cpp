// The usbmuxd transport through libusbmuxd and the usbmuxd stand-in
// (tests/peers/FakeUsbmuxd.h), which tunnels the device's port 4699 to a
// TCP peer on 127.0.0.1 that the test plays: framing, the receive time-out,
// over-long headers, the end of the link and whole-message sends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/UsbmuxTransport.h"
#include "link/WireFormat.h"
#include "peers/FakeUsbmuxd.h"
#include "peers/PeerSupport.h"
#include "platform/Clock.h"
#include "platform/SocketAddress.h"
#include "support/TestEnvironment.h"
#include "unit/TransportRecorder.h"

namespace zelvo::link {
namespace {

using Bytes = std::vector<uint8_t>;

using Recorder = test::TransportRecorder;

Bytes Header(uint8_t type, uint32_t length) {
  Bytes b(4);
  PutU32(b.data(), HeaderWord(type, length));
  return b;
}

Bytes Message(uint8_t type, uint32_t length, uint8_t fill = 0) {
  Bytes b(length, fill);
  PutU32(b.data(), HeaderWord(type, length));
  return b;
}

PhoneId SomeId() {
  PhoneId id;
  id.bytes[0] = 0x77;
  id.bytes[15] = 0x01;
  return id;
}

constexpr uint32_t kHandle = 7;

class UsbmuxTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.Ready());
    daemon.Attach(kHandle);
    daemon.SetTarget(kHandle, peer.Port());
  }
  // Connects through usbmuxd and takes the peer's end.
  std::shared_ptr<Transport> Connect() {
    auto t = ConnectUsbmuxDevice(&recorder, kHandle, SomeId());
    EXPECT_TRUE(t);
    EXPECT_TRUE(peer.Accept());
    return t;
  }

  test::TestEnvironment env;
  test::FakeUsbmuxd daemon{env.RuntimeDir() + "/usbmuxd"};
  test::ScopedVariable address{"USBMUXD_SOCKET_ADDRESS", daemon.Address()};
  test::LoopbackPeer peer;
  Recorder recorder;
};

TEST_F(UsbmuxTransportTest, FramesTheStreamIntoMessagesAndReportsTheFirstOnce) {
  auto t = Connect();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Id(), SomeId());
  EXPECT_EQ(daemon.Connects().back().port, kPhonePort);
  // A Control header in two halves, then its body; then a header whose
  // length field is 2 (a 4-byte message), then one more message.
  Bytes control = Message(kControl, 12, 0x5a);
  ASSERT_TRUE(peer.Send(Bytes(control.begin(), control.begin() + 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(peer.Send(Bytes(control.begin() + 2, control.begin() + 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(peer.Send(Bytes(control.begin() + 4, control.end())));
  ASSERT_TRUE(peer.Send(Header(kUnnamed0D, 2)));
  ASSERT_TRUE(peer.Send(Message(kVideoPacket, 40, 0x11)));
  ASSERT_TRUE(recorder.WaitFor("message", 3));
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{"first", "message", "message", "message"}));
  auto m = recorder.Messages();
  EXPECT_EQ(m[0], control);
  EXPECT_EQ(m[1], Header(kUnnamed0D, 2));
  EXPECT_EQ(m[2], Message(kVideoPacket, 40, 0x11));
  t->Stop();
}

TEST_F(UsbmuxTransportTest, MessageOfTheLargestLengthIsTakenOneMoreIsAnError) {
  struct Case {
    uint32_t length;
    bool accepted;
  };
  for (Case c : {Case{4000000, true}, Case{4000001, false}, Case{5000000, false}}) {
    SCOPED_TRACE(c.length);
    test::TestEnvironment trail;  // a fresh error trail for each case
    Recorder r;
    auto t = ConnectUsbmuxDevice(&r, kHandle, SomeId());
    ASSERT_TRUE(t);
    ASSERT_TRUE(peer.Accept());
    if (c.accepted) {
      ASSERT_TRUE(peer.Send(Message(kVideoPacket, c.length, 0x3c)));
      ASSERT_TRUE(r.WaitFor("message"));
      EXPECT_EQ(r.Messages()[0].size(), c.length);
      EXPECT_EQ(test::ReadFileBytes(trail.TrailFile()), "");
    } else {
      ASSERT_TRUE(peer.Send(Header(kVideoPacket, c.length)));
      ASSERT_TRUE(r.WaitFor("ended"));
      std::string site = "we:so." + std::to_string(c.length) + ".8:177";
      EXPECT_EQ(test::ReadFileBytes(trail.TrailFile()),
                std::string("\x01\x00\x00\x00", 4) + site + std::string(1, '\0'));
      // The usbmuxd loop never reports a failure.
      EXPECT_EQ(r.Events(), std::vector<std::string>{"ended"});
    }
    t->Stop();
    peer.Close();
  }
}

TEST_F(UsbmuxTransportTest, SilenceOfMoreThanFiveSecondsEndsTheLink) {
  auto t = Connect();
  ASSERT_TRUE(t);
  // The last message arrives after this moment: the link may end no sooner
  // than five seconds later.
  double sent = platform::MonotonicSeconds();
  ASSERT_TRUE(peer.Send(Message(kControl, 12)));
  ASSERT_TRUE(recorder.WaitFor("message"));
  EXPECT_TRUE(recorder.WaitFor("ended", 1, 30000));
  EXPECT_GE(platform::MonotonicSeconds() - sent, 5.0 - 0.01);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"first", "message", "ended"}));
  // The receive thread closes the connection once it has reported: sends
  // fail from then on.
  Bytes ack = Message(kFrameAck, 8);
  EXPECT_TRUE(test::WaitUntil([&] { return !t->Send(ack.data(), 8); }));
}

// With a hello time-out (the phone link's), a connection whose peer keeps
// sending its announcement and controls but never says hello fails; one
// that says hello and then sends only types no phone sends ends as silent.
TEST_F(UsbmuxTransportTest, NoHelloFailsAndUnknownTypesAreSilence) {
  struct Case {
    const char* what;
    Bytes opening;
    Bytes repeat;
    const char* outcome;
  };
  const Case cases[] = {
      {"no hello", Message(kPhoneAnnouncement, 280), Message(kControl, 12), "failed"},
      {"hello, then unknown types", Message(kHello, 12), Message(0x30, 8), "ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    auto t = ConnectUsbmuxDevice(&r, kHandle, SomeId(), {}, 0.5);
    ASSERT_TRUE(t);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Send(c.opening));
    // Past the hello time-out and the five seconds of silence.
    std::string outcome = "up";
    for (int i = 0; i < 70 && outcome == "up"; ++i) {
      peer.Send(c.repeat);
      platform::SleepMs(100);
      for (const std::string& e : r.Events()) {
        if (e == "failed" || e == "ended") outcome = e;
      }
    }
    EXPECT_EQ(outcome, c.outcome);
    t->Stop();
  }
}

TEST_F(UsbmuxTransportTest, PhoneClosingEndsTheLink) {
  auto t = Connect();
  ASSERT_TRUE(t);
  peer.Close();
  EXPECT_TRUE(recorder.WaitFor("ended"));
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"ended"});
}

TEST_F(UsbmuxTransportTest, StoppedTransportReportsNothingMore) {
  auto t = Connect();
  ASSERT_TRUE(t);
  t->Stop();
  EXPECT_FALSE(t->Send(Message(kFrameAck, 8).data(), 8));
  peer.Send(Message(kControl, 12));
  peer.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(UsbmuxTransportTest, SendsFromSeveralThreadsLeaveAsWholeMessages) {
  auto t = Connect();
  ASSERT_TRUE(t);
  constexpr int kEach = 2000;
  constexpr uint32_t kLength = 12;
  auto sender = [&](uint8_t fill) {
    Bytes m = Message(kControl, kLength, fill);
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(t->Send(m.data(), kLength));
  };
  std::thread a(sender, 0xa1);
  std::thread b(sender, 0xb2);
  a.join();
  b.join();
  Bytes all = peer.Read(2 * kEach * kLength);
  ASSERT_EQ(all.size(), 2u * kEach * kLength);
  int seen[2] = {0, 0};
  for (size_t at = 0; at < all.size(); at += kLength) {
    ASSERT_EQ(GetU32(&all[at]), HeaderWord(kControl, kLength));
    uint8_t fill = all[at + 4];
    ASSERT_TRUE(fill == 0xa1 || fill == 0xb2);
    for (size_t i = 4; i < kLength; ++i) ASSERT_EQ(all[at + i], fill);
    ++seen[fill == 0xa1 ? 0 : 1];
  }
  EXPECT_EQ(seen[0], kEach);
  EXPECT_EQ(seen[1], kEach);
  EXPECT_TRUE(t->Send(nullptr, 0));  // nothing to send is a success
}

TEST_F(UsbmuxTransportTest, ConnectionThatCannotBeMadeGivesNoTransport) {
  daemon.SetTarget(kHandle, 0);  // the phone app is not running
  EXPECT_EQ(ConnectUsbmuxDevice(&recorder, kHandle, SomeId()), nullptr);
  EXPECT_EQ(ConnectUsbmuxDevice(&recorder, kHandle + 1, SomeId()), nullptr);  // no such device
  auto connects = daemon.Connects();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].result, test::FakeUsbmuxd::kResultRefused);
  EXPECT_EQ(connects[1].result, test::FakeUsbmuxd::kResultBadDevice);
  EXPECT_TRUE(recorder.Events().empty());
}

}  // namespace
}  // namespace zelvo::link
