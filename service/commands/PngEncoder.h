// Encodes an 8-bit RGB picture as a PNG file's bytes: IHDR, the deflated
// rows (filter type 0) in IDAT chunks, IEND, each chunk with its CRC. Any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zelvo::devices {

// Fills `rgb` with row `y` (0 the top): width × 3 bytes R, G, B.
using RgbRowSource = std::function<void(uint32_t y, uint8_t* rgb)>;

// The PNG of a width × height picture whose rows come from `rowAt`, asked
// for in order, each once. Empty when a side is 0 or above 65,535, or when
// deflate fails (memory).
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const RgbRowSource& rowAt);

}  // namespace zelvo::devices
