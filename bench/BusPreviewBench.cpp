// What a client's preview costs the webcam service: zelvo-host --daemon on a
// private session bus, streaming from a phone simulator at 1280x720 to the
// device service, measured for a while without a preview and then with one
// client holding a 1280x720 preview (OpenPreview) and reading every frame.
// The daemon's CPU comes from /proc (user + system time), as a share of one
// core; the preview's share is the difference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "previewring/PreviewRingReader.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/SessionBus.h"

extern char** environ;

namespace {

const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

// CPU seconds (user + system) the process has used.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or ')', so
  // counting starts after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ", so the first word read is field 3; fields 14 and 15 are the user and system time
  // in clock ticks.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  // With 100 ticks a second, 150 user and 50 system ticks give 2 seconds.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Frames camera 0 received from the engine so far.
int64_t CameraFrames(const zelvo::test::DeviceService& service) {
  nlohmann::json status = service.Status();
  for (const auto& c : status["cameras"]) {
    if (c.value("index", -1) == 0) return c.value("frames", int64_t{0});
  }
  return 0;
}

// Frames the phone has sent so far, by its last statistics line.
int64_t PhoneFramesSent(zelvo::test::PhoneProcess& phone) {
  int64_t sent = 0;
  for (const nlohmann::json& e : phone.Events()) {
    // Each statistics line carries a running total, so the last one replaces the earlier ones;
    // without any the result is 0.
    if (e.value("event", "") == "stats") sent = e.value("frames_sent_total", int64_t{0});
  }
  return sent;
}

// Starts the device service, bus, phone and daemon in this order, waits for the stream, then
// measures two windows of equal length. The locals go away in reverse, so whichever return is
// taken, the daemon ends before the phone, the bus and the device service.
void BM_PreviewCost(benchmark::State& state) {
  zelvo::test::DeviceService service;
  if (!service.Ready()) return state.SkipWithError("device service did not start");
  const std::string folder = service.Environment().Root();
  zelvo::test::SessionBus bus(folder);
  if (!bus.Ready()) return state.SkipWithError("no private session bus");
  zelvo::test::PhoneProcess phone({"--id", "2a000000000000000000000000000001", "--name", "Pixel",
                                   "--address", Env("ZELVO_NETNS_IPV4_B"), "--link-port", "4699",
                                   "--announce-port", "4697", "--multicast",
                                   Env("ZELVO_NETNS_IF_B"), "--multicast-interval", "300"});
  if (!phone.Ready()) return state.SkipWithError("the phone simulator did not start");
  std::vector<std::string> args = {kHost, "--daemon", "--engines", "1"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // null ends the list.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (folder + "/daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t daemon = -1;
  posix_spawn(&daemon, kHost.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // A pid of -1 must not reach kill(), where it means every process the caller may signal.
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{daemon};

  sd_bus* client = nullptr;
  if (sd_bus_open_user(&client) < 0) return state.SkipWithError("cannot reach the bus");
  auto call = [&](const char* member, const char* types, auto... values) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(client, "org.zelvo.Webcam1", "/org/zelvo/Webcam1/Camera0",
                               "org.zelvo.Webcam1.Camera", member, &e, &reply, types, values...);
    sd_bus_error_free(&e);
    // The caller owns reply and must unref it; after a failed call it is null, which
    // sd_bus_message_unref accepts.
    return std::make_pair(r, reply);
  };
  // 1280x720 from the phone, streaming.
  bool streaming = false;
  // Asks again until the daemon answers and the width is 1280. With 300 tries and 100 ms between
  // them, it gives up after about 30 seconds of sleep plus the time of the calls.
  for (int i = 0; i < 300 && !streaming; ++i) {
    auto [r, reply] = call("SetVideoFormat", "i", 4);
    sd_bus_message_unref(reply);
    uint32_t width = 0;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    if (r >= 0 && sd_bus_get_property_trivial(
                      client, "org.zelvo.Webcam1", "/org/zelvo/Webcam1/Camera0",
                      "org.zelvo.Webcam1.Camera", "VideoWidth", &e, 'u', &width) >= 0) {
      streaming = width == 1280;
    }
    sd_bus_error_free(&e);
    if (!streaming) zelvo::platform::SleepMs(100);
  }
  if (!streaming) return state.SkipWithError("the phone did not stream 1280x720");
  zelvo::platform::SleepMs(2000);  // settled

  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    double cpu0 = ProcessCpuSeconds(daemon);
    double wall0 = zelvo::platform::MonotonicSeconds();
    zelvo::platform::SleepMs(seconds * 1000);
    // CPU seconds over wall seconds: 1.5 in a 10-second window is 0.15 of a core, reported as 15
    // percent.
    const double streamOnly =
        (ProcessCpuSeconds(daemon) - cpu0) / (zelvo::platform::MonotonicSeconds() - wall0);

    auto [r, reply] = call("OpenPreview", "uu", 1280u, 720u);
    int frames = -1, ready = -1;
    uint32_t stride = 0;
    if (r < 0 || sd_bus_message_read(reply, "hhu", &frames, &ready, &stride) < 0) {
      sd_bus_message_unref(reply);
      state.SkipWithError("OpenPreview failed");
      // SkipWithError marks the run but does not leave the loop, so the break is needed.
      break;
    }
    // Descriptors read from a message belong to it and are closed with it, so copies are made
    // before the unref. The 3 keeps the copies off the standard streams.
    frames = fcntl(frames, F_DUPFD_CLOEXEC, 3);
    ready = fcntl(ready, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    zelvo::previewring::PreviewRingReader reader;
    std::string error;
    if (!reader.Map(frames, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::vector<uint8_t> frame;
    // The first frames start the rendering; then the window.
    for (int i = 0; i < 10; ++i) {
      pollfd p{ready, POLLIN, 0};
      poll(&p, 1, 1000);
      char bytes[64];
      (void)!read(ready, bytes, sizeof bytes);
    }
    // Taken after the first frames, so the start of the rendering is left out of preview_fps and
    // the CPU share.
    uint64_t first = reader.Latest(&frame);
    const int64_t cameraFrames0 = CameraFrames(service);
    const int64_t phoneFrames0 = PhoneFramesSent(phone);
    cpu0 = ProcessCpuSeconds(daemon);
    wall0 = zelvo::platform::MonotonicSeconds();
    for (double end = wall0 + seconds; zelvo::platform::MonotonicSeconds() < end;) {
      pollfd p{ready, POLLIN, 0};
      // The 200 ms limit lets the loop look at the clock even when no frame comes. It can overrun
      // the end by about that much, so the rates divide by measured wall time and not by seconds.
      if (poll(&p, 1, 200) == 1) {
        char bytes[64];
        (void)!read(ready, bytes, sizeof bytes);
        reader.Latest(&frame);
      }
    }
    const double wall = zelvo::platform::MonotonicSeconds() - wall0;
    const double withPreview = (ProcessCpuSeconds(daemon) - cpu0) / wall;
    const uint64_t last = reader.Latest(&frame);
    close(ready);
    close(frames);
    // The time reported is the preview window alone; the waiting and the stream-only window are
    // not in it.
    state.SetIterationTime(wall);
    state.counters["stream_cpu_percent"] = 100 * streamOnly;
    state.counters["with_preview_cpu_percent"] = 100 * withPreview;
    state.counters["preview_cpu_percent"] = 100 * (withPreview - streamOnly);
    // The rate comes from the difference of Latest's two results, not from counting wakeups: 300
    // more in 10 seconds gives 30.
    state.counters["preview_fps"] = static_cast<double>(last - first) / wall;
    state.counters["phone_fps"] = static_cast<double>(PhoneFramesSent(phone) - phoneFrames0) / wall;
    state.counters["camera_fps"] =
        static_cast<double>(CameraFrames(service) - cameraFrames0) / wall;
  }
  sd_bus_flush_close_unref(client);
}
// One iteration is set, as a pass already covers two windows of 10 seconds; UseManualTime makes
// the library take the value from SetIterationTime.
BENCHMARK(BM_PreviewCost)
    ->ArgNames({"seconds"})
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
