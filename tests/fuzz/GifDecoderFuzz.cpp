// libFuzzer entry point for the GIF decoder: any bytes must decode without
// reading or writing out of bounds (AddressSanitizer watches), and what comes
// out must be consistent with the logical screen it reports.
// Seeded with the files of two GIF writers, the idle animation and
// gif-corpus/ (small inputs earlier runs found that reach further into the
// decoder, kept by `-merge=1 -max_len=600`); new inputs go to the first folder:
//   mkdir -p corpus && build-fuzz/bin/fuzz-gif -max_total_time=600 corpus \
//       tests/fuzz/gif-corpus tests/data/gif assets
#include <cstddef>
#include <cstdint>

#include "output/GifDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelvo::output::GifDecoder;
  zelvo::output::GifAnimation gif = GifDecoder::DecodeAll(data, size);
  if (gif.width < 0 || gif.width > GifDecoder::kMaxScreenSide || gif.height < 0 ||
      gif.height > GifDecoder::kMaxScreenSide) {
    __builtin_trap();
  }
  const size_t pictureBytes = static_cast<size_t>(gif.width) * static_cast<size_t>(gif.height) * 4;
  size_t total = 0;
  for (const auto& snapshot : gif.snapshots) {
    if (snapshot.rgba.size() != pictureBytes || snapshot.delayMs < 0) __builtin_trap();
    total += pictureBytes + GifDecoder::kSnapshotOverhead;
  }
  if (total > GifDecoder::kMaxSnapshotBytes) __builtin_trap();
  return 0;
}
