#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ChildProcess.h"
#include "netns/NetNamespace.h"
#include "platform/AddressChangeNotifier.h"
#include "platform/Clock.h"

namespace zelvo::platform {
namespace {

// True once the notifier reports a change, within a generous time-out.
bool BecomesSignalled(AddressChangeNotifier& notifier) {
  double deadline = MonotonicSeconds() + 10.0;
  while (MonotonicSeconds() < deadline) {
    if (notifier.IsSignalled()) return true;
    SleepMs(5);
  }
  return false;
}

int Ip(const std::string& arguments) {
  std::vector<std::string> argv{"ip"};
  size_t start = 0;
  while (start < arguments.size()) {
    size_t end = arguments.find(' ', start);
    argv.push_back(arguments.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return test::RunProgram(argv);
}

TEST(AddressChangeNotifierTest, IsQuietUntilRegisteredAndRegistersOnce) {
  auto notifier = CreateAddressChangeNotifier();
  EXPECT_FALSE(notifier->IsSignalled());
  notifier->Reset();  // harmless before Register
  EXPECT_EQ(notifier->Register(), 0);
  EXPECT_EQ(notifier->Register(), 0);
}

TEST(AddressChangeNotifierTest, RegisterGivesTheErrorNumberAndTriesAgainLater) {
  // In a child with no file descriptors to spare the socket cannot be made.
  pid_t child = test::ForkChild([] {
    auto notifier = CreateAddressChangeNotifier();
    // One call while descriptors are still free: a sanitizer's type check
    // of the object is then done and cached.
    notifier->IsSignalled();
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit none = old;
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) return test::kChildCannotRun;
    int refused = notifier->Register();
    setrlimit(RLIMIT_NOFILE, &old);
    if (refused != EMFILE) return 1;
    if (notifier->IsSignalled()) return 2;
    return notifier->Register() == 0 ? 0 : 3;
  });
  int code = test::WaitChild(child);
  if (code == test::kChildCannotRun) GTEST_SKIP() << "cannot lower the descriptor limit";
  EXPECT_EQ(code, 0);
}

// The tests below run in a network namespace of their own (see the next
// test), where changing the loopback interface touches nothing real.
class InPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::netns::InPrivateNetwork()) {
      GTEST_SKIP() << "run by AddressChangeNotifierTest.InPrivateNetwork";
    }
  }
  void TearDown() override {
    if (!HasFailure() && !IsSkipped()) test::MarkChildRan();
  }
};

TEST_F(InPrivateNetwork, SeesAnAddressAddedAfterRegisterUntilReset) {
  auto notifier = CreateAddressChangeNotifier();
  // A change before Register is not seen: nothing was listening yet.
  ASSERT_EQ(Ip("addr add 10.1.2.4/32 dev lo"), 0);
  ASSERT_EQ(notifier->Register(), 0);
  EXPECT_FALSE(notifier->IsSignalled());

  ASSERT_EQ(Ip("addr add 10.1.2.3/32 dev lo"), 0);
  EXPECT_TRUE(BecomesSignalled(*notifier));
  EXPECT_TRUE(notifier->IsSignalled());  // sticky
  EXPECT_EQ(notifier->Register(), 0);    // again: changes nothing
  EXPECT_TRUE(notifier->IsSignalled());

  notifier->Reset();
  EXPECT_FALSE(notifier->IsSignalled());
  ASSERT_EQ(Ip("addr del 10.1.2.3/32 dev lo"), 0);
  EXPECT_TRUE(BecomesSignalled(*notifier));
}

TEST_F(InPrivateNetwork, ResetForgetsEveryWaitingChange) {
  auto notifier = CreateAddressChangeNotifier();
  ASSERT_EQ(notifier->Register(), 0);
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(Ip("addr add 10.1.3." + std::to_string(i) + "/32 dev lo"), 0);
  }
  EXPECT_TRUE(BecomesSignalled(*notifier));
  notifier->Reset();
  EXPECT_FALSE(notifier->IsSignalled());
}

TEST_F(InPrivateNetwork, SeesIPv6Addresses) {
  auto notifier = CreateAddressChangeNotifier();
  ASSERT_EQ(notifier->Register(), 0);
  // The private networks of the other tests need IPv6 too: a machine
  // without it fails them all.
  ASSERT_EQ(Ip("-6 addr add fd00:5a::1/128 dev lo"), 0) << "no IPv6 here";
  EXPECT_TRUE(BecomesSignalled(*notifier));
}

TEST_F(InPrivateNetwork, EveryNotifierSeesTheChange) {
  auto first = CreateAddressChangeNotifier();
  auto second = CreateAddressChangeNotifier();
  ASSERT_EQ(first->Register(), 0);
  ASSERT_EQ(second->Register(), 0);
  ASSERT_EQ(Ip("addr add 10.1.4.1/32 dev lo"), 0);
  EXPECT_TRUE(BecomesSignalled(*first));
  EXPECT_TRUE(BecomesSignalled(*second));
  first->Reset();
  EXPECT_FALSE(first->IsSignalled());
  EXPECT_TRUE(second->IsSignalled());
}

TEST(AddressChangeNotifierTest, InPrivateNetwork) {
  test::netns::ExpectPassInPrivateNetwork("InPrivateNetwork.*");
}

}  // namespace
}  // namespace zelvo::platform
