// The phone simulator's video stream made inside a test or benchmark by the
// simulator's own encoder (tools/phone/H264MediaSource): its test pattern in
// libx264's baseline profile, one Annex B access unit per frame. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo::test {

// Frames 0 .. count - 1 of a width x height stream at `fps`; empty when
// libx264 is missing or refuses the size.
std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count);

}  // namespace zelvo::test
