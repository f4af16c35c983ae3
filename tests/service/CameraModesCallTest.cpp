// SetModes, the engine's list of the modes its camera offers: what the
// service takes, what it refuses whole, and how long a list holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DeviceCalls.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

// Sends mode lists over an opened camera connection and reads the outcome back from the service's
// status, under that camera's engineModes. A request is a run of 32-bit words: the tag 100, the
// camera's index, a count, then width, height and the bits of a float rate for each mode. One test
// follows a good list with bad ones and looks for the good one after each; the other replaces a
// list, empties it, sets it again and closes the connection.
constexpr uint32_t kSetModes = 0x222030;

// The rate travels as its raw bits among integer words; a plain conversion would send 30.0f as the
// integer 30. memcpy reads the bits without breaking the aliasing rules.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// A status that is not an object gives null JSON, which equals neither a list nor an empty array,
// so the caller's comparison fails instead of the lookup throwing.
nlohmann::json EngineModes(const DeviceService& service, int camera) {
  nlohmann::json status = service.Status();
  return status.is_object() ? status["cameras"][camera]["engineModes"] : nlohmann::json();
}

struct RefusedCase {
  const char* what;
  std::vector<uint8_t> input;
};

TEST(CameraModesCall, ABadListIsRefusedWholeAndTheGoodOneStays) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto camera = OpenByName(CameraName(1));
  ASSERT_NE(camera, nullptr);
  // {100, index 1, count 1, 1280, 720, 30.0f}
  ASSERT_TRUE(Call(*camera, kSetModes, Words({100, 1, 1, 1280, 720, FloatBits(30.0f)})).ok);
  const nlohmann::json kTaken =
      nlohmann::json::parse(R"([{"width":1280,"height":720,"fps":30.0}])");
  ASSERT_EQ(EngineModes(service, 1), kTaken);

  // All 65 records are present and match the count, so only the length of the list can be at
  // fault.
  std::vector<uint8_t> tooMany = Words({100, 1, 65});
  for (int i = 0; i < 65; ++i) {
    std::vector<uint8_t> record = Words({640, 480, FloatBits(30.0f)});
    tooMany.insert(tooMany.end(), record.begin(), record.end());
  }
  const RefusedCase cases[] = {
      {"shorter than its header", Words({100, 1})},
      {"not a camera call's tag", Words({1, 1, 1, 1280, 720, FloatBits(30.0f)})},
      {"another camera's index", Words({100, 0, 1, 1280, 720, FloatBits(30.0f)})},
      {"a count beyond its records", Words({100, 1, 2, 1280, 720, FloatBits(30.0f)})},
      {"records beyond its count", Words({100, 1, 0, 1280, 720, FloatBits(30.0f)})},
      {"more than 64 modes", tooMany},
      {"an odd width", Words({100, 1, 1, 1279, 720, FloatBits(30.0f)})},
      {"no height", Words({100, 1, 1, 1280, 0, FloatBits(30.0f)})},
      {"wider than any picture", Words({100, 1, 1, 16386, 720, FloatBits(30.0f)})},
      {"a rate of 0", Words({100, 1, 1, 1280, 720, FloatBits(0.0f)})},
      {"a rate that is not a number",
       Words({100, 1, 1, 1280, 720, FloatBits(std::numeric_limits<float>::quiet_NaN())})},
      {"an endless rate",
       Words({100, 1, 1, 1280, 720, FloatBits(std::numeric_limits<float>::infinity())})},
      {"one good mode and one bad",
       Words({100, 1, 2, 640, 480, FloatBits(30.0f), 640, 480, FloatBits(5000.0f)})},
  };
  // The state is compared after each refusal, so the trace names the request that disturbed the
  // list. In the last case the first mode is valid: storing modes while still checking them would
  // show up as 640x480.
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Call(*camera, kSetModes, c.input).ok);
    EXPECT_EQ(EngineModes(service, 1), kTaken);
  }
  // Refusals leave the connection usable.
  EXPECT_TRUE(Call(*camera, kQuery, Words({100, 1}), 32).ok);
}

TEST(CameraModesCall, AListHoldsForAsLongAsItsConnection) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  {
    auto camera = OpenByName(CameraName(0));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(Call(*camera, kSetModes, Words({100, 0, 1, 640, 360, FloatBits(15.0f)})).ok);
    EXPECT_EQ(EngineModes(service, 0).size(), 1u);
    // The latest list counts: count 0 is no phone.
    ASSERT_TRUE(Call(*camera, kSetModes, Words({100, 0, 0})).ok);
    EXPECT_EQ(EngineModes(service, 0), nlohmann::json::array());
    // Set again so that closing the connection has something to clear; after the count of 0 the
    // wait below would succeed at once and prove nothing.
    ASSERT_TRUE(Call(*camera, kSetModes, Words({100, 0, 1, 640, 360, FloatBits(15.0f)})).ok);
  }
  // Its engine gone, the camera has no phone's modes any more.
  bool cleared = false;
  // The service notices the closed connection in its own time, so this polls up to 200 times, 10
  // ms apart: about two seconds before it counts as a failure.
  for (int i = 0; i < 200 && !cleared; ++i) {
    cleared = EngineModes(service, 0) == nlohmann::json::array();
    if (!cleared) usleep(10000);
  }
  EXPECT_TRUE(cleared) << EngineModes(service, 0).dump();
}

}  // namespace
}  // namespace zelvo::test
