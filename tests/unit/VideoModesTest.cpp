#include <gtest/gtest.h>

#include <vector>

#include "engine/VideoModes.h"
#include "link/WireFormat.h"

namespace zelvo::engine {
namespace {

// The count sits at offset 8 and the 12-byte records start at 12, so the second record's width is
// at 24, its height at 28 and its rate at 32. The count is a separate argument so that it can
// differ from the records present.
std::vector<uint8_t> Hello(const std::vector<VideoMode>& modes, uint32_t count) {
  std::vector<uint8_t> m(12 + 12 * modes.size());
  link::PutU32(m.data(), link::HeaderWord(link::kHello, static_cast<uint32_t>(m.size())));
  link::PutU32(m.data() + 8, count);
  for (size_t i = 0; i < modes.size(); ++i) {
    link::PutU32(m.data() + 12 + 12 * i, modes[i].width);
    link::PutU32(m.data() + 16 + 12 * i, modes[i].height);
    link::PutF32(m.data() + 20 + 12 * i, modes[i].fps);
  }
  return m;
}

std::vector<VideoMode> FromHello(const std::vector<VideoMode>& modes) {
  auto m = Hello(modes, static_cast<uint32_t>(modes.size()));
  return ModesFromHello(m.data(), static_cast<int32_t>(m.size()));
}

TEST(ModesFromHello, KeepsAcceptedResolutionsSortedByArea) {
  auto modes = FromHello(
      {{1920, 1080, 30}, {800, 600, 30}, {640, 480, 15}, {2560, 1440, 30}, {1280, 720, 60}});
  EXPECT_EQ(modes, (std::vector<VideoMode>{{640, 480, 15}, {1280, 720, 60}, {1920, 1080, 30}}));
}

TEST(ModesFromHello, NothingAcceptedGivesTheDefault) {
  const std::vector<VideoMode> kDefault{{640, 480, 30}};
  EXPECT_EQ(FromHello({}), kDefault);
  EXPECT_EQ(FromHello({{800, 600, 30}}), kDefault);
  // A count larger than the message: only records inside the message are read.
  auto m = Hello({{1280, 720, 30}}, 1000000);
  // The message is 12 + 12 = 24 bytes long, so reading must stop after one record whatever the
  // count says.
  EXPECT_EQ(ModesFromHello(m.data(), static_cast<int32_t>(m.size())),
            (std::vector<VideoMode>{{1280, 720, 30}}));
  // Shorter than the count field.
  EXPECT_EQ(ModesFromHello(m.data(), 8), kDefault);
}

struct ChooseCase {
  const char* what;
  int32_t formatIndex;
  WantedFormat current;
  std::vector<VideoMode> modes;  // as a hello would give them (sorted by area)
  VideoMode want;
};

TEST(ChooseMode, Table) {
  const ChooseCase cases[] = {
      {"exact size, frame rate refined",
       0,
       {1280, 720, 30},
       {{640, 480, 30}, {1280, 720, 60}, {1280, 720, 30}, {1920, 1080, 30}},
       {1280, 720, 30}},
      {"no 16:9 mode: 1280x960 in the tenth attempt",
       0,
       {1280, 720, 30},
       {{640, 480, 30}, {1280, 960, 30}},
       {1280, 960, 30}},
      {"phone too small: the largest matching aspect",
       0,
       {3840, 2160, 30},
       {{640, 360, 30}, {1280, 720, 30}, {1920, 1080, 30}},
       {1920, 1080, 30}},
      {"negative height counts by magnitude",
       0,
       {640, -480, 30},
       {{640, 360, 30}, {640, 480, 30}, {1280, 720, 30}},
       {640, 480, 30}},
      {"height 0: aspect 1.33", 0, {640, 0, 30}, {{640, 360, 30}, {640, 480, 30}}, {640, 480, 30}},
      {"fixed 2560x1440 takes 3840x2160",
       7,
       {640, 480, 30},
       {{1920, 1080, 30}, {3840, 2160, 30}},
       {3840, 2160, 30}},
      {"index 42 is automatic",
       42,
       {1280, 720, 30},
       {{640, 480, 30}, {1280, 720, 30}},
       {1280, 720, 30}},
      {"no modes: the default", 0, {1280, 720, 30}, {}, {640, 480, 30}},
      {"no aspect within 0.5: the default", 0, {1920, 480, 30}, {{640, 480, 30}}, {640, 480, 30}},
      {"fixed size, frame rate from the camera",
       4,
       {640, 480, 60},
       {{1280, 720, 30}, {1280, 720, 60}},
       {1280, 720, 60}},
  };
  for (const ChooseCase& c : cases) {
    // Names the row in a failure message; with EXPECTs below, one bad row does not hide the later
    // ones.
    SCOPED_TRACE(c.what);
    VideoMode m = ChooseMode(c.formatIndex, c.modes, c.current);
    EXPECT_EQ(m.width, c.want.width);
    EXPECT_EQ(m.height, c.want.height);
    EXPECT_FLOAT_EQ(m.fps, c.want.fps);
  }
}

struct CameraModesCase {
  const char* what;
  std::vector<VideoMode> phone;  // as a hello gives them (sorted by area)
  std::vector<VideoMode> want;
};

// What the camera offers is what a reader can get: every phone mode, and the
// smaller sizes that the choice serves from a larger mode of the same aspect
// and rate; never a size that would be scaled up or stretched, never a rate
// the phone does not send at that size.
TEST(CameraModes, Table) {
  const CameraModesCase cases[] = {
      {"16:9 and 4:3 at 30: the 16:9 sizes below 1280 x 720, no 4:3 size above 640 x 480",
       {{640, 480, 30}, {1280, 720, 30}},
       {{640, 360, 30}, {640, 480, 30}, {960, 540, 30}, {1280, 720, 30}}},
      {"60 only where a size at least as large sends 60 first",
       {{1280, 720, 30}, {1920, 1080, 60}},
       {{640, 360, 30}, {960, 540, 30}, {1280, 720, 30}, {1920, 1080, 60}}},
      {"2560 x 1440 is reached from 3840 x 2160 though no phone offers it",
       {{3840, 2160, 30}},
       {{640, 360, 30},
        {960, 540, 30},
        {1280, 720, 30},
        {1920, 1080, 30},
        {2560, 1440, 30},
        {3840, 2160, 30}}},
      {"the same size at two rates keeps both",
       {{1280, 960, 15}, {1280, 960, 30}},
       {{640, 480, 15}, {640, 480, 30}, {1280, 960, 15}, {1280, 960, 30}}},
      {"the default a hello with nothing accepted gives", {{640, 480, 30}}, {{640, 480, 30}}},
  };
  for (const CameraModesCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CameraModes(c.phone), c.want);
  }
}

}  // namespace
}  // namespace zelvo::engine
