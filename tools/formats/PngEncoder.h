// The programs' one PNG encoder (the device service's grab, the host's
// preview picture): libavcodec's, for 8-bit RGB or RGBA pictures, not
// interlaced. Any thread; each call is independent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelvo::formats {

enum class PngColour { kRgb, kRgba };

// Fills `row` with row `y` (0 the top): width × 3 bytes R, G, B, or
// width × 4 bytes R, G, B, A.
using PngRowSource = std::function<void(uint32_t y, uint8_t* row)>;

// The largest side encoded: PNG allows 2^31 - 1, but a picture that large
// is a mistake, not a camera frame or a preview.
inline constexpr uint32_t kMaxPngSide = 65535;

// The PNG file of a width × height picture whose rows come from `rowAt`,
// asked for in order, each once. Empty, with `error` saying why, when a side
// is 0 or above kMaxPngSide, or the encoder fails (memory).
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, PngColour colour,
                               const PngRowSource& rowAt, std::string* error);

}  // namespace zelvo::formats
