// The one PNG reader of the tests: checks a file's structure strictly (the
// signature, every chunk's CRC, IHDR first, IEND last with nothing after it,
// no unknown critical chunk, IDAT inflating to exactly the rows, each with a
// known filter) and takes
// its pixels from libavcodec's PNG decoder. 8-bit RGB or RGBA, no interlace:
// what the service's and the host's PNG writers make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvo::test {

struct PngPicture {
  uint32_t width = 0, height = 0;
  bool alpha = false;           // RGBA rather than RGB
  std::vector<uint8_t> pixels;  // rows of R, G, B (, A), top row first
  int idatChunks = 0;
  std::string error;  // empty when the file could be read
};

PngPicture ReadPng(const std::string& file);

}  // namespace zelvo::test
