// The idle pictures of one camera format, made once and then only written.
// The idle screen repeats the same few animation frames: the first time a
// format is shown every animation frame is drawn and converted to it, and
// what is kept is small: each distinct row of the picture once (most rows
// are the same black row) and, for each animation frame, only the part of
// the rows the animation covers. No whole picture is kept: an idle picture
// is written straight where it goes, whole into memory that holds nothing of
// it, and only the animation's part into memory that holds another frame of
// the same format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "output/VirtualCameraOutput.h"
#include "platform/Canvas.h"

struct SwsContext;

namespace zelvo::output {

struct IdleAnimation;

// Frame pump thread only.
class IdleFrameCache : public IdlePicture {
 public:
  // `animation` may be null; it must outlive the cache.
  explicit IdleFrameCache(const IdleAnimation* animation) : animation_(animation) {}
  ~IdleFrameCache();
  IdleFrameCache(const IdleFrameCache&) = delete;
  IdleFrameCache& operator=(const IdleFrameCache&) = delete;

  // Makes the idle picture of `format` at `nowSeconds` (the process clock)
  // the current one, which the IdlePicture operations then write. `surface`
  // is the drawing surface of that format (width × |height|); it is drawn on
  // only when the format's pictures are made, all at once, and may be null
  // once Complete(format). False (no current picture) when the surface is
  // missing or does not match the format, or the conversion cannot be set up.
  bool Show(platform::Canvas* surface, const CameraFormat& format, double nowSeconds);

  // Show, then the current picture as the camera takes it, assembled whole:
  // packed rows of `format` in its row order, `*size` bytes. Null as Show
  // fails. The whole picture is kept (for the caller) until ReleaseWhole or
  // the next Frame; the frame pump writes pictures with the IdlePicture
  // operations instead and keeps none.
  const uint8_t* Frame(platform::Canvas* surface, const CameraFormat& format, double nowSeconds,
                       int32_t* size);
  void ReleaseWhole();

  // Every idle picture of `format` is kept: Show needs no surface for it,
  // and the surface need not stay resident.
  bool Complete(const CameraFormat& format) const;

  // IdlePicture, of the current picture: its bytes (0 before any), what it
  // is (generation 0 before any), and writing it whole or its band alone.
  int32_t Bytes() const override;
  IdleFrameTag Tag() const override;
  void WriteWhole(uint8_t* out) const override;
  void WriteBand(uint8_t* out) const override;

  // Memory kept for the current format, in bytes: the distinct rows and the
  // animation frames' bands (benchmarks and tests).
  size_t KeptBytes() const;

  // Forgets every picture made and frees their memory (the next Show starts
  // afresh).
  void Clear();

 private:
  bool SameFormat(const CameraFormat& format) const;
  // Sets up the format's layout: the band's rows and columns.
  void Begin(const platform::Canvas& surface, const CameraFormat& format, int32_t rows);
  // Draws every animation frame and keeps the distinct rows and the bands;
  // false when a conversion cannot be set up.
  bool Make(platform::Canvas& surface, int chosen);
  // Draws animation frame `chosen` and keeps its band; false when it cannot
  // be converted.
  bool MakeBand(platform::Canvas& surface, int chosen);
  // Keeps the band's columns of `rows` (packed band rows) as animation frame `chosen`'s.
  void KeepBand(const uint8_t* rows, int chosen);
  // Keeps frame row `r` (packed, `bytes`) as one of the distinct rows.
  void KeepRow(int32_t r, const uint8_t* bytes);
  bool InBand(int32_t r) const { return r >= bandFirst_ && r < bandLast_; }
  // Converts the surface rows showing frame rows [first, last) into `out`,
  // packed, in frame order. False when no scaler can be had.
  bool Convert(platform::Canvas& surface, int32_t first, int32_t last, uint8_t* out);
  // The frame row of the picture stored at `row` of the surface's memory.
  int32_t SurfaceRow(const platform::Canvas& surface, int32_t frameRow) const;

  const IdleAnimation* const animation_;

  CameraFormat format_{0, 0, 0.0f, -1};  // the format the pictures below are of
  size_t rowBytes_ = 0;                  // one packed frame row
  int32_t rows_ = 0;
  bool made_ = false;                        // the format's pictures are all made
  int shown_ = -1;                           // the animation frame of the current picture
  uint64_t generation_ = 0;                  // of format_; 0 until its pictures are made
  int32_t bandFirst_ = 0, bandLast_ = 0;     // frame rows that differ between animation frames
  size_t columnFirst_ = 0, columnLast_ = 0;  // bytes of those rows that do
  // The picture's distinct rows, packed one after another, and which of
  // them each frame row is. In the band's rows only the bytes outside
  // [columnFirst_, columnLast_) count: those inside are the animation
  // frame's band.
  std::vector<uint8_t> distinct_;
  std::vector<uint32_t> rowOf_;
  std::unordered_multimap<uint64_t, uint32_t> byHash_;  // while the rows are kept
  // Per animation frame: the bytes [columnFirst_, columnLast_) of its band's
  // rows, packed (the rest of each row is the same in every frame).
  std::map<int, std::vector<uint8_t>> bands_;
  std::vector<uint8_t> whole_;  // what Frame returned last, until ReleaseWhole

  // Scratch of the conversion and cached scalers by height.
  std::vector<uint8_t> source_, converted_;
  std::map<int32_t, SwsContext*> scalers_;
};

}  // namespace zelvo::output
