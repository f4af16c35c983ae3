// The phone simulator's video stream made inside a test or benchmark: its
// test pattern encoded with the simulator's encoder settings (libx264,
// baseline, preset ultrafast, tune zerolatency, constant quality 23, one
// thread, SPS and PPS before every key frame, a key frame every two
// seconds), one Annex B access unit per frame. Any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zelvo::test {

// Frames 0 .. count - 1 of a width x height stream at `fps`; empty when
// libx264 is missing or refuses the size.
std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count);

}  // namespace zelvo::test
