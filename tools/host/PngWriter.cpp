/*
 * Turns a surface of four bytes per pixel into a PNG held in memory, which WritePng then saves.
 * Rows are reordered one at a time and fed through a single zlib stream, whose output gathers in a
 * string because a chunk states its length before its data. `png` is assigned only once
 * compression has succeeded, so a failed encode leaves it as it was.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace zelvo::host {
namespace {

constexpr uint32_t kFormatA8R8G8B8 = 21;
constexpr uint8_t kColourRgb = 2;
constexpr uint8_t kColourRgba = 6;
constexpr uint8_t kFilterNone = 0;
// PNG allows sides up to 2^31 - 1; rows must also fit one zlib input call.
constexpr uint32_t kMaxSide = 1u << 16;

// Most significant byte first, as PNG stores its integers: 1024 (0x400) becomes 00 00 04 00.
void AppendBigEndian(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// The CRC covers the four type bytes and the data, while the length counts the data alone: IEND
// has length 0 but a CRC over its four letters.
void AppendChunk(std::string* out, const char type[4], const std::string& data) {
  AppendBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string typed(type, 4);
  typed += data;
  out->append(typed);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
  AppendBigEndian(out, static_cast<uint32_t>(crc));
}

struct DeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};

}  // namespace

bool EncodePng(const PreviewSurface& s, std::string* png, std::string* error) {
  // A row of 100 pixels needs a pitch of at least 400. A negative pitch is refused first, since
  // the cast to unsigned would make it look huge.
  if (s.pixels == nullptr || s.width == 0 || s.height == 0 || s.width > kMaxSide ||
      s.height > kMaxSide || s.pitch < 0 ||
      static_cast<uint64_t>(s.pitch) < static_cast<uint64_t>(s.width) * 4) {
    *error = "the surface has no readable pixels (" + std::to_string(s.width) + "x" +
             std::to_string(s.height) + ", pitch " + std::to_string(s.pitch) + ")";
    return false;
  }
  const bool alpha = s.format == kFormatA8R8G8B8;
  const size_t channels = alpha ? 4 : 3;

  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
    *error = "cannot start zlib compression";
    return false;
  }
  // Set only after deflateInit has succeeded; from here on every return frees zlib's state.
  std::unique_ptr<z_stream, DeflateEnd> streamEnd(&stream);
  std::string compressed;
  std::vector<uint8_t> row(1 + size_t{s.width} * channels);
  std::vector<uint8_t> out(1 << 16);
  // The extra pass, with y equal to the height, feeds no row and only makes zlib finish the
  // stream.
  for (uint32_t y = 0; y <= s.height; ++y) {
    const bool last = y == s.height;
    if (!last) {
      // One filter byte, then the pixels as R, G, B (, A).
      row[0] = kFilterNone;
      const uint8_t* from = s.pixels + static_cast<size_t>(y) * static_cast<size_t>(s.pitch);
      uint8_t* to = row.data() + 1;
      for (uint32_t x = 0; x < s.width; ++x, from += 4, to += channels) {
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
        if (alpha) to[3] = from[3];
      }
      stream.next_in = row.data();
      stream.avail_in = static_cast<uInt>(row.size());
    }
    int result = Z_OK;
    // Room left in `out` means zlib has taken the whole row, so the next pass may overwrite the
    // row buffer.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) {
        *error = "zlib compression failed";
        return false;
      }
      compressed.append(reinterpret_cast<const char*>(out.data()), out.size() - stream.avail_out);
    } while (stream.avail_out == 0);
    if (last && result != Z_STREAM_END) {
      *error = "zlib compression did not finish";
      return false;
    }
  }

  std::string header;
  AppendBigEndian(&header, s.width);
  AppendBigEndian(&header, s.height);
  header.push_back(8);  // bits per channel
  header.push_back(static_cast<char>(alpha ? kColourRgba : kColourRgb));
  header.push_back(0);  // deflate
  header.push_back(0);  // adaptive filtering, with filter type 0 on every row
  header.push_back(0);  // not interlaced

  png->assign("\x89PNG\r\n\x1a\n", 8);
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", compressed);
  AppendChunk(png, "IEND", std::string());
  return true;
}

bool WritePng(const PreviewSurface& surface, const std::string& path, std::string* error) {
  std::string png;
  if (!EncodePng(surface, &png, error)) return false;
  struct Closer {
    void operator()(FILE* f) const { fclose(f); }
  };
  std::unique_ptr<FILE, Closer> file(fopen(path.c_str(), "wb"));
  if (!file) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  // fclose can report a write that failed late, so its result counts too. release() keeps Closer
  // from closing the file twice; after a short fwrite, Closer still closes it.
  if (fwrite(png.data(), 1, png.size(), file.get()) != png.size() || fclose(file.release()) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  return true;
}

}  // namespace zelvo::host
