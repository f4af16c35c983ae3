/*
 * Checks two pure steps with literal inputs, without decoding any video. Hand-written H.264 byte
 * sequences go through ScanAccessUnit, which reports the slices and where the parameter sets end.
 * A table of stream loads goes through ChooseThreadPlan, which picks one thread, slice threads or
 * frame threads.
 */
#include <gtest/gtest.h>

#include <vector>

#include "media/DecoderThreads.h"

namespace zelvo::media {
namespace {

TEST(ScanAccessUnit, FindsSlicesAndWhereTheParameterSetsEnd) {
  // The low five bits of the byte after a start code give the unit type: 0x67 is 7 (SPS), 0x68 is
  // 8 (PPS), 0x65 is 5 (IDR slice).
  const std::vector<uint8_t> idr = {
      0, 0, 0, 1,    0x67, 0x42, 0xc0, 0x1f,  // SPS (4-byte start code), bytes 0-7
      0, 0, 0, 1,    0x68, 0xce, 0x3c, 0x80,  // PPS, bytes 8-15
      0, 0, 1, 0x65, 0x88, 0x84,              // IDR slice 1 (3-byte start code) at 16
      0, 0, 1, 0x65, 0x00, 0x11,              // IDR slice 2
  };
  AccessUnitShape shape = ScanAccessUnit(idr.data(), idr.size());
  EXPECT_TRUE(shape.idr);
  EXPECT_EQ(shape.slices, 2);
  EXPECT_TRUE(shape.parameterSets);
  // The end is the offset of the first slice's start code, not of its header byte: 8 + 8 = 16.
  EXPECT_EQ(shape.parameterSetsEnd, 16u);

  const std::vector<uint8_t> later = {
      0, 0, 0, 1, 0x09, 0xf0,        // access unit delimiter
      0, 0, 0, 1, 0x41, 0x9a, 0x02,  // non-IDR slice
  };
  shape = ScanAccessUnit(later.data(), later.size());
  EXPECT_FALSE(shape.idr);
  EXPECT_EQ(shape.slices, 1);
  EXPECT_FALSE(shape.parameterSets);

  // An IDR without parameter sets in front, and bytes that hold no start code.
  const std::vector<uint8_t> bare = {0, 0, 1, 0x65, 0x88};
  shape = ScanAccessUnit(bare.data(), bare.size());
  EXPECT_TRUE(shape.idr);
  EXPECT_FALSE(shape.parameterSets);
  // The start code pattern in the last three bytes has no header byte after it, so it must not
  // count as a slice.
  const std::vector<uint8_t> junk = {1, 2, 3, 0, 0, 1};
  EXPECT_EQ(ScanAccessUnit(junk.data(), junk.size()).slices, 0);
  EXPECT_EQ(ScanAccessUnit(nullptr, 0).slices, 0);
}

TEST(ChooseThreadPlan, FromTheStreamNotTheCoreCount) {
  struct Case {
    const char* what;
    // In order: width, height, slices per picture, seconds between frames, seconds to decode one,
    // cores; a time of 0 means not known.
    StreamLoad load;
    ThreadPlan plan;
  };
  const double k30 = 1.0 / 30, k60 = 1.0 / 60;
  // Decode time against the frame interval decides on frame threads: 0.028 s of 0.033 s leaves too
  // little margin and gives 2, 0.030 s of 0.017 s gives 3, and 0.100 s gives 4, or 2 on two cores.
  const Case cases[] = {
      {"1080p, one slice, quick", {1920, 1080, 1, k30, 0.007, 15}, {ThreadPlan::kOne, 1}},
      {"1080p, unknown load", {1920, 1080, 1, 0, 0, 15}, {ThreadPlan::kOne, 1}},
      {"1080p, eight slices", {1920, 1080, 8, k30, 0.005, 15}, {ThreadPlan::kSlice, 4}},
      {"1080p, two slices, two cores", {1920, 1080, 2, k30, 0.005, 2}, {ThreadPlan::kSlice, 2}},
      {"1080p, one slice, slow machine", {1920, 1080, 1, k30, 0.030, 4}, {ThreadPlan::kFrame, 2}},
      {"2160p30, unmeasured", {3840, 2160, 1, k30, 0, 15}, {ThreadPlan::kOne, 1}},
      {"2160p30, keeping up", {3840, 2160, 1, k30, 0.008, 15}, {ThreadPlan::kOne, 1}},
      {"2160p30, no margin", {3840, 2160, 1, k30, 0.028, 15}, {ThreadPlan::kFrame, 2}},
      {"2160p60, measured", {3840, 2160, 1, k60, 0.030, 15}, {ThreadPlan::kFrame, 3}},
      {"2160p, very slow", {3840, 2160, 1, k60, 0.100, 15}, {ThreadPlan::kFrame, 4}},
      {"2160p, very slow, two cores", {3840, 2160, 1, k60, 0.100, 2}, {ThreadPlan::kFrame, 2}},
      {"2160p, eight slices, keeping up", {3840, 2160, 8, k30, 0.010, 15}, {ThreadPlan::kSlice, 4}},
      {"2160p, eight slices, too slow", {3840, 2160, 8, k30, 0.030, 15}, {ThreadPlan::kFrame, 2}},
      {"2160p, one core", {3840, 2160, 1, k30, 0.030, 1}, {ThreadPlan::kOne, 1}},
      {"size unknown yet", {0, 0, 1, 0, 0, 15}, {ThreadPlan::kOne, 1}},
  };
  for (const Case& c : cases) {
    ThreadPlan got = ChooseThreadPlan(c.load);
    EXPECT_EQ(got.kind, c.plan.kind) << c.what;
    EXPECT_EQ(got.threads, c.plan.threads) << c.what;
  }
}

}  // namespace
}  // namespace zelvo::media
