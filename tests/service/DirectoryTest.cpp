// The capture device directory: what the service publishes, how the client
// reads it, and that it goes away with the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "DeviceCalls.h"
#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

using platform::CaptureDeviceInfo;
using platform::SystemCaptureDevices;

std::vector<std::string> Names(const std::vector<CaptureDeviceInfo>& devices) {
  std::vector<std::string> names;
  for (const CaptureDeviceInfo& d : devices) names.push_back(d.friendlyName);
  return names;
}

const std::vector<std::string> kCameraNames = {"Zelvo Webcam", "Zelvo Webcam #2", "Zelvo Webcam #3",
                                               "Zelvo Webcam #4"};
const std::vector<std::string> kMicrophoneNames = {"Zelvo Webcam Audio", "Zelvo Webcam Audio #2",
                                                   "Zelvo Webcam Audio #3",
                                                   "Zelvo Webcam Audio #4"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool IsSocket(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

struct PublishCase {
  std::vector<std::string> options;
  std::vector<std::string> names;
};
void PrintTo(const PublishCase& c, std::ostream* os) {
  for (const std::string& w : c.options) *os << w << " ";
}

class PublishedDevices : public testing::TestWithParam<PublishCase> {};

TEST_P(PublishedDevices, ListsTheServedDevicesInOrderAndEachOpens) {
  DeviceService service(GetParam().options);
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<CaptureDeviceInfo> devices = SystemCaptureDevices().List();
  EXPECT_EQ(Names(devices), GetParam().names);
  std::string folder = service.Environment().RuntimeDir() + "/zelvo-webcam/devices/";
  for (const CaptureDeviceInfo& d : devices) {
    EXPECT_EQ(d.devicePath.rfind(folder, 0), 0u) << d.devicePath;
    EXPECT_TRUE(IsSocket(d.devicePath)) << d.devicePath;
    EXPECT_NE(SystemCaptureDevices().OpenDevice(d.devicePath), nullptr) << d.devicePath;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, PublishedDevices,
    testing::Values(PublishCase{{}, Concat(kCameraNames, kMicrophoneNames)},
                    PublishCase{{"--without", "cameras"}, kMicrophoneNames},
                    PublishCase{{"--without", "microphones"}, kCameraNames},
                    PublishCase{{"--without", "cameras", "--without", "microphones"}, {}}));

TEST(Directory, UnopenableFirstPublishesARefusingPathBeforeEachRealOne) {
  DeviceService service({"--unopenable-first"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<CaptureDeviceInfo> devices = SystemCaptureDevices().List();
  std::vector<std::string> all = Concat(kCameraNames, kMicrophoneNames);
  ASSERT_EQ(devices.size(), 2 * all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const CaptureDeviceInfo& refusing = devices[2 * i];
    const CaptureDeviceInfo& real = devices[2 * i + 1];
    EXPECT_EQ(refusing.friendlyName, all[i]);
    EXPECT_EQ(real.friendlyName, all[i]);
    EXPECT_NE(refusing.devicePath, real.devicePath);
    EXPECT_EQ(SystemCaptureDevices().OpenDevice(refusing.devicePath), nullptr);
    EXPECT_NE(SystemCaptureDevices().OpenDevice(real.devicePath), nullptr);
    // Finding by name passes over the first and opens the second.
    EXPECT_NE(OpenByName(all[i]), nullptr);
  }
}

TEST(Directory, StoppingRemovesTheDirectoryAndTheSockets) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::vector<CaptureDeviceInfo> devices = SystemCaptureDevices().List();
  ASSERT_EQ(devices.size(), 8u);
  auto open = SystemCaptureDevices().OpenDevice(devices[0].devicePath);
  ASSERT_NE(open, nullptr);

  EXPECT_EQ(service.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(service.DirectoryFile()));
  EXPECT_TRUE(SystemCaptureDevices().List().empty());
  std::string folder = service.Environment().RuntimeDir() + "/zelvo-webcam/devices";
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  for (const CaptureDeviceInfo& d : devices) {
    EXPECT_EQ(SystemCaptureDevices().OpenDevice(d.devicePath), nullptr) << d.devicePath;
  }
  // A connection that outlived the service is broken, not hanging.
  EXPECT_FALSE(Call(*open, kQuery, Words({100, 0}), 32).ok);
}

TEST(Directory, ASecondServiceInTheSameRuntimeFolderRefusesToStart) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  CommandResult second = service.Run({"serve"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  // The first one is untouched.
  EXPECT_EQ(SystemCaptureDevices().List().size(), 8u);
  auto camera = OpenByName("Zelvo Webcam");
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(Call(*camera, kQuery, Words({100, 0}), 32).ok);
}

// The client's reading of the directory, on files written by the test.
class DirectoryFile : public testing::Test {
 protected:
  void Write(const std::string& text) {
    std::filesystem::create_directories(Path().parent_path());
    std::ofstream(Path(), std::ios::binary) << text;
  }
  std::filesystem::path Path() const {
    return environment_.RuntimeDir() + "/zelvo-webcam/capture-devices";
  }
  TestEnvironment environment_;
};

TEST_F(DirectoryFile, MissingMeansNoDevices) {
  EXPECT_TRUE(SystemCaptureDevices().List().empty());
}

TEST_F(DirectoryFile, MalformedLinesAreSkippedAndTheRestKeepTheirOrder) {
  Write(
      "Zelvo Webcam\t/run/a\n"
      "no tab here\n"
      "\n"
      "\t/run/no-name\n"
      "Two\ttabs\t/run/b\n"
      "Relative\trun/c\n"
      "Empty path\t\n"
      "Zelvo Webcam Audio\t/run/d e\n"
      "Zelvo Webcam\t/run/f");  // the last line may lack its newline
  std::vector<CaptureDeviceInfo> devices = SystemCaptureDevices().List();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].friendlyName, "Zelvo Webcam");
  EXPECT_EQ(devices[0].devicePath, "/run/a");
  EXPECT_EQ(devices[1].friendlyName, "Zelvo Webcam Audio");
  EXPECT_EQ(devices[1].devicePath, "/run/d e");
  EXPECT_EQ(devices[2].friendlyName, "Zelvo Webcam");
  EXPECT_EQ(devices[2].devicePath, "/run/f");
}

TEST_F(DirectoryFile, IsReadAfreshOnEveryList) {
  Write("One\t/run/one\n");
  EXPECT_EQ(Names(SystemCaptureDevices().List()), std::vector<std::string>{"One"});
  Write("Two\t/run/two\nThree\t/run/three\n");
  EXPECT_EQ(Names(SystemCaptureDevices().List()), (std::vector<std::string>{"Two", "Three"}));
  std::filesystem::remove(Path());
  EXPECT_TRUE(SystemCaptureDevices().List().empty());
}

TEST_F(DirectoryFile, PathsWithoutAListeningSocketDoNotOpen) {
  std::string runtime = environment_.RuntimeDir();
  std::string regular = runtime + "/regular-file";
  std::ofstream(regular) << "x";
  for (const std::string& path : {runtime + "/nothing-here", regular, std::string("relative"),
                                  std::string(), "/" + std::string(200, 'x')}) {
    EXPECT_EQ(SystemCaptureDevices().OpenDevice(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace zelvo::test
