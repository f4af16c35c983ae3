#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "output/GifDecoder.h"

namespace zelvo::output {
namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;

// The colours of the test files: 0..3 by hand, the rest made up.
Rgba Colour(int index) {
  static constexpr Rgba kFirst[4] = {
      {10, 20, 30, 255}, {200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}};
  if (index < 4) return kFirst[index];
  return {static_cast<uint8_t>(index * 15), static_cast<uint8_t>(index * 3),
          static_cast<uint8_t>(255 - index * 15), 255};
}

// A 2 × 2 picture: indexes 1 2 / 1 2, every byte by hand.
const uint8_t kTwoByTwo[] = {
    'G', 'I', 'F', '8', '9', 'a',                 //
    0x02, 0x00, 0x02, 0x00,                       // logical screen 2 × 2
    0x81,                                         // global colour table of 2^(1 + 1) = 4 entries
    0x00, 0x00,                                   // background index 0, aspect ratio
    10, 20, 30, 200, 0, 0, 0, 200, 0, 0, 0, 200,  // colours 0..3
    0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x00,           // image at (0, 0), 2 × 2, no local table
    0x02,                                         // minimum code size 2: clear 4, end 5
    // Codes least significant bit first: clear 4, 1, 2 and 6 (the entry "1 2"
    // made by the codes 1 and 2) at 3 bits, then end 5 at 4 bits, because the
    // third code read after the clear takes the count past 2^3.
    0x02, 0x8C, 0x5C,  //
    0x00,              // end of the image data
    0x3B};             // trailer

void PutU16(Bytes& b, int value) {
  b.push_back(static_cast<uint8_t>(value & 0xFF));
  b.push_back(static_cast<uint8_t>(value >> 8));
}

void Append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// "GIF89a", the logical screen and, unless `sizeField` < 0, a global colour
// table of 2^(sizeField + 1) entries of Colour(i).
Bytes Screen(int width, int height, int sizeField = 1, int background = 0) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  PutU16(b, width);
  PutU16(b, height);
  b.push_back(static_cast<uint8_t>(sizeField < 0 ? 0 : 0x80 | sizeField));
  b.push_back(static_cast<uint8_t>(background));
  b.push_back(0);
  for (int i = 0; sizeField >= 0 && i < (1 << (sizeField + 1)); ++i) {
    Rgba c = Colour(i);
    b.insert(b.end(), c.begin(), c.begin() + 3);
  }
  return b;
}

// A graphic control extension with one 4-byte sub-block.
Bytes Control(int disposal, bool transparent, int delay, int transparentIndex) {
  Bytes b = {0x21, 0xF9, 0x04, static_cast<uint8_t>((disposal << 2) | (transparent ? 1 : 0))};
  PutU16(b, delay);
  b.push_back(static_cast<uint8_t>(transparentIndex));
  b.push_back(0x00);
  return b;
}

Bytes Descriptor(int left, int top, int width, int height, uint8_t packed = 0) {
  Bytes b = {0x2C};
  PutU16(b, left);
  PutU16(b, top);
  PutU16(b, width);
  PutU16(b, height);
  b.push_back(packed);
  return b;
}

// Codes packed least significant bit first, each {code, width in bits}, into
// image data: minimum code size, sub-blocks of up to 255 bytes, terminator.
Bytes ImageData(int minCodeSize, const std::vector<std::pair<int, int>>& codes) {
  Bytes packed;
  uint32_t bits = 0;
  int count = 0;
  for (auto [code, width] : codes) {
    bits |= static_cast<uint32_t>(code) << count;
    count += width;
    while (count >= 8) {
      packed.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) packed.push_back(static_cast<uint8_t>(bits));
  Bytes b = {static_cast<uint8_t>(minCodeSize)};
  for (size_t i = 0; i < packed.size(); i += 255) {
    size_t n = std::min<size_t>(255, packed.size() - i);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), packed.begin() + static_cast<ptrdiff_t>(i),
             packed.begin() + static_cast<ptrdiff_t>(i + n));
  }
  b.push_back(0x00);
  return b;
}

// A clear code and then `codes` at the widths a GIF encoder gives them:
// minimum code size + 1 bits, one more each time the count of codes read
// since the clear passes 2^width; then the end code unless `end` is false.
std::vector<std::pair<int, int>> AfterClear(int minCodeSize, const std::vector<int>& codes,
                                            bool end = true) {
  std::vector<std::pair<int, int>> out = {{1 << minCodeSize, minCodeSize + 1}};
  int width = minCodeSize + 1;
  int counter = (1 << minCodeSize) + 2;
  for (int code : codes) {
    out.push_back({code, width});
    if (++counter > (1 << width) && width < 12) ++width;
  }
  if (end) out.push_back({(1 << minCodeSize) + 1, width});
  return out;
}

// Image data sending every index as its own root code.
Bytes RootCodes(int minCodeSize, const std::vector<int>& indexes) {
  return ImageData(minCodeSize, AfterClear(minCodeSize, indexes));
}

GifAnimation Decode(const Bytes& b) {
  return GifDecoder::DecodeAll(b.data(), b.size());
}

Rgba PixelAt(const GifAnimation& gif, size_t snapshot, int x, int y) {
  const auto& rgba = gif.snapshots.at(snapshot).rgba;
  size_t at = (static_cast<size_t>(y) * gif.width + x) * 4;
  return {rgba.at(at), rgba.at(at + 1), rgba.at(at + 2), rgba.at(at + 3)};
}

// The snapshot as colour indexes (-1 for a pixel of no palette colour).
std::vector<int> Indexes(const GifAnimation& gif, size_t snapshot, int colours = 16) {
  std::vector<int> out;
  for (int y = 0; y < gif.height; ++y) {
    for (int x = 0; x < gif.width; ++x) {
      Rgba p = PixelAt(gif, snapshot, x, y);
      int found = -1;
      for (int i = 0; i < colours && found < 0; ++i) {
        if (Colour(i) == p) found = i;
      }
      out.push_back(found);
    }
  }
  return out;
}

TEST(GifDecoder, DecodesAHandMadeTwoByTwoPicture) {
  GifAnimation gif = GifDecoder::DecodeAll(kTwoByTwo, sizeof kTwoByTwo);
  EXPECT_EQ(gif.width, 2);
  EXPECT_EQ(gif.height, 2);
  ASSERT_EQ(gif.snapshots.size(), 1u);
  EXPECT_EQ(gif.snapshots[0].delayMs, 100);  // no graphic control
  EXPECT_EQ(gif.snapshots[0].rgba.size(), 16u);
  EXPECT_EQ(Indexes(gif, 0), (std::vector<int>{1, 2, 1, 2}));
}

TEST(GifDecoder, RefusesWhatIsNotAGifOrHasNoPicture) {
  Bytes body(std::begin(kTwoByTwo) + 6, std::end(kTwoByTwo));
  const std::pair<std::string, size_t> kHeaders[] = {{"GIF89a", 1}, {"GIF87a", 1}, {"GIFxyz", 1},
                                                     {"GIT89a", 0}, {"gif89a", 0}, {"\0IF89a", 0}};
  for (const auto& [header, frames] : kHeaders) {
    Bytes b(header.begin(), header.end());
    b.resize(6);
    Append(b, body);
    EXPECT_EQ(Decode(b).snapshots.size(), frames) << header;
  }
  Bytes noImage = Screen(2, 2);
  noImage.push_back(0x3B);
  EXPECT_TRUE(Decode(noImage).snapshots.empty());
  EXPECT_TRUE(GifDecoder::DecodeAll(nullptr, 100).snapshots.empty());
  EXPECT_TRUE(GifDecoder::DecodeAll(kTwoByTwo, 0).snapshots.empty());
}

TEST(GifDecoder, LimitsTheLogicalScreen) {
  const std::pair<std::pair<int, int>, bool> kScreens[] = {
      {{4096, 1}, true},  {{1, 4096}, true}, {{4097, 1}, false},
      {{1, 4097}, false}, {{0, 5}, false},   {{65535, 65535}, false}};
  for (const auto& [size, accepted] : kScreens) {
    Bytes b = Screen(size.first, size.second);
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {3}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    EXPECT_EQ(gif.snapshots.size(), accepted ? 1u : 0u) << size.first << "x" << size.second;
    if (accepted) {
      EXPECT_EQ(gif.width, size.first);
      EXPECT_EQ(PixelAt(gif, 0, 0, 0), Colour(3));
    }
  }
}

struct LzwCase {
  const char* what;
  std::vector<std::pair<int, int>> codes;  // {code, width}, minimum code size 2
  std::vector<int> indexes;                // the row that comes out
};

TEST(GifDecoder, ExpandsLzwCodes) {
  const LzwCase kCases[] = {
      {"root codes, the width growing after the third",
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 4}, {5, 4}},
       {1, 2, 3, 0}},
      {"the code that is being defined: previous string plus its first index",
       {{4, 3}, {1, 3}, {6, 3}, {1, 3}, {5, 4}},
       {1, 1, 1, 1}},
      {"strings from the table, each entry one longer than its prefix",
       {{4, 3}, {2, 3}, {3, 3}, {6, 3}, {7, 4}, {8, 4}, {5, 4}},
       {2, 3, 2, 3, 3, 2, 2, 3, 3}},
      {"a clear code in the middle empties the table and returns to 3 bits",
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {2, 3}, {1, 3}, {6, 3}, {5, 4}},
       {1, 2, 3, 2, 1, 2, 1}},
      {"no clear code at the start", {{3, 3}, {1, 3}, {5, 3}}, {3, 1}},
      {"the end code before the last pixel leaves index 0",
       {{4, 3}, {2, 3}, {3, 3}, {5, 3}},
       {2, 3, 0, 0}},
      {"codes after the last pixel are ignored",
       {{4, 3}, {2, 3}, {3, 3}, {1, 3}, {1, 4}, {5, 4}},
       {2, 3}},
  };
  for (const LzwCase& c : kCases) {
    const int width = static_cast<int>(c.indexes.size());
    Bytes b = Screen(width, 1);
    Append(b, Descriptor(0, 0, width, 1));
    Append(b, ImageData(2, c.codes));
    // A second image after it proves the rest of the data was skipped exactly.
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {2}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    ASSERT_EQ(gif.snapshots.size(), 2u) << c.what;
    EXPECT_EQ(Indexes(gif, 0), c.indexes) << c.what;
    EXPECT_EQ(PixelAt(gif, 1, 0, 0), Colour(2)) << c.what;
  }
}

TEST(GifDecoder, BadCodesStopOnlyTheirRow) {
  const LzwCase kCases[] = {
      // Pictures 3 wide, their rows one after the other in `indexes`.
      {"a code beyond the next free one",
       {{4, 3}, {1, 3}, {7, 3}, {2, 3}, {3, 4}, {1, 4}, {5, 4}},
       {1, 0, 0, 2, 3, 1}},
      {"the next free code right after a clear (no previous string)",
       {{4, 3}, {6, 3}, {2, 3}, {3, 3}, {1, 4}, {5, 4}},
       {0, 0, 0, 2, 3, 1}},
      {"a bad code in the last row",
       {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {2, 4}, {15, 4}, {1, 4}, {5, 4}},
       {1, 2, 3, 2, 0, 0}},
      {"no entry is made from a bad code: 6 after it is a bad code too",
       {{4, 3}, {1, 3}, {7, 3}, {6, 3}, {2, 4}, {3, 4}, {1, 4}, {5, 4}},
       {1, 0, 0, 0, 0, 0, 2, 3, 1}},
  };
  for (const LzwCase& c : kCases) {
    const int height = static_cast<int>(c.indexes.size() / 3);
    Bytes b = Screen(3, height);
    Append(b, Descriptor(0, 0, 3, height));
    Append(b, ImageData(2, c.codes));
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {2}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    ASSERT_EQ(gif.snapshots.size(), 2u) << c.what;
    EXPECT_EQ(Indexes(gif, 0), c.indexes) << c.what;
    EXPECT_EQ(PixelAt(gif, 1, 0, 0), Colour(2)) << c.what;
  }
}

TEST(GifDecoder, MinimumCodeSizeOutOfRangeLeavesIndexZero) {
  for (int minCodeSize : {0, 9, 12, 255}) {
    Bytes b = Screen(2, 1);
    Append(b, Descriptor(0, 0, 2, 1));
    // Some data anyway, in two sub-blocks, which must be skipped.
    Append(b, {static_cast<uint8_t>(minCodeSize), 2, 0xFF, 0xFF, 1, 0x12, 0});
    Append(b, Descriptor(1, 0, 1, 1));
    Append(b, RootCodes(2, {3}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    ASSERT_EQ(gif.snapshots.size(), 2u) << minCodeSize;
    EXPECT_EQ(Indexes(gif, 0), (std::vector<int>{0, 0})) << minCodeSize;
    EXPECT_EQ(Indexes(gif, 1), (std::vector<int>{0, 3})) << minCodeSize;
  }
}

TEST(GifDecoder, FillsTheTableToItsLastEntryAndStaysAtTwelveBits) {
  // 4091 root codes cycling 0 1 2 3 after a clear: every code but the first
  // adds an entry, so the table holds all 4096 codes (entries 6..4095).
  std::vector<int> codes;
  std::vector<int> expected;
  for (int j = 0; j < 4091; ++j) {
    codes.push_back(j % 4);
    expected.push_back(j % 4);
  }
  std::vector<std::pair<int, int>> widths = AfterClear(2, codes, /*end=*/false);
  ASSERT_EQ(widths.back().second, 12);
  // A full table: codes stay at 12 bits and no entry is added or replaced.
  // 4095 is the last entry (codes 4090 and 4091: "1 2"); 6 the first ("0 1").
  widths.push_back({4095, 12});
  widths.push_back({4095, 12});
  widths.push_back({6, 12});
  for (int i : {1, 2, 1, 2, 0, 1}) expected.push_back(i);
  // A clear code, still at 12 bits, starts over at 3 bits: 6 is now "3 2".
  for (auto code :
       std::vector<std::pair<int, int>>{{4, 12}, {3, 3}, {2, 3}, {6, 3}, {1, 4}, {5, 4}}) {
    widths.push_back(code);
  }
  for (int i : {3, 2, 3, 2, 1}) expected.push_back(i);
  ASSERT_EQ(expected.size(), 4102u);

  Bytes b = Screen(2051, 2);
  Append(b, Descriptor(0, 0, 2051, 2));
  Append(b, ImageData(2, widths));
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  ASSERT_EQ(gif.snapshots.size(), 1u);
  EXPECT_EQ(Indexes(gif, 0), expected);
}

TEST(GifDecoder, PutsInterlacedRowsInPlace) {
  // 1-pixel-wide pictures whose data holds each row's own number as its
  // index, in the order the four passes store the rows.
  const std::vector<int> kStored[] = {
      {0, 4, 2, 6, 1, 3, 5, 7},        // 8 rows: passes 0 | 4 | 2 6 | 1 3 5 7
      {0, 4, 2, 1, 3},                 // 5 rows
      {0, 2, 1},                       // 3 rows: the first two passes hold row 0 only
      {0, 8, 4, 2, 6, 1, 3, 5, 7, 9},  // 10 rows
      {0},
  };
  for (const auto& stored : kStored) {
    const int height = static_cast<int>(stored.size());
    Bytes b = Screen(1, height, 3);  // 16 colours
    Append(b, Descriptor(0, 0, 1, height, 0x40));
    Append(b, RootCodes(4, stored));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    ASSERT_EQ(gif.snapshots.size(), 1u);
    std::vector<int> rows;
    for (int r = 0; r < height; ++r) rows.push_back(r);
    EXPECT_EQ(Indexes(gif, 0), rows) << height << " rows";
  }
  // The 1 × 8 picture by hand: minimum code size 3 (clear 8, end 9), codes at
  // 4 bits until the seventh data code, which takes the count past 16.
  Bytes b = Screen(1, 8, 2);
  Append(b, Descriptor(0, 0, 1, 8, 0x40));
  Append(b,
         ImageData(
             3, {{8, 4}, {0, 4}, {4, 4}, {2, 4}, {6, 4}, {1, 4}, {3, 4}, {5, 4}, {7, 5}, {9, 5}}));
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  ASSERT_EQ(gif.snapshots.size(), 1u);
  EXPECT_EQ(Indexes(gif, 0), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

struct TransparencyCase {
  int disposal;
  bool flag;
  Rgba transparentPixel;  // what index 2 leaves where red was
};

TEST(GifDecoder, TransparentPixelsFollowTheDisposalMethod) {
  const Rgba kRed = Colour(1);
  const Rgba kBackground = {0, 0, 200, 0};  // colour 3, alpha 0
  const TransparencyCase kCases[] = {
      {0, true, kRed}, {1, true, kRed},       {2, true, kBackground}, {3, true, kRed},
      {7, true, kRed}, {2, false, Colour(2)}, {1, false, Colour(2)},
  };
  for (const TransparencyCase& c : kCases) {
    Bytes b = Screen(2, 1, 1, /*background=*/3);
    Append(b, Descriptor(0, 0, 2, 1));
    Append(b, RootCodes(2, {1, 1}));
    Append(b, Control(c.disposal, c.flag, 7, 2));
    Append(b, Descriptor(0, 0, 2, 1));
    Append(b, RootCodes(2, {2, 3}));
    // The control belonged to the image before: index 2 is plain green now.
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {2}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    std::string what = "disposal " + std::to_string(c.disposal) + (c.flag ? " with" : " without") +
                       " the transparency flag";
    ASSERT_EQ(gif.snapshots.size(), 3u) << what;
    EXPECT_EQ(PixelAt(gif, 0, 0, 0), kRed) << what;
    EXPECT_EQ(PixelAt(gif, 1, 0, 0), c.transparentPixel) << what;
    EXPECT_EQ(PixelAt(gif, 1, 1, 0), Colour(3)) << what;
    EXPECT_EQ(PixelAt(gif, 2, 0, 0), Colour(2)) << what;
    EXPECT_EQ(PixelAt(gif, 2, 1, 0), Colour(3)) << what;
    EXPECT_EQ(gif.snapshots[0].delayMs, 100) << what;
    EXPECT_EQ(gif.snapshots[1].delayMs, 70) << what;
    EXPECT_EQ(gif.snapshots[2].delayMs, 100) << what;
  }
}

TEST(GifDecoder, BackgroundWithoutAGlobalTableIsAllZero) {
  Bytes b = Screen(1, 1, -1, 1);
  // Local table of 4 entries (flag, size field 1) after each descriptor.
  Bytes local;
  for (int i = 0; i < 4; ++i) {
    Rgba c = Colour(i);
    local.insert(local.end(), c.begin(), c.begin() + 3);
  }
  Append(b, Descriptor(0, 0, 1, 1, 0x81));
  Append(b, local);
  Append(b, RootCodes(2, {1}));
  Append(b, Control(2, true, 0, 1));
  Append(b, Descriptor(0, 0, 1, 1, 0x81));
  Append(b, local);
  Append(b, RootCodes(2, {1}));
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  ASSERT_EQ(gif.snapshots.size(), 2u);
  EXPECT_EQ(PixelAt(gif, 0, 0, 0), Colour(1));
  EXPECT_EQ(PixelAt(gif, 1, 0, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(gif.snapshots[1].delayMs, 0);
}

TEST(GifDecoder, GraphicControlsApplyToTheNextImageOnly) {
  const Bytes kComment = {0x21, 0xFE, 3, 'a', 'b', 'c', 0};
  const Bytes kLoop = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A', 'P',
                       'E',  '2',  '.', '0', 3,   1,   0,   0,   0};
  const Bytes kWrongSize = {0x21, 0xF9, 5, 0x01, 50, 0, 1, 0, 0};  // not 4 bytes: ignored
  const std::pair<Bytes, int> kCases[] = {
      {{}, 100},
      {Control(0, false, 8, 0), 80},
      {Control(0, false, 0, 0), 0},
      {kWrongSize, 100},
      // Other extensions in between do not cancel it; a later control wins.
      {[&] {
         Bytes e = Control(1, false, 3, 0);
         Append(e, kComment);
         Append(e, kLoop);
         return e;
       }(),
       30},
      {[&] {
         Bytes e = Control(1, false, 3, 0);
         Append(e, Control(1, false, 65535, 0));
         return e;
       }(),
       655350},
  };
  for (const auto& [extensions, delay] : kCases) {
    Bytes b = Screen(1, 1);
    Append(b, extensions);
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {1}));
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {2}));
    b.push_back(0x3B);
    GifAnimation gif = Decode(b);
    ASSERT_EQ(gif.snapshots.size(), 2u);
    EXPECT_EQ(gif.snapshots[0].delayMs, delay);
    EXPECT_EQ(gif.snapshots[1].delayMs, 100);
    EXPECT_EQ(PixelAt(gif, 1, 0, 0), Colour(2));
  }
}

TEST(GifDecoder, ClipsImagesToTheLogicalScreen) {
  Bytes b = Screen(2, 2);
  // 3 × 3 at the origin: only its top-left 2 × 2 shows.
  Append(b, Descriptor(0, 0, 3, 3));
  Append(b, RootCodes(2, {1, 2, 3, 3, 2, 1, 1, 1, 1}));
  // 2 × 2 at (1, 1): only its first pixel lands on the screen.
  Append(b, Descriptor(1, 1, 2, 2));
  Append(b, RootCodes(2, {0, 3, 3, 3}));
  // Wholly outside, right and below, far off: nothing changes.
  Append(b, Descriptor(2, 0, 1, 1));
  Append(b, RootCodes(2, {3}));
  Append(b, Descriptor(0, 2, 1, 1));
  Append(b, RootCodes(2, {3}));
  Append(b, Descriptor(65535, 65535, 65535, 65535));
  Append(b, RootCodes(2, {3, 3, 3}));
  // Decoding went on in step after all of them.
  Append(b, Descriptor(1, 0, 1, 1));
  Append(b, RootCodes(2, {0}));
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  ASSERT_EQ(gif.snapshots.size(), 6u);
  EXPECT_EQ(Indexes(gif, 0), (std::vector<int>{1, 2, 3, 2}));
  EXPECT_EQ(Indexes(gif, 1), (std::vector<int>{1, 2, 3, 0}));
  for (size_t i : {2u, 3u, 4u}) EXPECT_EQ(Indexes(gif, i), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(Indexes(gif, 5), (std::vector<int>{1, 0, 3, 0}));
}

TEST(GifDecoder, InterlacedImageTallerThanTheScreenKeepsItsVisibleRows) {
  // 1 × 8 interlaced on a 1 × 3 screen: rows 0, 1, 2 come from passes 1, 4, 3.
  Bytes b = Screen(1, 3, 3);
  Append(b, Descriptor(0, 0, 1, 8, 0x40));
  Append(b, RootCodes(4, {10, 14, 12, 6, 11, 13, 5, 7}));
  Append(b, Descriptor(0, 2, 1, 1));
  Append(b, RootCodes(4, {9}));
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  ASSERT_EQ(gif.snapshots.size(), 2u);
  EXPECT_EQ(Indexes(gif, 0), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(Indexes(gif, 1), (std::vector<int>{10, 11, 9}));
}

TEST(GifDecoder, TruncatedFilesDecodeWhatTheyHold) {
  const Bytes whole(std::begin(kTwoByTwo), std::end(kTwoByTwo));
  // Every cut: never more than the one picture, always of the screen's size.
  for (size_t length = 0; length <= whole.size(); ++length) {
    GifAnimation gif = GifDecoder::DecodeAll(whole.data(), length);
    ASSERT_LE(gif.snapshots.size(), 1u) << length;
    if (!gif.snapshots.empty()) {
      EXPECT_EQ(gif.snapshots[0].rgba.size(), 16u) << length;
      EXPECT_GT(length, 25u) << "a picture before the image descriptor";
    }
  }
  const std::pair<size_t, std::vector<int>> kCuts[] = {
      {40, {1, 2, 1, 2}},  // without the trailer
      {39, {1, 2, 1, 2}},  // without the data terminator
      // Only the first data byte: the codes go on with zero bits (clear, 1,
      // 2, then 0 and 0).
      {38, {1, 2, 0, 0}},
      {36, {0, 0, 0, 0}},  // no data at all: every index 0
  };
  for (const auto& [length, indexes] : kCuts) {
    GifAnimation gif = GifDecoder::DecodeAll(whole.data(), length);
    ASSERT_EQ(gif.snapshots.size(), 1u) << length;
    EXPECT_EQ(Indexes(gif, 0), indexes) << length;
  }
  // Cut inside the image descriptor: a 0 × 0 image, the screen still empty.
  GifAnimation gif = GifDecoder::DecodeAll(whole.data(), 26);
  ASSERT_EQ(gif.snapshots.size(), 1u);
  EXPECT_EQ(gif.snapshots[0].rgba, std::vector<uint8_t>(16, 0));
}

TEST(GifDecoder, StopsTakingSnapshotsAtTheMemoryBudget) {
  // 4096 × 1024 pictures cost 16 MiB each: 15 fit in 256 MiB with their overhead.
  Bytes b = Screen(4096, 1024);
  for (int i = 0; i < 20; ++i) {
    Append(b, Descriptor(0, 0, 1, 1));
    Append(b, RootCodes(2, {i % 4}));
  }
  b.push_back(0x3B);
  GifAnimation gif = Decode(b);
  const size_t perSnapshot = size_t{4096} * 1024 * 4 + GifDecoder::kSnapshotOverhead;
  EXPECT_EQ(gif.snapshots.size(), GifDecoder::kMaxSnapshotBytes / perSnapshot);
  EXPECT_EQ(gif.snapshots.size(), 15u);
  EXPECT_EQ(PixelAt(gif, 14, 0, 0), Colour(14 % 4));
}

}  // namespace
}  // namespace zelvo::output
