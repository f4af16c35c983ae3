#include "PreviewPicture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "formats/PngEncoder.h"

namespace zelvo::host {
namespace {

constexpr uint32_t kFormatA8R8G8B8 = 21;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

// False with `error` when the surface's pixels cannot be read as it describes them.
bool Readable(const PreviewSurface& s, std::string* error) {
  if (s.pixels != nullptr && s.width != 0 && s.height != 0 && s.width <= formats::kMaxPngSide &&
      s.height <= formats::kMaxPngSide && s.pitch >= 0 &&
      static_cast<uint64_t>(s.pitch) >= static_cast<uint64_t>(s.width) * 4) {
    return true;
  }
  *error = "the surface has no readable pixels (" + std::to_string(s.width) + "x" +
           std::to_string(s.height) + ", pitch " + std::to_string(s.pitch) + ")";
  return false;
}

// Row `y` of the surface as R, G, B (and A when `alpha`) bytes.
void SurfaceRow(const PreviewSurface& s, uint32_t y, bool alpha, uint8_t* to) {
  const uint8_t* from = s.pixels + static_cast<size_t>(y) * static_cast<size_t>(s.pitch);
  const size_t channels = alpha ? 4 : 3;
  for (uint32_t x = 0; x < s.width; ++x, from += 4, to += channels) {
    to[0] = from[2];
    to[1] = from[1];
    to[2] = from[0];
    if (alpha) to[3] = from[3];
  }
}

// Replaces the file at `path` with what `write` puts into it; false with
// `error` when it cannot be opened, written or closed.
template <typename Write>
bool WriteFile(const std::string& path, std::string* error, Write write) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "wb"));
  bool written = file && write(file.get()) && ferror(file.get()) == 0;
  // Closed here rather than by the holder, so a failed flush is seen.
  if (file) written = fclose(file.release()) == 0 && written;
  if (!written) *error = "cannot write " + path + ": " + strerror(errno);
  return written;
}

}  // namespace

std::vector<uint8_t> EncodePng(const PreviewSurface& s, std::string* error) {
  if (!Readable(s, error)) return {};
  const bool alpha = s.format == kFormatA8R8G8B8;
  return formats::EncodePng(
      s.width, s.height, alpha ? formats::PngColour::kRgba : formats::PngColour::kRgb,
      [&](uint32_t y, uint8_t* row) { SurfaceRow(s, y, alpha, row); }, error);
}

bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error) {
  std::vector<uint8_t> png = EncodePng(surface, error);
  if (png.empty()) return false;
  return WriteFile(path, error, [&](FILE* file) {
    return fwrite(png.data(), 1, png.size(), file) == png.size();
  });
}

bool WritePpm(const PreviewSurface& s, const std::string& path, std::string* error) {
  if (!Readable(s, error)) return false;
  return WriteFile(path, error, [&](FILE* file) {
    if (fprintf(file, "P6\n%u %u\n255\n", s.width, s.height) < 0) return false;
    std::vector<uint8_t> row(static_cast<size_t>(s.width) * 3);
    for (uint32_t y = 0; y < s.height; ++y) {
      SurfaceRow(s, y, false, row.data());
      if (fwrite(row.data(), 1, row.size(), file) != row.size()) return false;
    }
    return true;
  });
}

}  // namespace zelvo::host
