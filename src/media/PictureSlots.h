// The two decoded pictures an engine hands between its video decoder and
// its frame producer. One lock guards both slots' state and stamp; a slot's
// picture belongs to whoever made it busy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

namespace zelvo::media {

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PictureSlot {
  enum State : int32_t { kFree = 0, kBusy = 1, kReady = 2 };
  int32_t state = kFree;  // guarded by PictureSlots::lock
  float stamp = 0.0f;     // guarded by PictureSlots::lock
  FramePtr picture;       // null when it could not be allocated
};

struct PictureSlots {
  std::mutex lock;
  PictureSlot slot[2];
};

}  // namespace zelvo::media
