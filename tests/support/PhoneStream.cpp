#include "support/PhoneStream.h"

extern "C" {
#include <libavutil/log.h>
}

#include "phone/H264MediaSource.h"

namespace zelvo::test {

std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count) {
  std::vector<std::vector<uint8_t>> packets;
  av_log_set_level(AV_LOG_QUIET);
  phone::H264MediaSource source;
  phone::VideoMode mode;
  mode.width = static_cast<uint32_t>(width);
  mode.height = static_cast<uint32_t>(height);
  mode.fps = fps;
  if (width <= 0 || height <= 0 || !source.Configure(mode).empty()) return packets;
  for (int i = 0; i < count; ++i) {
    phone::EncodedPayload frame = source.NextVideoFrame(static_cast<uint64_t>(i));
    if (!frame.error.empty()) return {};
    packets.push_back(std::move(frame.bytes));
  }
  return packets;
}

}  // namespace zelvo::test
