// Readiness reports to the service manager over $NOTIFY_SOCKET, received by
// a datagram socket of the test's own, at a path and in the abstract
// namespace ("@name"), as systemd hands out either.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ServiceManager.h"
#include "platform/UniqueFd.h"
#include "support/NotifySocket.h"
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

TEST(ServiceManager, SendsEachStateAsOneDatagram) {
  test::TestEnvironment env;
  const std::string abstractName = "@zelvo-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {env.Root() + "/notify", abstractName}) {
    test::NotifySocket manager(name, 10);
    ASSERT_TRUE(manager.Bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(NotifyServiceManager("READY=1")) << name;
    EXPECT_TRUE(NotifyServiceManager("STOPPING=1")) << name;
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(manager.Receive(), "READY=1") << name;
    EXPECT_EQ(manager.Receive(), "STOPPING=1") << name;
  }
}

TEST(ServiceManager, WithoutAManagerNothingIsSentAndABadAddressFails) {
  test::TestEnvironment env;
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyServiceManager("READY=1"));  // not started by systemd: nothing to do
  for (const std::string& bad : {std::string("relative/path"), env.Root() + "/nobody-listens",
                                 "/" + std::string(200, 'x')}) {
    setenv("NOTIFY_SOCKET", bad.c_str(), 1);
    EXPECT_FALSE(NotifyServiceManager("READY=1")) << bad;
  }
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace zelvo::platform
