// One client connection's view of a device: the service reads each control
// call's input into the buffer the session names, then lets the session answer.
// A session is used only by its connection's thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/UniqueFd.h"

namespace zelvo::devices {

inline constexpr uint32_t kAttach = 0x222000;
inline constexpr uint32_t kDetach = 0x222004;
inline constexpr uint32_t kQuery = 0x222008;
inline constexpr uint32_t kWrite = 0x222010;  // cameras: + 4 × index
// Cameras only: the engine's frame area ({100, index, slot count, slot
// bytes} and the area's memory passed along), and a frame named by its slot
// in it ({slot, size}; + 4 × index) whose reply adds the slots still read.
inline constexpr uint32_t kShareFrames = 0x22200C;
inline constexpr uint32_t kWriteSlot = 0x222020;
// Cameras only, from engines on this system: the modes the camera can offer
// its readers while a phone is linked ({100, index, count, then count
// records of width, height and frames per second as a 32-bit float}); count
// 0 means no phone, and the camera offers its default set. The modes hold
// for as long as the connection that named them.
inline constexpr uint32_t kSetModes = 0x222030;
// Cameras only, from engines on this system: {100, index, slot} asks for the
// shared slot of the camera's last frame back, to write the next picture
// into it. Answered with one word: 1 when the service let go of it (no
// reader held it; readers asking for the last frame wait for the next
// write), 0 when it kept it (a reader holds it, or it is not the last frame).
inline constexpr uint32_t kTakeBackSlot = 0x222034;

// Windows-style results.
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBusy = 170;  // a slot named while the service still reads it

// Inputs larger than this end the connection: no frame comes near it.
inline constexpr uint32_t kMaxInputBytes = 32u << 20;

inline constexpr int kDeviceCount = 4;

struct CallAnswer {
  uint32_t result = kSuccess;
  const char* event = "unknown";  // the events file's name for the call
  uint8_t output[32] = {};
  uint32_t outputSize = 0;  // before the client's capacity is applied
  // A frame written by naming a shared slot: the events file lists its
  // bytes (and the slot) instead of the call's input.
  const uint8_t* frame = nullptr;
  uint32_t frameBytes = 0;
  int slot = -1;
};

class DeviceSession {
 public:
  // The connection closed: a session still attached detaches here.
  virtual ~DeviceSession() = default;
  // Where the `size` input bytes of a call with `code` are read to; valid
  // until the next call of either function.
  virtual uint8_t* InputBuffer(uint32_t code, uint32_t size) = 0;
  // The largest input a call with `code` may bring; a larger one ends the
  // connection before anything is read or allocated for it.
  virtual uint32_t InputLimit(uint32_t /*code*/) const { return kMaxInputBytes; }
  // Answers the call whose input is now in InputBuffer; `passed` is the
  // descriptor that came with the request, if any (closed unless kept).
  virtual CallAnswer Call(uint32_t code, uint32_t inputSize, platform::UniqueFd passed) = 0;
};

// "Zelvo Webcam", "Zelvo Webcam #2", ... and "Zelvo Webcam Audio", ... by index 0..3.
inline std::string CameraName(int index) {
  return index == 0 ? "Zelvo Webcam" : "Zelvo Webcam #" + std::to_string(index + 1);
}
inline std::string MicrophoneName(int index) {
  return index == 0 ? "Zelvo Webcam Audio" : "Zelvo Webcam Audio #" + std::to_string(index + 1);
}

}  // namespace zelvo::devices
