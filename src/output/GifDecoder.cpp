#include "output/GifDecoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelvo::output {

namespace {

constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr int kMaxCodeBits = 12;
constexpr int kTableSize = 1 << kMaxCodeBits;  // 4096 codes

// The rows of an image in the order its data stores them: top to bottom, or
// in the four interlace passes (every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1).
std::vector<uint16_t> RowOrder(int height, bool interlaced) {
  std::vector<uint16_t> order;
  order.reserve(static_cast<size_t>(height));
  if (!interlaced) {
    for (int row = 0; row < height; ++row) order.push_back(static_cast<uint16_t>(row));
    return order;
  }
  static constexpr int kStart[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int row = kStart[pass]; row < height; row += kStep[pass]) {
      order.push_back(static_cast<uint16_t>(row));
    }
  }
  return order;
}

}  // namespace

// The variable-length-code LZW of one image's data sub-blocks, handed out a
// row at a time. Codes are packed least significant bit first; the code width
// starts at minimum code size + 1 bits and grows up to 12 bits as the table
// fills. Lives on the decoding thread's stack for one image.
class GifDecoder::Lzw {
 public:
  Lzw(GifDecoder& file, int minCodeSize)
      : file_(file), clear_(1 << minCodeSize), end_(clear_ + 1), minCodeSize_(minCodeSize) {
    for (int root = 0; root < clear_; ++root) first_[root] = static_cast<uint8_t>(root);
    Reset();
  }

  // Decodes the next `width` indexes of the image; the first `keep` of them
  // go to `row` (the others are decoded only to keep the stream in step).
  // Returns how many indexes of `row` were written: a bad code or the end of
  // the data stops the row early, and the caller takes the rest as index 0.
  size_t FillRow(uint8_t* row, size_t keep, size_t width) {
    size_t column = 0;
    while (column < width) {
      if (stackSize_ > 0) {
        size_t take = std::min(static_cast<size_t>(stackSize_), width - column);
        for (size_t i = 0; i < take; ++i, ++column) {
          uint8_t index = stack_[--stackSize_];
          if (column < keep) row[column] = index;
        }
        continue;
      }
      if (done_) break;
      int code = ReadCode();
      if (code < 0 || code == end_) {
        done_ = true;
        break;
      }
      if (code == clear_) {
        Reset();
        continue;
      }
      // Counts every code read since the last clear code; the width grows once
      // the count passes the largest code the current width can hold.
      if (++counter_ > (1 << width_) && width_ < kMaxCodeBits) ++width_;
      if (!Push(code)) break;
    }
    return std::min(column, keep);
  }

  // Skips what is left of the image's data, up to its zero-length sub-block.
  void Finish() {
    file_.Skip(blockLeft_);
    blockLeft_ = 0;
    if (!terminated_) file_.SkipSubBlocks();
    terminated_ = true;
  }

 private:
  void Reset() {
    next_ = end_ + 1;
    counter_ = next_;
    width_ = minCodeSize_ + 1;
    previous_ = -1;
  }

  // The next code; -1 once the data sub-blocks have run out.
  int ReadCode() {
    while (bitCount_ < width_) {
      if (blockLeft_ == 0) {
        if (terminated_) return -1;
        blockLeft_ = file_.ReadByte();
        if (blockLeft_ == 0) {
          terminated_ = true;
          return -1;
        }
      }
      bits_ |= static_cast<uint32_t>(file_.ReadByte()) << bitCount_;
      bitCount_ += 8;
      --blockLeft_;
    }
    int code = static_cast<int>(bits_ & ((1u << width_) - 1));
    bits_ >>= width_;
    bitCount_ -= width_;
    return code;
  }

  // Puts the string of `code` on the stack (first index on top) and adds the
  // table entry previous string + its first index. False for a code that is
  // neither defined nor the one about to be defined.
  bool Push(int code) {
    uint8_t first = 0;
    if (code < clear_) {
      first = static_cast<uint8_t>(code);
      stack_[stackSize_++] = first;
    } else if (code > end_ && code < next_) {
      first = first_[code];
      Expand(code);
    } else if (code == next_ && previous_ >= 0 && next_ < kTableSize) {
      // Not yet in the table: the previous string plus its own first index.
      first = first_[previous_];
      stack_[stackSize_++] = first;
      Expand(previous_);
    } else {
      previous_ = -1;  // the chain is broken: the next code starts afresh
      return false;
    }
    if (previous_ >= 0 && next_ < kTableSize) {
      prefix_[next_] = static_cast<uint16_t>(previous_);
      suffix_[next_] = first;
      first_[next_] = first_[previous_];
      ++next_;
    }
    previous_ = code;
    return true;
  }

  // Pushes the string of a code (root or defined entry), last index first.
  // Every entry's prefix is a smaller code, so the walk ends; the stack
  // bound only guards against a table that was never filled that way.
  void Expand(int code) {
    while (code > end_ && stackSize_ < kTableSize) {
      stack_[stackSize_++] = suffix_[code];
      code = prefix_[code];
    }
    if (stackSize_ < kTableSize) stack_[stackSize_++] = static_cast<uint8_t>(code);
  }

  GifDecoder& file_;
  const int clear_;
  const int end_;
  const int minCodeSize_;
  int next_ = 0;             // the code the next table entry gets
  int counter_ = 0;          // codes read since the last clear, from the first free code
  int width_ = 0;            // current code width in bits
  int previous_ = -1;        // previous code, -1 after a clear or a bad code
  bool done_ = false;        // end code seen or data exhausted
  bool terminated_ = false;  // the zero-length sub-block has been read
  int blockLeft_ = 0;        // unread bytes of the current sub-block
  uint32_t bits_ = 0;
  int bitCount_ = 0;
  uint16_t prefix_[kTableSize] = {};
  uint8_t suffix_[kTableSize] = {};
  uint8_t first_[kTableSize] = {};
  uint8_t stack_[kTableSize] = {};
  int stackSize_ = 0;
};

GifDecoder::GifDecoder(const uint8_t* data, size_t size)
    : data_(data), size_(data == nullptr ? 0 : size) {}

GifAnimation GifDecoder::DecodeAll(const uint8_t* data, size_t size) {
  return GifDecoder(data, size).Decode();
}

uint8_t GifDecoder::ReadByte() {
  return position_ < size_ ? data_[position_++] : 0;
}

uint16_t GifDecoder::ReadU16() {
  uint16_t low = ReadByte();
  return static_cast<uint16_t>(low | (ReadByte() << 8));
}

void GifDecoder::Skip(size_t count) {
  position_ += std::min(count, size_ - position_);
}

void GifDecoder::SkipSubBlocks() {
  for (uint8_t length = ReadByte(); length != 0; length = ReadByte()) Skip(length);
}

void GifDecoder::ReadColourTable(ColourTable& table, int sizeField) {
  table = ColourTable{};
  int entries = 1 << (sizeField + 1);
  for (int i = 0; i < entries; ++i) {
    for (int channel = 0; channel < 3; ++channel) table.rgb[i][channel] = ReadByte();
  }
}

void GifDecoder::ReadExtension(Control& next) {
  uint8_t label = ReadByte();
  uint8_t length = ReadByte();
  if (label == kGraphicControlLabel && length == 4) {
    uint8_t packed = ReadByte();
    next.present = true;
    next.disposal = (packed >> 2) & 0x07;
    next.transparent = (packed & 0x01) != 0;
    next.delayMs = static_cast<int32_t>(ReadU16()) * 10;
    next.transparentIndex = ReadByte();
  } else {
    // Looping, comments, application data: nothing here depends on them.
    Skip(length);
  }
  if (length != 0) SkipSubBlocks();
}

bool GifDecoder::ReadImage(const Control& control) {
  const size_t canvasBytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
  if (snapshotBytes_ + canvasBytes + kSnapshotOverhead > kMaxSnapshotBytes) return false;

  const int left = ReadU16();
  const int top = ReadU16();
  const int width = ReadU16();
  const int height = ReadU16();
  const uint8_t packed = ReadByte();
  ColourTable local;
  const bool hasLocal = (packed & 0x80) != 0;
  if (hasLocal) ReadColourTable(local, packed & 0x07);
  const ColourTable& colours = hasLocal ? local : global_;
  const bool interlaced = (packed & 0x40) != 0;
  const int minCodeSize = ReadByte();

  if (canvas_.empty()) canvas_.assign(canvasBytes, 0);

  uint8_t background[4] = {0, 0, 0, 0};
  if (hasGlobalTable_) std::memcpy(background, global_.rgb[backgroundIndex_], 3);
  const bool transparency = control.present && control.transparent;

  // Only the part of the image inside the logical screen is drawn; rows below
  // it and columns right of it are decoded (the LZW stream needs them) but
  // not kept, and decoding stops after the last row that shows.
  const int shownColumns = left < width_ ? std::min(width, width_ - left) : 0;
  const std::vector<uint16_t> order = RowOrder(height, interlaced);
  size_t shownRows = 0;  // rows to decode: up to the last shown one in data order
  if (shownColumns > 0) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (top + order[i] < height_) shownRows = i + 1;
    }
  }

  // Minimum code sizes beyond 8 bits cannot index a colour table (and would
  // let codes outgrow 12 bits); such an image keeps index 0 everywhere.
  const bool decodable = minCodeSize >= 1 && minCodeSize <= 8;
  Lzw lzw(*this, decodable ? minCodeSize : 1);
  std::vector<uint8_t> row(static_cast<size_t>(shownColumns));
  for (size_t i = 0; i < shownRows; ++i) {
    size_t written =
        decodable ? lzw.FillRow(row.data(), row.size(), static_cast<size_t>(width)) : 0;
    std::fill(row.begin() + static_cast<ptrdiff_t>(written), row.end(), 0);
    const int y = top + order[i];
    if (y >= height_) continue;
    uint8_t* pixel = &canvas_[(static_cast<size_t>(y) * width_ + left) * 4];
    for (int column = 0; column < shownColumns; ++column, pixel += 4) {
      const uint8_t index = row[static_cast<size_t>(column)];
      if (transparency && index == control.transparentIndex) {
        // Disposal 2 restores the background under transparent pixels; the
        // other methods leave the picture as it was.
        if (control.disposal == 2) std::memcpy(pixel, background, 4);
        continue;
      }
      std::memcpy(pixel, colours.rgb[index], 3);
      pixel[3] = 255;
    }
  }
  lzw.Finish();

  GifSnapshot snapshot;
  snapshot.rgba = canvas_;
  snapshot.delayMs = control.present ? control.delayMs : 100;
  snapshots_.push_back(std::move(snapshot));
  snapshotBytes_ += canvasBytes + kSnapshotOverhead;
  return true;
}

GifAnimation GifDecoder::Decode() {
  position_ = 0;
  canvas_.clear();
  snapshots_.clear();
  snapshotBytes_ = 0;
  hasGlobalTable_ = false;
  global_ = ColourTable{};

  GifAnimation result;
  uint8_t header[6];
  for (uint8_t& byte : header) byte = ReadByte();
  if (header[0] != 'G' || header[1] != 'I' || header[2] != 'F') return result;

  width_ = ReadU16();
  height_ = ReadU16();
  const uint8_t packed = ReadByte();
  backgroundIndex_ = ReadByte();
  ReadByte();  // aspect ratio: pixels are taken as square
  if (width_ == 0 || height_ == 0 || width_ > kMaxScreenSide || height_ > kMaxScreenSide) {
    return result;
  }
  hasGlobalTable_ = (packed & 0x80) != 0;
  if (hasGlobalTable_) ReadColourTable(global_, packed & 0x07);

  Control next;  // applies to the next image only
  for (;;) {
    const uint8_t introducer = ReadByte();
    if (introducer == kImageIntroducer) {
      if (!ReadImage(next)) break;
      next = Control{};
    } else if (introducer == kExtensionIntroducer) {
      ReadExtension(next);
    } else {
      break;  // the trailer, or anything else ends the file
    }
  }
  result.width = width_;
  result.height = height_;
  result.snapshots = std::move(snapshots_);
  snapshots_.clear();
  return result;
}

}  // namespace zelvo::output
