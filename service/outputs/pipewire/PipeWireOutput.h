// The PipeWire output: each camera a Video/Source node, each microphone an
// Audio/Source node, published through libpipewire on a thread loop of its
// own. A device's node is there while an engine is attached to the device,
// and for a while after its engine went (so a host that restarts does not
// make a call lose its camera); programs never see cameras nothing feeds. A
// camera node offers YUY2 and I420 at each size of the camera's modes (the
// phone's while one is linked, a default set otherwise), one EnumFormat per
// pixel format and size, with the format a reader holds kept among them; the
// format its reader negotiates becomes the camera's wanted format, so the
// engine asks the phone for it. A daemon that goes away is reconnected to
// every half second.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "CameraDevice.h"
#include "DeviceOutput.h"
#include "DeviceSet.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_source;

namespace zelvo::devices {

class PipeWireOutput : public DeviceOutput, private FrameObserver, private DeviceWatcher {
 public:
  // How long a device's node stays once its engine has gone.
  static constexpr std::chrono::milliseconds kDefaultLinger{10000};

  // The devices must outlive the output.
  explicit PipeWireOutput(DeviceSet& devices, std::chrono::milliseconds linger = kDefaultLinger);
  ~PipeWireOutput() override;
  PipeWireOutput(const PipeWireOutput&) = delete;
  PipeWireOutput& operator=(const PipeWireOutput&) = delete;

  // "zelvo-webcam", "zelvo-webcam-2", ... and "zelvo-webcam-audio", ...
  static std::string NodeName(bool camera, int index);

  const char* Name() const override { return "pipewire"; }
  bool Start(std::string* error) override;
  void Stop() override;
  nlohmann::json DeviceStatus(bool camera, int index) override;

  // The thread loop, for the stream callbacks; null before Start.
  pw_thread_loop* Loop() const { return loop_; }

  // A camera's and a microphone's node, used by the stream callbacks.
  struct CameraNode;
  struct MicrophoneNode;

 private:
  // On a connection's thread (no device lock held): hands the camera's
  // latest frame to its reader, under the loop's lock.
  void FrameKept(int camera) override;
  // On any thread: an engine came or went, or a camera's modes changed.
  void DeviceChanged(bool camera, int index) override;

  // The rest runs on the loop's thread, or under its lock.
  // Publishes the nodes of attached devices, starts the linger of those
  // whose engine went, and brings the camera nodes' formats up to date.
  void UpdateNodes();
  static void OnDevicesChanged(void* data, uint64_t count);
  void Connect();
  void Disconnect();
  void ScheduleReconnect(bool now);
  static void OnRetry(void* data, uint64_t expirations);
  static void OnCoreError(void* data, uint32_t id, int seq, int res, const char* message);

  DeviceSet& devices_;
  const std::chrono::milliseconds linger_;
  spa_source* devicesChanged_ = nullptr;  // event; signalled from any thread
  bool initialised_ = false;              // pw_init called; main thread
  pw_thread_loop* loop_ = nullptr;        // set by Start, cleared by Stop; main thread
  pw_context* context_ = nullptr;         // guarded by the loop's lock
  pw_core* core_ = nullptr;               // guarded by the loop's lock; null while disconnected
  spa_source* retry_ = nullptr;           // timer; the loop's thread
  bool warnedUnreachable_ = false;        // guarded by the loop's lock
  std::unique_ptr<CameraNode> cameras_[kDeviceCount];          // built by Start
  std::unique_ptr<MicrophoneNode> microphones_[kDeviceCount];  // built by Start
  struct CoreHook;
  std::unique_ptr<CoreHook> coreHook_;  // guarded by the loop's lock
};

}  // namespace zelvo::devices
