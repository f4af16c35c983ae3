// ConnectToPhone's choice between usbmuxd and Wi-Fi, against the usbmuxd
// stand-in (tests/peers/FakeUsbmuxd.h) and TCP peers on 127.0.0.1 that never
// speak, so every entry stays as the call left it.
#include <gtest/gtest.h>

#include <string>

#include "link/PhoneDirectory.h"
#include "link/PhoneLink.h"
#include "peers/FakeUsbmuxd.h"
#include "peers/PeerSupport.h"
#include "platform/SocketAddress.h"
#include "support/TestEnvironment.h"

namespace zelvo::link {
namespace {

// A phone-link side without an engine: index 1 owns no discovery.
class BareLink : public PhoneLink {
 public:
  BareLink() : PhoneLink(1) {}
  ~BareLink() override {
    DestroyTcpTransport();
    DestroyUsbmuxTransport();
  }
  void LinkLost(bool) override {}
};

constexpr uint32_t kHandle = 21;

PhoneId TheId() {
  PhoneId id;
  id.bytes[0] = 0x42;
  id.bytes[15] = 0x09;
  return id;
}

struct RouteCase {
  const char* what;
  bool overUsb;         // the usbmuxd handle is a USB one (else a network one)
  bool wifi;            // a Wi-Fi address is known
  int32_t wifiScore;    // set before the call
  PhoneState state;     // set before the call
  bool usbmuxdAccepts;  // the usbmuxd connect succeeds
  // Expected:
  bool result;
  bool linkIsUsb;
  size_t usbmuxdConnects;
  bool wifiConnected;
  int32_t usbScore;
  PhoneState stateAfter;
};

class UsbmuxConnect : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override { PhoneDirectory::Instance().Clear(); }
  void TearDown() override { PhoneDirectory::Instance().Clear(); }

  test::TestEnvironment env;
  test::FakeUsbmuxd daemon{env.RuntimeDir() + "/usbmuxd"};
  test::ScopedVariable address{"USBMUXD_SOCKET_ADDRESS", daemon.Address()};
  test::LoopbackPeer wifiPhone;
  test::LoopbackPeer usbPhone;
};

TEST_P(UsbmuxConnect, RouteScoresAndFallBack) {
  const RouteCase& c = GetParam();
  ASSERT_TRUE(daemon.Ready());
  daemon.Attach(kHandle);
  daemon.SetTarget(kHandle, c.usbmuxdAccepts ? usbPhone.Port() : 0);
  BareLink link;
  link.DeviceFound(TheId(), kHandle, c.overUsb, "");
  if (c.wifi) {
    platform::SocketAddress4 a = platform::Loopback4(0);
    link.PhoneFound(TheId(), 7, "", reinterpret_cast<platform::SocketAddress*>(&a),
                    platform::ToNetworkOrder(wifiPhone.Port()));
  }
  {
    std::lock_guard<std::mutex> lock(PhoneDirectory::Instance().Lock());
    PhoneEntry* e = PhoneDirectory::Instance().Find(TheId());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->usbScore, 0);
    e->wifiScore = c.wifiScore;
    e->state = c.state;
  }

  EXPECT_EQ(link.ConnectToPhone(TheId()), c.result);
  EXPECT_EQ(link.LinkIsUsb(), c.linkIsUsb);
  EXPECT_EQ(daemon.ConnectCount(kHandle), c.usbmuxdConnects);
  // The TCP connect runs on the transport's own thread: wait for it when one is due.
  EXPECT_EQ(wifiPhone.Accept(c.wifiConnected ? 10000 : 300), c.wifiConnected);
  if (c.result && c.usbmuxdConnects == 1 && !c.wifiConnected) {
    EXPECT_TRUE(usbPhone.Accept());  // the usbmuxd tunnel reached the phone
  }
  std::lock_guard<std::mutex> lock(PhoneDirectory::Instance().Lock());
  PhoneEntry* e = PhoneDirectory::Instance().Find(TheId());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->usbScore, c.usbScore);
  EXPECT_EQ(e->state, c.stateAfter);
  EXPECT_EQ(e->usbHandle != 0, c.overUsb);
  EXPECT_EQ(e->netHandle != 0, !c.overUsb);
}

using S = PhoneState;
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbmuxConnect,
    ::testing::Values(RouteCase{"UsbAndWifiEvenScores", true, true, 0, S::Idle, true, true, true, 1,
                                false, 0, S::Claimed},
                      RouteCase{"WifiScoresHigher", true, true, 2, S::Idle, true, true, false, 0,
                                true, 0, S::Claimed},
                      RouteCase{"UsbmuxdRefusesWifiKnown", true, true, 0, S::LinkFailed, false,
                                true, false, 1, true, -1, S::Claimed},
                      RouteCase{"UsbmuxdRefusesNoWifi", true, false, 0, S::Idle, false, false,
                                false, 1, false, -1, S::Idle},
                      RouteCase{"NetworkHandleIsNotUsb", false, false, 0, S::Idle, true, true,
                                false, 1, false, 0, S::Claimed},
                      RouteCase{"ClaimedEntryIsPassedOver", true, true, 0, S::Claimed, true, false,
                                false, 0, false, 0, S::Claimed},
                      RouteCase{"LiveEntryIsPassedOver", true, true, 0, S::Live, true, false, false,
                                0, false, 0, S::Live}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace zelvo::link
