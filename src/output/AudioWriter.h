// Hands the phone's sound to the virtual microphone, one control call per
// block, and keeps the microphone's buffer from growing: while the buffer
// level stays well above its own jitter, a few evenly spaced samples are
// dropped from each block.
#pragma once

#include <cstdint>

#include "platform/CaptureDevices.h"

namespace zelvo::output {

class AudioWriter {
 public:
  static constexpr int kHistory = 100;
  static constexpr int kBlockSamples = 1920;  // 40 ms at 48 kHz

  // Receive thread of the engine's transport, one call at a time, which it
  // holds for at most one device call's time-out however large the block.
  // `microphone` may be null (no device open): nothing is written.
  void WriteAudio(platform::DeviceConnection* microphone, const int16_t* samples, int32_t bytes);

  // The drop step for the current history: 0 keeps every sample, otherwise
  // every sample whose index is a non-zero multiple of the step is dropped.
  int DropStep() const;
  uint32_t WriteCount() const { return writeCount_; }

 private:
  void WriteBlock(platform::DeviceConnection* microphone, const int16_t* samples, int count,
                  double deadline);

  uint32_t history_[kHistory] = {};  // levels of the last 100 writes, in bytes
  uint32_t writeCount_ = 0;
};

}  // namespace zelvo::output
