// The runs in private networks that the discovery tests depend on: a parent
// fails when a child is skipped, and when the Avahi daemon is installed but
// does not start.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "netns/NetNamespace.h"
#include "peers/PeerSupport.h"

namespace zelvo::test {
namespace {

class RunInPrivateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns::InPrivateNetwork()) GTEST_SKIP() << "run by PrivateNetworkRun.*";
  }
};

TEST_F(RunInPrivateNetwork, Passes) {
  MarkChildRan();
}
TEST_F(RunInPrivateNetwork, Skips) {
  GTEST_SKIP() << "skipped on purpose";
}

TEST(PrivateNetworkRun, APassingChildPassesTheParent) {
  netns::ExpectPassInPrivateNetwork("RunInPrivateNetwork.Passes");
}

TEST(PrivateNetworkRun, ASkippedChildFailsTheParent) {
  if (!netns::NamespacesPermitted()) GTEST_SKIP() << "no private network here";
  EXPECT_NONFATAL_FAILURE(netns::ExpectPassInPrivateNetwork("RunInPrivateNetwork.*"),
                          "skipped or did not run");
}

TEST(PrivateNetworkRun, AnInstalledAvahiDaemonThatDoesNotStartFailsTheParent) {
  if (!netns::NamespacesPermitted()) GTEST_SKIP() << "no private network here";
  if (!netns::OnPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  // An avahi-daemon that ends at once, found first on PATH.
  char folder[] = "/tmp/zelvo-avahi-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string daemon = std::string(folder) + "/avahi-daemon";
  std::ofstream(daemon) << "#!/bin/sh\nexit 1\n";
  ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
  {
    ScopedVariable path("PATH", std::string(folder) + ":" + std::getenv("PATH"));
    EXPECT_NONFATAL_FAILURE(
        netns::ExpectPassInPrivateNetwork("RunInPrivateNetwork.Passes", {.avahi = true}),
        "did not start");
  }
  unlink(daemon.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace zelvo::test
