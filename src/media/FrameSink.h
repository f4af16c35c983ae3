// Where the video decoder hands each decoded picture.
#pragma once

namespace zelvo::media {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Decoder thread, after every packet, whether or not a picture became ready.
  virtual void OnPictureDecoded() = 0;
};

}  // namespace zelvo::media
