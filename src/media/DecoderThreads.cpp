#include "media/DecoderThreads.h"

#include <algorithm>
#include <cmath>

namespace zelvo::media {

AccessUnitShape ScanAccessUnit(const uint8_t* bytes, size_t length) {
  AccessUnitShape shape;
  bool sps = false, pps = false;
  size_t i = 0;
  while (i + 3 < length) {
    // A start code is 00 00 01 (or 00 00 00 01, whose last three bytes match).
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
      ++i;
      continue;
    }
    size_t start = i > 0 && bytes[i - 1] == 0 ? i - 1 : i;
    const int type = bytes[i + 3] & 0x1f;
    if (type == 1 || type == 5) {
      if (shape.slices == 0 && sps && pps) {
        shape.parameterSets = true;
        shape.parameterSetsEnd = start;
      }
      ++shape.slices;
      if (type == 5) shape.idr = true;
      // Only a new sequence needs its slices counted: the scan of an
      // ordinary picture, every packet, ends at its first slice.
      if (type == 1 && !shape.idr) break;
    } else if (type == 7) {
      sps = true;
    } else if (type == 8) {
      pps = true;
    }
    i += 4;
  }
  return shape;
}

ThreadPlan ChooseThreadPlan(const StreamLoad& load) {
  const int cores = static_cast<int>(std::max(1u, load.cores));
  const bool busy = load.interval > 0 && load.serialDecode > kBusyShare * load.interval;
  if (cores > 1 && busy) {
    // Each of N frame threads has N intervals for its picture: enough of
    // them that one picture's decoding fits within the busy share.
    int n = static_cast<int>(std::ceil(load.serialDecode / (kBusyShare * load.interval)));
    n = std::clamp(n, 2, std::min(kMaxFrameThreads, cores));
    return {ThreadPlan::kFrame, n};
  }
  if (load.slices > 1 && cores > 1) {
    return {ThreadPlan::kSlice, std::min({load.slices, kMaxSliceThreads, cores})};
  }
  return {ThreadPlan::kOne, 1};
}

}  // namespace zelvo::media
