#include "Doctor.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "discovery/MulticastListener.h"
#include "link/WireFormat.h"
#include "platform/NetworkAdapters.h"
#include "platform/Paths.h"
#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"
#include "platform/UnixSocket.h"

namespace zelvo::host {
namespace {

using nlohmann::json;
using platform::Fd;
using platform::UniqueFd;

constexpr int kProgramTimeoutMs = 5000;

// This program's folder, where the installed zelvo-devices lives too.
std::string OwnFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

// The path of `program` on PATH; empty when it is not there.
std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Run(const std::vector<std::string>& argv) {
  return platform::ProcessRunner::Run(argv, kProgramTimeoutMs, [] { return true; }).output;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no output" : line;
}

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The name of an output as the service lists it: a word, or an object's
// "name" or "kind".
std::string OutputName(const json& output) {
  if (output.is_string()) return output.get<std::string>();
  if (output.is_object()) {
    for (const char* key : {"name", "kind", "type"}) {
      if (output.contains(key) && output[key].is_string()) return output[key].get<std::string>();
    }
  }
  return output.dump();
}

// Unix socket `path` accepts a connection: the errno when not, else 0.
int ConnectError(const std::string& path) {
  int error = 0;
  UniqueFd fd = platform::ConnectUnix(path, &error);
  return fd ? 0 : error;
}

DoctorLine PipeWireLine() {
  // Where libpipewire looks: $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR;
  // the socket is named by $PIPEWIRE_REMOTE, else "pipewire-0".
  const char* folder = getenv("PIPEWIRE_RUNTIME_DIR");
  if (folder == nullptr || folder[0] == '\0') folder = getenv("XDG_RUNTIME_DIR");
  const char* remote = getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  std::string path = name.starts_with('/') ? name : std::string(folder ? folder : "") + "/" + name;
  if (!name.starts_with('/') && (folder == nullptr || folder[0] == '\0')) {
    return {false, "PipeWire",
            "XDG_RUNTIME_DIR is not set, so no PipeWire can be found: log in to a desktop "
            "session (or set XDG_RUNTIME_DIR=/run/user/$(id -u))"};
  }
  if (int error = ConnectError(path); error != 0) {
    return {false, "PipeWire",
            "nothing answers at " + path + " (" + strerror(error) +
                "): programs find the cameras through PipeWire; install and start it: sudo apt "
                "install pipewire wireplumber && systemctl --user enable --now pipewire "
                "wireplumber"};
  }
  return {true, "PipeWire", "answers at " + path};
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

DoctorLine V4l2LoopbackLine() {
  std::string found;
  size_t count = 0;
  // v4l2loopback's devices are virtual: /sys/devices/virtual/video4linux.
  if (DIR* dir = opendir("/sys/devices/virtual/video4linux")) {
    while (dirent* entry = readdir(dir)) {
      std::string device = entry->d_name;
      if (!device.starts_with("video")) continue;
      std::string label = ReadLine("/sys/devices/virtual/video4linux/" + device + "/name");
      found += (count++ == 0 ? "" : ", ") + std::string("/dev/") + device + " \"" + label + "\"";
    }
    closedir(dir);
  }
  bool loaded = access("/sys/module/v4l2loopback", F_OK) == 0;
  if (count == 0) {
    return {
        false, "v4l2loopback",
        std::string(loaded ? "the module is loaded but has no device" : "no v4l2loopback device") +
            ": only programs that read V4L2 cameras directly need one; sudo apt install "
            "v4l2loopback-dkms && sudo modprobe v4l2loopback"};
  }
  return {true, "v4l2loopback", Plural(count, "device: ", "devices: ") + found};
}

DoctorLine AdbLine() {
  std::string adb = FindOnPath("adb");
  if (adb.empty()) {
    return {false, "adb",
            "not on PATH: Android phones on USB need it; sudo apt install adb (Wi-Fi phones do "
            "not)"};
  }
  DoctorLine line = AdbDevicesLine(Run({adb, "devices"}));
  line.text = adb + ": " + line.text;
  return line;
}

DoctorLine UsbmuxdLine() {
  // libusbmuxd's own variable, "UNIX:/path" (or "host:port", not checked here).
  std::string path = "/var/run/usbmuxd";
  if (const char* address = getenv("USBMUXD_SOCKET_ADDRESS"); address != nullptr) {
    std::string text = address;
    if (!text.starts_with("UNIX:")) {
      return {true, "usbmuxd",
              "USBMUXD_SOCKET_ADDRESS=" + text + " (a network address, not tried)"};
    }
    path = text.substr(5);
  }
  if (int error = ConnectError(path); error != 0) {
    return {false, "usbmuxd",
            "nothing answers at " + path + " (" + strerror(error) +
                "): iPhones on USB need it; sudo apt install usbmuxd (it starts when an iPhone "
                "is plugged in and trusted)"};
  }
  return {true, "usbmuxd", "answers at " + path};
}

struct SimplePollDeleter {
  void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct AvahiClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

DoctorLine AvahiLine() {
  std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll(avahi_simple_poll_new());
  if (!poll) return {false, "Avahi", "cannot set up a client (out of memory)"};
  int error = 0;
  std::unique_ptr<AvahiClient, AvahiClientDeleter> client(avahi_client_new(
      avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error));
  if (!client || avahi_client_get_state(client.get()) != AVAHI_CLIENT_S_RUNNING) {
    return {false, "Avahi",
            std::string("the Avahi daemon does not answer (") +
                avahi_strerror(client ? avahi_client_errno(client.get()) : error) +
                "): phones announced by DNS-SD are not found; sudo apt install avahi-daemon && "
                "sudo systemctl enable --now avahi-daemon"};
  }
  const char* version = avahi_client_get_version_string(client.get());
  const char* host = avahi_client_get_host_name_fqdn(client.get());
  return {true, "Avahi",
          std::string(version != nullptr ? version : "the daemon") + " answers, as " +
              (host != nullptr ? host : "?")};
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

// The adapters the engine's multicast discovery listens on: up, neither
// loopback nor tunnel.
std::vector<platform::NetworkAdapter> DiscoveryAdapters() {
  std::vector<platform::NetworkAdapter> adapters, used;
  platform::ListNetworkAdapters(&adapters);
  for (platform::NetworkAdapter& a : adapters) {
    if (a.type == platform::kAdapterTunnel || a.type == platform::kAdapterLoopback ||
        a.operStatus != platform::kAdapterUp || a.unicast.empty()) {
      continue;
    }
    used.push_back(std::move(a));
  }
  return used;
}

DoctorLine InterfacesLine(const std::vector<platform::NetworkAdapter>& adapters) {
  if (adapters.empty()) {
    return {false, "network",
            "no network interface is up (besides loopback): connect this computer to the "
            "phone's network, or plug the phone in by USB"};
  }
  std::string text = "discovery listens on ";
  for (size_t i = 0; i < adapters.size(); ++i) {
    text += (i == 0 ? "" : ", ") + adapters[i].name + " (";
    for (size_t j = 0; j < adapters[i].unicast.size(); ++j) {
      text += (j == 0 ? "" : " ") + AddressText(adapters[i].unicast[j]);
    }
    text += ")";
  }
  return {true, "network", text};
}

// Listens on UDP 4698, in both groups on every discovery adapter, for
// `seconds`; the first phone announcement heard, if any.
DoctorLine AnnouncementLine(const std::vector<platform::NetworkAdapter>& adapters, double seconds) {
  std::vector<UniqueFd> sockets;
  int one = 1;
  UniqueFd v4(Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_port = htons(discovery::kAnnouncementGroupPort);
  if (v4 && setsockopt(v4.get().value, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      bind(v4.get().value, reinterpret_cast<sockaddr*>(&any4), sizeof any4) == 0) {
    ip_mreq join{};
    inet_pton(AF_INET, discovery::kAnnouncementGroup4, &join.imr_multiaddr);
    for (const platform::NetworkAdapter& a : adapters) {
      for (const sockaddr_storage& address : a.unicast) {
        if (address.ss_family != AF_INET) continue;
        join.imr_interface = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
        setsockopt(v4.get().value, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
      }
    }
    sockets.push_back(std::move(v4));
  }
  UniqueFd v6(Fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_port = htons(discovery::kAnnouncementGroupPort);
  if (v6 && setsockopt(v6.get().value, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
      setsockopt(v6.get().value, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
      bind(v6.get().value, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
    ipv6_mreq join{};
    inet_pton(AF_INET6, discovery::kAnnouncementGroup6, &join.ipv6mr_multiaddr);
    for (const platform::NetworkAdapter& a : adapters) {
      join.ipv6mr_interface = a.ipv6Index;
      if (a.ipv6Index != 0) {
        setsockopt(v6.get().value, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &join, sizeof join);
      }
    }
    sockets.push_back(std::move(v6));
  }
  const std::string fix =
      ": open the Zelvo app on the phone, on the same network as this computer; a firewall "
      "here must let in UDP 4698 (the phone's announcements) and let out TCP 4699 (its link), "
      "e.g. sudo ufw allow 4698/udp";
  if (sockets.empty()) {
    return {false, "phone announcements",
            "cannot listen on UDP 4698 (" + std::string(strerror(errno)) + ")" + fix};
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<pollfd> fds;
  for (const UniqueFd& s : sockets) fds.push_back({s.get().value, POLLIN, 0});
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      uint8_t datagram[2048];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = recvfrom(p.fd, datagram, sizeof datagram, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < link::kAnnouncementLength || link::HeaderType(datagram) != link::kPhoneAnnouncement ||
          link::HeaderLength(datagram) < static_cast<uint32_t>(link::kAnnouncementLength)) {
        continue;
      }
      // The name: up to 256 bytes from offset 24, ended by a zero byte.
      const char* name = reinterpret_cast<const char*>(datagram + 24);
      std::string text(name, strnlen(name, 256));
      return {true, "phone announcements",
              "heard \"" + text + "\" from " + AddressText(from) + " on UDP 4698"};
    }
  }
  char waited[32];
  snprintf(waited, sizeof waited, "%g", seconds);
  return {false, "phone announcements",
          std::string("none heard on UDP 4698 in ") + waited + " s" + fix};
}

void Print(FILE* out, const DoctorLine& line, bool* allOk) {
  fprintf(out, "%s: %s: %s\n", line.ok ? "ok" : "fix", line.check.c_str(), line.text.c_str());
  fflush(out);
  if (!line.ok) *allOk = false;
}

}  // namespace

std::vector<DoctorLine> DeviceServiceLines(const std::string& output) {
  json status = json::parse(output, nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("cameras")) {
    return {{false, "device service",
             "not running (" + FirstLine(output) +
                 "): start it with systemctl --user enable --now zelvo-devices (or run "
                 "zelvo-devices serve)"}};
  }
  size_t attached = 0;
  const json cameraList = status.value("cameras", json::array());
  for (const json& c : cameraList) {
    if (c.value("attached", false)) ++attached;
  }
  const size_t cameras = cameraList.size();
  const size_t microphones = status.value("microphones", json::array()).size();
  std::vector<DoctorLine> lines;
  lines.push_back({true, "device service",
                   "runs with " + Plural(cameras, "camera", "cameras") + " and " +
                       Plural(microphones, "microphone", "microphones") + ", " +
                       Plural(attached, "camera", "cameras") + " fed by an engine"});
  // The outputs the service names, for all cameras or per camera; each name once.
  std::vector<std::string> names;
  auto collect = [&](const json& holder) {
    for (const char* key : {"outputs", "output"}) {
      if (!holder.contains(key) || holder[key].is_null()) continue;
      const json& o = holder[key];
      for (const json& item : o.is_array() ? o : json::array({o})) {
        // The service lists several outputs as one word, "pipewire,v4l2loopback".
        std::stringstream words(OutputName(item));
        std::string name;
        while (std::getline(words, name, ',')) {
          if (name != "none" && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
          }
        }
      }
    }
  };
  collect(status);
  for (const json& c : cameraList) collect(c);
  std::string outputs;
  for (const std::string& name : names) outputs += (outputs.empty() ? "" : ", ") + name;
  if (outputs.empty()) {
    lines.push_back({false, "device outputs",
                     "none: the cameras are seen only through zelvo-devices itself (grab, "
                     "record); other programs see them once the service feeds PipeWire or "
                     "v4l2loopback"});
  } else {
    lines.push_back({true, "device outputs", outputs});
  }
  return lines;
}

DoctorLine AdbDevicesLine(const std::string& output) {
  std::vector<std::string> ready, other;
  std::stringstream in(output);
  bool listed = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("List of devices attached")) {
      listed = true;
      continue;
    }
    size_t tab = line.find('\t');
    if (!listed || tab == std::string::npos) continue;
    std::string serial = line.substr(0, tab), state = line.substr(tab + 1);
    (state == "device" ? ready : other).push_back(serial + " (" + state + ")");
  }
  auto join = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  if (!listed) {
    return {false, "adb",
            "\"adb devices\" failed (" + FirstLine(output) +
                "): try adb kill-server, then adb devices"};
  }
  if (!ready.empty()) return {true, "adb", join(ready)};
  if (!other.empty()) {
    return {false, "adb",
            join(other) +
                ": accept \"Allow USB debugging\" on the phone (unauthorized) or "
                "reconnect it"};
  }
  return {false, "adb",
          "no Android phone on USB: plug it in with USB debugging on (Developer options), or "
          "use Wi-Fi"};
}

void RunDoctorChecks(const HostOptions& options,
                     const std::function<void(const DoctorLine&)>& each) {
  std::string devices = OwnFolder() + "/zelvo-devices";
  if (access(devices.c_str(), X_OK) != 0) devices = "zelvo-devices";
  for (const DoctorLine& line : DeviceServiceLines(Run({devices, "status", "--json"}))) {
    each(line);
  }
  each(PipeWireLine());
  each(V4l2LoopbackLine());
  each(AdbLine());
  each(UsbmuxdLine());
  each(AvahiLine());
  std::vector<platform::NetworkAdapter> adapters = DiscoveryAdapters();
  each(InterfacesLine(adapters));
  if (!adapters.empty()) each(AnnouncementLine(adapters, options.listenSeconds));
}

int RunDoctor(const HostOptions& options, FILE* out) {
  bool allOk = true;
  RunDoctorChecks(options, [&](const DoctorLine& line) { Print(out, line, &allOk); });
  return allOk ? 0 : 1;
}

}  // namespace zelvo::host
