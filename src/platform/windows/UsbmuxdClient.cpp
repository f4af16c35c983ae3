// The usbmuxd client of the Windows build (include/usbmuxd.h): usbmuxd's
// property-list protocol over TCP. Every message is a 16-byte header of four
// little-endian 32-bit numbers (the length with the header, version 1,
// message type 8 for a property list, a tag that the reply repeats) and then
// an XML property list. Each request goes on a connection of its own (tag 1);
// a Connect request that succeeds leaves its connection as the device's raw
// byte stream; a Listen request leaves it carrying device events (tag 0).
// Everything the daemon sends is checked: lengths are bounded, property types
// are checked, and anything else is an error for the call that read it.
#include <plist/plist.h>
#include <usbmuxd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows/WindowsApi.h"

namespace {

constexpr uint32_t kHeaderLength = 16;
constexpr uint32_t kProtocolVersion = 1;
constexpr uint32_t kPlistMessage = 8;
constexpr uint32_t kRequestTag = 1;
// The largest message body taken from the daemon: device lists and pair
// records are a few kilobytes.
constexpr uint32_t kMaxBody = 1u << 20;
// How long the daemon may take to answer, or to finish a message it began.
constexpr int kReplyTimeoutMs = 5000;
// While subscribed: the pause between attempts to reach the daemon.
constexpr DWORD kReconnectPauseMs = 1000;
constexpr const char* kDefaultAddress = "127.0.0.1:27015";
// usbmuxd's result numbers.
constexpr uint64_t kResultOk = 0;
constexpr uint64_t kResultBadCommand = 1;
constexpr uint64_t kResultBadDevice = 2;
constexpr uint64_t kResultRefused = 3;
constexpr uint64_t kResultBadVersion = 6;

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// A socket of ours, closed with its owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : s_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = other.Release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET Get() const { return s_; }
  SOCKET Release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }
  void Reset() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// A Winsock error as the errno value the interface reports.
int ErrnoFrom(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return ECONNRESET;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return ENETUNREACH;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINVAL:
    case WSAEFAULT:
      return EINVAL;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSANOTINITIALISED:
    case WSASYSNOTREADY:
      return ENETDOWN;
    default:
      return EIO;
  }
}

int LastError() {
  return -ErrnoFrom(WSAGetLastError());
}

// Winsock for the process: started once, on first use, and kept (the count
// the system keeps makes it independent of the host's own start-ups).
int StartWinsock() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result == 0 ? 0 : -ENETDOWN;
}

// The socket as the interface hands it out: a non-negative int.
int ToDescriptor(SOCKET s) {
  return s <= static_cast<SOCKET>(INT_MAX) ? static_cast<int>(s) : -1;
}
SOCKET FromDescriptor(int sfd) {
  return static_cast<SOCKET>(static_cast<unsigned int>(sfd));
}

// Waits until a socket has something to read (0), for at most `ms`
// (-ETIMEDOUT), or until the waiter is cancelled (-ECANCELED).
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual int Readable(SOCKET s, int ms) = 0;
  virtual int Writable(SOCKET s, int ms) = 0;
};

// A plain socket: select().
class SelectWaiter final : public Waiter {
 public:
  int Readable(SOCKET s, int ms) override { return Wait(s, ms, false); }
  int Writable(SOCKET s, int ms) override { return Wait(s, ms, true); }

 private:
  static int Wait(SOCKET s, int ms, bool write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    int n = select(0, write ? nullptr : &set, write ? &set : nullptr, &failed,
                   ms < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) return LastError();
    if (n == 0) return -ETIMEDOUT;
    if (FD_ISSET(s, &failed)) {
      int error = 0;
      int size = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
      return -ErrnoFrom(error != 0 ? error : WSAECONNREFUSED);
    }
    return 0;
  }
};

// The subscription's socket: its network events and the stop event, so that
// unsubscribing ends any wait at once. The socket is non-blocking.
class EventWaiter final : public Waiter {
 public:
  explicit EventWaiter(HANDLE stop) : stop_(stop), network_(WSACreateEvent()) {}
  ~EventWaiter() override {
    if (network_ != WSA_INVALID_EVENT) WSACloseEvent(network_);
  }
  EventWaiter(const EventWaiter&) = delete;
  EventWaiter& operator=(const EventWaiter&) = delete;

  bool Ready() const { return network_ != WSA_INVALID_EVENT; }
  int Attach(SOCKET s) {
    if (WSAEventSelect(s, network_, FD_CONNECT | FD_READ | FD_CLOSE) != 0) return LastError();
    return 0;
  }
  int Readable(SOCKET s, int ms) override { return Wait(s, ms, FD_READ | FD_CLOSE); }
  int Writable(SOCKET s, int ms) override { return Wait(s, ms, FD_CONNECT); }

 private:
  int Wait(SOCKET s, int ms, long wanted) {
    HANDLE handles[2] = {stop_, network_};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, ms < 0 ? INFINITE : DWORD(ms));
      if (r == WAIT_OBJECT_0) return -ECANCELED;
      if (r == WAIT_TIMEOUT) return -ETIMEDOUT;
      if (r != WAIT_OBJECT_0 + 1) return -EIO;
      WSANETWORKEVENTS events{};
      if (WSAEnumNetworkEvents(s, network_, &events) != 0) return LastError();
      if ((wanted & FD_CONNECT) == 0) {
        // The caller reads again: a read that finds nothing comes back here.
        return 0;
      }
      // Connecting: only the outcome of the connect ends the wait.
      if ((events.lNetworkEvents & FD_CONNECT) != 0) {
        int error = events.iErrorCode[FD_CONNECT_BIT];
        return error == 0 ? 0 : -ErrnoFrom(error);
      }
    }
  }

  HANDLE stop_;
  WSAEVENT network_;
};

// The daemon's address: USBMUXD_SOCKET_ADDRESS ("host:port", the host an
// IPv4 address, a name, or an IPv6 address in brackets) or 127.0.0.1:27015.
int DaemonAddress(std::string* host, std::string* port) {
  const char* set = std::getenv("USBMUXD_SOCKET_ADDRESS");
  std::string address = set != nullptr && *set != '\0' ? set : kDefaultAddress;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return -EINVAL;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  // A Unix socket ("UNIX:/path") has no meaning on Windows.
  if (host->empty() || host->find_first_of("/\\") != std::string::npos) return -EINVAL;
  if (port->empty() || port->size() > 5 ||
      !std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -EINVAL;
  }
  long number = std::strtol(port->c_str(), nullptr, 10);
  if (number < 1 || number > 65535) return -EINVAL;
  return 0;
}

struct AddressFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A connection to the daemon, made through `waiter` (the socket is left
// non-blocking only for an EventWaiter, which needs it so).
int ConnectDaemon(Socket* out, Waiter& waiter, EventWaiter* events) {
  if (int rc = StartWinsock(); rc != 0) return rc;
  std::string host;
  std::string port;
  if (int rc = DaemonAddress(&host, &port); rc != 0) return rc;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return -EHOSTUNREACH;
  }
  std::unique_ptr<addrinfo, AddressFree> addresses(found);
  int result = -ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s(socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (s.Get() == INVALID_SOCKET) {
      result = LastError();
      continue;
    }
    u_long nonBlocking = 1;
    if (events != nullptr) {
      result = events->Attach(s.Get());
    } else {
      result = ioctlsocket(s.Get(), FIONBIO, &nonBlocking) == 0 ? 0 : LastError();
    }
    if (result != 0) continue;
    if (connect(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        result = LastError();
        continue;
      }
      result = waiter.Writable(s.Get(), kReplyTimeoutMs);
      if (result == 0) {
        int error = 0;
        int size = sizeof error;
        getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        if (error != 0) result = -ErrnoFrom(error);
      }
      if (result == -ECANCELED) return result;
      if (result != 0) continue;
    }
    u_long blocking = 0;
    if (events == nullptr && ioctlsocket(s.Get(), FIONBIO, &blocking) != 0) {
      result = LastError();
      continue;
    }
    *out = std::move(s);
    return 0;
  }
  return result;
}

int SendAll(SOCKET s, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    int n = send(s, bytes.data() + at,
                 static_cast<int>(std::min<size_t>(bytes.size() - at, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) {
        // The subscription's socket is non-blocking; a request is small.
        Sleep(1);
        continue;
      }
      return LastError();
    }
    at += static_cast<size_t>(n);
  }
  return 0;
}

// Exactly `count` bytes: each part within `ms` of the one before (-1: no
// limit), -ECONNRESET when the daemon closes first.
int ReceiveExact(SOCKET s, Waiter& waiter, char* into, size_t count, int ms) {
  while (count > 0) {
    int n = recv(s, into, static_cast<int>(std::min<size_t>(count, INT_MAX)), 0);
    if (n > 0) {
      into += n;
      count -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return -ECONNRESET;
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return -ErrnoFrom(error);
    if (int rc = waiter.Readable(s, ms); rc != 0) return rc;
  }
  return 0;
}

uint32_t ReadLe32(const unsigned char* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void AppendLe32(std::string* to, uint32_t v) {
  for (int i = 0; i < 4; ++i) to->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One message from the daemon, whole: its tag and its body. The first byte
// may take `firstMs` to come, the rest kReplyTimeoutMs. Any error leaves the
// connection out of step: it is given up.
int ReadFrame(SOCKET s, Waiter& waiter, int firstMs, uint32_t* tag, std::string* body) {
  unsigned char header[kHeaderLength];
  if (int rc = waiter.Readable(s, firstMs); rc != 0) return rc;
  if (int rc =
          ReceiveExact(s, waiter, reinterpret_cast<char*>(header), sizeof header, kReplyTimeoutMs);
      rc != 0) {
    return rc;
  }
  uint32_t length = ReadLe32(header);
  if (length < kHeaderLength || length - kHeaderLength > kMaxBody) return -EBADMSG;
  if (ReadLe32(header + 4) != kProtocolVersion || ReadLe32(header + 8) != kPlistMessage) {
    return -EPROTO;
  }
  *tag = ReadLe32(header + 12);
  body->assign(length - kHeaderLength, '\0');
  if (int rc = ReceiveExact(s, waiter, body->data(), body->size(), kReplyTimeoutMs); rc != 0) {
    return rc == -ECONNRESET ? -EBADMSG : rc;  // cut short
  }
  return 0;
}

// A message body as a property list, which must be a dictionary.
int ParseBody(const std::string& body, Plist* message) {
  plist_t parsed = nullptr;
  if (!body.empty()) plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &parsed);
  Plist owned(parsed);
  if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) return -EBADMSG;
  *message = std::move(owned);
  return 0;
}

int ReadMessage(SOCKET s, Waiter& waiter, int firstMs, uint32_t* tag, Plist* message) {
  std::string body;
  if (int rc = ReadFrame(s, waiter, firstMs, tag, &body); rc != 0) return rc;
  return ParseBody(body, message);
}

// A dictionary's string item, if it is one.
std::optional<std::string> StringItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string copy(value);
  std::free(value);
  return copy;
}
std::optional<uint64_t> UintItem(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}
// A data item of at most `limit` bytes.
std::optional<std::string> DataItem(plist_t dict, const char* key, uint64_t limit) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* value = nullptr;
  uint64_t length = 0;
  plist_get_data_val(node, &value, &length);
  std::optional<std::string> copy;
  if (length <= limit && (value != nullptr || length == 0)) copy.emplace(value, size_t(length));
  std::free(value);
  return copy;
}

// A request: its type, then what identifies the client.
Plist Request(const char* type) {
  Plist request(plist_new_dict());
  plist_dict_set_item(request.get(), "MessageType", plist_new_string(type));
  plist_dict_set_item(request.get(), "ClientVersionString", plist_new_string("zelvo-usbmuxd 1"));
  plist_dict_set_item(request.get(), "ProgName", plist_new_string("zelvo"));
  plist_dict_set_item(request.get(), "kLibUSBMuxVersion", plist_new_uint(3));
  return request;
}

int SendMessage(SOCKET s, uint32_t tag, plist_t message) {
  char* xml = nullptr;
  uint32_t size = 0;
  plist_to_xml(message, &xml, &size);
  if (xml == nullptr) return -ENOMEM;
  std::string packet;
  bool ok = true;
  try {
    AppendLe32(&packet, kHeaderLength + size);
    AppendLe32(&packet, kProtocolVersion);
    AppendLe32(&packet, kPlistMessage);
    AppendLe32(&packet, tag);
    packet.append(xml, size);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  plist_to_xml_free(xml);
  return ok ? SendAll(s, packet) : -ENOMEM;
}

// Sends `request` on a new connection to the daemon and reads the reply with
// its tag. `connection`, when given, receives the connection.
int Exchange(plist_t request, Plist* reply, Socket* connection = nullptr) {
  SelectWaiter waiter;
  Socket s;
  if (int rc = ConnectDaemon(&s, waiter, nullptr); rc != 0) return rc;
  if (int rc = SendMessage(s.Get(), kRequestTag, request); rc != 0) return rc;
  uint32_t tag = 0;
  if (int rc = ReadMessage(s.Get(), waiter, kReplyTimeoutMs, &tag, reply); rc != 0) return rc;
  if (tag != kRequestTag) return -EPROTO;
  if (connection != nullptr) *connection = std::move(s);
  return 0;
}

// The result number of a "Result" reply.
std::optional<uint64_t> ResultNumber(plist_t reply) {
  std::optional<std::string> type = StringItem(reply, "MessageType");
  if (!type || *type != "Result") return std::nullopt;
  return UintItem(reply, "Number");
}

int ErrorFromResult(uint64_t number) {
  switch (number) {
    case kResultOk:
      return 0;
    case kResultBadCommand:
      return -EINVAL;
    case kResultBadDevice:
      return -ENODEV;
    case kResultRefused:
      return -ECONNREFUSED;
    case kResultBadVersion:
      return -EPROTONOSUPPORT;
    default:
      return -EPROTO;
  }
}

// A request whose reply is a Result: 0, or its error.
int ResultOf(plist_t request) {
  Plist reply;
  if (int rc = Exchange(request, &reply); rc != 0) return rc;
  std::optional<uint64_t> number = ResultNumber(reply.get());
  return number ? ErrorFromResult(*number) : -EBADMSG;
}

// A device from its "Properties" dictionary; false when it is not one.
bool DeviceFromProperties(plist_t properties, usbmuxd_device_info_t* device) {
  if (properties == nullptr || plist_get_node_type(properties) != PLIST_DICT) return false;
  *device = usbmuxd_device_info_t{};
  std::optional<uint64_t> handle = UintItem(properties, "DeviceID");
  std::optional<std::string> type = StringItem(properties, "ConnectionType");
  if (!handle || *handle == 0 || *handle > UINT32_MAX || !type) return false;
  device->handle = static_cast<uint32_t>(*handle);
  if (*type == "USB") {
    device->conn_type = CONNECTION_TYPE_USB;
  } else if (*type == "Network") {
    device->conn_type = CONNECTION_TYPE_NETWORK;
    std::optional<std::string> address =
        DataItem(properties, "NetworkAddress", sizeof device->conn_data);
    if (address) std::memcpy(device->conn_data, address->data(), address->size());
  } else {
    return false;
  }
  std::optional<uint64_t> product = UintItem(properties, "ProductID");
  if (product && *product <= UINT32_MAX) device->product_id = static_cast<uint32_t>(*product);
  std::optional<std::string> serial = StringItem(properties, "SerialNumber");
  if (serial) {
    size_t n = std::min(serial->size(), sizeof device->udid - 1);
    std::memcpy(device->udid, serial->data(), n);
  }
  return true;
}

// The devices of a ListDevices reply; false when it is not one.
bool DevicesFromList(plist_t reply, std::vector<usbmuxd_device_info_t>* devices) {
  plist_t list = plist_dict_get_item(reply, "DeviceList");
  if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY) return false;
  uint32_t count = plist_array_get_size(list);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t entry = plist_array_get_item(list, i);
    if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) return false;
    usbmuxd_device_info_t device{};
    if (!DeviceFromProperties(plist_dict_get_item(entry, "Properties"), &device)) return false;
    devices->push_back(device);
  }
  return true;
}

int ListDevices(std::vector<usbmuxd_device_info_t>* devices) {
  Plist request = Request("ListDevices");
  Plist reply;
  if (int rc = Exchange(request.get(), &reply); rc != 0) return rc;
  if (std::optional<uint64_t> number = ResultNumber(reply.get())) {
    return *number == kResultOk ? -EBADMSG : ErrorFromResult(*number);
  }
  return DevicesFromList(reply.get(), devices) ? 0 : -EBADMSG;
}

// Runs an exported function's body: nothing is thrown across the interface.
template <typename F>
int Guarded(F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception&) {
    return -EIO;
  }
}

}  // namespace

// One subscription: its thread follows the daemon's events.
struct usbmuxd_subscription_context {
  usbmuxd_event_cb_t callback = nullptr;
  void* userData = nullptr;
  HANDLE stop = nullptr;  // manual-reset; set once, by the unsubscriber
  // Held by the subscriber until `thread` is set, which the event thread
  // waits for before it reads it.
  std::mutex starting;
  std::thread thread;
  // The event thread's id, set as it starts; 0 before. Read by unsubscribers.
  std::atomic<DWORD> threadId{0};
  // Set by an unsubscribe from within the callback: the thread, left to end
  // by itself, frees the context. Unsubscriber, then the event thread.
  std::atomic<bool> selfFreeing{false};
  // The devices reported added and not yet removed. Event thread only.
  std::vector<usbmuxd_device_info_t> known;

  ~usbmuxd_subscription_context() {
    if (stop != nullptr) CloseHandle(stop);
  }

  void Report(int event, const usbmuxd_device_info_t& device) {
    usbmuxd_event_t e{};
    e.event = event;
    e.device = device;
    callback(&e, userData);
  }
  void RemoveAll() {
    std::vector<usbmuxd_device_info_t> gone;
    gone.swap(known);
    for (const usbmuxd_device_info_t& device : gone) Report(UE_DEVICE_REMOVE, device);
  }
  bool Stopping() const { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

  // One event message from the daemon; anything else is passed over.
  void Dispatch(plist_t message) {
    std::optional<std::string> type = StringItem(message, "MessageType");
    if (!type) return;
    if (*type == "Attached") {
      usbmuxd_device_info_t device{};
      if (!DeviceFromProperties(plist_dict_get_item(message, "Properties"), &device)) return;
      auto same = [&](const usbmuxd_device_info_t& d) { return d.handle == device.handle; };
      auto existing = std::find_if(known.begin(), known.end(), same);
      if (existing != known.end()) {
        *existing = device;  // already reported
        return;
      }
      known.push_back(device);
      Report(UE_DEVICE_ADD, device);
      return;
    }
    std::optional<uint64_t> handle = UintItem(message, "DeviceID");
    if (!handle) return;
    auto same = [&](const usbmuxd_device_info_t& d) { return d.handle == *handle; };
    auto existing = std::find_if(known.begin(), known.end(), same);
    if (existing == known.end()) return;
    if (*type == "Detached") {
      usbmuxd_device_info_t device = *existing;
      known.erase(existing);
      Report(UE_DEVICE_REMOVE, device);
    } else if (*type == "Paired") {
      Report(UE_DEVICE_PAIRED, *existing);
    }
  }

  // One connection to the daemon: Listen, then its events until it ends or
  // the subscription is cancelled.
  void Follow() {
    EventWaiter waiter(stop);
    if (!waiter.Ready()) return;
    Socket s;
    if (ConnectDaemon(&s, waiter, &waiter) != 0) return;
    Plist request = Request("Listen");
    uint32_t tag = 0;
    Plist reply;
    if (SendMessage(s.Get(), kRequestTag, request.get()) != 0 ||
        ReadMessage(s.Get(), waiter, kReplyTimeoutMs, &tag, &reply) != 0 || tag != kRequestTag) {
      return;
    }
    std::optional<uint64_t> number = ResultNumber(reply.get());
    if (!number || *number != kResultOk) return;
    std::string body;
    while (!Stopping()) {
      if (ReadFrame(s.Get(), waiter, -1, &tag, &body) != 0) return;
      // A whole message that is no property list is passed over.
      Plist message;
      if (ParseBody(body, &message) == 0) Dispatch(message.get());
    }
  }

  void Run() {
    threadId.store(GetCurrentThreadId(), std::memory_order_release);
    { std::lock_guard<std::mutex> wait(starting); }
    try {
      while (!Stopping()) {
        Follow();
        // The daemon is gone (or never came), or the subscription ends: its
        // devices are reported removed.
        RemoveAll();
        if (WaitForSingleObject(stop, kReconnectPauseMs) == WAIT_OBJECT_0) break;
      }
    } catch (const std::exception&) {
      // Out of memory: the subscription ends, its devices with it.
      RemoveAll();
    }
    if (selfFreeing.load(std::memory_order_acquire)) {
      thread.detach();
      delete this;
    }
  }
};

namespace {
std::mutex gSubscriptionLock;
usbmuxd_subscription_context_t gSubscription = nullptr;  // guarded by gSubscriptionLock
}  // namespace

extern "C" {

int usbmuxd_events_subscribe(usbmuxd_subscription_context_t* context, usbmuxd_event_cb_t callback,
                             void* user_data) {
  if (context == nullptr || callback == nullptr) return -EINVAL;
  *context = nullptr;
  return Guarded([&] {
    if (int rc = StartWinsock(); rc != 0) return rc;
    auto c = std::make_unique<usbmuxd_subscription_context>();
    c->callback = callback;
    c->userData = user_data;
    c->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (c->stop == nullptr) return -ENOMEM;
    try {
      std::lock_guard<std::mutex> hold(c->starting);
      c->thread = std::thread([raw = c.get()] { raw->Run(); });
    } catch (const std::system_error&) {
      return -EAGAIN;
    }
    *context = c.release();
    return 0;
  });
}

int usbmuxd_events_unsubscribe(usbmuxd_subscription_context_t context) {
  if (context == nullptr) return -EINVAL;
  SetEvent(context->stop);
  if (context->threadId.load(std::memory_order_acquire) == GetCurrentThreadId()) {
    // From within the callback: the thread ends when the callback returns.
    context->selfFreeing.store(true, std::memory_order_release);
    return 0;
  }
  if (context->thread.joinable()) context->thread.join();
  delete context;
  return 0;
}

int usbmuxd_subscribe(usbmuxd_event_cb_t callback, void* user_data) {
  std::lock_guard<std::mutex> lock(gSubscriptionLock);
  if (gSubscription != nullptr) return -EEXIST;
  return usbmuxd_events_subscribe(&gSubscription, callback, user_data);
}

int usbmuxd_unsubscribe(void) {
  std::lock_guard<std::mutex> lock(gSubscriptionLock);
  usbmuxd_subscription_context_t c = gSubscription;
  gSubscription = nullptr;
  return c == nullptr ? 0 : usbmuxd_events_unsubscribe(c);
}

int usbmuxd_get_device_list(usbmuxd_device_info_t** device_list) {
  if (device_list == nullptr) return -EINVAL;
  *device_list = nullptr;
  return Guarded([&] {
    std::vector<usbmuxd_device_info_t> devices;
    if (int rc = ListDevices(&devices); rc != 0) return rc;
    if (devices.size() >= INT_MAX) return -EBADMSG;
    // The list ends with an entry of zeros.
    auto* list = static_cast<usbmuxd_device_info_t*>(
        std::calloc(devices.size() + 1, sizeof(usbmuxd_device_info_t)));
    if (list == nullptr) return -ENOMEM;
    std::copy(devices.begin(), devices.end(), list);
    *device_list = list;
    return static_cast<int>(devices.size());
  });
}

int usbmuxd_device_list_free(usbmuxd_device_info_t** device_list) {
  if (device_list == nullptr) return -EINVAL;
  std::free(*device_list);
  *device_list = nullptr;
  return 0;
}

int usbmuxd_get_device(const char* udid, usbmuxd_device_info_t* device,
                       enum usbmux_lookup_options options) {
  if (device == nullptr) return -EINVAL;
  return Guarded([&] {
    std::vector<usbmuxd_device_info_t> devices;
    if (int rc = ListDevices(&devices); rc != 0) return rc;
    int wanted = options == 0 ? DEVICE_LOOKUP_USBMUX : int(options);
    bool any = udid == nullptr || *udid == '\0';
    const usbmuxd_device_info_t* usb = nullptr;
    const usbmuxd_device_info_t* network = nullptr;
    for (const usbmuxd_device_info_t& d : devices) {
      if (!any && std::strncmp(d.udid, udid, sizeof d.udid) != 0) continue;
      if (d.conn_type == CONNECTION_TYPE_USB && usb == nullptr) usb = &d;
      if (d.conn_type == CONNECTION_TYPE_NETWORK && network == nullptr) network = &d;
    }
    if ((wanted & DEVICE_LOOKUP_USBMUX) == 0) usb = nullptr;
    if ((wanted & DEVICE_LOOKUP_NETWORK) == 0) network = nullptr;
    const usbmuxd_device_info_t* chosen = usb != nullptr ? usb : network;
    if ((wanted & DEVICE_LOOKUP_PREFER_NETWORK) != 0 && network != nullptr) chosen = network;
    if (chosen == nullptr) return 0;
    *device = *chosen;
    return 1;
  });
}

int usbmuxd_get_device_by_udid(const char* udid, usbmuxd_device_info_t* device) {
  return usbmuxd_get_device(udid, device, DEVICE_LOOKUP_USBMUX);
}

int usbmuxd_connect(const uint32_t handle, const unsigned short tcp_port) {
  return Guarded([&] {
    Plist request = Request("Connect");
    plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(handle));
    // The port in network byte order, as usbmuxd expects it.
    plist_dict_set_item(request.get(), "PortNumber", plist_new_uint(htons(tcp_port)));
    Plist reply;
    Socket s;
    if (int rc = Exchange(request.get(), &reply, &s); rc != 0) return rc;
    std::optional<uint64_t> number = ResultNumber(reply.get());
    if (!number) return -EBADMSG;
    if (*number != kResultOk) return ErrorFromResult(*number);
    int sfd = ToDescriptor(s.Get());
    if (sfd < 0) return -EMFILE;
    s.Release();
    return sfd;
  });
}

int usbmuxd_disconnect(int sfd) {
  if (sfd < 0) return -EINVAL;
  return closesocket(FromDescriptor(sfd)) == 0 ? 0 : LastError();
}

int usbmuxd_send(int sfd, const char* data, uint32_t len, uint32_t* sent_bytes) {
  if (sent_bytes != nullptr) *sent_bytes = 0;
  if (sfd < 0 || (data == nullptr && len > 0) || sent_bytes == nullptr) return -EINVAL;
  int n = send(FromDescriptor(sfd), data, static_cast<int>(std::min<uint32_t>(len, INT_MAX)), 0);
  if (n == SOCKET_ERROR) return LastError();
  *sent_bytes = static_cast<uint32_t>(n);
  return 0;
}

int usbmuxd_recv_timeout(int sfd, char* data, uint32_t len, uint32_t* recv_bytes,
                         unsigned int timeout) {
  if (recv_bytes != nullptr) *recv_bytes = 0;
  if (sfd < 0 || (data == nullptr && len > 0) || recv_bytes == nullptr) return -EINVAL;
  SOCKET s = FromDescriptor(sfd);
  SelectWaiter waiter;
  int ms = static_cast<int>(std::min<unsigned int>(timeout, INT_MAX));
  if (int rc = waiter.Readable(s, ms); rc != 0) return rc;
  int n = recv(s, data, static_cast<int>(std::min<uint32_t>(len, INT_MAX)), 0);
  if (n == SOCKET_ERROR) return LastError();
  if (n == 0 && len > 0) return -ECONNRESET;
  *recv_bytes = static_cast<uint32_t>(n);
  return 0;
}

int usbmuxd_recv(int sfd, char* data, uint32_t len, uint32_t* recv_bytes) {
  return usbmuxd_recv_timeout(sfd, data, len, recv_bytes, kReplyTimeoutMs);
}

int usbmuxd_read_buid(char** buid) {
  if (buid == nullptr) return -EINVAL;
  *buid = nullptr;
  return Guarded([&] {
    Plist request = Request("ReadBUID");
    Plist reply;
    if (int rc = Exchange(request.get(), &reply); rc != 0) return rc;
    if (std::optional<uint64_t> number = ResultNumber(reply.get())) {
      return *number == kResultOk ? -EBADMSG : ErrorFromResult(*number);
    }
    std::optional<std::string> value = StringItem(reply.get(), "BUID");
    if (!value) return -EBADMSG;
    char* copy = static_cast<char*>(std::malloc(value->size() + 1));
    if (copy == nullptr) return -ENOMEM;
    std::memcpy(copy, value->c_str(), value->size() + 1);
    *buid = copy;
    return 0;
  });
}

int usbmuxd_read_pair_record(const char* record_id, char** record_data, uint32_t* record_size) {
  if (record_data != nullptr) *record_data = nullptr;
  if (record_size != nullptr) *record_size = 0;
  if (record_id == nullptr || record_data == nullptr || record_size == nullptr) return -EINVAL;
  return Guarded([&] {
    Plist request = Request("ReadPairRecord");
    plist_dict_set_item(request.get(), "PairRecordID", plist_new_string(record_id));
    Plist reply;
    if (int rc = Exchange(request.get(), &reply); rc != 0) return rc;
    // usbmuxd answers with a Result when it has no such record.
    if (ResultNumber(reply.get())) return -ENOENT;
    std::optional<std::string> value = DataItem(reply.get(), "PairRecordData", kMaxBody);
    if (!value) return -EBADMSG;
    char* copy = static_cast<char*>(std::malloc(std::max<size_t>(value->size(), 1)));
    if (copy == nullptr) return -ENOMEM;
    std::memcpy(copy, value->data(), value->size());
    *record_data = copy;
    *record_size = static_cast<uint32_t>(value->size());
    return 0;
  });
}

int usbmuxd_save_pair_record_with_device_id(const char* record_id, uint32_t device_id,
                                            const char* record_data, uint32_t record_size) {
  if (record_id == nullptr || record_data == nullptr) return -EINVAL;
  return Guarded([&] {
    Plist request = Request("SavePairRecord");
    plist_dict_set_item(request.get(), "PairRecordID", plist_new_string(record_id));
    plist_dict_set_item(request.get(), "PairRecordData", plist_new_data(record_data, record_size));
    if (device_id != 0) plist_dict_set_item(request.get(), "DeviceID", plist_new_uint(device_id));
    return ResultOf(request.get());
  });
}

int usbmuxd_save_pair_record(const char* record_id, const char* record_data, uint32_t record_size) {
  return usbmuxd_save_pair_record_with_device_id(record_id, 0, record_data, record_size);
}

int usbmuxd_delete_pair_record(const char* record_id) {
  if (record_id == nullptr) return -EINVAL;
  return Guarded([&] {
    Plist request = Request("DeletePairRecord");
    plist_dict_set_item(request.get(), "PairRecordID", plist_new_string(record_id));
    return ResultOf(request.get());
  });
}

void libusbmuxd_set_use_inotify(int /*set*/) {}

void libusbmuxd_set_debug_level(int /*level*/) {}

}  // extern "C"
