// How many threads the H.264 decoder gets, and of which kind, chosen from
// the stream itself rather than from the core count.
//
// A phone's encoder usually cuts a picture into one slice: slice threads
// then have nothing to share and only cost wake-ups, so one thread decodes.
// Several slices get one slice thread each (a few at most), which adds no
// delay. Frame threads add a picture interval of delay, so they are used
// only while the stream is measured to take most of its interval without
// them (a 2160p stream on a slow or busy computer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelvo::media {

// What one access unit says about the stream: whether it starts a new
// sequence (an IDR picture), how many slices it holds, where its parameter
// sets are.
struct AccessUnitShape {
  bool idr = false;
  int slices = 0;               // coded slice NAL units (types 1 and 5); at most 1 unless an IDR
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

// A stream whose one-thread decoding takes more than this share of its
// interval gets frame threads at its next sequence.
inline constexpr double kBusyShare = 0.7;
// Slice threads beyond this many cost more in hand-offs than they save at
// the sizes phones send.
inline constexpr int kMaxSliceThreads = 4;
// Frame threads beyond this many add delay without adding needed speed.
inline constexpr int kMaxFrameThreads = 4;

ThreadPlan ChooseThreadPlan(const StreamLoad& load);
using ThreadPolicy = ThreadPlan (*)(const StreamLoad& load);

// Frame threads are given up for a sequence after this long, to measure
// again whether the stream still needs them.
inline constexpr double kFrameThreadProbeSeconds = 30.0;

}  // namespace zelvo::media
