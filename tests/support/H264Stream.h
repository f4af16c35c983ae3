// A short H.264 stream made with libx264 through libavcodec, for tests that
// need real pictures to decode: one Annex B access unit per packet.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo::test {

// `count` pictures of width x height; picture i has luma 16 + 8 * (i % 25)
// everywhere, in one slice. Baseline, no B-frames, zero latency: every packet yields its
// picture at once. With `bFrames`, main profile with that many B-frames, so
// the decoder holds pictures back and returns them out of packet order.
// `pictureOf`, when given, receives for each packet the index of the picture
// it carries. Empty when the encoder is missing.
std::vector<std::vector<uint8_t>> EncodeH264(int width, int height, int count, int bFrames = 0,
                                             std::vector<int>* pictureOf = nullptr);

}  // namespace zelvo::test
