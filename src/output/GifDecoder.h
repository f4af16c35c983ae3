// Reads an animated GIF (87a or 89a) into full pictures of its logical
// screen: every image is drawn onto a canvas that carries over from one image
// to the next, and the canvas is copied after each image together with how
// long it is shown. Malformed input never reads or writes outside the buffers;
// damaged image data leaves colour index 0 where it could not be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelvo::output {

// The logical screen after one image was drawn on it.
struct GifSnapshot {
  std::vector<uint8_t> rgba;  // width × height pixels of R, G, B, A, top row first
  int32_t delayMs = 0;        // the graphic control's delay × 10, else 100
};

struct GifAnimation {
  int32_t width = 0;  // of the logical screen; 0 when the file was refused
  int32_t height = 0;
  std::vector<GifSnapshot> snapshots;  // one per image, in file order
};

// One decoding pass over one file. Any thread; an object is used by one
// thread at a time and holds no state shared with other objects.
class GifDecoder {
 public:
  // A logical screen wider or taller than this is refused (no snapshots):
  // the header alone would otherwise make us allocate up to 16 GiB per picture.
  static constexpr int kMaxScreenSide = 4096;
  // Snapshots stop once they would take more than this much memory in all;
  // a small file of many tiny images can otherwise ask for any number of
  // full-screen copies. Each snapshot counts its pixels plus kSnapshotOverhead.
  static constexpr size_t kMaxSnapshotBytes = size_t{256} << 20;
  static constexpr size_t kSnapshotOverhead = 64;

  // The bytes are only read during Decode and must stay valid until then.
  GifDecoder(const uint8_t* data, size_t size);

  // Decodes the whole file. No snapshots when the first three bytes are not
  // "GIF", when the logical screen is empty or larger than kMaxScreenSide, or
  // when the file holds no image.
  GifAnimation Decode();

  // Convenience: GifDecoder(data, size).Decode().
  static GifAnimation DecodeAll(const uint8_t* data, size_t size);

 private:
  // Optional graphic control of the next image.
  struct Control {
    bool present = false;
    int disposal = 0;
    bool transparent = false;
    uint8_t transparentIndex = 0;
    int32_t delayMs = 100;
  };
  // 256 entries of R, G, B; entries past the table's own size stay black, so
  // any 8-bit index can be looked up.
  struct ColourTable {
    uint8_t rgb[256][3] = {};
  };
  class Lzw;  // the image data decoder, in the .cpp

  uint8_t ReadByte();  // zero past the end
  uint16_t ReadU16();  // little-endian
  void Skip(size_t count);
  void SkipSubBlocks();  // up to and including the zero-length one
  void ReadColourTable(ColourTable& table, int sizeField);
  void ReadExtension(Control& next);
  // False when the snapshot budget is spent and decoding must stop.
  bool ReadImage(const Control& control);

  const uint8_t* const data_;
  const size_t size_;
  size_t position_ = 0;

  int32_t width_ = 0;
  int32_t height_ = 0;
  bool hasGlobalTable_ = false;
  uint8_t backgroundIndex_ = 0;
  ColourTable global_;
  std::vector<uint8_t> canvas_;  // width × height × R, G, B, A; made at the first image
  std::vector<GifSnapshot> snapshots_;
  size_t snapshotBytes_ = 0;
};

}  // namespace zelvo::output
