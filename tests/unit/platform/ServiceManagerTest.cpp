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
#include "support/TestEnvironment.h"

namespace zelvo::platform {
namespace {

// A datagram socket bound to `name` ("@..." abstract); what it receives.
class Manager {
 public:
  explicit Manager(const std::string& name)
      : fd_(Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = bind(fd_.get().value, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval timeout{10, 0};
    setsockopt(fd_.get().value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  bool Bound() const { return bound_; }
  std::string Receive() {
    char buf[256];
    ssize_t n = recv(fd_.get().value, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(ServiceManager, SendsEachStateAsOneDatagram) {
  test::TestEnvironment env;
  const std::string abstractName = "@zelvo-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {env.Root() + "/notify", abstractName}) {
    Manager manager(name);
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
