#include "PlaceholderMediaSource.h"

#include "link/WireFormat.h"

namespace zelvo::phone {

EncodedPayload PlaceholderMediaSource::NextVideoFrame(uint64_t frameNumber) {
  Bytes payload(12);
  link::PutU32(payload.data(), static_cast<uint32_t>(frameNumber));
  link::PutU32(payload.data() + 4, mode_.width);
  link::PutU32(payload.data() + 8, mode_.height);
  // Every placeholder frame stands on its own.
  return {std::move(payload), true, {}};
}

}  // namespace zelvo::phone
