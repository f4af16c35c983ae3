// A stand-in for the usbmuxd daemon, for tests: it serves the usbmuxd
// protocol (a 16-byte header of length, version, message type and tag, then
// an XML property list) on a Unix socket, the one that libusbmuxd's
// USBMUXD_SOCKET_ADDRESS ("UNIX:/path") names. It answers Listen (then sends
// Attached and Detached events for the devices the test plugs in and out),
// Connect (the port in network byte order; Result 0 and then the raw
// connection, tunnelled to a TCP port on 127.0.0.1 that the test names, or
// Result 2 for an unknown device and 3 for a refused port) and ListDevices.
// It listens on that Unix socket only. The test's thread drives it; it serves
// on threads of its own. Header-only: the peers are shared by several test
// binaries.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

class FakeUsbmuxd {
 public:
  // usbmuxd's result numbers.
  static constexpr uint32_t kResultOk = 0;
  static constexpr uint32_t kResultBadCommand = 1;
  static constexpr uint32_t kResultBadDevice = 2;
  static constexpr uint32_t kResultRefused = 3;

  // One Connect request as the daemon saw it.
  struct ConnectRequest {
    uint32_t handle = 0;
    uint16_t port = 0;  // host byte order
    uint32_t result = 0;
    double seconds = 0;  // when it was answered, on the steady clock
  };

  // Listens on `socketPath` (removed first if it exists).
  explicit FakeUsbmuxd(const std::string& socketPath) : path_(socketPath) {
    unlink(path_.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (s < 0 || path_.size() >= sizeof a.sun_path) {
      if (s >= 0) close(s);
      return;
    }
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
      close(s);
      return;
    }
    listener_ = s;
    acceptor_ = std::thread([this] { Accept(); });
  }

  // Closes every connection and the socket, and waits for its threads.
  ~FakeUsbmuxd() {
    stopping_.store(true);
    if (wake_[1] >= 0) {
      char x = 'x';
      [[maybe_unused]] ssize_t n = write(wake_[1], &x, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : TakeClients()) t.join();
    if (listener_ >= 0) close(listener_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    unlink(path_.c_str());
  }
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  bool Ready() const { return listener_ >= 0; }
  // The value for USBMUXD_SOCKET_ADDRESS.
  std::string Address() const { return "UNIX:" + path_; }

  // Plugs a device in (a network device when `network`) and tells every listener.
  void Attach(uint32_t handle, bool network = false) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_[handle].network = network;
    plist_t m = Attached(handle, network);
    for (int fd : listeners_) SendPlist(fd, 0, m);
    plist_free(m);
  }
  // Unplugs a device, ends its connections and tells every listener (also
  // for a handle never plugged in).
  void Detach(uint32_t handle) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_.erase(handle);
    auto [from, to] = tunnels_.equal_range(handle);
    for (auto t = from; t != to; ++t) shutdown(t->second, SHUT_RDWR);
    plist_t m = Message("Detached");
    plist_dict_set_item(m, "DeviceID", plist_new_uint(handle));
    for (int fd : listeners_) SendPlist(fd, 0, m);
    plist_free(m);
  }
  // Connections to the device's port 4699 go to 127.0.0.1:`port` from now
  // on; 0 refuses them (the phone app is not running).
  void SetTarget(uint32_t handle, uint16_t port) {
    std::lock_guard<std::mutex> lock(lock_);
    devices_[handle].target = port;
  }

  std::vector<ConnectRequest> Connects() const {
    std::lock_guard<std::mutex> lock(lock_);
    return connects_;
  }
  size_t ConnectCount(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<size_t>(std::count_if(connects_.begin(), connects_.end(),
                                             [&](const auto& c) { return c.handle == handle; }));
  }
  size_t ListenerCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return listeners_.size();
  }
  // Waits until `count` Connect requests for `handle` have been answered.
  bool WaitForConnects(uint32_t handle, size_t count, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return static_cast<size_t>(std::count_if(connects_.begin(), connects_.end(), [&](auto& c) {
               return c.handle == handle;
             })) >= count;
    });
  }
  bool WaitForListener(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return !listeners_.empty(); });
  }

 private:
  struct Device {
    bool network = false;
    uint16_t target = 0;
  };
  struct Header {
    uint32_t length, version, message, tag;
  };
  static constexpr uint32_t kPlistMessage = 8;
  static constexpr uint32_t kMaxPayload = 1 << 20;

  std::vector<std::thread> TakeClients() {
    std::lock_guard<std::mutex> lock(lock_);
    return std::move(clients_);
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (stopping_.load() || (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(lock_);
      open_.insert(c);
      clients_.emplace_back([this, c] { Serve(c); });
    }
  }

  static bool ReadExact(int fd, void* into, size_t n) {
    auto* at = static_cast<uint8_t*>(into);
    while (n > 0) {
      ssize_t got = read(fd, at, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static bool WriteAll(int fd, const void* from, size_t n) {
    auto* at = static_cast<const uint8_t*>(from);
    while (n > 0) {
      ssize_t sent = send(fd, at, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      at += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }

  static plist_t Message(const char* type) {
    plist_t m = plist_new_dict();
    plist_dict_set_item(m, "MessageType", plist_new_string(type));
    return m;
  }
  static plist_t Properties(uint32_t handle, bool network) {
    plist_t p = plist_new_dict();
    plist_dict_set_item(p, "ConnectionType", plist_new_string(network ? "Network" : "USB"));
    plist_dict_set_item(p, "DeviceID", plist_new_uint(handle));
    plist_dict_set_item(p, "LocationID", plist_new_uint(0));
    plist_dict_set_item(p, "ProductID", plist_new_uint(0x12a8));
    char udid[41];
    std::snprintf(udid, sizeof udid, "00008030%032x", handle);
    plist_dict_set_item(p, "SerialNumber", plist_new_string(udid));
    if (network) {
      // A sockaddr as usbmuxd gives it (length byte first, then the family).
      const char address[16] = {16, AF_INET, 0, 0, 127, 0, 0, 1};
      plist_dict_set_item(p, "NetworkAddress", plist_new_data(address, sizeof address));
      plist_dict_set_item(p, "EscapedFullServiceName", plist_new_string("phone._apple-mobdev2"));
    }
    return p;
  }
  static plist_t Attached(uint32_t handle, bool network) {
    plist_t m = Message("Attached");
    plist_dict_set_item(m, "DeviceID", plist_new_uint(handle));
    plist_dict_set_item(m, "Properties", Properties(handle, network));
    return m;
  }
  // Sends `message` and frees it unless told otherwise (the caller frees).
  static bool SendPlist(int fd, uint32_t tag, plist_t message, bool free = false) {
    char* xml = nullptr;
    uint32_t size = 0;
    plist_to_xml(message, &xml, &size);
    if (free) plist_free(message);
    if (xml == nullptr) return false;
    Header h{static_cast<uint32_t>(sizeof(Header) + size), 1, kPlistMessage, tag};
    bool ok = WriteAll(fd, &h, sizeof h) && WriteAll(fd, xml, size);
    plist_to_xml_free(xml);
    return ok;
  }
  static bool SendResult(int fd, uint32_t tag, uint32_t number) {
    plist_t m = Message("Result");
    plist_dict_set_item(m, "Number", plist_new_uint(number));
    return SendPlist(fd, tag, m, true);
  }

  static std::string StringItem(plist_t dict, const char* key) {
    plist_t n = plist_dict_get_item(dict, key);
    if (n == nullptr || plist_get_node_type(n) != PLIST_STRING) return {};
    char* s = nullptr;
    plist_get_string_val(n, &s);
    std::string v = s != nullptr ? s : "";
    std::free(s);
    return v;
  }
  static uint64_t UintItem(plist_t dict, const char* key) {
    plist_t n = plist_dict_get_item(dict, key);
    uint64_t v = 0;
    if (n != nullptr && plist_get_node_type(n) == PLIST_UINT) plist_get_uint_val(n, &v);
    return v;
  }

  // One client connection: requests until it closes, or a tunnel.
  void Serve(int fd) {
    for (;;) {
      Header h{};
      if (!ReadExact(fd, &h, sizeof h) || h.length < sizeof h ||
          h.length - sizeof h > kMaxPayload) {
        break;
      }
      std::string payload(h.length - sizeof h, '\0');
      if (!ReadExact(fd, payload.data(), payload.size())) break;
      plist_t request = nullptr;
      if (h.message == kPlistMessage) {
        plist_from_xml(payload.data(), static_cast<uint32_t>(payload.size()), &request);
      }
      if (request == nullptr) {
        SendResult(fd, h.tag, kResultBadCommand);
        continue;
      }
      std::string type = StringItem(request, "MessageType");
      uint32_t handle = static_cast<uint32_t>(UintItem(request, "DeviceID"));
      uint16_t port = ntohs(static_cast<uint16_t>(UintItem(request, "PortNumber")));
      plist_free(request);
      if (type == "Listen") {
        std::lock_guard<std::mutex> lock(lock_);
        SendResult(fd, h.tag, kResultOk);
        for (const auto& [id, device] : devices_)
          SendPlist(fd, 0, Attached(id, device.network), true);
        listeners_.insert(fd);
        changed_.notify_all();
      } else if (type == "Connect") {
        if (Connect(fd, h.tag, handle, port)) return;  // the tunnel has ended
      } else if (type == "ListDevices") {
        std::lock_guard<std::mutex> lock(lock_);
        plist_t reply = plist_new_dict();
        plist_t list = plist_new_array();
        for (const auto& [id, device] : devices_) {
          plist_t entry = plist_new_dict();
          plist_dict_set_item(entry, "DeviceID", plist_new_uint(id));
          plist_dict_set_item(entry, "MessageType", plist_new_string("Attached"));
          plist_dict_set_item(entry, "Properties", Properties(id, device.network));
          plist_array_append_item(list, entry);
        }
        plist_dict_set_item(reply, "DeviceList", list);
        SendPlist(fd, h.tag, reply, true);
      } else {
        SendResult(fd, h.tag, kResultBadCommand);
      }
    }
    Close(fd);
  }

  void Close(int fd) {
    std::lock_guard<std::mutex> lock(lock_);
    listeners_.erase(fd);
    open_.erase(fd);
    close(fd);
    changed_.notify_all();
  }

  // Answers one Connect; true when it became a tunnel (now ended, fd closed).
  bool Connect(int fd, uint32_t tag, uint32_t handle, uint16_t port) {
    uint16_t target = 0;
    uint32_t result = kResultOk;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto d = devices_.find(handle);
      if (d == devices_.end()) {
        result = kResultBadDevice;
      } else if (port != 4699 || d->second.target == 0) {
        result = kResultRefused;
      } else {
        target = d->second.target;
      }
    }
    int phone = -1;
    if (result == kResultOk) {
      phone = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (phone < 0 || connect(phone, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (phone >= 0) close(phone);
        phone = -1;
        result = kResultRefused;
      }
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      connects_.push_back({handle, port, result, now});
      if (phone >= 0) {
        open_.insert(phone);
        tunnels_.emplace(handle, fd);
        tunnels_.emplace(handle, phone);
      }
      changed_.notify_all();
    }
    SendResult(fd, tag, result);
    if (phone < 0) return false;
    Tunnel(fd, phone);
    {
      std::lock_guard<std::mutex> lock(lock_);
      std::erase_if(tunnels_, [&](const auto& t) { return t.second == fd || t.second == phone; });
    }
    Close(phone);
    Close(fd);
    return true;
  }

  // Copies bytes both ways until either side closes.
  static void Tunnel(int a, int b) {
    char buffer[65536];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0 || !WriteAll(p[1 - i].fd, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex lock_;  // guards everything below; held while writing to listeners
  std::condition_variable changed_;
  std::map<uint32_t, Device> devices_;
  std::set<int> listeners_;               // connections that asked to Listen
  std::set<int> open_;                    // every open connection, to end them at destruction
  std::multimap<uint32_t, int> tunnels_;  // both ends of each tunnel, by device
  std::vector<ConnectRequest> connects_;
  std::vector<std::thread> clients_;
};

}  // namespace zelvo::test
