// How many threads the H.264 decoder gets, and of which kind, chosen from
// the stream itself rather than from the core count.
//
// A phone's encoder usually cuts a picture into one slice: slice threads
// then have nothing to share and only cost wake-ups, so one thread decodes.
// Several slices get one slice thread each (a few at most), which adds no
// delay. Frame threads add one picture of delay per extra thread, so they
// are used only where one thread cannot keep a margin to the frame
// interval: pictures above 1080p, or a stream measured to take most of its
// interval on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::media {

// What one access unit says about the stream: whether it starts a new
// sequence (an IDR picture), how many slices it holds, where its parameter
// sets are.
struct AccessUnitShape {
  bool idr = false;
  int slices = 0;               // coded slice NAL units (types 1 and 5)
  bool parameterSets = false;   // an SPS and a PPS precede the slices
  size_t parameterSetsEnd = 0;  // bytes from the start up to the first slice, when parameterSets
};

// Scans the Annex B start codes of one access unit.
AccessUnitShape ScanAccessUnit(const uint8_t* bytes, size_t length);

struct ThreadPlan {
  enum Kind : int { kOne = 0, kSlice = 1, kFrame = 2 };
  Kind kind = kOne;
  int threads = 1;
  bool operator==(const ThreadPlan& o) const { return kind == o.kind && threads == o.threads; }
};

struct StreamLoad {
  int width = 0, height = 0;  // of the sequence about to start; 0 when unknown
  int slices = 1;
  double interval = 0;  // seconds between pictures as they arrive; 0 when unknown
  // Seconds the decoding thread spent per picture of this size, measured
  // lately without frame threads (scaled to this size); 0 when unknown.
  double serialDecode = 0;
  unsigned cores = 1;
};

// Pictures above this many pixels get frame threads from their first
// sequence on: one thread decodes a single-slice 2160p picture in most of
// a 30 fps interval, with no margin for a busy machine.
inline constexpr int64_t kFrameThreadPixels = 1920 * 1088;
// A stream whose one-thread decoding takes more than this share of its
// interval gets frame threads at its next sequence.
inline constexpr double kBusyShare = 0.7;
// Slice threads beyond this many cost more in hand-offs than they save at
// the sizes phones send.
inline constexpr int kMaxSliceThreads = 4;
// Frame threads beyond this many add delay without adding needed speed.
inline constexpr int kMaxFrameThreads = 4;

ThreadPlan ChooseThreadPlan(const StreamLoad& load);

}  // namespace zelvo::media
