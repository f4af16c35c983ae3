#include "commands/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zelvo::devices {
namespace {

constexpr uint32_t kMaxSide = 65535;
// IDAT chunks are cut at this size: any size is valid, and smaller chunks
// keep a reader's buffers small.
constexpr size_t kIdatBytes = 1 << 20;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void PutBigEndian(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

// Length, type, data, and the CRC of type and data.
void AppendChunk(std::vector<uint8_t>* out, const char (&type)[5], const uint8_t* data,
                 size_t size) {
  PutBigEndian(out, static_cast<uint32_t>(size));
  size_t typeAt = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data, data + size);
  uLong crc = crc32(0L, out->data() + typeAt, static_cast<uInt>(4 + size));
  PutBigEndian(out, static_cast<uint32_t>(crc));
}

struct DeflateEnd {
  void operator()(z_stream* stream) const { deflateEnd(stream); }
};

// The zlib stream of every row, each behind its filter byte 0.
bool DeflateRows(uint32_t width, uint32_t height, const RgbRowSource& rowAt,
                 std::vector<uint8_t>* compressed) {
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  std::unique_ptr<z_stream, DeflateEnd> ender(&stream);
  std::vector<uint8_t> row(1 + static_cast<size_t>(width) * 3);
  std::vector<uint8_t> buffer(64 * 1024);
  for (uint32_t y = 0; y < height; ++y) {
    row[0] = 0;  // filter type None
    rowAt(y, row.data() + 1);
    stream.next_in = row.data();
    stream.avail_in = static_cast<uInt>(row.size());
    int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
    int result = Z_OK;
    // Until this row is all taken in (and, after the last, the stream has ended).
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) return false;
      compressed->insert(compressed->end(), buffer.data(),
                         buffer.data() + (buffer.size() - stream.avail_out));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const RgbRowSource& rowAt) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return {};
  std::vector<uint8_t> compressed;
  if (!DeflateRows(width, height, rowAt, &compressed)) return {};

  std::vector<uint8_t> png(kSignature, kSignature + sizeof kSignature);
  std::vector<uint8_t> header;
  PutBigEndian(&header, width);
  PutBigEndian(&header, height);
  // Bit depth 8, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  AppendChunk(&png, "IHDR", header.data(), header.size());
  for (size_t at = 0; at < compressed.size(); at += kIdatBytes) {
    AppendChunk(&png, "IDAT", compressed.data() + at, std::min(kIdatBytes, compressed.size() - at));
  }
  AppendChunk(&png, "IEND", nullptr, 0);
  return png;
}

}  // namespace zelvo::devices
