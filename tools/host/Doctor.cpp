#include "Doctor.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "discovery/MulticastListener.h"
#include "link/WireFormat.h"
#include "platform/NetworkAdapters.h"
#include "platform/ProcessRunner.h"
#include "platform/UniqueFd.h"
#include "platform/UnixSocket.h"

namespace zelvo::host {
namespace {

using nlohmann::json;
using platform::Fd;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kProgramTimeoutMs = 5000;
// How often the listening loops look whether the other one found a phone.
constexpr int kListenSliceMs = 100;
constexpr const char* kServiceType = "_zelvowebcam._tcp";
constexpr const char* kStartHost =
    "start it with systemctl --user enable --now zelvo-webcam (or run zelvo-host)";

// This program's folder, where the installed zelvo-devices lives too.
std::string OwnFolder() {
  char buf[4096];
  // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
  // buffer counts as a failure. The text is then built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string exe(buf, static_cast<size_t>(n));
  // "/usr/bin/zelvo-host" gives "/usr/bin".
  return exe.substr(0, exe.rfind('/'));
}

// The path of `program` on PATH; empty when it is not there.
std::string FindOnPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  // An empty entry between two colons means the current folder: "/usr/bin::/bin" tries /usr/bin,
  // then ".", then /bin. The first hit wins, as in a shell.
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Hands back only the text the program produced. How it ended is dropped, so the callers must tell
// failure from the text itself: JSON that does not parse, or a missing adb header.
std::string Run(const std::vector<std::string>& argv) {
  return platform::ProcessRunner::Run(argv, kProgramTimeoutMs, [] { return true; }).output;
}

// Quotes a program's failure in a one-line report. Without a line end the whole text is taken;
// text that is empty or starts with a line end gives "no output".
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no output" : line;
}

// Only 1 takes the singular, so 0 reads "0 cameras". The words may carry punctuation, as in
// "device: ".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The name of an output as the service lists it: a word, or an object's
// "name" or "kind".
std::string OutputName(const json& output) {
  if (output.is_string()) return output.get<std::string>();
  if (output.is_object()) {
    // The first key holding a string wins, in this order; a key with another type of value is
    // passed over.
    for (const char* key : {"name", "kind", "type"}) {
      if (output.contains(key) && output[key].is_string()) return output[key].get<std::string>();
    }
  }
  // Anything else is shown as its JSON text, so an unexpected form still appears in the report:
  // the number 3 becomes "3".
  return output.dump();
}

// Unix socket `path` accepts a connection: the errno when not, else 0.
int ConnectError(const std::string& path) {
  int error = 0;
  // Only the connection is tried; nothing is sent, and the descriptor closes on return.
  UniqueFd fd = platform::ConnectUnix(path, &error);
  return fd ? 0 : error;
}

// A missing PipeWire is a fix unless the service feeds v4l2loopback alone,
// by choice: then only programs that go through PipeWire miss the cameras.
DoctorCheck PipeWireCheck(const ServiceStatus& service) {
  // Where libpipewire looks: $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR;
  // the socket is named by $PIPEWIRE_REMOTE, else "pipewire-0".
  const char* folder = getenv("PIPEWIRE_RUNTIME_DIR");
  if (folder == nullptr || folder[0] == '\0') folder = getenv("XDG_RUNTIME_DIR");
  const char* remote = getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  std::string path = name.starts_with('/') ? name : std::string(folder ? folder : "") + "/" + name;
  const Verdict missing = service.running && Contains(service.outputs, "v4l2loopback") &&
                                  !Contains(service.outputs, "pipewire")
                              ? Verdict::kNote
                              : Verdict::kFix;
  if (!name.starts_with('/') && (folder == nullptr || folder[0] == '\0')) {
    return {"PipeWire", missing,
            "XDG_RUNTIME_DIR is not set, so no PipeWire can be found: log in to a desktop "
            "session (or set XDG_RUNTIME_DIR=/run/user/$(id -u))"};
  }
  if (int error = ConnectError(path); error != 0) {
    return {"PipeWire", missing,
            "PipeWire is not running for this user (nothing answers at " + path + ": " +
                strerror(error) +
                "); browsers and video call programs find the cameras through it: sudo apt "
                "install pipewire wireplumber && systemctl --user enable --now pipewire "
                "wireplumber"};
  }
  return {"PipeWire", Verdict::kOk, "answers at " + path};
}

// A file that cannot be opened gives an empty line, not an error.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

DoctorCheck V4l2LoopbackCheck() {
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
        "v4l2loopback", Verdict::kNote,
        std::string(loaded ? "the module is loaded but has no device" : "no v4l2loopback device") +
            ": optional, only programs that open /dev/video* themselves need it: sudo apt "
            "install v4l2loopback-dkms && sudo modprobe v4l2loopback (with Secure Boot the "
            "module must be signed first; see the user guide)"};
  }
  return {"v4l2loopback", Verdict::kOk, Plural(count, "device: ", "devices: ") + found};
}

DoctorCheck AdbCheck() {
  std::string adb = FindOnPath("adb");
  if (adb.empty()) {
    return {"adb", Verdict::kNote,
            "not on PATH: optional, Android phones on USB need it (sudo apt install adb); Wi-Fi "
            "phones do not"};
  }
  DoctorCheck check = AdbDevicesCheck(Run({adb, "devices"}));
  check.text = adb + ": " + check.text;
  return check;
}

DoctorCheck UsbmuxdCheck() {
  // libusbmuxd's own variable, "UNIX:/path" (or "host:port", not checked here).
  std::string path = "/var/run/usbmuxd";
  if (const char* address = getenv("USBMUXD_SOCKET_ADDRESS"); address != nullptr) {
    std::string text = address;
    if (!text.starts_with("UNIX:")) {
      return {"usbmuxd", Verdict::kOk,
              "USBMUXD_SOCKET_ADDRESS=" + text + " (a network address, not tried)"};
    }
    path = text.substr(5);
  }
  if (int error = ConnectError(path); error != 0) {
    return {"usbmuxd", Verdict::kNote,
            "nothing answers at " + path + " (" + strerror(error) +
                "): optional, iPhones on USB need it (sudo apt install usbmuxd; it starts when "
                "an iPhone is plugged in and trusted)"};
  }
  return {"usbmuxd", Verdict::kOk, "answers at " + path};
}

struct SimplePollDeleter {
  void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct AvahiClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct ServiceBrowserDeleter {
  void operator()(AvahiServiceBrowser* browser) const { avahi_service_browser_free(browser); }
};

struct AvahiSession {
  std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll;
  std::unique_ptr<AvahiClient, AvahiClientDeleter> client;
  int error = 0;
  bool Running() const {
    return client && avahi_client_get_state(client.get()) == AVAHI_CLIENT_S_RUNNING;
  }
};

// A client of the Avahi daemon on the system bus; not Running() when none answers.
AvahiSession ConnectAvahi() {
  AvahiSession session;
  session.poll.reset(avahi_simple_poll_new());
  if (!session.poll) {
    session.error = AVAHI_ERR_NO_MEMORY;
    return session;
  }
  session.client.reset(avahi_client_new(
      avahi_simple_poll_get(session.poll.get()), static_cast<AvahiClientFlags>(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &session.error));
  if (session.client && !session.Running())
    session.error = avahi_client_errno(session.client.get());
  return session;
}

DoctorCheck AvahiCheck() {
  AvahiSession avahi = ConnectAvahi();
  if (!avahi.Running()) {
    return {"Avahi", Verdict::kNote,
            std::string("the Avahi daemon does not answer (") + avahi_strerror(avahi.error) +
                "): phones that announce themselves only by DNS-SD are not found (the "
                "engine's own multicast discovery still works); sudo apt install avahi-daemon "
                "&& sudo systemctl enable --now avahi-daemon"};
  }
  const char* version = avahi_client_get_version_string(avahi.client.get());
  const char* host = avahi_client_get_host_name_fqdn(avahi.client.get());
  return {"Avahi", Verdict::kOk,
          std::string(version != nullptr ? version : "the daemon") + " answers, as " +
              (host != nullptr ? host : "?")};
}

// Browses DNS-SD for phones until one is found, `stop` is set or `seconds`
// pass; the first phone's service name, empty when none. Sets `stop` when it
// finds one.
std::string BrowseDnsSd(double seconds, std::atomic<bool>& stop) {
  AvahiSession avahi = ConnectAvahi();
  if (!avahi.Running()) return "";
  struct Found {
    std::string name;
  } found;
  std::unique_ptr<AvahiServiceBrowser, ServiceBrowserDeleter> browser(avahi_service_browser_new(
      avahi.client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType, nullptr,
      static_cast<AvahiLookupFlags>(0),
      [](AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
         const char* name, const char*, const char*, AvahiLookupResultFlags, void* user) {
        auto* f = static_cast<Found*>(user);
        if (event == AVAHI_BROWSER_NEW && name != nullptr && f->name.empty()) f->name = name;
      },
      &found));
  if (!browser) return "";
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  while (found.name.empty() && !stop.load() && Clock::now() < end) {
    if (avahi_simple_poll_iterate(avahi.poll.get(), kListenSliceMs) != 0) break;
  }
  if (!found.name.empty()) stop.store(true);
  return found.name;
}

std::string AddressText(const sockaddr_storage& address) {
  // Stays "?" for a family other than IPv4 and IPv6. An IPv6 address is written without its
  // interface.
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
    // An adapter without an address is left out too: the IPv4 group is joined by address, and the
    // report would have none to show.
    if (a.type == platform::kAdapterTunnel || a.type == platform::kAdapterLoopback ||
        a.operStatus != platform::kAdapterUp || a.unicast.empty()) {
      continue;
    }
    used.push_back(std::move(a));
  }
  return used;
}

DoctorCheck InterfacesCheck(const std::vector<platform::NetworkAdapter>& adapters) {
  if (adapters.empty()) {
    return {"network", Verdict::kFix,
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
  return {"network", Verdict::kOk, text};
}

// Listens on UDP 4698, in both groups on every discovery adapter, until a
// phone announcement comes, `stop` is set or `seconds` pass. The text of
// the first announcement ("\"NAME\" from ADDRESS"), empty when none; sets
// `stop` when it hears one. `*listening` false when no socket could be bound.
std::string ListenForAnnouncements(const std::vector<platform::NetworkAdapter>& adapters,
                                   double seconds, std::atomic<bool>& stop, bool* listening,
                                   int* bindError) {
  std::vector<UniqueFd> sockets;
  int one = 1;
  *bindError = 0;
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
  } else {
    *bindError = errno;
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
  } else if (*bindError == 0) {
    *bindError = errno;
  }
  *listening = !sockets.empty();
  if (sockets.empty()) return "";
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<pollfd> fds;
  for (const UniqueFd& s : sockets) fds.push_back({s.get().value, POLLIN, 0});
  while (!stop.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left, kListenSliceMs))) <= 0) {
      continue;
    }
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
      stop.store(true);
      return "\"" + std::string(name, strnlen(name, 256)) + "\" from " + AddressText(from);
    }
  }
  return "";
}

// Passes when an engine lists a phone already, else when a phone is heard
// by multicast or found by DNS-SD (both tried at once) within `seconds`.
DoctorCheck AnnouncementCheck(const std::vector<platform::NetworkAdapter>& adapters, double seconds,
                              const HostReport& host) {
  if (std::string listed = ListedPhone(host); !listed.empty()) {
    return {"phone announcements", Verdict::kOk, listed};
  }
  std::atomic<bool> stop{false};
  std::string dnssd;
  std::thread browsing([&] { dnssd = BrowseDnsSd(seconds, stop); });
  bool listening = false;
  int bindError = 0;
  std::string heard = ListenForAnnouncements(adapters, seconds, stop, &listening, &bindError);
  browsing.join();
  if (!heard.empty())
    return {"phone announcements", Verdict::kOk, "heard " + heard + " on UDP 4698"};
  if (!dnssd.empty()) {
    return {"phone announcements", Verdict::kOk,
            "DNS-SD finds \"" + dnssd + "\" (" + kServiceType + ")"};
  }
  const std::string fix =
      ": open the Zelvo app on the phone, on the same network as this computer; a firewall "
      "here must let in UDP 4698 (the phone's announcements) and UDP 5353 (DNS-SD) and let "
      "out TCP 4699 (its link), e.g. sudo ufw allow 4698/udp";
  if (!listening) {
    return {"phone announcements", Verdict::kFix,
            "cannot listen on UDP 4698 (" + std::string(strerror(bindError)) +
                ") and DNS-SD finds none" + fix};
  }
  char waited[32];
  snprintf(waited, sizeof waited, "%g", seconds);
  return {"phone announcements", Verdict::kFix,
          std::string("none heard on UDP 4698 nor found by DNS-SD in ") + waited + " s" + fix};
}

std::string EngineText(const HostEngine& engine) {
  std::string text = "engine " + std::to_string(engine.index) + " ";
  if (engine.uninitialised) return text + "shut down";
  if (!engine.opened) return text + "not opened";
  if (!engine.status) return text + "opening";
  switch (*engine.status) {
    case 0:
      return text + "looking for a phone";
    case 1:
      for (const HostPhone& phone : engine.phones) {
        if (phone.connected) return text + "streaming from \"" + phone.name + "\"";
      }
      return text + "streaming";
    case 3:
      return text + "failed to open";
    default:
      return text + "status " + std::to_string(*engine.status);
  }
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kNote:
      return "note";
    case Verdict::kFix:
      return "fix";
  }
  return "fix";
}

std::string DoctorLineText(const DoctorCheck& check) {
  return std::string(VerdictName(check.verdict)) + ": " + check.name + ": " + check.text;
}

int DoctorExitCode(const std::vector<DoctorCheck>& checks) {
  for (const DoctorCheck& check : checks) {
    if (check.verdict == Verdict::kFix) return 1;
  }
  return 0;
}

ServiceStatus ParseServiceStatus(const std::string& output) {
  ServiceStatus service;
  json status = json::parse(output, nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("cameras") ||
      !status["cameras"].is_array()) {
    service.failure = FirstLine(output);
    return service;
  }
  service.running = true;
  const json& cameras = status["cameras"];
  for (const json& c : cameras) {
    if (c.is_object() && c.value("attached", false)) ++service.attached;
  }
  service.cameras = cameras.size();
  const json microphones = status.value("microphones", json::array());
  service.microphones = microphones.is_array() ? microphones.size() : 0;
  // The outputs the service names, for all cameras or per camera; each name
  // once. An output is live when some device shows through it.
  std::vector<std::string> live;
  bool perDevice = false;
  auto collect = [&](const json& holder, bool showsDevices) {
    if (!holder.is_object()) return;
    for (const char* key : {"outputs", "output"}) {
      if (!holder.contains(key) || holder[key].is_null()) continue;
      const json& o = holder[key];
      for (const json& item : o.is_array() ? o : json::array({o})) {
        // PipeWire's nodes exist only while an engine feeds them: its
        // output waits when no daemon is connected ("daemon"; older
        // services say "connected" alone). A v4l2loopback device waits
        // while missing or failed.
        bool waits = false;
        if (item.is_object()) {
          waits = item.contains("daemon") ? item.value("daemon", true) == false
                                          : item.value("connected", true) == false;
          waits = waits || (item.contains("state") && item["state"].is_string() &&
                            (item["state"] == "missing" || item["state"] == "failed"));
        }
        // The service lists several outputs as one word, "pipewire,v4l2loopback".
        std::stringstream words(OutputName(item));
        for (std::string name; std::getline(words, name, ',');) {
          if (name == "none" || name.empty()) continue;
          if (!Contains(service.outputs, name)) service.outputs.push_back(name);
          if (showsDevices && !waits && !Contains(live, name)) live.push_back(name);
        }
      }
    }
  };
  for (const json& c : cameras) {
    collect(c, true);
    perDevice = perDevice || (c.is_object() && (c.contains("outputs") || c.contains("output")));
  }
  // The service-wide word names the outputs that run, whether or not they
  // show a device yet; alone (an older service) it is all there is to go by.
  collect(status, !perDevice);
  for (const std::string& name : service.outputs) {
    if (!Contains(live, name)) service.waiting.push_back(name);
  }
  return service;
}

std::vector<DoctorCheck> DeviceServiceChecks(const ServiceStatus& service) {
  if (!service.running) {
    return {{"device service", Verdict::kFix,
             "not running (" + service.failure +
                 "): start it with systemctl --user enable --now zelvo-devices (or run "
                 "zelvo-devices serve)"}};
  }
  std::vector<DoctorCheck> checks;
  checks.push_back({"device service", Verdict::kOk,
                    "runs with " + Plural(service.cameras, "camera", "cameras") + " and " +
                        Plural(service.microphones, "microphone", "microphones")});
  if (service.outputs.empty()) {
    checks.push_back({"device outputs", Verdict::kFix,
                      "none: other programs see the cameras once the service feeds PipeWire or "
                      "v4l2loopback (see those checks); until then only zelvo-devices itself "
                      "(grab, record) sees them"});
  } else {
    std::vector<std::string> live, waiting;
    for (const std::string& name : service.outputs) {
      if (!Contains(service.waiting, name)) {
        live.push_back(name);
      } else {
        waiting.push_back(name + (name == "pipewire"       ? " (for a PipeWire daemon)"
                                  : name == "v4l2loopback" ? " (for its devices)"
                                                           : ""));
      }
    }
    if (live.empty()) {
      checks.push_back({"device outputs", Verdict::kFix,
                        "waiting: " + Joined(waiting) +
                            "; other programs see the cameras once one of them publishes (see "
                            "the PipeWire and v4l2loopback checks)"});
    } else {
      checks.push_back({"device outputs", Verdict::kOk,
                        Joined(live) + (waiting.empty() ? "" : "; waiting: " + Joined(waiting))});
    }
  }
  return checks;
}

DoctorCheck EngineHostCheck(const HostReport& host, const ServiceStatus& service) {
  if (!host.running) {
    return {
        "engine host", Verdict::kFix,
        "not running (" + host.absence + "): no camera gets a picture without it; " + kStartHost};
  }
  std::vector<std::string> engines;
  size_t failed = 0;
  std::vector<std::string> phones;
  for (const HostEngine& engine : host.engines) {
    engines.push_back(EngineText(engine));
    if (engine.status == 3) ++failed;
    for (const HostPhone& phone : engine.phones) {
      std::string name = "\"" + phone.name + "\"";
      if (!Contains(phones, name)) phones.push_back(name);
    }
  }
  std::string text = "runs " + Plural(host.engines.size(), "engine", "engines");
  if (!engines.empty()) text += " (" + Joined(engines) + ")";
  if (service.running) text += ", feeding " + Plural(service.attached, "camera", "cameras");
  text += phones.empty() ? ", no phone seen" : ", phones seen: " + Joined(phones);
  if (host.engines.empty() || failed == host.engines.size()) {
    return {"engine host", Verdict::kFix,
            text +
                ": no engine is open, so no camera gets a picture; journalctl --user -u "
                "zelvo-webcam says why, then systemctl --user restart zelvo-webcam"};
  }
  if (service.running && service.attached == 0) {
    return {"engine host", Verdict::kFix,
            text +
                ": no camera of the device service is fed; systemctl --user restart "
                "zelvo-webcam"};
  }
  return {"engine host", Verdict::kOk, text};
}

DoctorCheck AdbDevicesCheck(const std::string& output) {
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
  if (!listed) {
    return {"adb", Verdict::kFix,
            "\"adb devices\" failed (" + FirstLine(output) +
                "): try adb kill-server, then adb devices"};
  }
  if (!ready.empty()) return {"adb", Verdict::kOk, Joined(ready)};
  if (!other.empty()) {
    return {"adb", Verdict::kFix,
            Joined(other) +
                ": accept \"Allow USB debugging\" on the phone (unauthorized) or reconnect it"};
  }
  return {"adb", Verdict::kNote,
          "no Android phone on USB: plug it in with USB debugging on (Developer options) to use "
          "it by USB"};
}

DoctorCheck CameraPermissionCheck(const CameraPermissions& permissions) {
  using Found = CameraPermissions::Found;
  switch (permissions.found) {
    case Found::kNoBus:
      return {"camera permission", Verdict::kNote,
              "no session bus (" + permissions.detail +
                  "), so the desktop portal cannot be asked: sandboxed programs (Flatpak, Snap) "
                  "reach cameras only through it"};
    case Found::kNoStore:
      return {"camera permission", Verdict::kNote,
              "the desktop portal's permission store does not answer (" + permissions.detail +
                  "): sandboxed programs (Flatpak, Snap) reach cameras only through it; sudo "
                  "apt install xdg-desktop-portal"};
    case Found::kFailed:
      return {
          "camera permission", Verdict::kNote,
          "the desktop portal's permission store failed to answer (" + permissions.detail + ")"};
    case Found::kNoEntry:
      return {"camera permission", Verdict::kOk, "the desktop portal has stored none yet"};
    case Found::kEntry:
      break;
  }
  std::vector<std::string> denied, allowed;
  for (const auto& [app, values] : permissions.apps) {
    std::string name = app.empty() ? "programs outside a sandbox" : "\"" + app + "\"";
    (Contains(values, "no") ? denied : allowed).push_back(name);
  }
  if (denied.empty()) {
    return {"camera permission", Verdict::kOk,
            allowed.empty() ? std::string("the desktop portal has stored none")
                            : "the desktop portal lets " + Joined(allowed) + " use the camera"};
  }
  std::string text = "the desktop portal refuses the camera to " + Joined(denied) +
                     " (a dialog closed once stores that; the program then finds no camera "
                     "without asking again); reset with:";
  for (const auto& [app, values] : permissions.apps) {
    if (Contains(values, "no")) text += " " + CameraPermissionResetCommand(app) + ";";
  }
  text.pop_back();
  return {"camera permission", Verdict::kFix, text};
}

std::string ListedPhone(const HostReport& host) {
  for (const HostEngine& engine : host.engines) {
    if (!engine.phones.empty()) {
      return "engine " + std::to_string(engine.index) + " lists \"" + engine.phones.front().name +
             "\"";
    }
  }
  return "";
}

std::vector<DoctorCheck> RunDoctorChecks(const DoctorSettings& settings, EngineHostReader& host,
                                         const std::function<void(const DoctorCheck&)>& each) {
  std::vector<DoctorCheck> checks;
  auto add = [&](DoctorCheck check) {
    if (each) each(check);
    checks.push_back(std::move(check));
  };
  std::string devices = OwnFolder() + "/zelvo-devices";
  if (access(devices.c_str(), X_OK) != 0) devices = "zelvo-devices";
  const ServiceStatus service = ParseServiceStatus(Run({devices, "status", "--json"}));
  for (DoctorCheck& check : DeviceServiceChecks(service)) add(std::move(check));
  const HostReport report = host.Read();
  add(EngineHostCheck(report, service));
  add(PipeWireCheck(service));
  add(V4l2LoopbackCheck());
  add(CameraPermissionCheck(ReadCameraPermissions()));
  add(AdbCheck());
  add(UsbmuxdCheck());
  add(AvahiCheck());
  std::vector<platform::NetworkAdapter> adapters = DiscoveryAdapters();
  add(InterfacesCheck(adapters));
  add(AnnouncementCheck(adapters, settings.listenSeconds, report));
  return checks;
}

int RunDoctor(const DoctorSettings& settings, EngineHostReader& host, FILE* out) {
  std::vector<DoctorCheck> checks = RunDoctorChecks(settings, host, [out](const DoctorCheck& c) {
    fprintf(out, "%s\n", DoctorLineText(c).c_str());
    fflush(out);
  });
  return DoctorExitCode(checks);
}

}  // namespace zelvo::host
