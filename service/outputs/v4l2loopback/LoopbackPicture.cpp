#include "outputs/v4l2loopback/LoopbackPicture.h"

#include <cstring>

namespace zelvo::devices {
namespace {

// Black in studio range: luma 16, both chroma 128.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;

}  // namespace

void LoopbackPicture::Black(const LoopbackFormat& format) {
  bytes_.assign(format.FrameBytes(), kNeutralChroma);
  if (format.pixel == PictureLayout::Pixel::kYuy2) {
    for (size_t i = 0; i < bytes_.size(); i += 2) bytes_[i] = kBlackLuma;
  } else {
    std::memset(bytes_.data(), kBlackLuma, static_cast<size_t>(format.width) * format.height);
  }
}

const uint8_t* LoopbackPicture::Update(const CameraFrame* frame, const LoopbackFormat& format) {
  lastConverted_ = false;
  if (!haveFormat_ || !(format == format_)) {
    // A new device format: nothing shown so far fits it.
    format_ = format;
    haveFormat_ = true;
    sequence_ = 0;
    Black(format);
  }
  if (frame == nullptr || frame->sequence == sequence_) return bytes_.data();
  if (writer_.Write(frame->format, frame->Data(), format.Layout(), bytes_.data())) {
    lastConverted_ = true;
  } else {
    ++failures_;
  }
  // A frame that cannot be converted is not tried again at every write.
  sequence_ = frame->sequence;
  return bytes_.data();
}

}  // namespace zelvo::devices
