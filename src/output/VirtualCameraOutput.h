// An engine's link to its virtual camera and virtual microphone: finds the two
// devices by friendly name, attaches, learns the format the camera's readers
// want, and carries frames (and sound) to them one control call each.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "output/AudioWriter.h"
#include "output/DriverControlSink.h"
#include "platform/Canvas.h"
#include "platform/CaptureDevices.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"

namespace zelvo::output {

class FramePump;
struct IdleAnimation;

// Room for one 3840 x 2160 frame at three bytes per pixel, with a little spare.
inline constexpr int32_t kFrameSlotBytes = 24883232;

// Control codes of the two drivers.
inline constexpr uint32_t kAttach = 0x222000;
inline constexpr uint32_t kDetach = 0x222004;
inline constexpr uint32_t kQuery = 0x222008;
inline constexpr uint32_t kWrite = 0x222010;
inline constexpr uint32_t kCameraTag = 100;  // first input word of camera calls
inline constexpr uint32_t kCurrentGeneration = 100;

inline constexpr int32_t kPixelRgb24 = 0;  // B, G, R per pixel; height sign = row order
inline constexpr int32_t kPixelYuy2 = 1;   // Y0 U Y1 V per pixel pair; top row first

struct CameraFormat {
  int32_t width = 640;
  int32_t height = 480;  // RGB24: negative means bottom row first
  float fps = 30.0f;
  int32_t code = kPixelRgb24;
};

// Bytes of one frame of `format`, or -1 when it does not fit a frame slot.
int64_t FrameBytes(const CameraFormat& format);

// One frame buffer shared by the producer (decoder thread) and the pump.
// state and stamp are guarded by the frame mutex; the pixels belong to the
// side whose turn the state gives (0 producer, 1 pump).
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct FrameSlot {
  // kFrameSlotBytes, zero-filled by calloc: the pages stay untouched (and
  // cost no memory) until frames of that size land there.
  std::unique_ptr<uint8_t, FreeDeleter> pixels;
  int32_t size = 0;
  float stamp = 0.0f;
  int32_t state = 0;  // 0 free, 1 ready
};

// Frames per second from a driver's frame interval in 100 ns units (0: 30).
float FpsFromInterval(uint32_t interval);

// Names of the devices and the shared objects of a camera index.
std::string CameraDeviceName(int32_t index);
std::string MicrophoneDeviceName(int32_t index);
const char* FrameMutexName(int32_t index);
const char* FrameEventName(int32_t index);

class VirtualCameraOutput {
 public:
  struct InitialFormat {
    int32_t width, height;
    float fps;
    int32_t reserved;
  };

  // Host thread (the engine's open). `sink` is the engine; not owned.
  // Without `startPump` Open starts no frame pump: the caller then drives
  // WriteFrame itself (tests of the driver exchange).
  VirtualCameraOutput(int32_t cameraIndex, DriverControlSink* sink,
                      platform::CaptureDevices& devices = platform::SystemCaptureDevices(),
                      bool startPump = true);
  ~VirtualCameraOutput();
  VirtualCameraOutput(const VirtualCameraOutput&) = delete;
  VirtualCameraOutput& operator=(const VirtualCameraOutput&) = delete;

  // Host thread. True when both devices are attached and the pump runs.
  bool Open();
  // Host thread; safe after a failed Open and more than once.
  void Close();

  // Any thread: the first device of that exact name that can be opened.
  std::unique_ptr<platform::DeviceConnection> FindCaptureDevice(const std::string& name);
  // Frame pump thread: one frame to the camera, then applies the reply.
  void WriteFrame(const uint8_t* data, int32_t size);
  // Open and the frame pump thread: stores a new current format and rebuilds
  // the drawing surface. A format whose frame would not fit a frame slot is
  // refused (nothing changes).
  void SetFormat(float fps, int32_t width, int32_t height, int32_t code);

  // Any thread: the current format as one unit.
  CameraFormat CurrentFormat() const;

  int32_t CameraIndex() const { return cameraIndex_; }
  bool EarlierGeneration() const { return earlierGeneration_.load(std::memory_order_acquire); }
  int32_t InitialFormatCount() const { return initialFormatCount_; }
  const InitialFormat& InitialFormatEntry(int i) const { return initialFormats_[i]; }

  // Flags polled by the pump. Streaming: written by the engine's threads;
  // blank: by ESetBlank on the host thread; running: by Open and Close.
  std::atomic<bool> streaming{false};
  std::atomic<bool> blank{false};
  std::atomic<bool> running{false};

  // The two frame slots, their mutex and the event that tells the pump a slot
  // became ready (manual reset).
  FrameSlot slotA, slotB;
  std::unique_ptr<platform::NamedMutex> frameMutex;
  std::unique_ptr<platform::NamedEvent> frameEvent;

  // Drawing surface of the idle screen; frame pump thread only after Open.
  platform::Canvas* DrawingSurface() { return surface_.get(); }

  // Receive thread of the engine's transport: sound for the microphone. A
  // device that does not answer holds it for at most one call's time-out;
  // after that the connection is broken and sound is dropped until
  // KeepDevicesAttached has attached the microphone again.
  void WriteAudio(const int16_t* samples, int32_t bytes);
  const AudioWriter& Audio() const { return audio_; }

  // Camera Query with {100, index} into `status` (8 words, cleared first).
  // Frame pump thread (Open and Close before and after it runs).
  bool QueryCamera(uint32_t status[8]);

  // Frame pump thread, once a pass: drops a device connection that broke
  // (the device service went away or stopped answering) and looks the
  // devices up again, at most once a second, attaching them as Open does:
  // the microphone first, the camera only while the microphone is attached,
  // with the same checks of their answers. The first failed attempt after a
  // break records the site Open would. True when a device was attached again.
  bool KeepDevicesAttached();

 private:
  const int32_t cameraIndex_;
  DriverControlSink* const sink_;
  platform::CaptureDevices& devices_;
  const bool startPump_;

  int32_t initialFormatCount_ = 0;
  InitialFormat initialFormats_[100] = {};

  // The microphone and the camera, opened, attached and queried; 0 or the
  // failure site of the step that failed. Any thread (Open, the pump).
  int ConnectMicrophone(std::unique_ptr<platform::DeviceConnection>& microphone, uint32_t* status);
  int ConnectCamera(std::unique_ptr<platform::DeviceConnection>& camera, uint32_t status[8]);
  // Applies a camera's DriverStatus as Open does: 0, or 234 when its
  // generation is refused. Open, then the frame pump thread.
  int AcceptCamera(const uint32_t status[8]);

  // Open and Close on the host thread while no pump runs; in between the
  // frame pump thread alone.
  std::unique_ptr<platform::DeviceConnection> camera_;
  // Guards microphone_ (and audio_): the receive thread holds it through a
  // write, the pump only to look at or swap the connection, never through a
  // call; Open and Close hold it through theirs, when no other thread uses it.
  std::mutex microphoneLock_;
  std::unique_ptr<platform::DeviceConnection> microphone_;
  // Frame pump thread: when the next look-up may run, and whether the
  // current outage is recorded in the error trail already.
  double nextAttachAttempt_ = 0;
  bool outageRecorded_ = false;

  mutable std::mutex formatLock_;  // guards format_ for readers in this process
  CameraFormat format_;            // written under the frame mutex and formatLock_

  AudioWriter audio_;                         // receive thread of the engine's transport
  std::unique_ptr<IdleAnimation> animation_;  // made by Open, read by the pump, freed by Close
  std::unique_ptr<FramePump> pump_;           // started by Open, joined first by Close
  std::unique_ptr<platform::Canvas> surface_;
  // Set by Open and by the pump when it attaches a camera again; read by the
  // pump (and by tests on other threads).
  std::atomic<bool> earlierGeneration_{false};
  int32_t lastControlValue_ = 0;    // frame pump thread
  bool lastControlSwitch_ = false;  // frame pump thread
};

}  // namespace zelvo::output
