// The frame a v4l2loopback device is written next: the camera's newest
// frame in the device's format, scaled by libswscale when the two differ
// (a YUYV frame of the device's own size is copied as it stands). A frame
// is converted once and written as often as the device's rate asks; before
// the camera has any frame, the picture is black, so the device still shows
// as a camera to the programs looking for one. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "CameraDevice.h"
#include "PictureWriter.h"
#include "outputs/v4l2loopback/LoopbackFormat.h"

namespace zelvo::devices {

class LoopbackPicture {
 public:
  // Brings the picture up to date with `frame` (null: no frame yet, or the
  // camera is stopping, which keeps what the picture shows) in `format`.
  // Returns the picture, format.FrameBytes() bytes, valid until the next call.
  const uint8_t* Update(const CameraFrame* frame, const LoopbackFormat& format);
  // Whether the last Update converted a frame (not a repeat or black).
  bool LastConverted() const { return lastConverted_; }
  // Frames that could not be converted (kept what was shown before).
  uint64_t Failures() const { return failures_; }

 private:
  void Black(const LoopbackFormat& format);

  PictureWriter writer_;
  std::vector<uint8_t> bytes_;
  LoopbackFormat format_{};
  bool haveFormat_ = false;
  uint64_t sequence_ = 0;  // of the frame shown; 0 for none
  bool lastConverted_ = false;
  uint64_t failures_ = 0;
};

}  // namespace zelvo::devices
