// The Windows build's usbmuxd client against a usbmuxd stand-in on a
// loopback port (TcpUsbmuxd.h, named by USBMUXD_SOCKET_ADDRESS): the bytes of
// its requests, device lists and lookups, connections to a device's port,
// receiving with a time-out, pair records, the event subscription across a
// daemon restart, and daemon replies that are not what they should be.
#include <gtest/gtest.h>
#include <usbmuxd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TcpUsbmuxd.h"
#include "support/SystemSupport.h"

namespace {

using zelvo::test::TcpUsbmuxd;
using Then = TcpUsbmuxd::Then;

// kUdidA is listed on USB and on the network at once in the lookup test, where kUdidB is on USB
// only. The event tests give kUdidB to a network device.
constexpr const char* kUdidA = "00008030-001A2B3C4D5E6F70";
constexpr const char* kUdidB = "00008101-000C11E00A38001E";

// Takes uint8_t values so that bytes above 0x7f can be written without a narrowing error, and
// builds from a range, so zero bytes stay in the string.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The start and end of every request body, libplist's XML.
constexpr const char* kXmlStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
// What identifies the client, after the message type.
constexpr const char* kClientItems =
    "\t<key>ClientVersionString</key>\n"
    "\t<string>zelvo-usbmuxd 1</string>\n"
    "\t<key>ProgName</key>\n"
    "\t<string>zelvo</string>\n"
    "\t<key>kLibUSBMuxVersion</key>\n"
    "\t<integer>3</integer>\n";
// The last newline counts towards the lengths in the expected headers. Start, client items and end
// take 351 bytes; with the 54 of the ListDevices message type and the 16 of the header that makes
// 421. "Listen" is five letters shorter: 416.
constexpr const char* kXmlEnd =
    "</dict>\n"
    "</plist>\n";

class UsbmuxdClient : public ::testing::Test {
 protected:
  // The stand-in's Winsock (the client starts its own).
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    zelvo::test::UnsetVariable("USBMUXD_SOCKET_ADDRESS");
  }
  void TearDown() override {
    zelvo::test::UnsetVariable("USBMUXD_SOCKET_ADDRESS");
    WSACleanup();
  }
  static void Use(const TcpUsbmuxd& usbmuxd) {
    zelvo::test::SetVariable("USBMUXD_SOCKET_ADDRESS", usbmuxd.Address());
  }
  // A ListDevices reply with these devices (handle, network, udid).
  struct Entry {
    uint32_t handle;
    bool network;
    std::string udid;
  };
  // Each entry has the form of an Attached event, with the handle both beside and inside
  // Properties. The tag has to be the request's, as a reply with another one counts as an error.
  // Every node ends up owned by `reply`, which Xml frees, so nothing is left to free here.
  static std::string DeviceList(uint32_t tag, const std::vector<Entry>& entries) {
    plist_t reply = plist_new_dict();
    plist_t list = plist_new_array();
    for (const Entry& e : entries) {
      plist_t d = TcpUsbmuxd::Message("Attached");
      plist_dict_set_item(d, "DeviceID", plist_new_uint(e.handle));
      plist_dict_set_item(d, "Properties", TcpUsbmuxd::Properties(e.handle, e.network, e.udid));
      plist_array_append_item(list, d);
    }
    plist_dict_set_item(reply, "DeviceList", list);
    return TcpUsbmuxd::Frame(tag, TcpUsbmuxd::Xml(reply));
  }
};

// ---- The requests' bytes ------------------------------------------------

TEST_F(UsbmuxdClient, RequestsAreByteForByteUsbmuxdsPlistMessages) {
  struct Case {
    const char* name;
    void (*call)(TcpUsbmuxd& usbmuxd);
    std::string header;  // length, version, message type, tag: little-endian
    std::string body;
  };
  const Case cases[] = {
      {"ListDevices",
       [](TcpUsbmuxd&) {
         usbmuxd_device_info_t* list = nullptr;
         usbmuxd_get_device_list(&list);
         usbmuxd_device_list_free(&list);
       },
       Bytes({0xa5, 0x01, 0, 0,  // length 421: the header and the body
              1, 0, 0, 0,        // version 1
              8, 0, 0, 0,        // message type 8: a property list
              1, 0, 0, 0}),      // tag 1
       std::string(kXmlStart) + "\t<key>MessageType</key>\n\t<string>ListDevices</string>\n" +
           kClientItems + kXmlEnd},
      {"Connect to port 4699 of device 7",
       [](TcpUsbmuxd&) {
         int s = usbmuxd_connect(7, 4699);
         if (s >= 0) usbmuxd_disconnect(s);
       },
       Bytes({0xfd, 0x01, 0, 0,  // length 509
              1, 0, 0, 0,        // version 1
              8, 0, 0, 0,        // a property list
              1, 0, 0, 0}),      // tag 1
       std::string(kXmlStart) + "\t<key>MessageType</key>\n\t<string>Connect</string>\n" +
           kClientItems +
           "\t<key>DeviceID</key>\n\t<integer>7</integer>\n"
           // 4699 is 0x125b; in network byte order, read as a number: 0x5b12.
           "\t<key>PortNumber</key>\n\t<integer>23314</integer>\n" +
           kXmlEnd},
      {"Listen",
       [](TcpUsbmuxd& usbmuxd) {
         usbmuxd_subscription_context_t context = nullptr;
         auto ignore = [](const usbmuxd_event_t*, void*) {};
         if (usbmuxd_events_subscribe(&context, ignore, nullptr) == 0) {
           usbmuxd.WaitForRequests(1);
           usbmuxd_events_unsubscribe(context);
         }
       },
       Bytes({0xa0, 0x01, 0, 0,  // length 416
              1, 0, 0, 0,        // version 1
              8, 0, 0, 0,        // a property list
              1, 0, 0, 0}),      // tag 1
       std::string(kXmlStart) + "\t<key>MessageType</key>\n\t<string>Listen</string>\n" +
           kClientItems + kXmlEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers every request with a Result of 3, a refusal, and closes. The calls fail, which does
    // not matter: only the bytes they sent are looked at.
    TcpUsbmuxd usbmuxd([](const TcpUsbmuxd::Request& r) {
      return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 3)};
    });
    Use(usbmuxd);
    c.call(usbmuxd);
    ASSERT_TRUE(usbmuxd.WaitForRequests(1));
    // Compares only the first request, so a further Listen, sent because the first was refused,
    // does no harm. On a mismatch in length alone, look at the first two header bytes: 0xa5, 0x01
    // is 0x01a5, or 421.
    EXPECT_EQ(usbmuxd.RequestAt(0).bytes, c.header + c.body);
  }
}

// ---- Device lists and lookups -------------------------------------------

TEST_F(UsbmuxdClient, DeviceListCarriesEveryDeviceThenAnEntryOfZeros) {
  // Longer than the udid field. The expected text is cut by the field's own sizeof, so the check
  // does not depend on a size written here.
  std::string longUdid(300, 'f');
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{DeviceList(r.tag, {{5, false, kUdidA}, {6, true, longUdid}})};
  });
  Use(usbmuxd);
  usbmuxd_device_info_t* list = nullptr;
  // The count leaves out the closing entry: two devices give 2, and the zeros are in list[2].
  ASSERT_EQ(usbmuxd_get_device_list(&list), 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].handle, 5u);
  EXPECT_EQ(list[0].product_id, 0x12a8u);
  EXPECT_EQ(list[0].conn_type, CONNECTION_TYPE_USB);
  EXPECT_STREQ(list[0].udid, kUdidA);
  // Properties adds a NetworkAddress only for a network device, so the USB entry has to keep an
  // empty address.
  EXPECT_EQ(list[0].conn_data[0], 0);
  EXPECT_EQ(list[1].handle, 6u);
  EXPECT_EQ(list[1].conn_type, CONNECTION_TYPE_NETWORK);
  // An over-long serial number is cut, still terminated.
  EXPECT_EQ(std::string(list[1].udid), longUdid.substr(0, sizeof list[1].udid - 1));
  // The network address as usbmuxd gave it: length, family, port, 127.0.0.1.
  EXPECT_EQ(std::string(list[1].conn_data, 8), Bytes({16, 2, 0, 0, 127, 0, 0, 1}));
  // The zero handle lets a caller walk the array without keeping the count.
  EXPECT_EQ(list[2].handle, 0u);
  EXPECT_EQ(list[2].udid[0], '\0');
  EXPECT_EQ(usbmuxd_device_list_free(&list), 0);
  EXPECT_EQ(list, nullptr);
}

// Device 3, on the network, comes before device 4, on USB, with the same udid. A lookup that took
// the first match would therefore fail the cases that expect USB to win.
TEST_F(UsbmuxdClient, LookupFindsTheDeviceOnTheConnectionAsked) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{
        DeviceList(r.tag, {{3, true, kUdidA}, {4, false, kUdidA}, {5, false, kUdidB}})};
  });
  Use(usbmuxd);
  // In C++ an OR of these enumerators is an integer, which does not convert back to the enum by
  // itself.
  const auto usbAndNetwork =
      static_cast<usbmux_lookup_options>(DEVICE_LOOKUP_USBMUX | DEVICE_LOOKUP_NETWORK);
  const auto preferNetwork = static_cast<usbmux_lookup_options>(
      DEVICE_LOOKUP_USBMUX | DEVICE_LOOKUP_NETWORK | DEVICE_LOOKUP_PREFER_NETWORK);
  // A result of 1 means found and 0 means no match, which is not an error. kUdidB asked for on the
  // network gives 0, since device 5 is on USB. A null or empty udid matches any device on the
  // connection asked: null on USB skips device 3 and gives 4.
  struct Case {
    const char* udid;
    usbmux_lookup_options options;
    int result;
    uint32_t handle;
  } cases[] = {
      {kUdidA, static_cast<usbmux_lookup_options>(0), 1, 4},  // USB when nothing is said
      {kUdidA, DEVICE_LOOKUP_USBMUX, 1, 4},
      {kUdidA, DEVICE_LOOKUP_NETWORK, 1, 3},
      {kUdidA, usbAndNetwork, 1, 4},
      {kUdidA, preferNetwork, 1, 3},
      {kUdidB, DEVICE_LOOKUP_NETWORK, 0, 0},
      {nullptr, DEVICE_LOOKUP_USBMUX, 1, 4},  // the first on USB
      {"", DEVICE_LOOKUP_NETWORK, 1, 3},
      {"00008030-0000000000000000", usbAndNetwork, 0, 0},
  };
  for (const Case& c : cases) {
    // A std::string cannot be made from a null pointer, so the null case gets a text of its own.
    SCOPED_TRACE(std::string(c.udid != nullptr ? c.udid : "(null)") + " options " +
                 std::to_string(int(c.options)));
    // Starts as zeros, so the handle of 0 expected when nothing matches also shows that a failed
    // lookup filled nothing in.
    usbmuxd_device_info_t device{};
    ASSERT_EQ(usbmuxd_get_device(c.udid, &device, c.options), c.result);
    EXPECT_EQ(device.handle, c.handle);
  }
  usbmuxd_device_info_t device{};
  EXPECT_EQ(usbmuxd_get_device_by_udid(kUdidB, &device), 1);
  EXPECT_EQ(device.handle, 5u);
}

TEST_F(UsbmuxdClient, TheDaemonsAddressIsHostAndPortOrItIsAnError) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{DeviceList(r.tag, {{5, false, kUdidA}})};
  });
  struct Case {
    std::string address;
    int result;
  } cases[] = {
      {usbmuxd.Address(), 1},
      {"localhost:" + std::to_string(usbmuxd.Port()), 1},
      {"UNIX:/var/run/usbmuxd", -EINVAL},
      {"127.0.0.1", -EINVAL},
      {"127.0.0.1:", -EINVAL},
      {":27015", -EINVAL},
      {"127.0.0.1:0", -EINVAL},
      {"127.0.0.1:65536", -EINVAL},
      {"127.0.0.1:27o15", -EINVAL},
      {"127.0.0.1:-1", -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    zelvo::test::SetVariable("USBMUXD_SOCKET_ADDRESS", c.address);
    usbmuxd_device_info_t* list = nullptr;
    EXPECT_EQ(usbmuxd_get_device_list(&list), c.result);
    // The list is null exactly when the call fails.
    EXPECT_EQ(list == nullptr, c.result < 0);
    // After an error this passes a null list, which the function has to accept.
    usbmuxd_device_list_free(&list);
  }
}

// ---- Replies that are not what they should be ---------------------------

TEST_F(UsbmuxdClient, MalformedRepliesAreErrorsNotCrashes) {
  // Wraps raw XML in a complete dictionary, so that a case goes wrong only in the part it writes
  // itself.
  auto listWith = [](const char* inner) { return std::string(kXmlStart) + inner + kXmlEnd; };
  // A list of one device whose Properties are given as raw XML. The temporary string behind
  // c_str() lives until listWith has returned its copy.
  auto entry = [&](const char* properties) {
    return listWith((std::string("<key>DeviceList</key><array><dict>"
                                 "<key>MessageType</key><string>Attached</string>") +
                     properties + "</dict></array>")
                        .c_str());
  };
  struct Case {
    const char* name;
    std::string reply;
    // A wrong version, type or tag in the header gives -EPROTO, a bad length or body -EBADMSG, and
    // a connection that ends within the header -ECONNRESET. A failed Result keeps the error of its
    // number. The device id 4294967296 is 2^32, which would become 0 if it were cut to 32 bits
    // instead of refused.
    int result;
    bool connects = false;  // a Connect takes it for success
  } cases[] = {
      {"length beyond any limit",
       Bytes({0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}), -EBADMSG},
      {"length shorter than the header", Bytes({8, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0}),
       -EBADMSG},
      {"header cut short", Bytes({0x40, 0, 0, 0, 1, 0, 0, 0}), -ECONNRESET},
      {"body cut short", TcpUsbmuxd::Frame(1, std::string(100, ' ')).substr(0, 16) + "<?xml",
       -EBADMSG},
      {"binary message type", TcpUsbmuxd::Frame(1, listWith(""), 1, 7), -EPROTO},
      {"another version", TcpUsbmuxd::Frame(1, listWith(""), 0, 8), -EPROTO},
      {"another tag", TcpUsbmuxd::Frame(9, listWith("<key>DeviceList</key><array/>")), -EPROTO},
      {"empty body", TcpUsbmuxd::Frame(1, ""), -EBADMSG},
      {"not a property list", TcpUsbmuxd::Frame(1, "hello, world"), -EBADMSG},
      {"an array, not a dictionary", TcpUsbmuxd::Frame(1, TcpUsbmuxd::Xml(plist_new_array())),
       -EBADMSG},
      {"no device list", TcpUsbmuxd::Frame(1, listWith("")), -EBADMSG},
      {"device list a string",
       TcpUsbmuxd::Frame(1, listWith("<key>DeviceList</key><string>x</string>")), -EBADMSG},
      {"entry not a dictionary",
       TcpUsbmuxd::Frame(1, listWith("<key>DeviceList</key><array><integer>5</integer></array>")),
       -EBADMSG},
      {"properties not a dictionary",
       TcpUsbmuxd::Frame(1, entry("<key>Properties</key><string>USB</string>")), -EBADMSG},
      {"device id a string",
       TcpUsbmuxd::Frame(1, entry("<key>Properties</key><dict><key>ConnectionType</key>"
                                  "<string>USB</string><key>DeviceID</key><string>5</string>"
                                  "</dict>")),
       -EBADMSG},
      {"device id beyond 32 bits",
       TcpUsbmuxd::Frame(1, entry("<key>Properties</key><dict><key>ConnectionType</key>"
                                  "<string>USB</string><key>DeviceID</key>"
                                  "<integer>4294967296</integer></dict>")),
       -EBADMSG},
      {"unknown connection type",
       TcpUsbmuxd::Frame(1, entry("<key>Properties</key><dict><key>ConnectionType</key>"
                                  "<string>Bluetooth</string><key>DeviceID</key>"
                                  "<integer>5</integer></dict>")),
       -EBADMSG},
      {"a result, not a list", TcpUsbmuxd::Result(1, 0), -EBADMSG, true},
      {"a failed result", TcpUsbmuxd::Result(1, 1), -EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request&) { return TcpUsbmuxd::Answer{c.reply}; });
    Use(usbmuxd);
    usbmuxd_device_info_t* list = nullptr;
    EXPECT_EQ(usbmuxd_get_device_list(&list), c.result);
    EXPECT_EQ(list, nullptr);
    // A Connect reading the same reply fails as well.
    int s = usbmuxd_connect(5, 4699);
    // The exception is the Result of 0: it holds no device list, but to a Connect it is the proper
    // answer.
    EXPECT_EQ(s >= 0, c.connects);
    if (s >= 0) usbmuxd_disconnect(s);
  }
}

// An address too big for conn_data must not cost the caller the device: the entry stays in the
// list, with the field left at zeros and not filled with a part of the address.
TEST_F(UsbmuxdClient, OversizedNetworkAddressIsLeftOut) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    plist_t p = TcpUsbmuxd::Properties(6, true, kUdidA);
    std::string big(500, 'x');
    // Replaces the 16-byte address that Properties has just set; a dictionary holds one value for
    // a key.
    plist_dict_set_item(p, "NetworkAddress", plist_new_data(big.data(), big.size()));
    // This entry has no DeviceID of its own beside Properties, so the client has to manage with
    // the one inside.
    plist_t d = TcpUsbmuxd::Message("Attached");
    plist_dict_set_item(d, "Properties", p);
    plist_t list = plist_new_array();
    plist_array_append_item(list, d);
    plist_t reply = plist_new_dict();
    plist_dict_set_item(reply, "DeviceList", list);
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Frame(r.tag, TcpUsbmuxd::Xml(reply))};
  });
  Use(usbmuxd);
  usbmuxd_device_info_t* list = nullptr;
  ASSERT_EQ(usbmuxd_get_device_list(&list), 1);
  EXPECT_EQ(list[0].conn_type, CONNECTION_TYPE_NETWORK);
  // Compares the whole field, so that even a partial copy of the 500 bytes would show.
  EXPECT_EQ(std::string(list[0].conn_data, sizeof list[0].conn_data),
            std::string(sizeof list[0].conn_data, '\0'));
  usbmuxd_device_list_free(&list);
}

// ---- Connections to a device's port -------------------------------------

TEST_F(UsbmuxdClient, ConnectResultDecidesBetweenASocketAndAnError) {
  struct Case {
    const char* name;
    // The number in the daemon's Result, which the client turns into a negative errno value. 77
    // stands for any number it has no meaning for, and gives -EPROTO.
    uint64_t number;
    int result;  // 0: a connection
  } cases[] = {
      {"accepted", 0, 0},
      {"bad command", 1, -EINVAL},
      {"no such device", 2, -ENODEV},
      {"refused", 3, -ECONNREFUSED},
      {"bad version", 6, -EPROTONOSUPPORT},
      {"unknown number", 77, -EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes on to echo after a failed Result too. The connection is then still open when the client
    // reads the number, so its error comes from the number and not from a close.
    TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
      return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, c.number), Then::kEcho};
    });
    Use(usbmuxd);
    int s = usbmuxd_connect(7, 4699);
    if (c.result != 0) {
      EXPECT_EQ(s, c.result);
      continue;
    }
    ASSERT_GE(s, 0);
    // The socket is now the device's byte stream (here an echo).
    uint32_t sent = 0;
    ASSERT_EQ(usbmuxd_send(s, "ping", 4, &sent), 0);
    EXPECT_EQ(sent, 4u);
    char got[16] = {};
    uint32_t received = 0;
    // Asks for up to 16 bytes when only 4 come: the call has to return with what is there, not
    // wait for the buffer to fill until the 20 seconds are over.
    ASSERT_EQ(usbmuxd_recv_timeout(s, got, sizeof got, &received, 20000), 0);
    EXPECT_EQ(std::string(got, received), "ping");
    EXPECT_EQ(usbmuxd_disconnect(s), 0);
  }
}

TEST_F(UsbmuxdClient, NoDaemonIsAnError) {
  uint16_t port = 0;
  {
    // Made only to get a port that was free a moment ago. Its destructor closes the listener, so a
    // connection to that port is refused.
    TcpUsbmuxd gone([](const TcpUsbmuxd::Request&) { return TcpUsbmuxd::Answer{}; });
    port = gone.Port();
  }
  zelvo::test::SetVariable("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(usbmuxd_connect(7, 4699), -ECONNREFUSED);
  char* buid = nullptr;
  EXPECT_EQ(usbmuxd_read_buid(&buid), -ECONNREFUSED);
  EXPECT_EQ(buid, nullptr);
}

TEST_F(UsbmuxdClient, ReceiveTimesOutThenSeesTheDeviceClose) {
  // The first connection echoes; the second closes after its result.
  int n = 0;
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 0), n++ == 0 ? Then::kEcho : Then::kClose};
  });
  Use(usbmuxd);
  int s = usbmuxd_connect(7, 4699);
  ASSERT_GE(s, 0);
  char got[8] = {};
  // Not 0, so that the 0 expected below shows that the call sets it on a time-out as well.
  uint32_t received = 99;
  // Nothing has been sent yet, so the echo has nothing to return. The time-out must leave the
  // connection usable: the send below goes over the same socket.
  EXPECT_EQ(usbmuxd_recv_timeout(s, got, sizeof got, &received, 50), -ETIMEDOUT);
  EXPECT_EQ(received, 0u);
  uint32_t sent = 0;
  ASSERT_EQ(usbmuxd_send(s, "abcdefghij", 10, &sent), 0);
  // Never more than asked for; the rest waits for the next call.
  std::string all;
  // TCP keeps no message boundaries, so the loop takes pieces of any size up to 4. Ten bytes need
  // at least three calls: 4, 4 and 2.
  while (all.size() < 10) {
    ASSERT_EQ(usbmuxd_recv_timeout(s, got, 4, &received, 20000), 0);
    ASSERT_LE(received, 4u);
    all.append(got, received);
  }
  EXPECT_EQ(all, "abcdefghij");
  usbmuxd_disconnect(s);

  s = usbmuxd_connect(7, 4699);
  ASSERT_GE(s, 0);
  // The connect succeeded because its Result was read before the close. The end of the stream is
  // then reported as -ECONNRESET and not as a success with 0 bytes.
  EXPECT_EQ(usbmuxd_recv(s, got, sizeof got, &received), -ECONNRESET);
  EXPECT_EQ(received, 0u);
  usbmuxd_disconnect(s);
  EXPECT_EQ(usbmuxd_recv_timeout(-1, got, sizeof got, &received, 10), -EINVAL);
  EXPECT_EQ(usbmuxd_send(-1, got, 1, &sent), -EINVAL);
}

// ---- Pair records -------------------------------------------------------

TEST_F(UsbmuxdClient, PairRecordsAndTheHostIdentifier) {
  // The length is given because the record holds a zero byte; taken as a C string it would end
  // after two bytes. The test thus shows that records pass through as data.
  const std::string record("\x01\x02\x00\x03plist", 9);
  std::string reply;  // what the stand-in answers next
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request&) { return TcpUsbmuxd::Answer{reply}; });
  Use(usbmuxd);
  // A dictionary with a single item, as a string or as data, so that the same key can also be sent
  // with the wrong type.
  auto dataReply = [](const char* key, const std::string& value, bool asString) {
    plist_t m = plist_new_dict();
    plist_dict_set_item(
        m, key,
        asString ? plist_new_string(value.c_str()) : plist_new_data(value.data(), value.size()));
    return TcpUsbmuxd::Frame(1, TcpUsbmuxd::Xml(m));
  };
  auto item = [&](size_t i, const char* key) {
    return plist_dict_get_item(usbmuxd.RequestAt(i).dict, key);
  };

  reply = dataReply("BUID", "5F1B3C57-0A44-4D6B-9C2C-5C1F0E0B6A11", true);
  char* buid = nullptr;
  ASSERT_EQ(usbmuxd_read_buid(&buid), 0);
  EXPECT_STREQ(buid, "5F1B3C57-0A44-4D6B-9C2C-5C1F0E0B6A11");
  std::free(buid);
  EXPECT_EQ(usbmuxd.RequestAt(0).type, "ReadBUID");
  reply = dataReply("BUID", "x", false);  // data, not a string
  EXPECT_EQ(usbmuxd_read_buid(&buid), -EBADMSG);
  // `buid` still held the freed pointer before this call, so null shows that a failing call resets
  // it. The same goes for `data` and `size` below.
  EXPECT_EQ(buid, nullptr);

  reply = dataReply("PairRecordData", record, false);
  char* data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(usbmuxd_read_pair_record(kUdidA, &data, &size), 0);
  EXPECT_EQ(std::string(data, size), record);
  std::free(data);
  EXPECT_EQ(usbmuxd.RequestAt(2).type, "ReadPairRecord");
  char* id = nullptr;
  plist_get_string_val(item(2, "PairRecordID"), &id);
  EXPECT_STREQ(id, kUdidA);
  std::free(id);
  // The meaning of 2 depends on the request: -ENOENT when reading a record, but -ENODEV for a
  // delete further down and for a Connect.
  reply = TcpUsbmuxd::Result(1, 2);  // no such record
  EXPECT_EQ(usbmuxd_read_pair_record(kUdidA, &data, &size), -ENOENT);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);

  reply = TcpUsbmuxd::Result(1, 0);
  ASSERT_EQ(usbmuxd_save_pair_record_with_device_id(kUdidA, 9, record.data(),
                                                    static_cast<uint32_t>(record.size())),
            0);
  EXPECT_EQ(usbmuxd.RequestAt(4).type, "SavePairRecord");
  char* saved = nullptr;
  uint64_t savedSize = 0;
  plist_get_data_val(item(4, "PairRecordData"), &saved, &savedSize);
  EXPECT_EQ(std::string(saved, savedSize), record);
  std::free(saved);
  uint64_t deviceId = 0;
  plist_get_uint_val(item(4, "DeviceID"), &deviceId);
  EXPECT_EQ(deviceId, 9u);
  // Saved without a device id, so the request must not have the key at all, rather than have it
  // with a value of 0.
  ASSERT_EQ(usbmuxd_save_pair_record(kUdidA, record.data(), 1), 0);
  EXPECT_EQ(item(5, "DeviceID"), nullptr);

  ASSERT_EQ(usbmuxd_delete_pair_record(kUdidA), 0);
  EXPECT_EQ(usbmuxd.RequestAt(6).type, "DeletePairRecord");
  reply = TcpUsbmuxd::Result(1, 2);
  EXPECT_EQ(usbmuxd_delete_pair_record(kUdidA), -ENODEV);
  EXPECT_EQ(usbmuxd_delete_pair_record(nullptr), -EINVAL);
  EXPECT_EQ(usbmuxd_read_pair_record(nullptr, &data, &size), -EINVAL);
}

// ---- Device events ------------------------------------------------------

// The events a subscription reported, in order.
class EventLog {
 public:
  // Static, to fit the client's callback type; the log itself comes in as the user data. It is
  // called on a thread of the client's, hence the lock, and it copies the event, so the log does
  // not depend on how long the client keeps it.
  static void Record(const usbmuxd_event_t* event, void* log) {
    auto* self = static_cast<EventLog*>(log);
    std::lock_guard<std::mutex> lock(self->lock_);
    self->events_.push_back(*event);
    self->changed_.notify_all();
  }
  // Waits for `count` events in all.
  bool WaitFor(size_t count) {
    // Gives up after 20 seconds and returns false. More than `count` events also satisfy it; the
    // tests compare the list afterwards, where a surplus event would show.
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return events_.size() >= count; });
  }
  // A copy, so the caller can read it without the lock while more events arrive.
  std::vector<usbmuxd_event_t> Events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }
  // "add 5", "remove 6", ...: event and handle, from `from` on.
  std::vector<std::string> Summary(size_t from = 0) {
    // Works on one snapshot. With the events add 5, add 6, remove 5, a `from` of 2 gives only
    // "remove 5"; a `from` past the end gives an empty list.
    std::vector<std::string> out;
    std::vector<usbmuxd_event_t> events = Events();
    for (size_t i = from; i < events.size(); ++i) {
      const usbmuxd_event_t& e = events[i];
      const char* name = e.event == UE_DEVICE_ADD      ? "add"
                         : e.event == UE_DEVICE_REMOVE ? "remove"
                         : e.event == UE_DEVICE_PAIRED ? "paired"
                                                       : "?";
      out.push_back(std::string(name) + " " + std::to_string(e.device.handle));
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<usbmuxd_event_t> events_;
};

using Summary = std::vector<std::string>;

// The numbers given to WaitFor are running totals, and those given to Summary are where each step
// starts: 2 arrivals, 3 events from the broadcast (5), 2 removals at the stop (7), 2 arrivals
// after the restart (9) and 2 removals at the end (11).
TEST_F(UsbmuxdClient, EventsFollowTheDaemonAcrossARestart) {
  // Listen: its result, then the devices already there.
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    // The result and both events go out in one piece, so the client must not lose bytes that it
    // reads along with the result.
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 0) +
                                  TcpUsbmuxd::Attached(5, false, kUdidA) +
                                  TcpUsbmuxd::Attached(6, true, kUdidB),
                              Then::kListen};
  });
  Use(usbmuxd);
  EventLog log;
  usbmuxd_subscription_context_t context = nullptr;
  ASSERT_EQ(usbmuxd_events_subscribe(&context, &EventLog::Record, &log), 0);
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Summary(), (Summary{"add 5", "add 6"}));
  usbmuxd_event_t first = log.Events()[0];
  EXPECT_STREQ(first.device.udid, kUdidA);
  EXPECT_EQ(first.device.conn_type, CONNECTION_TYPE_USB);
  EXPECT_EQ(first.device.product_id, 0x12a8u);
  EXPECT_EQ(log.Events()[1].device.conn_type, CONNECTION_TYPE_NETWORK);
  EXPECT_EQ(usbmuxd.RequestAt(0).type, "Listen");

  // Detached, Paired; then events that are no device's: passed over.
  usbmuxd.Broadcast(TcpUsbmuxd::Event("Detached", 5) + TcpUsbmuxd::Event("Paired", 6) +
                    TcpUsbmuxd::Event("Detached", 99) + TcpUsbmuxd::Event("Paired", 98) +
                    TcpUsbmuxd::Attached(6, true, kUdidB) +  // already known
                    TcpUsbmuxd::Frame(0, TcpUsbmuxd::Xml(TcpUsbmuxd::Message("Wobble"))) +
                    TcpUsbmuxd::Frame(0, TcpUsbmuxd::Xml(plist_new_string("Attached"))) +
                    TcpUsbmuxd::Frame(0, "<?xml version=\"1.0\"?><plist><dict><key>Message") +
                    TcpUsbmuxd::Attached(8, false, "8"));
  // Device 8 was sent last, so its arrival shows that the frames before it were passed over. The
  // one with broken XML has a correct length in its header, which lets the client find the next
  // frame.
  ASSERT_TRUE(log.WaitFor(5));
  EXPECT_EQ(log.Summary(2), (Summary{"remove 5", "paired 6", "add 8"}));

  // The daemon goes away: its devices with it. It comes back: they are
  // reported again.
  usbmuxd.Stop();
  // Device 5 was already detached, so only 6 and 8 are left to be removed.
  ASSERT_TRUE(log.WaitFor(7));
  EXPECT_EQ(log.Summary(5), (Summary{"remove 6", "remove 8"}));
  // It has to be the same port, because the client keeps trying the address it was given.
  ASSERT_TRUE(usbmuxd.Restart()) << "port " << usbmuxd.Port() << " not free again";
  ASSERT_TRUE(log.WaitFor(9));
  EXPECT_EQ(log.Summary(7), (Summary{"add 5", "add 6"}));
  EXPECT_EQ(usbmuxd.RequestAt(1).type, "Listen");

  // Unsubscribing reports what is left as removed, and nothing after.
  EXPECT_EQ(usbmuxd_events_unsubscribe(context), 0);
  // Read without a wait: the removals have to be delivered by the time the unsubscribe returns.
  EXPECT_EQ(log.Summary(9), (Summary{"remove 5", "remove 6"}));
  usbmuxd.Broadcast(TcpUsbmuxd::Attached(10, false, "10"));
  EXPECT_EQ(log.Events().size(), 11u);
}

TEST_F(UsbmuxdClient, AMalformedEventFrameDropsTheConnectionAndTheClientListensAgain) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 0) + TcpUsbmuxd::Attached(5, false, kUdidA),
                              Then::kListen};
  });
  Use(usbmuxd);
  EventLog log;
  usbmuxd_subscription_context_t context = nullptr;
  ASSERT_EQ(usbmuxd_events_subscribe(&context, &EventLog::Record, &log), 0);
  ASSERT_TRUE(usbmuxd.WaitForListeners(1));
  ASSERT_TRUE(log.WaitFor(1));
  // A header announcing 4 GiB.
  usbmuxd.Broadcast(Bytes({0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
  // Unlike a bad body, a bad length leaves no way to find the next frame, so the client has to
  // drop the connection. That removes device 5, and the new Listen reports it again: three events
  // in all.
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Summary(), (Summary{"add 5", "remove 5", "add 5"}));
  // One Listen for each connection: the first and the one after the drop.
  EXPECT_EQ(usbmuxd.RequestCount(), 2u);
  EXPECT_EQ(usbmuxd_events_unsubscribe(context), 0);
  EXPECT_EQ(log.Summary(3), (Summary{"remove 5"}));
}

TEST_F(UsbmuxdClient, UnsubscribeEndsAWaitForTheDaemon) {
  // Three states in which the subscription's thread may be waiting when the unsubscribe comes; in
  // each the call has to return and not hang. No case announces a device, so no event may be
  // logged.
  struct Case {
    const char* name;
    bool daemon;
    uint64_t listenResult;
  } cases[] = {
      {"no daemon: between attempts", false, 0},
      {"listen refused: between attempts", true, 1},
      {"listening: waiting for events", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
      return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, c.listenResult), Then::kListen};
    });
    Use(usbmuxd);
    // The address still names the port, on which nothing listens any more.
    if (!c.daemon) usbmuxd.Stop();
    EventLog log;
    usbmuxd_subscription_context_t context = nullptr;
    ASSERT_EQ(usbmuxd_events_subscribe(&context, &EventLog::Record, &log), 0);
    if (c.daemon) {
      // Left out without a daemon, as no request could arrive and the wait would run its full 20
      // seconds.
      ASSERT_TRUE(usbmuxd.WaitForRequests(1));
    }
    EXPECT_EQ(usbmuxd_events_unsubscribe(context), 0);
    EXPECT_TRUE(log.Events().empty());
  }
  EXPECT_EQ(usbmuxd_events_unsubscribe(nullptr), -EINVAL);
}

TEST_F(UsbmuxdClient, OneProcessWideSubscription) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 0) + TcpUsbmuxd::Attached(5, false, kUdidA),
                              Then::kListen};
  });
  Use(usbmuxd);
  EventLog log;
  ASSERT_EQ(usbmuxd_subscribe(&EventLog::Record, &log), 0);
  // A second subscription is refused while the first is active, even with the same callback and
  // log.
  EXPECT_EQ(usbmuxd_subscribe(&EventLog::Record, &log), -EEXIST);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(usbmuxd_unsubscribe(), 0);
  EXPECT_EQ(log.Summary(), (Summary{"add 5", "remove 5"}));
  // With nothing subscribed this still counts as success. The subscribe after it shows that the
  // place is free again.
  EXPECT_EQ(usbmuxd_unsubscribe(), 0);
  ASSERT_EQ(usbmuxd_subscribe(&EventLog::Record, &log), 0);
  EXPECT_EQ(usbmuxd_unsubscribe(), 0);
}

// Unsubscribing from within the callback ends the subscription without a
// wait for itself; the removals still come.
TEST_F(UsbmuxdClient, UnsubscribeFromTheCallback) {
  TcpUsbmuxd usbmuxd([&](const TcpUsbmuxd::Request& r) {
    return TcpUsbmuxd::Answer{TcpUsbmuxd::Result(r.tag, 0) + TcpUsbmuxd::Attached(5, false, kUdidA),
                              Then::kListen};
  });
  Use(usbmuxd);
  // `result` starts at 1, which is neither success nor one of the negative errors, so a 0 at the
  // end shows that the callback did make the call.
  struct State {
    usbmuxd_subscription_context_t context = nullptr;
    EventLog log;
    std::mutex lock;
    int result = 1;
  } state;
  std::unique_lock<std::mutex> hold(state.lock);  // until the context is stored
  ASSERT_EQ(usbmuxd_events_subscribe(
                &state.context,
                [](const usbmuxd_event_t* e, void* data) {
                  auto* s = static_cast<State*>(data);
                  // Only the arrival unsubscribes. The removal that follows comes through this
                  // same callback and would otherwise unsubscribe a second time.
                  if (e->event == UE_DEVICE_ADD) {
                    // The event can arrive before usbmuxd_events_subscribe has returned. The
                    // callback then waits here until the test lets go of the lock, when s->context
                    // is set.
                    std::lock_guard<std::mutex> lock(s->lock);
                    s->result = usbmuxd_events_unsubscribe(s->context);
                  }
                  // Records after the unsubscribe has returned. The order "add 5", "remove 5"
                  // therefore also shows that the removal is not delivered from inside that call,
                  // but after this callback has ended.
                  EventLog::Record(e, &s->log);
                },
                &state),
            0);
  hold.unlock();
  // Has to wait, since an unsubscribe from the callback returns before the removal is reported.
  ASSERT_TRUE(state.log.WaitFor(2));
  EXPECT_EQ(state.log.Summary(), (Summary{"add 5", "remove 5"}));
  // The result was written on the client's thread under this lock, so it is read under it too.
  std::lock_guard<std::mutex> lock(state.lock);
  EXPECT_EQ(state.result, 0);
}

}  // namespace
