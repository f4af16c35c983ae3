// The system's capture devices and the control calls made on an open device.
// On Linux: the directory that the device service publishes in
// <runtime directory>/capture-devices, one line per device,
// "FriendlyName<TAB>DevicePath<LF>", each device a Unix socket. On Windows:
// the capture category of the DirectShow system device enumerator (each
// moniker's "FriendlyName" and "DevicePath"), each device opened as a file
// and driven with device control calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"
#include "platform/UniqueFd.h"

namespace zelvo::platform {

// The longest a device may take over one control call, request and answer
// together, and over accepting a connection. A device that takes longer is
// treated as gone: the call fails and the connection is broken, so a device
// service that stops answering holds no caller for longer than this. A
// healthy service answers within a millisecond; a second is far more than a
// loaded machine needs, and costs a camera at most a second of pictures
// before its device is looked up again.
inline constexpr int kDeviceCallTimeoutMs = 1000;

// The deadline of a device call made now: kDeviceCallTimeoutMs from now, on
// MonotonicSeconds. Any thread.
double DeviceCallDeadline();

// An open device: one connection to its socket. Closing it detaches. Used by
// one thread at a time.
class DeviceConnection {
 public:
  virtual ~DeviceConnection() = default;
  // One request and one answer, done by `deadline` (MonotonicSeconds).
  // `returned` gets the output size (at most outCapacity). False when the
  // connection broke, the device took too long or answered a result other
  // than 0; the output is then unchanged.
  virtual bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outCapacity, uint32_t* returned, double deadline) = 0;
  // The same within kDeviceCallTimeoutMs from now.
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned) {
    return Control(code, input, inputSize, output, outCapacity, returned, DeviceCallDeadline());
  }
  // The same call with `memory` handed to the device along with its request,
  // so that the device can map it. False (nothing sent) where a connection
  // cannot hand memory over.
  virtual bool ControlSharing(const SharedMemory& /*memory*/, uint32_t /*code*/,
                              const void* /*input*/, uint32_t /*inputSize*/, void* /*output*/,
                              uint32_t /*outCapacity*/, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    return false;
  }
  // A call that only the device service of this system takes, beyond the
  // drivers' control codes (the modes a camera offers its readers, a shared
  // slot given back): made as Control makes it where the devices are the
  // service's; false with nothing sent where they are drivers, which must
  // never see codes of ours.
  virtual bool ServiceControl(uint32_t /*code*/, const void* /*input*/, uint32_t /*inputSize*/,
                              void* /*output*/, uint32_t /*outCapacity*/, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    return false;
  }
  // The same with no output.
  bool ServiceControl(uint32_t code, const void* input, uint32_t inputSize) {
    uint32_t got = 0;
    return ServiceControl(code, input, inputSize, nullptr, 0, &got);
  }
  // True once the connection cannot carry calls any more: a call failed in
  // mid-exchange (the stream is out of step) or the device hung up. A broken
  // connection fails every call; only a new connection helps. With a call
  // begun and not finished, only a failure already seen counts.
  virtual bool Broken() = 0;

  // A call in two halves, for a caller with something else to do while the
  // device answers (the frame pump sleeps until its next frame): BeginCall
  // sends the request, FinishCall later takes the answer, with Control's
  // outcome and `deadline` for both halves together. No other call may come
  // in between: Control and ControlSharing finish a begun call first and
  // drop its answer. BeginCall is false (nothing begun) when the request
  // could not go; FinishCall is false also when no call was begun. This
  // default makes the whole call in BeginCall and keeps its answer.
  virtual bool BeginCall(uint32_t code, const void* input, uint32_t inputSize, uint32_t outCapacity,
                         double deadline) {
    begun_ = false;
    kept_.assign(outCapacity, 0);
    keptSize_ = 0;
    keptOk_ = Control(code, input, inputSize, kept_.data(), outCapacity, &keptSize_, deadline);
    begun_ = true;
    return true;
  }
  virtual bool FinishCall(void* output, uint32_t outCapacity, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    if (!begun_) return false;
    begun_ = false;
    if (!keptOk_ || keptSize_ > outCapacity || (output == nullptr && keptSize_ != 0)) return false;
    if (keptSize_ != 0) std::memcpy(output, kept_.data(), keptSize_);
    if (returned != nullptr) *returned = keptSize_;
    return true;
  }
  // Whether a call was begun and not yet finished.
  bool CallBegun() const { return begun_; }

 protected:
  bool begun_ = false;  // the connection's user thread, as every call

 private:
  // The answer the default BeginCall keeps.
  bool keptOk_ = false;
  uint32_t keptSize_ = 0;
  std::vector<uint8_t> kept_;
};

struct CaptureDeviceInfo {
  std::string friendlyName;
  std::string devicePath;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;
  // Reads the directory afresh, in enumeration order; empty when there is none.
  // On Windows a look-up that has not answered within 2 s finds none (and
  // one still under way is joined rather than begun again).
  virtual std::vector<CaptureDeviceInfo> List() = 0;
  // Connects to a device path; null when it cannot be opened (also when the
  // device does not take the connection at once).
  virtual std::unique_ptr<DeviceConnection> OpenDevice(const std::string& devicePath) = 0;
};

// Linux only (the device service's directory and sockets):
// the devices a directory file's text lists, in its order. A line without
// exactly one tab, with an empty name or with a path that is not absolute is
// skipped; the last line needs no line feed.
std::vector<CaptureDeviceInfo> ParseCaptureDeviceDirectory(const std::string& text);

// A device connection over `fd`, a non-blocking stream socket already
// connected to a device (what OpenDevice makes once it has connected).
std::unique_ptr<DeviceConnection> AdoptDeviceConnection(UniqueFd fd);

// The system's devices, looked up afresh on every call (on Linux the
// directory under RuntimeDirectory()).
CaptureDevices& SystemCaptureDevices();

}  // namespace zelvo::platform
