// Video for the link from an H.264 file, as a phone replays a recording:
// a raw Annex B stream or any container libavformat reads (MP4, Matroska,
// ...), read whole at start and sent picture by picture, looped. Packets of
// a container go through libavcodec's h264_mp4toannexb filter, which makes
// Annex B of them with the container's SPS and PPS before each key frame, as
// the link carries them; a raw stream passes as it is. Each FormatRequest starts the file again at
// its first key frame, so a decoder that starts then can decode what follows; the link paces the
// pictures at the requested rate, which the phone offers as the file's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MediaSource.h"

namespace zelvo::phone {

struct VideoFile {
  uint32_t width = 0, height = 0;
  float fps = 0;                // the stream's frame rate; 30 when the file names none
  std::vector<Bytes> pictures;  // access units in decoding order, a key frame first
  std::vector<bool> keyFrame;   // one per picture
};

// Reads `path` whole. Null with `error` saying why when it cannot be read,
// holds no H.264 video, no key frame, or a picture too large for one message.
std::shared_ptr<const VideoFile> LoadVideoFile(const std::string& path, std::string* error);

class H264FileSource : public MediaSource {
 public:
  explicit H264FileSource(std::shared_ptr<const VideoFile> file) : file_(std::move(file)) {}

  // Only the file's own size; any frame rate.
  std::string Configure(const VideoMode& mode) override;
  EncodedPayload NextVideoFrame(uint64_t frameNumber) override;

 private:
  const std::shared_ptr<const VideoFile> file_;
  size_t next_ = 0;  // event-loop thread only: the picture sent next
};

}  // namespace zelvo::phone
