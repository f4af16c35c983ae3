// Without XDG_RUNTIME_DIR the runtime folder is /tmp/zelvo-webcam-<uid>,
// a name anyone may take first. Another local user who plants a link or an
// open folder there (with their own device service behind it) must not get
// this user's camera frames: the engine opens no device, and the service
// and the headless host refuse to run there. Run in a mount namespace of its own whose /tmp is an
// empty tmpfs, so the machine's own folder stays untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "output/VirtualCameraOutput.h"
#include "support/DeviceService.h"
#include "unit/platform/ChildProcess.h"

namespace zelvo::output {
namespace {

constexpr const char* kPrivateMountsVariable = "ZELVO_TEST_RUNTIME_FOLDER_MOUNTS";

class RuntimeFolderInPrivateMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv(kPrivateMountsVariable) == nullptr) GTEST_SKIP() << "run by RuntimeFolder.*";
    // A checkout under /tmp (as a CI clone may be) stays reachable: its
    // folder is bound back into the empty /tmp, reached through a handle on
    // the /tmp that the tmpfs covers.
    int before = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
    covered_ = true;
    for (std::string dir : {std::string(ZELVO_SOURCE_DIR), std::string(ZELVO_BUILD_DIR)}) {
      if (dir.rfind("/tmp/", 0) != 0) continue;
      std::string top = dir.substr(
          5, dir.find('/', 5) == std::string::npos ? std::string::npos : dir.find('/', 5) - 5);
      std::string target = "/tmp/" + top;
      if (std::filesystem::exists(target)) continue;
      std::filesystem::create_directory(target);
      std::string source = "/proc/self/fd/" + std::to_string(before) + "/" + top;
      ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
          << target;
    }
    close(before);
  }
  void TearDown() override {
    if (covered_) umount2("/tmp", MNT_DETACH);  // the run's marker lives below it
    if (!HasFailure() && !IsSkipped()) test::MarkChildRan();
  }

 private:
  bool covered_ = false;
};

struct Planted {
  const char* label;
  // Plants the fallback folder `path` for the other user's service, whose
  // runtime folder is `theirs`.
  void (*plant)(const std::string& path, const std::string& theirs);
};

TEST_F(RuntimeFolderInPrivateMounts, APlantedFolderGivesNoDeviceAndNoService) {
  // The other user's service, with a runtime folder of its own.
  test::DeviceService theirs;
  ASSERT_TRUE(theirs.Ready()) << theirs.Failure();
  std::string theirFolder = theirs.Environment().RuntimeDir() + "/zelvo-webcam";
  std::string path = "/tmp/zelvo-webcam-" + std::to_string(getuid());
  unsetenv("XDG_RUNTIME_DIR");  // put back by `theirs` when it ends

  const Planted cases[] = {
      {"a link to their folder",
       [](const std::string& p, const std::string& t) {
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
       }},
      {"an open folder listing their devices",
       [](const std::string& p, const std::string& t) {
         ASSERT_EQ(mkdir(p.c_str(), 0777), 0);
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         std::filesystem::copy_file(t + "/capture-devices", p + "/capture-devices");
       }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant(path, theirFolder);
    if (HasFatalFailure()) return;
    unlink(theirs.Environment().TrailFile().c_str());
    {
      VirtualCameraOutput out(0, nullptr, platform::SystemCaptureDevices(), false);
      EXPECT_FALSE(out.Open());
      out.Close();
    }
    // The failure is the one of a missing microphone; their devices heard nothing.
    EXPECT_EQ(test::ReadFileBytes(theirs.Environment().TrailFile()),
              std::string("\x01\x00\x00\x00we:s:187\x00", 13));
    for (const nlohmann::json& e : theirs.Events()) {
      EXPECT_NE(e.value("event", ""), "attach") << e.dump();
    }

    // This user's own service refuses the folder rather than serve in it.
    size_t before = std::distance(std::filesystem::directory_iterator(theirFolder),
                                  std::filesystem::directory_iterator());
    test::CommandResult served =
        test::RunProgram(std::string("/usr/bin/timeout"),
                         std::vector<std::string>{"20", test::DeviceService::Program(), "serve"});
    EXPECT_EQ(served.exitCode, 1);
    EXPECT_NE(served.err.find("refusing the runtime folder: " + path), std::string::npos)
        << served.err;
    // And so does the headless host, before it would start an engine there.
    test::CommandResult hosted = test::RunProgram(
        std::string("/usr/bin/timeout"),
        std::vector<std::string>{"20", ZELVO_BUILD_DIR "/bin/zelvo-host", "--daemon"});
    EXPECT_EQ(hosted.exitCode, 1);
    EXPECT_NE(hosted.err.find("refusing the runtime folder: " + path), std::string::npos)
        << hosted.err;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(theirFolder),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(before));

    std::filesystem::remove_all(path);
  }
}

TEST(RuntimeFolder, APlantedFallbackIsRefusedByTheEngineAndTheService) {
  std::vector<std::string> probe = {"unshare", "--user", "--map-current-user", "--mount", "true"};
  if (test::RunProgram(probe) != 0) GTEST_SKIP() << "no private mount namespace here";
  int code =
      test::RunSelf("RuntimeFolderInPrivateMounts.*", {std::string(kPrivateMountsVariable) + "=1"},
                    {"unshare", "--user", "--map-current-user", "--mount"});
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zelvo::output
