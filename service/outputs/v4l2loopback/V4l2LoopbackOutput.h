// The v4l2loopback output: each camera written to the v4l2loopback device
// labelled with its name ("Zelvo Webcam", ...), for the programs that read
// only /dev/video*. One thread writes every device at its frame rate, the
// camera's newest frame each time (the idle screen while no phone streams;
// black before the first frame), in the one format the device keeps while
// it is read; that format is what the camera asks the engine for. Devices
// that are missing, or that failed, are looked for again every second; each
// fault is told in one line on stderr and leaves the other devices (and the
// other outputs) going.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CameraDevice.h"
#include "DeviceOutput.h"
#include "DeviceSet.h"
#include "outputs/v4l2loopback/LoopbackFormat.h"

namespace zelvo::devices {

class V4l2LoopbackOutput : public DeviceOutput {
 public:
  // The want slot of CameraDevice that this output holds (the PipeWire
  // output holds slot 0).
  static constexpr int kWantSlot = 1;

  // `root` holds sys/ and dev/ ("/" but in tests). The devices must outlive
  // the output.
  V4l2LoopbackOutput(DeviceSet& devices, const LoopbackFormat& format, std::string root);
  ~V4l2LoopbackOutput() override;
  V4l2LoopbackOutput(const V4l2LoopbackOutput&) = delete;
  V4l2LoopbackOutput& operator=(const V4l2LoopbackOutput&) = delete;

  const char* Name() const override { return "v4l2loopback"; }
  bool Start(std::string* error) override;
  void Stop() override;
  nlohmann::json DeviceStatus(bool camera, int index) override;

 private:
  struct Device;
  using Clock = std::chrono::steady_clock;

  // All on the output's thread.
  void Run();
  void Scan();
  void WriteFrame(Device& device);
  void Lost(Device& device, const std::string& why);

  DeviceSet& devices_;
  const LoopbackFormat format_;
  const std::string root_;
  std::unique_ptr<Device> cameras_[kDeviceCount];  // built by the constructor
  std::string missingLine_;                        // the last "no device labelled" line; the thread

  std::mutex mutex_;  // guards stop_ and each Device's status fields
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // main thread: started by Start, joined by Stop
};

}  // namespace zelvo::devices
