#include "output/Yuy2Packer.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZELVO_PACK_SSE2 1
#endif

namespace zelvo::output {
namespace {

// One row: Y0 U Y1 V for each pair of pixels. `Streaming` rows start on a
// 16-byte boundary and are written past the caches: the frame is read next by
// another process, and a 1080p frame of a few cameras' slots does not stay in
// the cache anyway, so loading each line before overwriting it only costs.
template <bool Streaming>
void PackRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, uint8_t* out) {
  int x = 0;
#if defined(ZELVO_PACK_SSE2)
  const auto store = [](__m128i* to, __m128i value) {
    if constexpr (Streaming) {
      _mm_stream_si128(to, value);
    } else {
      _mm_storeu_si128(to, value);
    }
  };
  // 32 pixels a step: the chroma pairs interleaved first, then each half
  // with its 16 luma samples.
  for (; x + 32 <= width; x += 32) {
    const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16));
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m128i low = _mm_unpacklo_epi8(us, vs);
    const __m128i high = _mm_unpackhi_epi8(us, vs);
    __m128i* to = reinterpret_cast<__m128i*>(out + 2 * x);
    store(to, _mm_unpacklo_epi8(y0, low));
    store(to + 1, _mm_unpackhi_epi8(y0, low));
    store(to + 2, _mm_unpacklo_epi8(y1, high));
    store(to + 3, _mm_unpackhi_epi8(y1, high));
  }
#endif
  for (; x + 2 <= width; x += 2) {
    out[2 * x] = y[x];
    out[2 * x + 1] = u[x / 2];
    out[2 * x + 2] = y[x + 1];
    out[2 * x + 3] = v[x / 2];
  }
}

}  // namespace

void PackYuy2(const uint8_t* const planes[3], const int lineSizes[3], int width, int height,
              uint8_t* out, ptrdiff_t outStride) {
  const bool aligned = reinterpret_cast<uintptr_t>(out) % 16 == 0 && outStride % 16 == 0;
  for (int row = 0; row < height; ++row) {
    const ptrdiff_t chromaRow = row / 2;
    const uint8_t* y = planes[0] + row * static_cast<ptrdiff_t>(lineSizes[0]);
    const uint8_t* u = planes[1] + chromaRow * lineSizes[1];
    const uint8_t* v = planes[2] + chromaRow * lineSizes[2];
    if (aligned) {
      PackRow<true>(y, u, v, width, out + row * outStride);
    } else {
      PackRow<false>(y, u, v, width, out + row * outStride);
    }
  }
#if defined(ZELVO_PACK_SSE2)
  // Streaming stores are weakly ordered: they must be visible before the
  // caller marks the frame ready for another thread or process.
  if (aligned) _mm_sfence();
#endif
}

}  // namespace zelvo::output
