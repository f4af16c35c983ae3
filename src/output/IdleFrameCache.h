// The idle pictures of one camera format, made once and then only written.
// The idle screen repeats the same few animation frames: each one is drawn
// and converted to the camera's format the first time it is shown, and only
// the rows the animation covers are kept for it (every other row is the same
// in all of them). After that an idle picture costs a copy of those rows
// when the animation moves on, and nothing when it does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "output/VirtualCameraOutput.h"
#include "platform/Canvas.h"

struct SwsContext;

namespace zelvo::output {

struct IdleAnimation;

// Frame pump thread only.
class IdleFrameCache {
 public:
  // `animation` may be null; it must outlive the cache.
  explicit IdleFrameCache(const IdleAnimation* animation) : animation_(animation) {}
  ~IdleFrameCache();
  IdleFrameCache(const IdleFrameCache&) = delete;
  IdleFrameCache& operator=(const IdleFrameCache&) = delete;

  // The idle picture of `format` at `nowSeconds` (the process clock), as the
  // camera takes it: packed rows of `format` in its row order, `*size` bytes.
  // `surface` is the drawing surface of that format (width × |height|); it
  // is drawn on only when the format's pictures are made, all at once, and
  // may be null once Complete(format). Null when the surface is missing or
  // does not match the format, or the conversion cannot be set up.
  const uint8_t* Frame(platform::Canvas* surface, const CameraFormat& format, double nowSeconds,
                       int32_t* size);

  // Every idle picture of `format` is kept: Frame needs no surface for it,
  // and the surface need not stay resident.
  bool Complete(const CameraFormat& format) const;

  // What the picture Frame last returned is: its format's generation (new
  // for every format made, in the whole process), the animation frame, and
  // the bytes where animation frames differ. Generation 0 before any.
  IdleFrameTag Tag() const;

  // Forgets every picture made and frees their memory (the next Frame starts
  // afresh).
  void Clear();

 private:
  bool SameFormat(const CameraFormat& format) const;
  // Draws animation frame `chosen` and keeps its band; false when it cannot
  // be converted.
  bool MakeBand(platform::Canvas& surface, int chosen);
  // Keeps the band of frame_ as animation frame `chosen`'s.
  void KeepBand(const uint8_t* rows, int chosen);
  // Converts the surface rows showing frame rows [first, last) into `out`,
  // packed, in frame order. False when no scaler can be had.
  bool Convert(platform::Canvas& surface, int32_t first, int32_t last, uint8_t* out);
  // The frame row of the picture stored at `row` of the surface's memory.
  int32_t SurfaceRow(const platform::Canvas& surface, int32_t frameRow) const;

  const IdleAnimation* const animation_;

  CameraFormat format_{0, 0, 0.0f, -1};  // the format the pictures below are of
  size_t rowBytes_ = 0;                  // one packed frame row
  int32_t rows_ = 0;
  std::vector<uint8_t> frame_;               // the picture written; empty until the first is made
  int shown_ = -2;                           // the animation frame frame_ shows (−1: none)
  uint64_t generation_ = 0;                  // of format_ and frame_; 0 while frame_ is empty
  int32_t bandFirst_ = 0, bandLast_ = 0;     // frame rows that differ between animation frames
  size_t columnFirst_ = 0, columnLast_ = 0;  // bytes of those rows that do
  // Per animation frame: the bytes [columnFirst_, columnLast_) of its band's
  // rows, packed (the rest of each row is the same in every frame).
  std::map<int, std::vector<uint8_t>> bands_;

  // Scratch of the conversion and cached scalers by height (whole frame, band).
  std::vector<uint8_t> source_, converted_;
  std::map<int32_t, SwsContext*> scalers_;
};

}  // namespace zelvo::output
