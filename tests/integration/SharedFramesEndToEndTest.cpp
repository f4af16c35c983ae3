// The phone's pictures reach the camera's readers through the C interface,
// the real device service and the phone simulator, by either road: named by
// slot in the frame area the engine shares with the service, or, with a
// service that does not take the area, in the write calls themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LibraryHost.h"
#include "support/PhonePicture.h"

namespace zelvo::test {
namespace {

struct Road {
  const char* name;
  std::vector<std::string> options;  // of the device service
  bool shared;                       // whether the frames go by slot
  const char* modes;                 // what the camera was told it offers
};
void PrintTo(const Road& r, std::ostream* os) {
  *os << r.name;
}

class FramesEndToEnd : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!InNetwork()) GTEST_SKIP() << "runs inside the private network (ctest does that)";
    ASSERT_TRUE(service.Ready()) << service.Failure();
  }
  static std::vector<std::string> Options() {
    std::vector<std::string> options{"--format", "1280x720:yuy2:30"};
    options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
    return options;
  }
  DeviceService service{Options()};
};

TEST_P(FramesEndToEnd, TheCamerasReadersGetThePhonesPictures) {
  UseQuietAdb(service.Environment().Root());
  const std::string raw = service.Environment().Root() + "/grab.raw";
  std::string out = RunInChild(
      [&](FILE* o) {
        auto phone = MulticastPhone("2a000000000000000000000000000001", "Pixel", false,
                                    {"--modes", "640x480@30,1280x720@30"});
        Host host;
        if (!phone->Ready() || !host.Start(o, 1, 1)) return;
        fprintf(o, "streams: %s\n",
                YesNo(HostLog::Get().WaitFor("status 0 1") &&
                      phone->WaitForEvent("frame_ack", 30, 60000)));
        CommandResult grab =
            service.Run({"grab", "0", "--raw", raw, "--wait-frames", "3", "--timeout-ms", "30000"});
        std::string bytes = ReadFileBytes(raw);
        bool picture = grab.exitCode == 0 && bytes.size() == 1280u * 720 * 2 &&
                       ReadPhoneFrameNumber(reinterpret_cast<const uint8_t*>(bytes.data()), 1280,
                                            720, true) >= 0;
        fprintf(o, "the grabbed frame is the phone's picture: %s\n", YesNo(picture));
        nlohmann::json camera = service.Status()["cameras"][0];
        uint64_t shared = camera.value("sharedWrites", uint64_t{0});
        fprintf(o, "frames kept: %s\n", YesNo(camera.value("frames", 0) > 30));
        // By slot as a rule; a write that finds every slot still read goes
        // in the call instead, so "all" cannot be asked for.
        fprintf(o, "writes by slot: %s\n", shared > 30 ? "yes" : shared == 0 ? "none" : "few");
        // The phone's modes and the sizes they scale down to; none where the
        // service does not know the call, which changes nothing else.
        std::string modes;
        for (const auto& m : camera["engineModes"]) {
          modes += (modes.empty() ? "" : " ") + std::to_string(m.value("width", 0)) + "x" +
                   std::to_string(m.value("height", 0)) + "@" +
                   std::to_string(static_cast<int>(m.value("fps", 0.0)));
        }
        fprintf(o, "modes: %s\n", modes.empty() ? "none" : modes.c_str());
      },
      120);
  EXPECT_EQ(out, std::string("streams: yes\nthe grabbed frame is the phone's picture: yes\n"
                             "frames kept: yes\nwrites by slot: ") +
                     (GetParam().shared ? "yes" : "none") + "\nmodes: " + GetParam().modes + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, FramesEndToEnd,
    ::testing::Values(
        Road{"BySharedSlot", {}, true, "640x360@30 640x480@30 960x540@30 1280x720@30"},
        Road{"InTheCallsOfAServiceWithoutTheArea",
             {"--no-shared-frames"},
             false,
             "640x360@30 640x480@30 960x540@30 1280x720@30"},
        Road{"ToAServiceThatKnowsNeitherTheAreaNorTheModes",
             {"--no-shared-frames", "--no-modes"},
             false,
             "none"}),
    [](const ::testing::TestParamInfo<Road>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zelvo::test
