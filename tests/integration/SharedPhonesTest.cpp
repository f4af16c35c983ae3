// Several engines sharing phones, through the C interface only: a phone
// taken over by another engine, an engine that was never opened, an engine
// destroyed while a USB phone is linked elsewhere, a Wi-Fi link moving to
// USB, a phone whose links keep failing, and selections racing the engines'
// own claims. Every test runs the library in a child process of its own
// (its engine table lives as long as the process), against the device
// service and phone simulators that announce themselves by multicast inside
// the private network the test runs in.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryHost.h"
#include "peers/FakeAdb.h"
#include "peers/FakeUsbmuxd.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"

namespace zelvo::test {
namespace {

class SharedPhones : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetwork()) GTEST_SKIP() << "runs inside the private network (ctest does that)";
    ASSERT_TRUE(service.Ready()) << service.Failure();
  }
  DeviceService service;
};

// Engine 0 streams the phone; the host gives it to engine 1. Engine 0 is
// left without a link, so its camera shows the idle screen again.
TEST_F(SharedPhones, ATakenPhoneLeavesTheLosingCameraOnTheIdleScreen) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        auto phone = MulticastPhone("2a000000000000000000000000000001", "Pixel", false);
        Host host;
        if (!phone->Ready() || !host.Start(o, 2, 2)) return;
        fprintf(o, "engine 0 streams: %s\n", YesNo(HostLog::Get().WaitFor("status 0 1")));
        fprintf(o, "phone streams: %s\n", YesNo(phone->WaitForEvent("format_request")));
        host.lib.ESelectPhone(1, "42");
        fprintf(o, "engine 1 streams: %s\n", YesNo(HostLog::Get().WaitFor("status 1 1")));
        // The idle screen runs at over 20 frames a second: well over ten
        // writes in two seconds (there are none while the camera waits for
        // the phone's pictures).
        platform::SleepMs(500);
        uint64_t before = CameraWrites(service, 0);
        platform::SleepMs(2000);
        uint64_t after = CameraWrites(service, 0);
        fprintf(o, "camera 0 shows the idle screen: %s\n", YesNo(after >= before + 10));
        if (after < before + 10)
          fprintf(o, "writes %llu then %llu\n", (unsigned long long)before,
                  (unsigned long long)after);
        fprintf(o, "phone links: %zu\n", phone->Count("connected"));
      },
      120);
  EXPECT_EQ(out,
            "engine 0 streams: yes\nphone streams: yes\nengine 1 streams: yes\n"
            "camera 0 shows the idle screen: yes\nphone links: 2\n");
}

// Engine 0 streams a phone; the host chooses another one, an iPhone that
// usbmuxd no longer connects to. The old link is dropped and the new one
// cannot be made. The old phone hangs meanwhile (it still accepts
// connections but says nothing), so the engine's next link to it stays
// without a hello for seconds: all that time the camera shows the idle
// screen, not the last picture of the old link.
TEST_F(SharedPhones, AFailedChoiceLeavesTheCameraOnTheIdleScreen) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        auto wifi = MulticastPhone("2a000000000000000000000000000001", "Pixel", false);
        PhoneProcess iphone({"--id", "3c000000000000000000000000000003", "--name", "iPhone",
                             "--no-audio", "--modes", "640x480@30"});
        FakeUsbmuxd daemon(service.Environment().RuntimeDir() + "/usbmuxd");
        setenv("USBMUXD_SOCKET_ADDRESS", daemon.Address().c_str(), 1);
        Host host;
        if (!wifi->Ready() || !iphone.Ready() || !daemon.Ready() || !host.Start(o, 1, 1)) return;
        fprintf(
            o, "streams: %s\n",
            YesNo(HostLog::Get().WaitFor("status 0 1") && wifi->WaitForEvent("format_request")));
        daemon.SetTarget(6, iphone.LinkPort());
        daemon.Attach(6);
        // Listed without a name: the usbmuxd watcher reports none.
        fprintf(o, "iPhone listed: %s\n", YesNo(HostLog::Get().WaitFor("phone 0 1 60  0")));
        daemon.SetTarget(6, 0);  // from now on its connections are refused
        // The camera has the phone's pictures: one acknowledged, then written.
        bool pictures = wifi->WaitForEvent("frame_ack");
        uint64_t written = CameraWrites(service, 0);
        pictures = pictures && WaitUntil([&] { return CameraWrites(service, 0) > written; });
        fprintf(o, "camera 0 has the phone's pictures: %s\n", YesNo(pictures));
        wifi->Signal(SIGSTOP);
        host.lib.ESelectPhone(0, "60");
        // Within one pass of the frame pump (up to a second without
        // pictures) the idle screen is back; it runs at over 20 frames a
        // second.
        platform::SleepMs(1500);
        uint64_t before = CameraWrites(service, 0);
        platform::SleepMs(1500);
        uint64_t after = CameraWrites(service, 0);
        wifi->Signal(SIGCONT);
        fprintf(o, "camera 0 shows the idle screen: %s\n", YesNo(after >= before + 15));
        if (after < before + 15) {
          fprintf(o, "writes %llu then %llu\n", static_cast<unsigned long long>(before),
                  static_cast<unsigned long long>(after));
        }
        fprintf(o, "usbmuxd asked: %s\n", YesNo(daemon.ConnectCount(6) >= 2));
      },
      120);
  EXPECT_EQ(out,
            "streams: yes\niPhone listed: yes\ncamera 0 has the phone's pictures: yes\n"
            "camera 0 shows the idle screen: yes\n"
            "usbmuxd asked: yes\n");
}

// Two engines built, two phones; engine 1 never opened, or its open failed
// (its camera is missing). Engine 1 raises nothing after that and claims
// nothing: when engine 0's phone goes, engine 0 links to the other phone by
// itself.
class SharedPhonesEngineNotOpen : public SharedPhones,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(SharedPhonesEngineNotOpen, ItClaimsNothingAndStaysSilent) {
  bool openFails = GetParam();
  UseQuietAdb(service.Environment().Root());
  if (openFails) {
    // The second camera is gone from the device directory.
    std::istringstream lines(ReadFileBytes(service.DirectoryFile()));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Zelvo Webcam #2\t", 0) != 0) kept += line + "\n";
    }
    std::ofstream(service.DirectoryFile(), std::ios::trunc) << kept;
  }
  std::string out = RunInChild(
      [&](FILE* o) {
        auto first = MulticastPhone("2a000000000000000000000000000001", "First", false);
        Host host;
        if (!first->Ready() || !host.Start(o, 2, openFails ? 2 : 1)) return;
        fprintf(o, "engine 0 streams: %s\n", YesNo(HostLog::Get().WaitFor("status 0 1")));
        auto second = MulticastPhone("2b000000000000000000000000000002", "Second", true);
        if (!second->Ready()) return;
        // Long enough for several of engine 1's would-be re-checks.
        fprintf(o, "second phone listed: %s\n",
                YesNo(HostLog::Get().WaitFor("phone 0 1 43 Second 0")));
        platform::SleepMs(3000);
        size_t streamed = HostLog::Get().Count("status 0 1");
        first.reset();  // the first phone goes away: its link ends
        fprintf(
            o, "engine 0 links the second phone: %s\n",
            YesNo(second->WaitForEvent("format_request", 1, 30000) &&
                  WaitUntil([&] { return HostLog::Get().Count("status 0 1") > streamed; }, 30000)));
        // A failed open reports status 3 from EOpen, and nothing after it.
        std::string log = HostLog::Get().Dump();
        fprintf(o, "engine 1 failed to open: %s\n",
                YesNo(log.find("status 1 3") != std::string::npos));
        fprintf(o, "engine 1 heard from: %s\n",
                YesNo(log.find("status 1 0") != std::string::npos ||
                      log.find("status 1 1") != std::string::npos ||
                      log.find("phone 1 ") != std::string::npos));
      },
      120);
  EXPECT_EQ(out, std::string("engine 0 streams: yes\nsecond phone listed: yes\n"
                             "engine 0 links the second phone: yes\nengine 1 failed to open: ") +
                     YesNo(openFails) + "\nengine 1 heard from: no\n");
}

INSTANTIATE_TEST_SUITE_P(Ways, SharedPhonesEngineNotOpen, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "OpenFailed" : "NeverOpened"; });

// Engine 0 streams an Android phone through adb; engine 1 is destroyed,
// which empties the directory. The phone's next link still comes: the
// bridge reports a device once, and its entry must survive.
TEST_F(SharedPhones, AUsbPhoneComesBackAfterAnotherEngineIsDestroyed) {
  if (!FakeAdb::Available()) GTEST_SKIP() << "the adb stand-in needs python3";
  FakeAdb adb;
  std::string out = RunInChild(
      [&](FILE* o) {
        PhoneProcess phone({"--id", "2a000000000000000000000000000001", "--name", "Pixel",
                            "--no-audio", "--modes", "640x480@30"});
        if (!phone.Ready()) return;
        adb.SetDevices({{"R58M21", "device", phone.AnnouncePort(), phone.LinkPort()}});
        Host host;
        if (!host.Start(o, 2, 2)) return;
        fprintf(o, "linked over USB: %s\n",
                YesNo(HostLog::Get().WaitFor("phone 0 0 42 Pixel [USB] 1")));
        host.lib.EUninitialize(1);
        host.engines = 1;
        HostLog::Get().Clear();
        phone.Command("close");
        fprintf(o, "idle: %s\n", YesNo(HostLog::Get().WaitFor("status 0 0")));
        fprintf(o, "linked again: %s\n",
                YesNo(phone.WaitForEvent("format_request", 2, 30000) &&
                      HostLog::Get().WaitFor("phone 0 0 42 Pixel [USB] 1")));
      },
      120);
  EXPECT_EQ(out, "linked over USB: yes\nidle: yes\nlinked again: yes\n");
}

// A phone streaming over Wi-Fi turns up on USB (an iPhone through usbmuxd).
// Its Wi-Fi record is the better one by now (three links), yet the engine
// moves the link once, straight to USB, and does not rebuild it over Wi-Fi.
TEST_F(SharedPhones, AWifiLinkMovesToUsbOnce) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        const std::string id = "2a000000000000000000000000000001";
        auto wifi = MulticastPhone(id, "Pixel", false);
        // The same phone as usbmuxd reaches it (on loopback).
        PhoneProcess usb({"--id", id, "--name", "Pixel", "--no-audio", "--modes", "640x480@30"});
        FakeUsbmuxd daemon(service.Environment().RuntimeDir() + "/usbmuxd");
        setenv("USBMUXD_SOCKET_ADDRESS", daemon.Address().c_str(), 1);
        Host host;
        if (!wifi->Ready() || !usb.Ready() || !daemon.Ready() || !host.Start(o, 1, 1)) return;
        bool relinked = wifi->WaitForEvent("format_request", 1, 30000);
        for (size_t links = 2; links <= 3 && relinked; ++links) {
          wifi->Command("close");
          relinked = wifi->WaitForEvent("format_request", links, 30000);
        }
        fprintf(o, "three links over Wi-Fi: %s\n",
                YesNo(relinked && HostLog::Get().WaitFor("phone 0 0 42 Pixel [WiFi] 1")));
        daemon.SetTarget(5, usb.LinkPort());
        daemon.Attach(5);
        fprintf(o, "over USB: %s\n",
                YesNo(HostLog::Get().WaitFor("phone 0 0 42 Pixel [USB] 1") &&
                      usb.WaitForEvent("format_request")));
        // Several re-checks later nothing has moved again.
        platform::SleepMs(4000);
        fprintf(o, "Wi-Fi links: %zu\n", wifi->Count("connected"));
        // The usbmuxd watcher's probe reads the announcement only: a hello
        // is answered by the one link alone, which is still up.
        fprintf(o, "USB links: %zu\n", usb.Count("hello_reply"));
        fprintf(o, "USB still linked: %s\n",
                YesNo(usb.Count("connected") == usb.Count("disconnected") + 1));
      },
      120);
  EXPECT_EQ(out,
            "three links over Wi-Fi: yes\nover USB: yes\nWi-Fi links: 3\nUSB links: 1\n"
            "USB still linked: yes\n");
}

// A phone whose every link fails at once (an over-long header after the
// opening) is tried again ever more slowly, doubling from about a second up
// to a few seconds, and never given up: its entry is not left claimed.
TEST_F(SharedPhones, APhoneWhoseLinksFailIsRetriedEverMoreSlowly) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        auto phone = MulticastPhone("2a000000000000000000000000000001", "Broken", false,
                                    {"--overlong-header", "5000000"});
        Host host;
        if (!phone->Ready() || !host.Start(o, 1, 1)) return;
        if (!phone->WaitForEvent("connected", 1, 30000)) {
          fprintf(o, "never linked\n");
          return;
        }
        double start = platform::MonotonicSeconds();
        std::vector<double> at;
        while (platform::MonotonicSeconds() - start < 16.0) {
          if (phone->WaitForEvent("connected", at.size() + 2, 500)) {
            at.push_back(platform::MonotonicSeconds() - start);
          }
        }
        // Pauses of 1, 2, 4, 4 ... s: a handful of links in 16 s, not dozens.
        fprintf(o, "retried: %s\n", YesNo(at.size() >= 3));
        fprintf(o, "at most a link a second: %s\n", YesNo(at.size() <= 10));
        bool slower = at.size() >= 3 && at.back() - at[at.size() - 2] >= 3.0;
        fprintf(o, "the later pauses are over 3 s: %s\n", YesNo(slower));
        if (!slower || at.size() < 3 || at.size() > 10) {
          for (double t : at) fprintf(o, "link at %.2f\n", t);
        }
      },
      120);
  EXPECT_EQ(out,
            "retried: yes\nat most a link a second: yes\nthe later pauses are over 3 s: yes\n");
}

// The host moves two phones between two engines again and again, racing
// the engines' own claims and the links' first messages. Afterwards each
// engine streams one phone: no phone is left claimed by nobody, no engine
// holds two, and no newer link was ended by a stale take-over.
TEST_F(SharedPhones, SelectionsRacingClaimsLeaveEachEngineOnePhone) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        auto a = MulticastPhone("2a000000000000000000000000000001", "A", false);
        auto b = MulticastPhone("2b000000000000000000000000000002", "B", true);
        Host host;
        if (!a->Ready() || !b->Ready() || !host.Start(o, 2, 2)) return;
        fprintf(
            o, "both stream: %s\n",
            YesNo(HostLog::Get().WaitFor("status 0 1") && HostLog::Get().WaitFor("status 1 1")));
        const char* keys[] = {"42", "43"};
        for (int i = 0; i < 40; ++i) {
          host.lib.ESelectPhone(i % 2, keys[(i / 2) % 2]);
          platform::SleepMs(50 + 37 * (i % 5));
        }
        // Settled: each engine ends up streaming one of the two phones.
        bool settled = false;
        for (int i = 0; i < 60 && !settled; ++i) {
          HostLog::Get().Clear();
          platform::SleepMs(1500);
          settled =
              HostLog::Get().Count("status 0 1") > 0 && HostLog::Get().Count("status 1 1") > 0 &&
              HostLog::Get().Count("status 0 0") == 0 && HostLog::Get().Count("status 1 0") == 0;
        }
        fprintf(o, "each engine streams one phone: %s\n", YesNo(settled));
        if (!settled) fprintf(o, "%s", HostLog::Get().Dump().c_str());
      },
      200);
  EXPECT_EQ(out, "both stream: yes\neach engine streams one phone: yes\n");
}

}  // namespace
}  // namespace zelvo::test
