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

#include "output/VirtualCameraOutput.h"

struct SwsContext;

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
  void Run();
  void Pass();
  void StreamingMode();
  void IdleMode();
  void BlankMode();
  // Frame pump thread: scratch of at least `bytes`, allocated only when it grows.
  static uint8_t* Scratch(std::vector<uint8_t>& buffer, size_t bytes);

  VirtualCameraOutput& output_;
  const IdleAnimation* const animation_;  // read-only while the thread runs
  std::thread thread_;

  // Everything below belongs to the frame pump thread.
  int32_t blankState_ = 0;  // 0 none written, 1 RGB24 pattern written, 2 YUY2 written
  // Scratch of the idle and blank screens: frame slots may hold a late phone
  // picture at any time, so these screens never borrow them.
  std::vector<uint8_t> frameScratch_, convertScratch_, sourceScratch_;
  SwsContext* idleScaler_ = nullptr;  // BGR24 to YUYV422, cached per size
};

}  // namespace zelvo::output
