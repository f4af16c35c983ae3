// What a camera reports when several readers want formats: the largest
// wins, a reader that leaves takes its want along, and with nobody left the
// format stays the last one wanted; every change starts a new generation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CameraDevice.h"

namespace zelvo::devices {
namespace {

VideoFormat Format(const char* text) {
  return *VideoFormat::Parse(text);
}

struct WantStep {
  const char* what;
  int slot;              // -1: a set-format; other values: an output reader
  const char* format;    // nullptr: the reader stops
  const char* reported;  // what the camera then reports
  bool newGeneration;
};

class CameraWants : public testing::TestWithParam<std::vector<WantStep>> {};

TEST_P(CameraWants, TheLargestWantIsReportedUnderANewGenerationPerChange) {
  CameraSettings settings;
  settings.format = Format("640x480:rgb24:30");
  CameraDevice camera(0, settings);
  uint64_t generation = camera.Status().generation;
  for (const WantStep& step : GetParam()) {
    SCOPED_TRACE(step.what);
    if (step.slot == -1) {
      camera.SetWantedFormat(Format(step.format));
    } else {
      camera.SetOutputWant(step.slot, step.format != nullptr
                                          ? std::optional<VideoFormat>(Format(step.format))
                                          : std::nullopt);
    }
    CameraStatus status = camera.Status();
    EXPECT_EQ(status.format.ToString(), step.reported);
    EXPECT_EQ(status.generation, generation + (step.newGeneration ? 1 : 0));
    generation = status.generation;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CameraWants,
    testing::Values(
        std::vector<WantStep>{
            {"a reader", 0, "1280x720:yuy2:30", "1280x720:yuy2:30", true},
            {"a larger one", 1, "1920x1080:yuy2:30", "1920x1080:yuy2:30", true},
            {"a smaller one", 2, "640x360:yuy2:30", "1920x1080:yuy2:30", false},
            {"the largest leaves", 1, nullptr, "1280x720:yuy2:30", true},
            {"the next leaves", 0, nullptr, "640x360:yuy2:30", true},
            {"the last leaves: its format stays", 2, nullptr, "640x360:yuy2:30", false}},
        std::vector<WantStep>{
            {"the same format again", 0, "640x480:rgb24:30", "640x480:rgb24:30", false},
            {"same size, faster", 1, "640x480:yuy2:60", "640x480:yuy2:60", true},
            {"same size, slower", 2, "640x480:yuy2:30", "640x480:yuy2:60", false}},
        std::vector<WantStep>{
            {"set-format", -1, "1280x720:rgb24:30", "1280x720:rgb24:30", true},
            {"a smaller reader", 0, "640x480:yuy2:30", "1280x720:rgb24:30", false},
            {"a larger reader", 0, "3840x2160:yuy2:30", "3840x2160:yuy2:30", true},
            {"it leaves: set-format's want stands", 0, nullptr, "1280x720:rgb24:30", true}},
        std::vector<WantStep>{
            {"a slot out of range is ignored", 4, "1920x1080:yuy2:30", "640x480:rgb24:30", false},
            {"so is a negative one", -2, nullptr, "640x480:rgb24:30", false}}));

}  // namespace
}  // namespace zelvo::devices
