// The newest picture of the active engine, handed to the preview renderer.
// One per process. The ready flag passes ownership of the buffer: the frame
// producer fills it only while the flag is clear and then sets it (release);
// the renderer reads after seeing it set (acquire) and clears it when done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zelvo::output {

class PreviewHandoff {
 public:
  static constexpr int32_t kMaxWidth = 3840;
  static constexpr int32_t kMaxHeight = 2160;
  static constexpr size_t kBytes = size_t{kMaxWidth} * kMaxHeight * 4;

  static PreviewHandoff& Instance();

  // BGRA rows of width × 4 bytes. Allocated on first use; it has spare bytes
  // after the last row for converters that write whole pixel groups.
  uint8_t* Pixels();
  int32_t width = 0;   // written by the producer while `ready` is clear
  int32_t height = 0;  // likewise
  std::atomic<bool> ready{false};

 private:
  std::once_flag once_;
  std::unique_ptr<uint8_t[]> pixels_;
};

}  // namespace zelvo::output
