// The producing half of the camera's frame hand-over: takes a decoded
// picture, converts it to the format the camera driver asks for into a free
// frame slot, and feeds the preview while its engine is the active one.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/PictureSlots.h"
#include "output/VirtualCameraOutput.h"

struct SwsContext;

namespace zelvo::output {

class FrameProducer {
 public:
  FrameProducer(VirtualCameraOutput& output, media::PictureSlots& slots)
      : output_(output), slots_(slots) {}
  ~FrameProducer();
  FrameProducer(const FrameProducer&) = delete;
  FrameProducer& operator=(const FrameProducer&) = delete;

  struct Taken {
    bool taken = false;  // false: no picture was ready
    float stamp = 0.0f;
    int32_t width = 0, height = 0;
  };

  // Decoder thread. Takes the older ready picture, converts it into a free
  // frame slot (none free: the camera misses it), calls `acknowledge` with
  // its stamp (before the preview's work, so that the phone's round trip
  // does not include it) and, with `feedPreview`, converts it into the
  // preview hand-off when that is free. Frees the picture slot.
  using Acknowledge = std::function<void(float stamp)>;
  Taken Produce(bool feedPreview, const Acknowledge& acknowledge = {});

 private:
  // Into `destination`, where `slot`'s frame now goes.
  void ConvertToSlot(const AVFrame& picture, FrameSlot& slot, uint8_t* destination,
                     const CameraFormat& format);
  void ConvertToPreview(const AVFrame& picture);

  VirtualCameraOutput& output_;
  media::PictureSlots& slots_;
  // Decoder thread only.
  SwsContext* cameraScaler_ = nullptr;
  SwsContext* previewScaler_ = nullptr;
  std::vector<uint8_t> padded_;  // rows with room to spare, for widths the converter overruns
};

}  // namespace zelvo::output
