// Local clients that try to exhaust the device service: each announces a
// 32 MiB frame (or a 64 MiB control payload) and sends nothing, or connects
// and never calls. The service
// stays small and within its bound of threads, and a client that writes
// frames as the engine does keeps its camera fed meanwhile.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCalls.h"
#include "platform/Clock.h"
#include "support/DeviceService.h"

namespace zelvo::test {
namespace {

// ThreadSanitizer's shadow memory grows with every thread and allocation:
// the service's own memory is not measurable in such a build.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// A field of /proc/PID/status ("VmRSS", "Threads") as a number.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

int ConnectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string CameraPath() {
  for (const auto& info : platform::SystemCaptureDevices().List()) {
    if (info.friendlyName == CameraName(0)) return info.devicePath;
  }
  return {};
}

TEST(GreedyClients, TheServiceStaysSmallAndTheCameraFed) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  std::string path = CameraPath();
  ASSERT_FALSE(path.empty());
  // The engine's connection: attached, writing frames of the camera's
  // format every 30 ms all along.
  auto engine = OpenByName(CameraName(0));
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(Call(*engine, kAttach, Words({100, 0})).ok);
  std::vector<uint8_t> frame(640 * 480 * 3, 0x40);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0}, failed{0};
  std::thread writer([&] {
    while (!stop.load()) {
      (Call(*engine, kWrite, frame, 28).ok ? written : failed).fetch_add(1);
      platform::SleepMs(30);
    }
  });
  platform::SleepMs(200);

  // 100 clients: frames announced as the largest an input may be, frames
  // of just the camera's format, and connections that never call; then 40
  // more of the second kind, so that more than the service serves are in
  // the middle of a call. None sends a byte more.
  std::vector<int> greedy;
  const uint32_t sizes[] = {32u << 20, 640 * 480 * 3, 0};
  for (int i = 0; i < 140; ++i) {
    int fd = ConnectTo(path);
    if (fd < 0) continue;
    uint32_t size = sizes[i < 100 ? i % 3 : 1];
    std::vector<uint8_t> header = Words({kWrite, size, 28});
    if (size != 0) send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    greedy.push_back(fd);
  }
  // And control clients announcing the largest payload a request may carry.
  std::string control = path.substr(0, path.rfind('/')) + "/control";
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectTo(control);
    if (fd < 0) continue;
    std::string line = "{\"cmd\":\"status\",\"payload\":67108864}\n";
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    greedy.push_back(fd);
  }
  platform::SleepMs(1000);
  long rssKb = StatusField(service.Pid(), "VmRSS");
  long threads = StatusField(service.Pid(), "Threads");
  stop.store(true);
  writer.join();
  std::printf("with %zu greedy clients: %ld kB resident, %ld threads\n", greedy.size(), rssKb,
              threads);
  EXPECT_GT(rssKb, 0);
  if (kMemoryMeasurable) {
    EXPECT_LT(rssKb, 100 * 1024);
  }
  // A thread per served connection, at most 64 of them, and the service's own.
  EXPECT_LT(threads, 64 + 16);
  // The engine's connection was served all along: it is in use, never
  // closed to make room.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(written.load(), 10);
  for (int fd : greedy) close(fd);
}

}  // namespace
}  // namespace zelvo::test
