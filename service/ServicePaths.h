// Where the service keeps its files, under the runtime directory.
#pragma once

#include <string>

#include "platform/Paths.h"

namespace zelvo::devices {

struct ServicePaths {
  // Why the runtime folder was refused; then `runtime` is empty and no path
  // below may be used.
  std::string refusal;
  std::string runtime = platform::RuntimeDirectory(&refusal);

  // The published directory, "FriendlyName<TAB>DevicePath" lines.
  std::string DirectoryFile() const { return runtime + "/capture-devices"; }
  std::string DeviceFolder() const { return runtime + "/devices"; }
  std::string ControlSocket() const { return DeviceFolder() + "/control"; }
  // kind: "camera" or "microphone"
  std::string DeviceSocket(const char* kind, int index) const {
    return DeviceFolder() + "/" + kind + "-" + std::to_string(index);
  }
  // A path where no socket ever listens, for --unopenable-first.
  std::string UnopenableSocket(const char* kind, int index) const {
    return DeviceSocket(kind, index) + ".unopenable";
  }
};

}  // namespace zelvo::devices
