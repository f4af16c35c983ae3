// The thread that decides, pass by pass, what an engine's virtual camera
// shows: the oldest ready phone picture while a phone streams, the idle
// screen while none does, or a solid blank picture when the host asked for
// it. It writes each frame to the camera driver with one control call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "output/IdleFrameCache.h"
#include "output/VirtualCameraOutput.h"

namespace zelvo::output {

struct IdleAnimation;

// Blank patterns: RGB24 bytes per pixel, YUY2 bytes per pixel pair.
inline constexpr uint8_t kBlankRgb24[3] = {0x00, 0xB1, 0x40};
inline constexpr uint8_t kBlankYuy2[4] = {0x6F, 0x65, 0x6F, 0x30};

class FramePump {
 public:
  // `animation` may be null (black idle screen with its text).
  FramePump(VirtualCameraOutput& output, const IdleAnimation* animation);
  // Joins the thread.
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // Owner's thread. Starts the thread; false when none could be started.
  bool Start();
  // Owner's thread: the thread ends after its current pass (the output's
  // running flag must already be clear).
  void Join();

 private:
  // How a pass ended, which sets the pause before the next one.
  enum class PassEnd {
    kWrote,    // a phone picture went out: 10 ms before the next pass
    kNothing,  // nothing went out: up to 10 ms, cut short by a phone picture
    kPaused,   // an idle pass that made its own pause
  };

  void Run();
  // One pass in the mode the flags give.
  PassEnd Pass();
  // True when it wrote a phone picture.
  bool StreamingMode();
  // Writes the idle frame, then pauses for the idle pace, or until a phone
  // picture is ready (at least 10 ms after the write).
  void IdleMode();
  void BlankMode();
  // Pauses about `ms`, or less when a phone picture becomes ready while a
  // phone streams (the frame event is set): true then.
  bool AwaitPicture(int ms);
  // Sleeps until `when` (MonotonicSeconds); not at all when it has passed.
  void SleepUntil(double when);
  // Whether a frame slot is ready (true also when the frame mutex cannot be
  // had: the next pass then finds out).
  bool SlotReady();
  // The blank picture of `f`, filled once per format.
  const uint8_t* BlankFrame(const CameraFormat& f, int32_t* size);

  VirtualCameraOutput& output_;
  std::thread thread_;

  // Everything below belongs to the frame pump thread.
  int32_t blankState_ = 0;  // 0 none written, 1 RGB24 pattern written, 2 YUY2 written
  // The idle and blank pictures have buffers of their own: frame slots may
  // hold a late phone picture at any time, so these screens never borrow them.
  IdleFrameCache idleFrames_;  // reads the animation, read-only while the thread runs
  CameraFormat blankFormat_{0, 0, 0.0f, -1};  // the format blankFrame_ is of
  std::vector<uint8_t> blankFrame_;
};

}  // namespace zelvo::output
