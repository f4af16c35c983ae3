// What a camera shows while no engine feeds it: a dark picture saying "Zelvo
// Webcam is not running", drawn by the service itself. While a camera has
// no engine attached and someone reads it (an output wants a format, or a
// reader waits for a frame), the picture is kept as the camera's frame at
// the rate its readers want, as an engine's frames would be, so that a call
// whose host stopped or crashed shows why instead of freezing, and a
// v4l2loopback device that nothing feeds shows it too. One thread serves
// every camera; each picture is drawn once per format.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSet.h"
#include "DeviceWatcher.h"
#include "VideoFormat.h"

namespace zelvo::devices {

inline constexpr const char* kNotRunningText = "Zelvo Webcam is not running";

class NotRunningScreen : private DeviceWatcher {
 public:
  // The devices must outlive the screen.
  explicit NotRunningScreen(DeviceSet& devices);
  ~NotRunningScreen() override;
  NotRunningScreen(const NotRunningScreen&) = delete;
  NotRunningScreen& operator=(const NotRunningScreen&) = delete;

  // Starts the thread and watches the cameras. Main thread, before any
  // connection is served; false with a reason when no thread can be had.
  bool Start(std::string* error);
  // Stops watching and joins the thread. Main thread; safe more than once.
  void Stop();

  // The picture in `format` (RGB24 in either row order, or YUY2): null when
  // the format has no pixels. Any thread.
  static std::shared_ptr<const std::vector<uint8_t>> Draw(const VideoFormat& format);

 private:
  using Clock = std::chrono::steady_clock;
  struct Feed {
    std::optional<Clock::time_point> due;  // the next picture's time; none while not needed
    VideoFormat format;                    // of `picture`
    std::shared_ptr<const std::vector<uint8_t>> picture;
  };

  // Any thread (the cameras' watchers): something changed, look again.
  void DeviceChanged(bool camera, int index) override;
  void Run();
  // The thread: keeps a picture for camera `index` when one is due; the
  // time it is next due, if it is needed.
  std::optional<Clock::time_point> Serve(int index, Clock::time_point now);

  DeviceSet& devices_;
  Feed feeds_[kDeviceCount];  // the thread only
  std::mutex mutex_;          // guards stop_ and changed_
  std::condition_variable wake_;
  bool stop_ = false;
  bool changed_ = false;
  bool watching_ = false;  // main thread
  std::thread thread_;     // main thread: started by Start, joined by Stop
};

}  // namespace zelvo::devices
