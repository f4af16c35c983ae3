// Where written stretches of sound fall in a recording of fixed length.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "commands/PlaybackTimeline.h"

namespace zelvo::devices {
namespace {

struct Stretch {
  uint64_t writtenAt, count;
  uint64_t silence, kept;  // expected
};

struct TimelineCase {
  std::string name;
  uint64_t total;
  std::vector<Stretch> stretches;
};
void PrintTo(const TimelineCase& c, std::ostream* os) {
  *os << c.name;
}

class Timelines : public testing::TestWithParam<TimelineCase> {};

TEST_P(Timelines, PlacesEachStretchAfterTheLastOrAtItsWriteTime) {
  const TimelineCase& c = GetParam();
  PlaybackTimeline timeline(c.total);
  uint64_t placed = 0;
  for (size_t i = 0; i < c.stretches.size(); ++i) {
    const Stretch& s = c.stretches[i];
    PlaybackTimeline::Placement p = timeline.Place(s.writtenAt, s.count);
    EXPECT_EQ(p.silence, s.silence) << "stretch " << i;
    EXPECT_EQ(p.kept, s.kept) << "stretch " << i;
    placed += p.silence + p.kept;
    EXPECT_EQ(timeline.Placed(), placed);
    EXPECT_EQ(timeline.Remaining(), c.total - placed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timelines,
    testing::Values(
        // Written as fast as it plays: one stretch after the other.
        TimelineCase{"Steady", 1000, {{0, 100, 0, 100}, {100, 100, 0, 100}, {150, 100, 0, 100}}},
        // Written ahead of time (a burst): still one after the other.
        TimelineCase{"Burst", 1000, {{0, 300, 0, 300}, {10, 300, 0, 300}, {20, 300, 0, 300}}},
        // Nothing written for a while: silence until the next write.
        TimelineCase{"Gap", 1000, {{0, 100, 0, 100}, {400, 100, 300, 100}, {450, 50, 0, 50}}},
        // Silence at the start, when the first sound comes late.
        TimelineCase{"LateStart", 1000, {{250, 10, 250, 10}}},
        // What would play after the end is cut, and later stretches keep nothing.
        TimelineCase{"PastTheEnd", 1000, {{900, 60, 900, 60}, {950, 100, 0, 40}, {980, 10, 0, 0}}},
        TimelineCase{"WrittenAfterTheEnd", 1000, {{1200, 10, 1000, 0}, {1300, 10, 0, 0}}}),
    [](const testing::TestParamInfo<TimelineCase>& param) { return param.param.name; });

}  // namespace
}  // namespace zelvo::devices
