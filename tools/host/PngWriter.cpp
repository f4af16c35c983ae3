/*
 * Checks that a surface's size and pitch describe readable rows, then has the shared encoder pull
 * them one by one through a callback that reorders the bytes. The finished PNG is held in memory
 * before the target file is opened, so a surface that cannot be encoded leaves an existing file
 * untouched.
 */
#include "PngWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "formats/PngEncoder.h"

namespace zelvo::host {
namespace {

constexpr uint32_t kFormatA8R8G8B8 = 21;

}  // namespace

std::vector<uint8_t> EncodePng(const PreviewSurface& s, std::string* error) {
  // The sign of `pitch` is tested before the cast, which would turn a negative value into a huge
  // one and pass. A surface 100 pixels wide needs a pitch of at least 400.
  if (s.pixels == nullptr || s.width == 0 || s.height == 0 || s.width > formats::kMaxPngSide ||
      s.height > formats::kMaxPngSide || s.pitch < 0 ||
      static_cast<uint64_t>(s.pitch) < static_cast<uint64_t>(s.width) * 4) {
    *error = "the surface has no readable pixels (" + std::to_string(s.width) + "x" +
             std::to_string(s.height) + ", pitch " + std::to_string(s.pitch) + ")";
    return {};
  }
  const bool alpha = s.format == kFormatA8R8G8B8;
  const size_t channels = alpha ? 4 : 3;
  return formats::EncodePng(
      s.width, s.height, alpha ? formats::PngColour::kRgba : formats::PngColour::kRgb,
      [&](uint32_t y, uint8_t* to) {
        const uint8_t* from = s.pixels + static_cast<size_t>(y) * static_cast<size_t>(s.pitch);
        for (uint32_t x = 0; x < s.width; ++x, from += 4, to += channels) {
          to[0] = from[2];
          to[1] = from[1];
          to[2] = from[0];
          if (alpha) to[3] = from[3];
        }
      },
      error);
}

bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error) {
  std::vector<uint8_t> png = EncodePng(surface, error);
  if (png.empty()) return false;
  struct Closer {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "wb"));
  if (!file) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  // A failed flush shows only in the result of fclose. release() gives the file up first, so
  // Closer does not close it twice; after a short write it still does.
  if (fwrite(png.data(), 1, png.size(), file.get()) != png.size() || fclose(file.release()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace zelvo::host
