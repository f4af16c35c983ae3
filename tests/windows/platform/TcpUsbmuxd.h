// A stand-in for the usbmuxd daemon on a loopback TCP port, as the Windows
// usbmuxd client reaches it: each message a 16-byte header (length with the
// header, version, message type, tag; little-endian) and a body. The test
// answers each request with the bytes it likes (well-formed or not) and says
// what the connection becomes then: closed, a listener that receives the
// events the test sends, or a raw connection that echoes what comes. It can
// be stopped and started again on the same port (usbmuxd restarting). The
// test's thread drives it; it serves on threads of its own.
#pragma once

#include <plist/plist.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

class TcpUsbmuxd {
 public:
  struct Request {
    std::string bytes;  // all of it, the header too
    uint32_t tag = 0;
    std::string type;        // its MessageType
    plist_t dict = nullptr;  // the body, parsed; owned by the stand-in
  };
  enum class Then { kClose, kListen, kEcho };
  struct Answer {
    std::string bytes;
    Then then = Then::kClose;
  };
  using Handler = std::function<Answer(const Request&)>;

  // Port 0: any free port.
  explicit TcpUsbmuxd(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    Start(port);
  }
  ~TcpUsbmuxd() {
    Stop();
    std::lock_guard<std::mutex> lock(lock_);
    for (Request& r : requests_) plist_free(r.dict);
  }
  TcpUsbmuxd(const TcpUsbmuxd&) = delete;
  TcpUsbmuxd& operator=(const TcpUsbmuxd&) = delete;

  uint16_t Port() const { return port_; }
  // The value for USBMUXD_SOCKET_ADDRESS.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Closes the port and every connection, and waits for its threads.
  void Stop() {
    SOCKET l = INVALID_SOCKET;
    {
      std::lock_guard<std::mutex> lock(lock_);
      l = listener_;
      listener_ = INVALID_SOCKET;
      for (SOCKET s : open_) shutdown(s, SD_BOTH);
    }
    if (l != INVALID_SOCKET) closesocket(l);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> clients;
    {
      std::lock_guard<std::mutex> lock(lock_);
      clients.swap(clients_);
    }
    for (std::thread& t : clients) t.join();
  }
  // Listens again on the port it had.
  bool Restart() {
    Stop();
    return Start(port_);
  }

  // Sends `bytes` to every listener.
  void Broadcast(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    for (SOCKET s : listeners_) SendAll(s, bytes);
  }
  // Waits until `count` requests have come, or until `count` listeners are
  // connected.
  bool WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return requests_.size() >= count; });
  }
  bool WaitForListeners(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return listeners_.size() >= count; });
  }
  // Request `i` (a copy of its bytes and type; its dictionary stays valid
  // while the stand-in lives).
  Request RequestAt(size_t i) {
    std::lock_guard<std::mutex> lock(lock_);
    return i < requests_.size() ? requests_[i] : Request{};
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_.size();
  }

  // A message: the header for `body`, with `tag`.
  static std::string Frame(uint32_t tag, const std::string& body, uint32_t version = 1,
                           uint32_t type = 8) {
    std::string m;
    for (uint32_t v : {static_cast<uint32_t>(16 + body.size()), version, type, tag}) {
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    return m + body;
  }
  // The XML of `dict`, which is freed.
  static std::string Xml(plist_t dict) {
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(dict, &xml, &size);
    plist_free(dict);
    std::string text(xml != nullptr ? xml : "", size);
    plist_to_xml_free(xml);
    return text;
  }
  static plist_t Message(const char* type) {
    plist_t m = plist_new_dict();
    plist_dict_set_item(m, "MessageType", plist_new_string(type));
    return m;
  }
  static std::string Result(uint32_t tag, uint64_t number) {
    plist_t m = Message("Result");
    plist_dict_set_item(m, "Number", plist_new_uint(number));
    return Frame(tag, Xml(m));
  }
  // A device's Properties (a network device with an IPv4 sockaddr).
  static plist_t Properties(uint32_t handle, bool network, const std::string& udid) {
    plist_t p = plist_new_dict();
    plist_dict_set_item(p, "ConnectionType", plist_new_string(network ? "Network" : "USB"));
    plist_dict_set_item(p, "DeviceID", plist_new_uint(handle));
    plist_dict_set_item(p, "ProductID", plist_new_uint(0x12a8));
    plist_dict_set_item(p, "SerialNumber", plist_new_string(udid.c_str()));
    if (network) {
      const char address[16] = {16, 2, 0, 0, 127, 0, 0, 1};
      plist_dict_set_item(p, "NetworkAddress", plist_new_data(address, sizeof address));
    }
    return p;
  }
  static std::string Attached(uint32_t handle, bool network, const std::string& udid) {
    plist_t m = Message("Attached");
    plist_dict_set_item(m, "DeviceID", plist_new_uint(handle));
    plist_dict_set_item(m, "Properties", Properties(handle, network, udid));
    return Frame(0, Xml(m));
  }
  static std::string Event(const char* type, uint32_t handle) {
    plist_t m = Message(type);
    plist_dict_set_item(m, "DeviceID", plist_new_uint(handle));
    return Frame(0, Xml(m));
  }

 private:
  bool Start(uint16_t port) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (l == INVALID_SOCKET) return false;
    BOOL reuse = TRUE;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      closesocket(l);
      return false;
    }
    port_ = ntohs(a.sin_port);
    {
      std::lock_guard<std::mutex> lock(lock_);
      listener_ = l;
    }
    acceptor_ = std::thread([this, l] { Accept(l); });
    return true;
  }

  // Closing the listener ends the accept.
  void Accept(SOCKET l) {
    for (;;) {
      SOCKET c = accept(l, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::lock_guard<std::mutex> lock(lock_);
      if (listener_ == INVALID_SOCKET) {
        closesocket(c);
        return;
      }
      open_.insert(c);
      clients_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool ReceiveAll(SOCKET s, char* into, size_t count) {
    while (count > 0) {
      int got = recv(s, into, static_cast<int>(count), 0);
      if (got <= 0) return false;
      into += got;
      count -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool SendAll(SOCKET s, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      int n = send(s, bytes.data() + at, static_cast<int>(bytes.size() - at), 0);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  static uint32_t Le32(const char* at) {
    auto* b = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }

  void Serve(SOCKET s) {
    Then then = Then::kClose;
    char header[16];
    if (ReceiveAll(s, header, sizeof header) && Le32(header) >= 16 && Le32(header) < 65536) {
      Request r;
      r.bytes.assign(header, sizeof header);
      r.tag = Le32(header + 12);
      std::string body(Le32(header) - 16, '\0');
      if (ReceiveAll(s, body.data(), body.size())) {
        r.bytes += body;
        plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &r.dict);
        if (r.dict != nullptr) {
          plist_t type = plist_dict_get_item(r.dict, "MessageType");
          char* text = nullptr;
          if (type != nullptr && plist_get_node_type(type) == PLIST_STRING) {
            plist_get_string_val(type, &text);
          }
          r.type = text != nullptr ? text : "";
          std::free(text);
        }
        Answer answer = handler_(r);
        then = answer.then;
        std::lock_guard<std::mutex> lock(lock_);
        SendAll(s, answer.bytes);
        if (then == Then::kListen) listeners_.insert(s);
        requests_.push_back(r);
        changed_.notify_all();
      }
    }
    char buffer[4096];
    if (then == Then::kListen) {
      while (recv(s, buffer, sizeof buffer, 0) > 0) {
      }
    } else if (then == Then::kEcho) {
      for (;;) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0 || !SendAll(s, std::string(buffer, static_cast<size_t>(n)))) break;
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    listeners_.erase(s);
    open_.erase(s);
    closesocket(s);
    changed_.notify_all();
  }

  Handler handler_;
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex lock_;  // guards everything below; held while sending to listeners
  std::condition_variable changed_;
  SOCKET listener_ = INVALID_SOCKET;
  std::set<SOCKET> open_;
  std::set<SOCKET> listeners_;
  std::vector<Request> requests_;
  std::vector<std::thread> clients_;
};

}  // namespace zelvo::test
