// A short H.264 stream made with libx264 through libavcodec, for tests that
// need real pictures to decode: one Annex B access unit per packet.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo::test {

// `count` pictures of width x height; picture i has luma 16 + 8 * (i % 25)
// everywhere. Baseline, no B-frames, zero latency: every packet yields its
// picture at once. Empty when the encoder is missing.
std::vector<std::vector<uint8_t>> EncodeH264(int width, int height, int count);

}  // namespace zelvo::test
