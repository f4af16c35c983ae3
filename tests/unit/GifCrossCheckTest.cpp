// The GIF decoder against independent readers, on files that FFmpeg's and
// ImageMagick's GIF writers made (tests/data/gif; make-fixtures.sh there made
// them and ImageMagick's readings of them).
//
// libavcodec decodes every image of a file on its own, as a one-image file of
// the image's own size whose palette gives every index a colour of its own:
// that yields the image's colour indexes as an LZW and interlace reader that
// is not ours sees them. Composed by our rules (below) they must give our
// snapshots byte for byte.
//
// libavcodec also composes whole files, packet by packet as its GIF demuxer
// splits them. Its rules and ours differ in a few places; each is modelled
// here, the model is checked against what libavcodec outputs, and wherever the
// two sets of rules give the same pixel ours and libavcodec's must be equal.
//
// Ours:
//  - the canvas starts all zero (transparent black);
//  - a pixel in the image's transparent colour leaves the canvas as it is,
//    except with disposal 2, where it becomes the background colour (the
//    global table's entry at the background index) with alpha 0;
//  - nothing happens between images: disposal acts only while drawing;
//  - an image is de-interlaced by its own height and clipped to the screen.
// libavcodec's (5.1):
//  - the canvas starts as the opaque background colour when the first image
//    has no transparent colour and the file a global table, else as its
//    "transparent" stand-in, white with alpha 0;
//  - a pixel in the transparent colour leaves the canvas as it is;
//  - after an image with disposal 2, its rectangle (clipped) becomes white
//    with alpha 0 when the image had a transparent colour, else the opaque
//    background colour; after disposal 3 it gets back what it held before;
//  - an interlaced image that runs past the bottom is cut to the rows that
//    show before it is de-interlaced, by the cut height: its rows land out
//    of place.
//
// ImageMagick gives the delays (`identify`; libavcodec's pictures carry none,
// its demuxer reads them) and, for the files that use disposal 0 and 1 only,
// where its composition and ours agree, the composed frames
// (`convert -coalesce`).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "output/GifDecoder.h"
#include "support/TestEnvironment.h"

namespace zelvo::output {
namespace {

using Bytes = std::vector<uint8_t>;
using Picture = std::vector<uint8_t>;  // width × height × R, G, B, A, top row first

// ---- The test's own reading of a file's block structure --------------------

struct GifImage {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int localEntries = 0;  // 0: the global table
  Bytes localRgb;
  size_t dataBegin = 0, dataEnd = 0;  // minimum code size to terminator, inclusive
  size_t end = 0;                     // just past the image's data
  bool hasControl = false;
  int disposal = 0;
  bool transparent = false;
  int transparentIndex = 0;
  int delay = 0;  // hundredths of a second
};

struct GifFile {
  int width = 0, height = 0;
  int globalEntries = 0;  // 0: no global table
  Bytes globalRgb;
  int background = 0;
  std::vector<GifImage> images;
};

// Walks the blocks of a well-formed file; nullopt when it is not one.
std::optional<GifFile> Walk(const Bytes& b) {
  size_t at = 0;
  auto has = [&](size_t n) { return at + n <= b.size(); };
  auto u16 = [&](size_t p) { return b[p] | (b[p + 1] << 8); };
  auto subBlocks = [&]() {
    while (has(1)) {
      uint8_t n = b[at++];
      if (n == 0) return true;
      if (!has(n)) return false;
      at += n;
    }
    return false;
  };
  if (b.size() < 13 || std::memcmp(b.data(), "GIF", 3) != 0) return std::nullopt;
  GifFile file;
  file.width = u16(6);
  file.height = u16(8);
  const uint8_t packed = b[10];
  file.background = b[11];
  at = 13;
  if (packed & 0x80) {
    file.globalEntries = 1 << ((packed & 7) + 1);
    if (!has(3 * file.globalEntries)) return std::nullopt;
    file.globalRgb.assign(b.begin() + 13, b.begin() + 13 + 3 * file.globalEntries);
    at += 3 * file.globalEntries;
  }
  GifImage next;
  while (has(1)) {
    const uint8_t introducer = b[at++];
    if (introducer == 0x3B) return file;
    if (introducer == 0x21) {
      if (!has(2)) return std::nullopt;
      const uint8_t label = b[at];
      if (label == 0xF9 && b[at + 1] == 4 && has(6)) {
        next.hasControl = true;
        next.disposal = (b[at + 2] >> 2) & 7;
        next.transparent = (b[at + 2] & 1) != 0;
        next.delay = u16(at + 3);
        next.transparentIndex = b[at + 5];
      }
      ++at;
      if (!subBlocks()) return std::nullopt;
    } else if (introducer == 0x2C) {
      if (!has(9)) return std::nullopt;
      GifImage image = next;
      next = GifImage{};
      image.left = u16(at);
      image.top = u16(at + 2);
      image.width = u16(at + 4);
      image.height = u16(at + 6);
      const uint8_t flags = b[at + 8];
      image.interlaced = (flags & 0x40) != 0;
      at += 9;
      if (flags & 0x80) {
        image.localEntries = 1 << ((flags & 7) + 1);
        if (!has(3 * image.localEntries)) return std::nullopt;
        image.localRgb.assign(b.begin() + static_cast<ptrdiff_t>(at),
                              b.begin() + static_cast<ptrdiff_t>(at + 3 * image.localEntries));
        at += 3 * image.localEntries;
      }
      image.dataBegin = at++;
      if (!subBlocks()) return std::nullopt;
      image.dataEnd = image.end = at;
      file.images.push_back(std::move(image));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;  // no trailer
}

// R, G, B of an index in the table the image uses.
std::array<uint8_t, 3> Colour(const GifFile& file, const GifImage& image, int index) {
  const Bytes& table = image.localEntries > 0 ? image.localRgb : file.globalRgb;
  const int entries = image.localEntries > 0 ? image.localEntries : file.globalEntries;
  // Indexes past the table have no colour of their own; no writer uses them.
  EXPECT_LT(index, entries) << "index outside the colour table";
  if (index >= entries) return {0, 0, 0};
  return {table[3 * index], table[3 * index + 1], table[3 * index + 2]};
}

// The rows of an image in the order its data holds them.
std::vector<int> RowOrder(int height, bool interlaced) {
  std::vector<int> order;
  if (!interlaced) {
    for (int row = 0; row < height; ++row) order.push_back(row);
    return order;
  }
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int row = start[pass]; row < height; row += step[pass]) order.push_back(row);
  }
  return order;
}

// ---- libavcodec --------------------------------------------------------------

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// A decoded picture as R, G, B, A; libavcodec's GIF decoder gives B, G, R, A
// (AV_PIX_FMT_RGB32 on this byte order) and its PNG decoder RGBA or PAL8.
struct Decoded {
  int width = 0, height = 0;
  Picture rgba;
};

std::optional<Decoded> ToRgba(const AVFrame* f) {
  Decoded out{f->width, f->height, Picture(static_cast<size_t>(f->width) * f->height * 4)};
  // Where R, G, B and A sit in a four-byte pixel of each packed format.
  int r = 0, g = 0, b = 0, a = 0;
  switch (f->format) {
    case AV_PIX_FMT_BGRA:
      r = 2, g = 1, b = 0, a = 3;
      break;
    case AV_PIX_FMT_RGBA:
      r = 0, g = 1, b = 2, a = 3;
      break;
    case AV_PIX_FMT_ARGB:
      r = 1, g = 2, b = 3, a = 0;
      break;
    case AV_PIX_FMT_ABGR:
      r = 3, g = 2, b = 1, a = 0;
      break;
    case AV_PIX_FMT_PAL8:
      break;
    default:
      ADD_FAILURE() << "no conversion from "
                    << av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      return std::nullopt;
  }
  for (int y = 0; y < f->height; ++y) {
    const uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
    uint8_t* to = &out.rgba[static_cast<size_t>(y) * f->width * 4];
    for (int x = 0; x < f->width; ++x, to += 4) {
      if (f->format == AV_PIX_FMT_PAL8) {
        // The palette is 32-bit A, R, G, B words in this machine's byte order.
        uint32_t entry;
        std::memcpy(&entry, f->data[1] + 4 * row[x], 4);
        to[0] = static_cast<uint8_t>(entry >> 16);
        to[1] = static_cast<uint8_t>(entry >> 8);
        to[2] = static_cast<uint8_t>(entry);
        to[3] = static_cast<uint8_t>(entry >> 24);
      } else {
        const uint8_t* p = row + 4 * x;
        to[0] = p[r], to[1] = p[g], to[2] = p[b], to[3] = p[a];
      }
    }
  }
  return out;
}

// One decoder context; packets go in one at a time, each giving one picture.
class Libavcodec {
 public:
  explicit Libavcodec(AVCodecID id) {
    av_log_set_level(AV_LOG_QUIET);  // warnings about cut images are expected
    const AVCodec* codec = avcodec_find_decoder(id);
    if (codec == nullptr) return;
    context_.reset(avcodec_alloc_context3(codec));
    if (context_ && avcodec_open2(context_.get(), codec, nullptr) < 0) context_.reset();
  }
  bool Ok() const { return context_ != nullptr; }

  std::optional<Decoded> Decode(const uint8_t* data, size_t size) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
      return std::nullopt;
    }
    std::memcpy(packet->data, data, size);
    if (avcodec_send_packet(context_.get(), packet.get()) < 0) return std::nullopt;
    if (avcodec_receive_frame(context_.get(), frame.get()) < 0) return std::nullopt;
    return ToRgba(frame.get());
  }

 private:
  std::unique_ptr<AVCodecContext, ContextFree> context_;
};

void PutU16(Bytes& b, int value) {
  b.push_back(static_cast<uint8_t>(value & 0xFF));
  b.push_back(static_cast<uint8_t>(value >> 8));
}

// The colour indexes of one image (its width × height, top row first) as
// libavcodec decodes them: the image alone, at (0, 0) of a screen of its own
// size, from a 256-entry global table in which entry i is (i, 255 − i, i ^ 0x55),
// without its graphic control (so no index is transparent).
std::optional<std::vector<uint8_t>> LibavcodecIndexes(const Bytes& bytes, const GifImage& image) {
  Bytes one = {'G', 'I', 'F', '8', '9', 'a'};
  PutU16(one, image.width);
  PutU16(one, image.height);
  one.insert(one.end(), {0xF7, 0x00, 0x00});  // global table of 256, background 0
  for (int i = 0; i < 256; ++i) {
    one.insert(one.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i ^ 0x55)});
  }
  one.push_back(0x2C);
  for (int v : {0, 0, image.width, image.height}) PutU16(one, v);
  one.push_back(image.interlaced ? 0x40 : 0x00);
  one.insert(one.end(), bytes.begin() + static_cast<ptrdiff_t>(image.dataBegin),
             bytes.begin() + static_cast<ptrdiff_t>(image.dataEnd));
  one.push_back(0x3B);

  Libavcodec decoder(AV_CODEC_ID_GIF);
  if (!decoder.Ok()) return std::nullopt;
  std::optional<Decoded> d = decoder.Decode(one.data(), one.size());
  if (!d || d->width != image.width || d->height != image.height) return std::nullopt;
  std::vector<uint8_t> indexes(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < indexes.size(); ++i) {
    const uint8_t* p = &d->rgba[4 * i];
    // Every pixel must carry one of the table's colours: nothing left undecoded.
    if (p[1] != 255 - p[0] || p[2] != (p[0] ^ 0x55) || p[3] != 255) return std::nullopt;
    indexes[i] = p[0];
  }
  return indexes;
}

// libavcodec's composed pictures, one per image, fed as its GIF demuxer cuts
// the file: the first packet from the header to the end of the first image,
// every later one from there to the end of the next image.
std::vector<Picture> LibavcodecComposed(const Bytes& bytes, const GifFile& file) {
  std::vector<Picture> out;
  Libavcodec decoder(AV_CODEC_ID_GIF);
  if (!decoder.Ok()) return out;
  size_t from = 0;
  for (const GifImage& image : file.images) {
    std::optional<Decoded> d = decoder.Decode(bytes.data() + from, image.end - from);
    if (!d || d->width != file.width || d->height != file.height) break;
    out.push_back(std::move(d->rgba));
    from = image.end;
  }
  return out;
}

// ---- The two sets of composition rules, on libavcodec's indexes -------------

uint8_t* PixelOf(Picture& p, const GifFile& file, int x, int y) {
  return &p[(static_cast<size_t>(y) * file.width + x) * 4];
}

// Ours: see the table at the top of the file.
std::vector<Picture> ComposeOurs(const GifFile& file,
                                 const std::vector<std::vector<uint8_t>>& indexes) {
  std::vector<Picture> out;
  Picture canvas(static_cast<size_t>(file.width) * file.height * 4, 0);
  std::array<uint8_t, 3> background = {0, 0, 0};
  if (file.globalEntries > file.background) {
    std::memcpy(background.data(), &file.globalRgb[3 * file.background], 3);
  }
  for (size_t n = 0; n < file.images.size(); ++n) {
    const GifImage& image = file.images[n];
    for (int row = 0; row < image.height; ++row) {
      for (int column = 0; column < image.width; ++column) {
        const int x = image.left + column, y = image.top + row;
        if (x >= file.width || y >= file.height) continue;
        const int index = indexes[n][static_cast<size_t>(row) * image.width + column];
        uint8_t* p = PixelOf(canvas, file, x, y);
        if (image.transparent && index == image.transparentIndex) {
          if (image.disposal == 2) {
            std::memcpy(p, background.data(), 3);
            p[3] = 0;
          }
          continue;
        }
        std::array<uint8_t, 3> c = Colour(file, image, index);
        std::memcpy(p, c.data(), 3);
        p[3] = 255;
      }
    }
    out.push_back(canvas);
  }
  return out;
}

// libavcodec's: see the table at the top of the file.
std::vector<Picture> ComposeLibavcodec(const GifFile& file,
                                       const std::vector<std::vector<uint8_t>>& indexes) {
  std::vector<Picture> out;
  std::array<uint8_t, 4> background = {0, 0, 0, 255};
  if (file.globalEntries > file.background) {
    std::memcpy(background.data(), &file.globalRgb[3 * file.background], 3);
  }
  // Its stand-in for "transparent": white with alpha 0.
  const std::array<uint8_t, 4> clear = {255, 255, 255, 0};
  Picture canvas(static_cast<size_t>(file.width) * file.height * 4);
  const bool opaqueStart =
      !file.images.empty() && !file.images[0].transparent && file.globalEntries > 0;
  for (size_t i = 0; i < canvas.size(); i += 4) {
    std::memcpy(&canvas[i], opaqueStart ? background.data() : clear.data(), 4);
  }
  for (size_t n = 0; n < file.images.size(); ++n) {
    const GifImage& image = file.images[n];
    const int shownColumns = std::min(image.width, file.width - image.left);
    const int shownRows = std::min(image.height, file.height - image.top);
    const Picture before = canvas;
    // Data row i lands on row i of the order for the rows that show.
    const std::vector<int> dataOrder = RowOrder(image.height, image.interlaced);
    const std::vector<int> placed = RowOrder(shownRows, image.interlaced);
    for (size_t i = 0; i < placed.size(); ++i) {
      const int row = dataOrder[i], y = image.top + placed[i];
      for (int column = 0; column < shownColumns; ++column) {
        const int index = indexes[n][static_cast<size_t>(row) * image.width + column];
        if (image.transparent && index == image.transparentIndex) continue;
        uint8_t* p = PixelOf(canvas, file, image.left + column, y);
        std::array<uint8_t, 3> c = Colour(file, image, index);
        std::memcpy(p, c.data(), 3);
        p[3] = 255;
      }
    }
    out.push_back(canvas);
    if (image.disposal == 2 || image.disposal == 3) {
      for (int y = image.top; y < image.top + shownRows; ++y) {
        for (int x = image.left; x < image.left + shownColumns; ++x) {
          uint8_t* p = PixelOf(canvas, file, x, y);
          if (image.disposal == 3) {
            std::memcpy(p, &before[(static_cast<size_t>(y) * file.width + x) * 4], 4);
          } else {
            std::memcpy(p, image.transparent ? clear.data() : background.data(), 4);
          }
        }
      }
    }
  }
  return out;
}

// ---- The fixtures ------------------------------------------------------------

struct Fixture {
  const char* path;  // from the source folder
  bool sameRules;    // the two composition rules agree on every pixel
  bool coalesced;    // ImageMagick's composed frames are there
};

const Fixture kFixtures[] = {
    {"tests/data/gif/ff-testcard.gif", true, true},
    {"tests/data/gif/ff-local-palettes.gif", true, true},
    {"tests/data/gif/ff-noise.gif", true, false},
    {"tests/data/gif/im-noise.gif", true, false},
    {"tests/data/gif/im-interlaced.gif", true, true},
    {"tests/data/gif/im-disposal.gif", false, false},
    {"tests/data/gif/im-beyond.gif", true, true},
    {"tests/data/gif/im-beyond-interlaced.gif", false, true},
    // Our own artwork, written by assets/make_idle_animation.py.
    {"assets/idle-animation.gif", true, false},
};

std::string SourcePath(const std::string& relative) {
  return std::string(ZELVO_SOURCE_DIR) + "/" + relative;
}

Bytes ReadBytes(const std::string& relative) {
  std::string text = test::ReadFileBytes(SourcePath(relative));
  return Bytes(text.begin(), text.end());
}

// A fixture read by everyone: our decoder, the test's block walk and
// libavcodec's per-image indexes.
struct Reading {
  Bytes bytes;
  GifFile file;
  GifAnimation ours;
  std::vector<std::vector<uint8_t>> indexes;
};

std::optional<Reading> Read(const Fixture& fixture) {
  Reading r;
  r.bytes = ReadBytes(fixture.path);
  std::optional<GifFile> file = Walk(r.bytes);
  EXPECT_TRUE(file.has_value()) << "not a well-formed GIF (or missing)";
  if (!file) return std::nullopt;
  r.file = std::move(*file);
  r.ours = GifDecoder::DecodeAll(r.bytes.data(), r.bytes.size());
  for (const GifImage& image : r.file.images) {
    std::optional<std::vector<uint8_t>> indexes = LibavcodecIndexes(r.bytes, image);
    EXPECT_TRUE(indexes.has_value()) << "libavcodec did not decode image " << r.indexes.size();
    if (!indexes) return std::nullopt;
    r.indexes.push_back(std::move(*indexes));
  }
  return r;
}

// Pixels of `a` that differ from `b`, wherever `where` is unset or true,
// with the first one described.
size_t Differences(const GifFile& file, const Picture& a, const Picture& b, std::string* first,
                   const std::vector<bool>* where = nullptr) {
  if (a.size() != b.size()) {
    *first =
        "pictures of " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes";
    return std::max(a.size(), b.size()) / 4;
  }
  size_t count = 0;
  for (size_t i = 0; i + 3 < a.size(); i += 4) {
    if (where != nullptr && !(*where)[i / 4]) continue;
    if (std::memcmp(&a[i], &b[i], 4) == 0) continue;
    if (count++ == 0) {
      std::ostringstream s;
      size_t pixel = i / 4;
      s << "(" << pixel % file.width << ", " << pixel / file.width << "): " << int{a[i]} << " "
        << int{a[i + 1]} << " " << int{a[i + 2]} << " " << int{a[i + 3]} << " vs " << int{b[i]}
        << " " << int{b[i + 1]} << " " << int{b[i + 2]} << " " << int{b[i + 3]};
      *first = s.str();
    }
  }
  return count;
}

TEST(GifCrossCheck, FixturesCoverEveryFeature) {
  std::set<std::string> seen;
  for (const Fixture& fixture : kFixtures) {
    std::optional<GifFile> file = Walk(ReadBytes(fixture.path));
    ASSERT_TRUE(file.has_value()) << fixture.path;
    std::set<int> delays;
    for (const GifImage& image : file->images) {
      if (image.interlaced) seen.insert("interlaced");
      if (image.transparent) seen.insert("transparent");
      if (image.disposal == 1) seen.insert("disposal 1");
      if (image.disposal == 2 && image.transparent) seen.insert("disposal 2, transparent");
      if (image.disposal == 2 && !image.transparent) seen.insert("disposal 2, opaque");
      if (image.localEntries > 0) seen.insert("local colour table");
      if (image.left + image.width > file->width) seen.insert("past the right edge");
      if (image.top + image.height > file->height) {
        seen.insert(image.interlaced ? "interlaced, past the bottom" : "past the bottom");
      }
      delays.insert(image.delay);
    }
    if (file->images.size() > 1 && delays.size() > 1) seen.insert("several frames and delays");
  }
  for (const char* feature :
       {"interlaced", "transparent", "disposal 1", "disposal 2, transparent", "disposal 2, opaque",
        "local colour table", "past the right edge", "past the bottom",
        "interlaced, past the bottom", "several frames and delays"}) {
    EXPECT_TRUE(seen.count(feature)) << "no fixture has: " << feature;
  }
}

TEST(GifCrossCheck, SnapshotsAreLibavcodecsImagesComposedByOurRules) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.path);
    std::optional<Reading> r = Read(fixture);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ours.width, r->file.width);
    EXPECT_EQ(r->ours.height, r->file.height);
    std::vector<Picture> expected = ComposeOurs(r->file, r->indexes);
    ASSERT_EQ(r->ours.snapshots.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n) {
      std::string first;
      EXPECT_EQ(Differences(r->file, r->ours.snapshots[n].rgba, expected[n], &first), 0u)
          << "snapshot " << n << ", first at " << first;
    }
  }
}

TEST(GifCrossCheck, ComposedPicturesMatchLibavcodecWhereTheRulesAgree) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.path);
    std::optional<Reading> r = Read(fixture);
    ASSERT_TRUE(r.has_value());
    std::vector<Picture> theirs = LibavcodecComposed(r->bytes, r->file);
    ASSERT_EQ(theirs.size(), r->file.images.size()) << "libavcodec stopped early";
    ASSERT_EQ(r->ours.snapshots.size(), theirs.size());
    // libavcodec follows the rules we say it does...
    std::vector<Picture> theirRules = ComposeLibavcodec(r->file, r->indexes);
    std::vector<Picture> ourRules = ComposeOurs(r->file, r->indexes);
    size_t pixelsApart = 0;
    for (size_t n = 0; n < theirs.size(); ++n) {
      SCOPED_TRACE("picture " + std::to_string(n));
      std::string first;
      ASSERT_EQ(Differences(r->file, theirs[n], theirRules[n], &first), 0u)
          << "libavcodec composes otherwise than described, first at " << first;
      // ...and wherever its rules and ours give the same pixel, we give it too.
      std::vector<bool> agree(theirs[n].size() / 4);
      for (size_t i = 0; i < agree.size(); ++i) {
        agree[i] = std::memcmp(&theirRules[n][4 * i], &ourRules[n][4 * i], 4) == 0;
        pixelsApart += agree[i] ? 0 : 1;
      }
      EXPECT_EQ(Differences(r->file, r->ours.snapshots[n].rgba, theirs[n], &first, &agree), 0u)
          << "first at " << first;
    }
    // The files said to need no rule of their own really need none.
    EXPECT_EQ(pixelsApart == 0, fixture.sameRules) << pixelsApart << " pixels where rules differ";
  }
}

// The lines of `<fixture>.delays`: ImageMagick's delay of every frame.
std::vector<int> ImageMagickDelays(const std::string& gifPath) {
  std::istringstream lines(
      test::ReadFileBytes(SourcePath(gifPath.substr(0, gifPath.size() - 4) + ".delays")));
  std::vector<int> delays;
  for (int delay; lines >> delay;) delays.push_back(delay);
  return delays;
}

TEST(GifCrossCheck, DelaysAsImageMagickReadsThem) {
  for (const Fixture& fixture : kFixtures) {
    if (std::string(fixture.path).rfind("tests/data/gif/", 0) != 0) continue;  // ours: no reading
    SCOPED_TRACE(fixture.path);
    Bytes bytes = ReadBytes(fixture.path);
    GifAnimation ours = GifDecoder::DecodeAll(bytes.data(), bytes.size());
    std::vector<int> delays = ImageMagickDelays(fixture.path);
    ASSERT_EQ(ours.snapshots.size(), delays.size());
    ASSERT_FALSE(delays.empty());
    // Every image of these files has a graphic control, so no 100 ms default.
    for (size_t n = 0; n < delays.size(); ++n) {
      EXPECT_EQ(ours.snapshots[n].delayMs, delays[n] * 10) << "frame " << n;
    }
  }
}

TEST(GifCrossCheck, ComposedPicturesMatchImageMagicksCoalescedFrames) {
  for (const Fixture& fixture : kFixtures) {
    if (!fixture.coalesced) continue;
    SCOPED_TRACE(fixture.path);
    Bytes bytes = ReadBytes(fixture.path);
    GifAnimation ours = GifDecoder::DecodeAll(bytes.data(), bytes.size());
    const std::string gif = fixture.path;
    Bytes png = ReadBytes(gif.substr(0, gif.size() - 4) + ".coalesced.png");
    ASSERT_FALSE(png.empty());
    Libavcodec decoder(AV_CODEC_ID_PNG);
    ASSERT_TRUE(decoder.Ok());
    std::optional<Decoded> strip = decoder.Decode(png.data(), png.size());
    ASSERT_TRUE(strip.has_value());
    // The frames stand side by side.
    ASSERT_EQ(strip->height, ours.height);
    ASSERT_EQ(static_cast<size_t>(strip->width), ours.snapshots.size() * ours.width);
    for (size_t n = 0; n < ours.snapshots.size(); ++n) {
      size_t apart = 0;
      std::string first;
      for (int y = 0; y < ours.height; ++y) {
        for (int x = 0; x < ours.width; ++x) {
          const uint8_t* mine =
              &ours.snapshots[n].rgba[(static_cast<size_t>(y) * ours.width + x) * 4];
          const uint8_t* theirs =
              &strip->rgba[(static_cast<size_t>(y) * strip->width + n * ours.width + x) * 4];
          // Where a pixel is transparent, its colour is nobody's to define.
          bool same = mine[3] == theirs[3] && (mine[3] == 0 || std::memcmp(mine, theirs, 3) == 0);
          if (!same && apart++ == 0) {
            first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
          }
        }
      }
      EXPECT_EQ(apart, 0u) << "frame " << n << ", first at " << first;
    }
  }
}

}  // namespace
}  // namespace zelvo::output
