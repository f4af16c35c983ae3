/*
 * Drives the simulator's encoder frame by frame into memory and writes such packets to a file back
 * to back.
 */
#include "support/PhoneStream.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <memory>

#include "phone/H264MediaSource.h"

namespace zelvo::test {

std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count,
                                                    int64_t bitsPerSecond, int slices) {
  std::vector<std::vector<uint8_t>> packets;
  av_log_set_level(AV_LOG_QUIET);
  phone::H264MediaSource source(bitsPerSecond, slices);
  phone::VideoMode mode;
  mode.width = static_cast<uint32_t>(width);
  mode.height = static_cast<uint32_t>(height);
  mode.fps = fps;
  if (width <= 0 || height <= 0 || !source.Configure(mode).empty()) return packets;
  for (int i = 0; i < count; ++i) {
    phone::EncodedPayload frame = source.NextVideoFrame(static_cast<uint64_t>(i));
    // One failed frame discards the packets before it, so the caller gets the whole stream or
    // nothing.
    if (!frame.error.empty()) return {};
    packets.push_back(std::move(frame.bytes));
  }
  return packets;
}

bool WriteAnnexBFile(const std::string& path, const std::vector<std::vector<uint8_t>>& units) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return false;
  for (const auto& unit : units) {
    if (std::fwrite(unit.data(), 1, unit.size(), file.get()) != unit.size()) return false;
  }
  // release() keeps the unique_ptr from closing the file a second time. The result counts, since
  // buffered bytes may reach the disk only here and a full disk would show now.
  return std::fclose(file.release()) == 0;
}

}  // namespace zelvo::test
