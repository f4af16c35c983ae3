// The phone simulator's video stream made inside a test or benchmark by the
// simulator's own encoder (tools/phone/H264MediaSource): its test pattern in
// libx264's baseline profile, one Annex B access unit per frame; or its busy
// pattern held to a bit rate, as `zelvo-phone --bitrate` streams it. Any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::test {

// Frames 0 .. count - 1 of a width x height stream at `fps`, the test
// pattern (`bitsPerSecond` 0) or the busy pattern at that rate, in `slices`
// slices a picture; empty when libx264 is missing or refuses the size.
std::vector<std::vector<uint8_t>> EncodePhoneStream(int width, int height, float fps, int count,
                                                    int64_t bitsPerSecond = 0, int slices = 1);

// Writes the access units one after the other, as a raw Annex B file
// (`.h264`) holds them. False when the file cannot be written.
bool WriteAnnexBFile(const std::string& path, const std::vector<std::vector<uint8_t>>& units);

}  // namespace zelvo::test
