// What a link streams: the payloads of its video and audio packets. The link
// paces the packets and wraps each payload in a VideoPacket or AudioPacket; a
// source only produces the bytes, so encoders and placeholders are
// interchangeable. All calls come from the simulator's event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "PhoneMessages.h"
#include "PhoneOptions.h"

namespace zelvo::phone {

struct EncodedPayload {
  Bytes bytes;            // empty when `error` says why
  bool keyFrame = false;  // video: decodable without the frames before it
  std::string error;
  // Video: what identifies the picture to a reader of the camera, -1 where
  // the source cannot tell. `frameCode` is the number its frame code
  // (FrameCode.h) shows; `filePicture` its index in a replayed file (whose
  // pictures carry whatever they were recorded with: a recording of the
  // simulator's own patterns shows picture i's code as i).
  int64_t frameCode = -1;
  int64_t filePicture = -1;
};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // The engine asked for `mode` (each FormatRequest); the next frame follows
  // it. An empty answer means accepted; otherwise it says why the mode cannot
  // be produced, and the source goes on as it was.
  virtual std::string Configure(const VideoMode& mode) = 0;
  // The payload of frame `frameNumber`, counted from 0 on each link.
  virtual EncodedPayload NextVideoFrame(uint64_t frameNumber) = 0;
  // Whether the source can paint the next frame white instead (a lip-sync
  // mark); `FlashNextFrame` then makes it so.
  virtual bool CanFlash() const { return false; }
  virtual void FlashNextFrame() {}
};

// One audio packet's payload per call, each the next 20 ms of sound.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual EncodedPayload NextAudioPacket() = 0;
  // Rewrites each packet's samples before they are encoded (lip-sync marks);
  // an empty function leaves them as they are.
  void SetShaper(std::function<void(std::span<int16_t>)> shaper) { shaper_ = std::move(shaper); }

 protected:
  std::function<void(std::span<int16_t>)> shaper_;
};

// Make fresh sources for each new link. An empty audio factory means no sound.
using MediaSourceFactory = std::function<std::unique_ptr<MediaSource>()>;
using AudioSourceFactory = std::function<std::unique_ptr<AudioSource>()>;

}  // namespace zelvo::phone
