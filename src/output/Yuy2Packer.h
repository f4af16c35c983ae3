// Packs a decoded YUV 4:2:0 picture into YUYV 4:2:2 rows of the same size:
// each pair of luma samples takes the chroma pair of its 2 x 2 block, with no
// filtering, byte for byte what libswscale's unscaled conversion gives, at
// less than half its cost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::output {

// Any thread. `width` must be even and positive; `planes` are Y, U and V
// with their line sizes (U and V have (height + 1) / 2 rows of width / 2
// samples). Writes exactly 2 x width bytes to each of `height` rows of
// `out`, `outStride` bytes apart.
void PackYuy2(const uint8_t* const planes[3], const int lineSizes[3], int width, int height,
              uint8_t* out, ptrdiff_t outStride);

}  // namespace zelvo::output
