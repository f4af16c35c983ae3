// The system's capture devices: the directory that the device service
// publishes in <runtime directory>/capture-devices, one line per device,
// "FriendlyName<TAB>DevicePath<LF>", and the control calls made on an open device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace zelvo::platform {

// An open device: one connection to its socket. Closing it detaches.
class DeviceConnection {
 public:
  virtual ~DeviceConnection() = default;
  // One request and one answer. `returned` gets the output size (at most
  // outCapacity). False when the connection broke or the device answered a
  // result other than 0; the output is then unchanged.
  virtual bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outCapacity, uint32_t* returned) = 0;
};

struct CaptureDeviceInfo {
  std::string friendlyName;
  std::string devicePath;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // Reads the directory afresh, in enumeration order; empty when there is none.
  virtual std::vector<CaptureDeviceInfo> List() = 0;
  // Connects to a device path; null when it cannot be opened.
  virtual std::unique_ptr<DeviceConnection> OpenDevice(const std::string& devicePath) = 0;
};

// The devices a directory file's text lists, in its order. A line without
// exactly one tab, with an empty name or with a path that is not absolute is
// skipped; the last line needs no line feed.
std::vector<CaptureDeviceInfo> ParseCaptureDeviceDirectory(const std::string& text);

// A device connection over `fd`, a stream socket already connected to a
// device (what OpenDevice makes once it has connected).
std::unique_ptr<DeviceConnection> AdoptDeviceConnection(UniqueFd fd);

// The directory under RuntimeDirectory(), looked up afresh on every call.
CaptureDevices& SystemCaptureDevices();

}  // namespace zelvo::platform
