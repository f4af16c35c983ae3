// A host that sets its phone-list callback only once the engine streams,
// through the C interface only: it hears the whole list soon after, and again
// each time it sets its callbacks anew, whether the engine refreshes about
// once a second (a kind 2 phone over Wi-Fi looks for USB) or only when the
// directory changes (a kind 7 phone). The library runs in a child process of
// its own, against the device service and two phone simulators that announce
// themselves by multicast inside the private network the test runs in.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LibraryHost.h"
#include "platform/Clock.h"

namespace zelvo::test {
namespace {

// The keys of the newest complete list in the log: its position-0 item and
// those that follow it in order. Empty while no list holds `want` items.
std::set<std::string> NewestList(size_t want) {
  std::istringstream lines(HostLog::Get().Dump());
  std::vector<std::vector<std::string>> lists;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what, engine, key;
    int position = -1;
    words >> what >> engine >> position >> key;
    if (what != "phone") continue;
    if (position == 0) lists.emplace_back();
    if (!lists.empty() && static_cast<size_t>(position) == lists.back().size()) {
      lists.back().push_back(key);
    }
  }
  for (auto it = lists.rbegin(); it != lists.rend(); ++it) {
    if (it->size() == want) return {it->begin(), it->end()};
  }
  return {};
}

class HostPhoneList : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!InNetwork()) GTEST_SKIP() << "runs inside the private network (ctest does that)";
    ASSERT_TRUE(service.Ready()) << service.Failure();
  }
  DeviceService service;
};

TEST_P(HostPhoneList, CallbacksSetAfterTheEngineStreamsBringTheWholeListEachTime) {
  const std::string kind = GetParam();
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [&](FILE* o) {
        auto first =
            MulticastPhone("2a000000000000000000000000000001", "First", false, {"--kind", kind});
        auto second =
            MulticastPhone("2b000000000000000000000000000002", "Second", true, {"--kind", kind});
        EngineLibrary lib;
        std::string error;
        if (!first->Ready() || !second->Ready() || !lib.Load(&error)) {
          fprintf(o, "not started: %s\n", error.c_str());
          return;
        }
        HostLog::Get().Clear();
        lib.EInitialize(1, OnStatus);
        lib.EOpen();
        fprintf(o, "streams: %s\n", YesNo(HostLog::Get().WaitFor("status 0 1")));
        // Both phones in the directory, and a while past the first status 1.
        fprintf(
            o, "both phones heard: %s\n",
            YesNo(first->WaitForEvent("multicast_sent") && second->WaitForEvent("multicast_sent")));
        platform::SleepMs(1500);
        const std::set<std::string> both{"42", "43"};
        for (int round = 0; round < 2; ++round) {
          HostLog::Get().Clear();
          double start = platform::MonotonicSeconds();
          lib.SetCallback(0, nullptr, nullptr, OnPhone, nullptr, nullptr, nullptr, nullptr);
          bool listed = WaitUntil([&] { return NewestList(2) == both; }, 20000);
          fprintf(o, "whole list after SetCallback %d: %s\n", round + 1, YesNo(listed));
          fprintf(stderr, "kind %s, round %d: the list came %.3f s after SetCallback\n",
                  kind.c_str(), round + 1, platform::MonotonicSeconds() - start);
          if (!listed) fprintf(stderr, "%s", HostLog::Get().Dump().c_str());
          // The host stops listening for a while, then sets its callbacks again.
          lib.SetCallback(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          platform::SleepMs(2000);
        }
        lib.EUninitialize(0);
        lib.Unload();
      },
      120);
  EXPECT_EQ(out,
            "streams: yes\nboth phones heard: yes\nwhole list after SetCallback 1: yes\n"
            "whole list after SetCallback 2: yes\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostPhoneList, ::testing::Values("2", "7"),
                         [](const auto& p) { return std::string("Kind") + p.param; });

}  // namespace
}  // namespace zelvo::test
