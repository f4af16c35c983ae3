// "Only my phones", through the C interface: with a list of phone keys set,
// an engine claims by itself only the listed phones, and of a listed key
// only the one phone it stands for, not a stranger's phone that shares the
// key; ESelectPhone still takes any phone; NULL lets the engine claim any
// phone again. The library runs in a child process against the device
// service and phone simulators announcing themselves by multicast inside
// the private network, each on an address of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LibraryHost.h"
#include "platform/Clock.h"

namespace zelvo::test {
namespace {

class PhoneFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNetwork()) GTEST_SKIP() << "runs inside the private network (ctest does that)";
    for (const char* ip : {"10.233.0.21", "10.233.0.22", "10.233.0.23"}) {
      ASSERT_TRUE(AddAddressToA(ip)) << ip;
    }
    ASSERT_TRUE(service.Ready()) << service.Failure();
  }
  DeviceService service;
};

TEST_F(PhoneFilter, EnginesClaimOnlyTheListedPhoneButTheHostMayChooseAny) {
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        Host host;
        if (!host.Start(o, 1, 1)) return;
        // Key 43 (and a line end, a blank and an empty line around it).
        host.lib.ESetPhoneFilter("\n 43\r\n");
        // Key 42: not listed.
        auto other = MulticastPhoneAt("2a000000000000000000000000000001", "Other", "10.233.0.21",
                                      netns::InterfaceA());
        if (!other->Ready()) return;
        fprintf(o, "idle: %s\n", YesNo(HostLog::Get().WaitFor("status 0 0")));
        platform::SleepMs(3000);
        fprintf(o, "unlisted phone claimed: %s\n", YesNo(other->Count("connected") > 0));
        // Key 43: the phone the list's key comes to stand for.
        auto mine = MulticastPhoneAt("2b000000000000000000000000000002", "Mine", "10.233.0.22",
                                     netns::InterfaceA());
        if (!mine->Ready()) return;
        fprintf(o, "listed phone claimed: %s\n", YesNo(mine->WaitForEvent("format_request")));
        // A stranger's phone with the same key 43; the listed phone goes away.
        auto stranger = MulticastPhoneAt("2b000000000000000000000000000009", "Stranger",
                                         "10.233.0.23", netns::InterfaceA());
        if (!stranger->Ready()) return;
        platform::SleepMs(1000);
        mine.reset();
        platform::SleepMs(4000);
        fprintf(o, "stranger with the same key claimed: %s\n",
                YesNo(stranger->Count("connected") > 0));
        fprintf(o, "unlisted phone claimed: %s\n", YesNo(other->Count("connected") > 0));
        // The host may still choose any phone.
        host.lib.ESelectPhone(0, "42");
        fprintf(o, "chosen phone streams: %s\n", YesNo(other->WaitForEvent("format_request")));
        // No list: once that phone is gone, the engine claims the stranger's.
        host.lib.ESetPhoneFilter(nullptr);
        other.reset();
        fprintf(o, "any phone after NULL: %s\n",
                YesNo(stranger->WaitForEvent("format_request", 1, 30000)));
      },
      120);
  EXPECT_EQ(out,
            "idle: yes\nunlisted phone claimed: no\nlisted phone claimed: yes\n"
            "stranger with the same key claimed: no\nunlisted phone claimed: no\n"
            "chosen phone streams: yes\nany phone after NULL: yes\n");
}

}  // namespace
}  // namespace zelvo::test
