// A stand-in for encoded video: each payload is 12 bytes, the frame number,
// width and height as little-endian uint32.
#pragma once

#include "MediaSource.h"

namespace zelvo::phone {

class PlaceholderMediaSource : public MediaSource {
 public:
  std::string Configure(const VideoMode& mode) override {
    mode_ = mode;
    return {};
  }
  EncodedPayload NextVideoFrame(uint64_t frameNumber) override;

 private:
  VideoMode mode_;  // event-loop thread only
};

}  // namespace zelvo::phone
