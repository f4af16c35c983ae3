// engine.dll's own libusbmuxd, reached through the DLL's exports as a host
// would: on Windows it talks to usbmuxd over TCP, at 127.0.0.1:27015 unless
// USBMUXD_SOCKET_ADDRESS names another place. A small usbmuxd stand-in
// listens there, checks the request and answers with a device list.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>
//
#include <usbmuxd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/SystemSupport.h"

namespace {

// The two functions as engine.dll exports them (cdecl, usbmuxd.h's types).
using GetDeviceListFunction = decltype(&usbmuxd_get_device_list);
using DeviceListFreeFunction = decltype(&usbmuxd_device_list_free);

constexpr uint32_t kMessagePlist = 8;
constexpr const char* kUdid = "00008030-001A2B3C4D5E6F70";

// The reply to "ListDevices": one device on USB.
std::string DeviceListReply() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict><key>DeviceList</key><array><dict>"
             "<key>DeviceID</key><integer>7</integer>"
             "<key>MessageType</key><string>Attached</string>"
             "<key>Properties</key><dict>"
             "<key>ConnectionType</key><string>USB</string>"
             "<key>DeviceID</key><integer>7</integer>"
             "<key>ProductID</key><integer>4776</integer>"
             "<key>SerialNumber</key><string>") +
         kUdid + "</string></dict></dict></array></dict></plist>\n";
}

bool ReceiveAll(SOCKET s, void* into, int count) {
  auto* at = static_cast<char*>(into);
  while (count > 0) {
    int got = recv(s, at, count, 0);
    if (got <= 0) return false;
    at += got;
    count -= got;
  }
  return true;
}

// One connection's worth of usbmuxd on a loopback port.
class UsbmuxdStandIn {
 public:
  // Port 0: any free port.
  explicit UsbmuxdStandIn(uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 1) != 0) {
      return;
    }
    int size = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { Serve(); });
  }
  ~UsbmuxdStandIn() { Stop(); }
  UsbmuxdStandIn(const UsbmuxdStandIn&) = delete;
  UsbmuxdStandIn& operator=(const UsbmuxdStandIn&) = delete;

  uint16_t Port() const { return port_; }
  // What the client sent, once its call has returned: no more connections
  // are taken.
  std::string Request() {
    Stop();
    return request_;
  }
  uint32_t RequestMessage() const { return message_; }

 private:
  // Closing the listener ends an accept still waiting; a connection taken is
  // served to its end.
  void Stop() {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
    if (server_.joinable()) server_.join();
  }
  void Serve() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    uint32_t header[4];  // length, version, message, tag
    if (ReceiveAll(s, header, sizeof header) && header[0] >= sizeof header && header[0] < 65536) {
      message_ = header[2];
      request_.resize(header[0] - sizeof header);
      if (ReceiveAll(s, request_.data(), static_cast<int>(request_.size()))) {
        std::string body = DeviceListReply();
        uint32_t reply[4] = {static_cast<uint32_t>(sizeof reply + body.size()), 1, kMessagePlist,
                             header[3]};
        std::string packet(reinterpret_cast<const char*>(reply), sizeof reply);
        packet += body;
        send(s, packet.data(), static_cast<int>(packet.size()), 0);
      }
    }
    closesocket(s);
  }

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread server_;
  std::string request_;
  uint32_t message_ = 0;
};

class UsbmuxdOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    zelvo::test::UnsetVariable("USBMUXD_SOCKET_ADDRESS");
    library_ = LoadLibraryW(L"" ZELVO_ENGINE_DLL);
    ASSERT_NE(library_, nullptr) << "cannot load " << ZELVO_ENGINE_DLL;
    list_ = reinterpret_cast<GetDeviceListFunction>(
        reinterpret_cast<void*>(GetProcAddress(library_, "usbmuxd_get_device_list")));
    free_ = reinterpret_cast<DeviceListFreeFunction>(
        reinterpret_cast<void*>(GetProcAddress(library_, "usbmuxd_device_list_free")));
    ASSERT_NE(list_, nullptr);
    ASSERT_NE(free_, nullptr);
  }
  void TearDown() override {
    zelvo::test::UnsetVariable("USBMUXD_SOCKET_ADDRESS");
    if (library_ != nullptr) FreeLibrary(library_);
    WSACleanup();
  }
  // The library's answer to "which devices are there?", and the udid of the
  // first, checking the request the stand-in received.
  void ExpectOneDeviceFrom(UsbmuxdStandIn& usbmuxd) {
    usbmuxd_device_info_t* devices = nullptr;
    int count = list_(&devices);
    std::string request = usbmuxd.Request();
    EXPECT_EQ(usbmuxd.RequestMessage(), kMessagePlist);
    EXPECT_NE(request.find("<string>ListDevices</string>"), std::string::npos) << request;
    ASSERT_EQ(count, 1);
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices[0].handle, 7u);
    EXPECT_EQ(devices[0].product_id, 4776u);
    EXPECT_STREQ(devices[0].udid, kUdid);
    EXPECT_EQ(devices[0].conn_type, CONNECTION_TYPE_USB);
    free_(&devices);
  }

  HMODULE library_ = nullptr;
  GetDeviceListFunction list_ = nullptr;
  DeviceListFreeFunction free_ = nullptr;
};

TEST_F(UsbmuxdOverTcp, ByDefaultAtLoopbackPort27015) {
  UsbmuxdStandIn usbmuxd(27015);
  ASSERT_EQ(usbmuxd.Port(), 27015) << "port 27015 is taken";
  ExpectOneDeviceFrom(usbmuxd);
}

TEST_F(UsbmuxdOverTcp, WhereUsbmuxdSocketAddressSays) {
  UsbmuxdStandIn usbmuxd(0);
  ASSERT_NE(usbmuxd.Port(), 0);
  zelvo::test::SetVariable("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(usbmuxd.Port()));
  ExpectOneDeviceFrom(usbmuxd);
}

TEST_F(UsbmuxdOverTcp, NoUsbmuxdIsAnErrorNotAHang) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t port = 0;
  {
    UsbmuxdStandIn gone(0);
    port = gone.Port();
  }
  ASSERT_NE(port, 0);
  zelvo::test::SetVariable("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(port));
  usbmuxd_device_info_t* devices = nullptr;
  EXPECT_LT(list_(&devices), 0);
  EXPECT_EQ(devices, nullptr);
}

}  // namespace
