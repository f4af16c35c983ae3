// A host in a test's child process, through the C interface only, and
// phone simulators that announce themselves by multicast inside the private
// network the test runs in.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "EngineLibrary.h"
#include "EngineTestSupport.h"
#include "netns/NetNamespace.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::test {

inline constexpr auto OnStatus = LogStatus;
inline constexpr auto OnPhone = LogPhone;

// A phone simulator announcing itself by IPv4 multicast twice a second
// from `ip`, an address of `interface` (one end of the private network's
// pair); its link port is 4699 on that address, as the announcement implies.
inline std::unique_ptr<PhoneProcess> MulticastPhoneAt(const std::string& hexId,
                                                      const std::string& name,
                                                      const std::string& ip,
                                                      const std::string& interface,
                                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--id",
                                hexId,
                                "--name",
                                name,
                                "--kind",
                                "2",
                                "--address",
                                ip,
                                "--link-port",
                                "4699",
                                "--announce-port",
                                "4697",
                                "--multicast",
                                interface,
                                "--multicast-interval",
                                "500",
                                "--multicast-v4-only",
                                "--no-audio",
                                "--modes",
                                "640x480@30"};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<PhoneProcess>(args);
}

// The same on one end of the pair, with that end's own address.
inline std::unique_ptr<PhoneProcess> MulticastPhone(const std::string& hexId,
                                                    const std::string& name, bool onB,
                                                    std::vector<std::string> extra = {}) {
  return MulticastPhoneAt(hexId, name, onB ? netns::Ipv4B() : netns::Ipv4A(),
                          onB ? netns::InterfaceB() : netns::InterfaceA(), std::move(extra));
}

// Gives end A of the pair one more IPv4 address (in its /24), for a peer
// that must look like another computer. True when it has it.
inline bool AddAddressToA(const std::string& ip) {
  std::string command = "ip addr add " + ip + "/24 dev " + netns::InterfaceA() + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Frames the device service has received on camera `index` so far.
inline uint64_t CameraWrites(const DeviceService& service, int index) {
  nlohmann::json status = service.Status();
  if (status.is_null()) return 0;
  for (const auto& c : status["cameras"]) {
    if (c.value("index", -1) == index) return c.value("writes", uint64_t{0});
  }
  return 0;
}

// The library in this child, with every engine's callbacks going to the
// host log. Unloads after destroying the engines it was told about.
struct Host {
  EngineLibrary lib;
  int engines = 0;
  bool Start(FILE* out, int count, int opens) {
    std::string error;
    if (!lib.Load(&error)) {
      fprintf(out, "load failed: %s\n", error.c_str());
      return false;
    }
    HostLog::Get().Clear();
    lib.EInitialize(count, OnStatus);
    engines = count;
    for (int i = 0; i < count; ++i) {
      lib.SetCallback(i, nullptr, nullptr, OnPhone, nullptr, nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < opens; ++i) lib.EOpen();
    return true;
  }
  ~Host() {
    if (lib.handle == nullptr) return;
    for (int i = engines - 1; i >= 0; --i) lib.EUninitialize(i);
    lib.Unload();
  }
};

inline bool InNetwork() {
  return netns::Variable("ZELVO_NETNS") == "1";
}

inline const char* YesNo(bool b) {
  return b ? "yes" : "no";
}

}  // namespace zelvo::test
