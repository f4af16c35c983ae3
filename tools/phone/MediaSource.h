// What a link streams: the payloads of its video packets. The link paces the
// frames and wraps each payload in a VideoPacket; a source only produces the
// bytes, so a real encoder can replace the placeholder without touching the
// link. All calls come from the simulator's event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "PhoneMessages.h"
#include "PhoneOptions.h"

namespace zelvo::phone {

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // The engine asked for `mode` (each FormatRequest); the next frame follows it.
  virtual void Configure(const VideoMode& mode) = 0;
  // The payload of frame `frameNumber`, counted from 0 on each link.
  virtual Bytes NextVideoFrame(uint64_t frameNumber) = 0;
};

// Makes a fresh source for each new link.
using MediaSourceFactory = std::function<std::unique_ptr<MediaSource>()>;

}  // namespace zelvo::phone
