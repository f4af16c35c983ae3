// zelvo-host --doctor against what it checks, in the test's private network:
// once with nothing there (every line a fix, the firewall hint among them),
// once with the device service, an announcing phone, an adb that lists a
// phone and sockets where PipeWire and usbmuxd listen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "peers/FakeAdb.h"
#include "platform/UnixSocket.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// Expects each of `starts` to begin one line of `out`.
void ExpectLines(const std::string& out, const std::vector<std::string>& starts) {
  for (const std::string& start : starts) {
    EXPECT_TRUE(out.starts_with(start) || out.find("\n" + start) != std::string::npos)
        << "no line starting with: " << start << "\n"
        << out;
  }
}

class HostDoctor : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
  }
};

TEST_F(HostDoctor, WithNothingThereEveryLineSaysWhatToFix) {
  TestEnvironment env;
  FakeAdb adb(/*installed=*/false);  // no adb on PATH at all
  ASSERT_TRUE(adb.Ready());
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + env.Root() + "/no-usbmuxd").c_str(), 1);
  CommandResult r = RunProgram(kHost, {"--doctor", "--listen", "1"});
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "");
  ExpectLines(r.out, {
                         "fix: device service: not running (zelvo-devices: the device service is "
                         "not running): start it with systemctl --user enable --now zelvo-devices",
                         "fix: PipeWire: nothing answers at " + env.RuntimeDir() + "/pipewire-0",
                         "fix: v4l2loopback: ",
                         "fix: adb: not on PATH: Android phones on USB need it",
                         "fix: usbmuxd: nothing answers at " + env.Root() + "/no-usbmuxd",
                         "fix: Avahi: the Avahi daemon does not answer",
                         "ok: network: discovery listens on ",
                         "fix: phone announcements: none heard on UDP 4698 in 1 s: open the Zelvo "
                         "app on the phone, on the same network as this computer; a firewall here "
                         "must let in UDP 4698 (the phone's announcements) and let out TCP 4699",
                     });
  // Both ends of the private network, nothing else.
  EXPECT_NE(r.out.find(Env("ZELVO_NETNS_IF_A") + " (" + Env("ZELVO_NETNS_IPV4_A")),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(Env("ZELVO_NETNS_IF_B") + " (" + Env("ZELVO_NETNS_IPV4_B")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("lo ("), std::string::npos) << r.out;
}

TEST_F(HostDoctor, FindsTheServiceThePhoneAdbPipeWireAndUsbmuxd) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  FakeAdb adb;
  ASSERT_TRUE(adb.Ready());
  adb.SetDevices({{"R58M1234", "device"}, {"EMU5554", "unauthorized"}});
  PhoneProcess phone({"--name", "Doctor Phone", "--address", Env("ZELVO_NETNS_IPV4_B"),
                      "--multicast", Env("ZELVO_NETNS_IF_B"), "--multicast-interval", "200"});
  ASSERT_TRUE(phone.Ready());
  // Sockets that accept connections where PipeWire and usbmuxd would listen.
  std::string error;
  platform::UniqueFd pipewire =
      platform::ListenUnix(service.Environment().RuntimeDir() + "/pipewire-0", &error);
  ASSERT_TRUE(pipewire) << error;
  const std::string usbmuxdPath = service.Environment().Root() + "/usbmuxd";
  platform::UniqueFd usbmuxd = platform::ListenUnix(usbmuxdPath, &error);
  ASSERT_TRUE(usbmuxd) << error;
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + usbmuxdPath).c_str(), 1);
  CommandResult r = RunProgram(kHost, {"--doctor", "--listen", "20"});
  unsetenv("USBMUXD_SOCKET_ADDRESS");
  EXPECT_EQ(r.err, "");
  ExpectLines(r.out,
              {
                  "ok: device service: runs with 4 cameras and 4 microphones, 0 cameras fed "
                  "by an engine",
                  "ok: PipeWire: answers at " + service.Environment().RuntimeDir() + "/pipewire-0",
                  "ok: adb: " + adb.BinDir() + "/adb: R58M1234 (device)",
                  "ok: usbmuxd: answers at " + usbmuxdPath,
                  "ok: phone announcements: heard \"Doctor Phone\" from " +
                      Env("ZELVO_NETNS_IPV4_B") + " on UDP 4698",
              });
  // Each line is "ok: " or "fix: ", then the check and what was found.
  std::stringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("ok: ") || line.starts_with("fix: ")) << line;
  }
}

}  // namespace
}  // namespace zelvo::test
