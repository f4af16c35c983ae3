// Video for the link: the test pattern (TestPattern.h) encoded with libx264
// through libavcodec, one Annex B access unit per frame. Given a bit rate,
// the busy pattern instead, held to that rate as a phone's encoder holds its
// own (an average over one second's buffer, never above it). Baseline profile,
// no B-frames, preset "ultrafast" with tune "zerolatency" so each frame comes
// out as soon as it goes in; SPS and PPS precede every key frame, and a key
// frame comes first, at least every two seconds and after every
// FormatRequest, so a decoder that joins late can start. A new size or frame
// rate opens a new encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MediaSource.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace zelvo::phone {

class H264MediaSource : public MediaSource {
 public:
  // `bitsPerSecond` 0: the test pattern at constant quality; above 0: the
  // busy pattern at that rate. `slices`: slices a picture (a phone's encoder
  // makes one; low-latency encoders of computers make several).
  explicit H264MediaSource(int64_t bitsPerSecond = 0, int slices = 1);
  ~H264MediaSource() override;

  std::string Configure(const VideoMode& mode) override;
  EncodedPayload NextVideoFrame(uint64_t frameNumber) override;
  bool CanFlash() const override { return true; }
  void FlashNextFrame() override { flash_ = true; }

 private:
  struct ContextFree {
    void operator()(AVCodecContext* c) const;
  };
  struct FrameFree {
    void operator()(AVFrame* f) const;
  };
  struct PacketFree {
    void operator()(AVPacket* p) const;
  };

  // Every field: event-loop thread only.
  std::unique_ptr<AVCodecContext, ContextFree> encoder_;  // none before the first mode
  std::unique_ptr<AVFrame, FrameFree> picture_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  const int64_t bitsPerSecond_;
  const int slices_;
  VideoMode mode_;
  int64_t pts_ = 0;        // frames given to the current encoder
  bool forceKey_ = false;  // the next frame must be a key frame
  bool flash_ = false;     // the next frame is plain white
};

}  // namespace zelvo::phone
