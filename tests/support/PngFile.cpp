/*
 * Walks the chunks of a PNG held in memory, gathers the IDAT data and inflates it to check the row
 * layout, then decodes the whole file again with libavcodec for the pixels. The header fields must
 * be filled in before Decode runs, because it compares the decoded frame with them. The first
 * check that fails ends the reading with its reason in `error`.
 */
#include "support/PngFile.h"

#include <zlib.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace zelvo::test {
namespace {

// The bytes 0, 0, 1, 0 give 256. The casts come before the shifts because a top byte of 128 or
// more would not fit a signed int.
uint32_t BigEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// The pixels through libavcodec; an error text when it refuses the file.
std::string Decode(const std::string& file, PngPicture* png) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (codec == nullptr) return "no PNG decoder in libavcodec";
  std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
  if (!context || avcodec_open2(context.get(), codec, nullptr) < 0)
    return "cannot open the decoder";
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // av_new_packet adds the padding that decoders may read beyond the data, which the string's own
  // buffer does not promise.
  if (!packet || av_new_packet(packet.get(), static_cast<int>(file.size())) < 0) {
    return "no memory for the packet";
  }
  std::memcpy(packet->data, file.data(), file.size());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame || avcodec_send_packet(context.get(), packet.get()) < 0 ||
      avcodec_receive_frame(context.get(), frame.get()) < 0) {
    return "libavcodec cannot decode it";
  }
  const bool alpha = frame->format == AV_PIX_FMT_RGBA;
  if (!alpha && frame->format != AV_PIX_FMT_RGB24) return "decoded to neither RGB nor RGBA";
  if (static_cast<uint32_t>(frame->width) != png->width ||
      static_cast<uint32_t>(frame->height) != png->height || alpha != png->alpha) {
    return "decoded to another size or kind than IHDR says";
  }
  const size_t row = static_cast<size_t>(frame->width) * (alpha ? 4 : 3);
  png->pixels.resize(row * frame->height);
  for (int y = 0; y < frame->height; ++y) {
    // linesize may be larger than the row because of alignment, so rows are copied singly and end
    // up packed: a 3-pixel RGB row takes 9 bytes.
    std::memcpy(png->pixels.data() + row * y, frame->data[0] + frame->linesize[0] * y, row);
  }
  return "";
}

}  // namespace

PngPicture ReadPng(const std::string& file) {
  PngPicture png;
  auto fail = [&png](const std::string& why) {
    png.error = why;
    return png;
  };
  if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) {
    return fail("no PNG signature");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  std::vector<uint8_t> compressed;
  bool header = false;
  for (size_t at = 8;;) {
    // 12 is the length, type and CRC fields of 4 bytes each. `at` never passes the file's end, so
    // the subtraction cannot wrap; a file that stops without IEND fails here with 0 bytes left.
    if (file.size() - at < 12) return fail("a chunk is cut short");
    uint32_t length = BigEndian(bytes + at);
    // Compared by subtraction, so a huge length field cannot overflow a sum and slip through.
    if (file.size() - at - 12 < length) return fail("a chunk is cut short");
    std::string type = file.substr(at + 4, 4);
    const uint8_t* data = bytes + at + 8;
    // The CRC covers the type and the data but not the length field, hence the start at `at + 4`
    // and the 4 extra bytes.
    if (crc32(0, bytes + at + 4, length + 4) != BigEndian(data + length)) {
      return fail("wrong CRC in " + type);
    }
    at += 12 + length;
    if (!header && type != "IHDR") return fail("the first chunk is " + type);
    if (type == "IHDR") {
      if (header || length != 13) return fail("a bad IHDR");
      header = true;
      png.width = BigEndian(data);
      png.height = BigEndian(data + 4);
      // Colour type 2: RGB, 6: RGBA.
      if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[10] != 0 || data[11] != 0 ||
          data[12] != 0) {
        return fail("not 8-bit RGB or RGBA without interlace");
      }
      png.alpha = data[9] == 6;
    } else if (type == "IDAT") {
      compressed.insert(compressed.end(), data, data + length);
      ++png.idatChunks;
    } else if (type == "IEND") {
      if (at != file.size()) return fail("bytes after IEND");
      break;
    } else if ((type[0] & 0x20) == 0) {
      return fail("an unknown critical chunk " + type);
    }
  }
  // A filter byte, then the row.
  size_t expected = (static_cast<size_t>(png.width) * (png.alpha ? 4 : 3) + 1) * png.height;
  // One byte more than the rows need, so that extra data shows as a wrong size.
  std::vector<uint8_t> rows(expected + 1);
  // On input the room in `rows`, on output the bytes written. A 2x2 RGB picture needs (2 * 3 + 1)
  // * 2 = 14, so 13 or 15 is refused.
  uLongf size = rows.size();
  if (uncompress(rows.data(), &size, compressed.data(), compressed.size()) != Z_OK ||
      size != expected) {
    return fail("IDAT does not inflate to the rows");
  }
  // For that 2x2 picture the stride is 7 and the filter bytes sit at 0 and 7. The height of 0 is
  // replaced only to avoid dividing by it.
  const size_t stride = expected / (png.height == 0 ? 1 : png.height);
  for (size_t y = 0; y < png.height; ++y) {
    if (rows[y * stride] > 4) return fail("filter type " + std::to_string(rows[y * stride]));
  }
  std::string decoded = Decode(file, &png);
  if (!decoded.empty()) return fail(decoded);
  return png;
}

}  // namespace zelvo::test
