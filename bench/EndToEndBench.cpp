// The engine end to end, as a user runs it: phone simulators streaming busy
// scenes at a real phone's bit rate (zelvo-phone --video FILE, a recording
// of its --bitrate pattern) to the engine in zelvo-host, which writes the
// pictures to the device service zelvo-devices. Every process is a real one
// on the private network the bench runs in (tests/netns/netns-run.sh); the
// phones announce themselves by multicast there.
//
// BM_EndToEnd (1080p30 at 10 Mbit/s, 2160p30 at 35 Mbit/s): CPU per picture
// of the host and the device service together, from /proc/PID/stat over a
// window of steady streaming, against GStreamer
//   filesrc ! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=YUY2 ! fakesink
// and the ffmpeg program (decode, convert to yuyv422, discard) on the same
// recording. The three take turns, three rounds; each figure is the median
// of its three. The other tools' start-up (a run on the recording's first
// picture alone) is taken off their figure, so each is per picture of
// steady decoding. The tools decode as fast as they can, the engine at the
// stream's pace. Other processes on the machine disturb CPU figures: the
// rounds and medians damp that, they do not remove it.
//
// BM_PhoneToReader (below): the phone's send to a PipeWire reader's arrival
// of the same picture, through a private PipeWire stack.
//
// BM_FourPhonesOnTwoCores: four phones at 1080p30, the host pinned to two
// cores with taskset (ZELVO_BENCH_CORES, default "0,1"): pictures a second
// each camera receives, pictures lost on the way (sent by a phone, not
// acknowledged by its engine, or skipped by the phone because the link did
// not take them) and the host's CPU as a share of one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "phone/SimulatorClock.h"
#include "platform/Clock.h"
#include "service/outputs/pipewire/StreamReader.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/PhoneStream.h"
#include "support/PipeWireStack.h"

extern char** environ;

namespace {

using zelvo::platform::MonotonicSeconds;
using zelvo::platform::SleepMs;

constexpr float kFps = 30.0f;
constexpr int kRecordedPictures = 240;  // eight seconds, looped by the phone
constexpr int kRounds = 3;
constexpr double kWarmUpSeconds = 2.0;
constexpr double kWindowSeconds = 10.0;
constexpr int kPatienceMs = 60000;

std::string Env(const char* name, const std::string& otherwise = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : otherwise;
}

// A child process with its output discarded; ended (SIGTERM, then SIGKILL)
// and reaped when it goes out of scope unless Wait() reaped it first.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      SleepMs(50);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits for the end: the CPU seconds it used, negative when it failed.
  double Wait() {
    if (pid_ <= 0) return -1.0;
    int status = 0;
    rusage use{};
    pid_t done = wait4(pid_, &status, 0, &use);
    pid_ = -1;
    if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }

 private:
  pid_t pid_ = -1;
};

// User plus system CPU seconds of a running process; negative when it is gone.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: state (field 3), ..., utime (14) and stime (15).
  if (f.size() < 13) return -1.0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

std::string Folder() {
  static const std::string folder = [] {
    std::string base = Env("ZELVO_NETNS_WORK", Env("TMPDIR", "/tmp"));
    std::string pattern = base + "/zelvo-e2e-XXXXXX";
    char* made = mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
  }();
  return folder;
}

struct Recording {
  std::string path;       // the whole recording
  std::string firstPath;  // its first picture alone, for the tools' start-up
  int pictures = 0;
};

// The busy pattern at this size and bit rate, recorded once per process.
const Recording& Record(int width, int height, int64_t bitsPerSecond, float fps = kFps,
                        int slices = 1) {
  static std::vector<std::pair<std::string, Recording>> made;
  const std::string stem = Folder() + "/busy-" + std::to_string(width) + "x" +
                           std::to_string(height) + "@" + std::to_string(static_cast<int>(fps)) +
                           "-" + std::to_string(slices);
  for (const auto& [s, r] : made) {
    if (s == stem) return r;
  }
  Recording r;
  auto units =
      zelvo::test::EncodePhoneStream(width, height, fps, kRecordedPictures, bitsPerSecond, slices);
  if (!units.empty() && zelvo::test::WriteAnnexBFile(stem + ".h264", units) &&
      zelvo::test::WriteAnnexBFile(stem + "-first.h264", {units[0]})) {
    r.path = stem + ".h264";
    r.firstPath = stem + "-first.h264";
    r.pictures = static_cast<int>(units.size());
  }
  made.emplace_back(stem, r);
  return made.back().second;
}

std::string HostProgram() {
  return ZELVO_BUILD_DIR "/bin/zelvo-host";
}

// The host of another build to run side by side with this one
// (ZELVO_BENCH_BASELINE=BUILD_DIR, e.g. main's), empty when not set.
std::string BaselineHostProgram() {
  const std::string dir = Env("ZELVO_BENCH_BASELINE");
  return dir.empty() ? std::string() : dir + "/bin/zelvo-host";
}

// The programs of one side of a side-by-side run.
struct Build {
  std::string host, service;
};

// A phone on the private network's far end under `address`, announcing
// itself by multicast and replaying `video`. Of a streaming phone's many
// events only those named in `keep` are kept, the others counted.
std::unique_ptr<zelvo::test::PhoneProcess> StartPhone(int n, const std::string& address,
                                                      const std::string& video,
                                                      const std::vector<std::string>& keep = {}) {
  char id[33];
  std::snprintf(id, sizeof id, "%02x0000000000000000000000000000e%d", 0x50 + n, n);
  std::vector<std::string> countOnly;
  for (const char* e : {"sent", "frame_ack", "stats", "video_skipped", "received"}) {
    if (std::find(keep.begin(), keep.end(), e) == keep.end()) countOnly.push_back(e);
  }
  return std::make_unique<zelvo::test::PhoneProcess>(
      std::vector<std::string>{"--id", id, "--name", "Bench " + std::to_string(n), "--video", video,
                               "--no-audio", "--address", address, "--link-port", "4699",
                               "--announce-port", "4697", "--multicast", Env("ZELVO_NETNS_IF_B"),
                               "--multicast-v4-only", "--multicast-interval", "300"},
      countOnly);
}

int64_t CameraFrames(const nlohmann::json& status, int camera) {
  if (!status.is_object()) return -1;
  for (const auto& c : status["cameras"]) {
    if (c.value("index", -1) == camera) return c.value("frames", int64_t{0});
  }
  return -1;
}

bool Streaming(zelvo::test::PhoneProcess& phone, int width, int height) {
  return phone.WaitFor(
             [&](const nlohmann::json& j) {
               return (j.value("event", "") == "stream_started" ||
                       j.value("event", "") == "stream_changed") &&
                      j.value("width", 0) == width && j.value("height", 0) == height;
             },
             kPatienceMs) &&
         [&] {
           // Acknowledgements are counted only (see StartPhone).
           for (int i = 0; i < kPatienceMs / 50; ++i) {
             if (phone.Count("frame_ack") >= 10) return true;
             SleepMs(50);
           }
           return false;
         }();
}

bool InPrivateNetwork(benchmark::State& state) {
  if (Env("ZELVO_NETNS") == "1" && !Env("ZELVO_NETNS_IF_B").empty()) return true;
  state.SkipWithError("run inside tests/netns/netns-run.sh (./run.sh bench does)");
  return false;
}

// One round of the engine: host and service CPU seconds per picture and
// the camera's pictures a second over the window; negative on a failure.
struct EngineRound {
  double hostMs = -1, serviceMs = -1, fps = 0;
  std::string error;
};

EngineRound RunEngine(int width, int height, const Recording& recording,
                      const std::string& hostProgram = HostProgram()) {
  EngineRound r;
  const std::string format = std::to_string(width) + "x" + std::to_string(height) + ":yuy2:30";
  zelvo::test::DeviceService service({"--format", format});
  if (!service.Ready()) {
    r.error = "device service: " + service.Failure();
    return r;
  }
  auto phone = StartPhone(0, Env("ZELVO_NETNS_IPV4_B"), recording.path);
  if (!phone->Ready()) {
    r.error = "the phone did not start";
    return r;
  }
  Child host({hostProgram, "--engines", "1", "--no-stdin"});
  if (host.Pid() <= 0 || !Streaming(*phone, width, height)) {
    r.error = "the phone did not stream to the host";
    return r;
  }
  SleepMs(static_cast<int>(kWarmUpSeconds * 1000));
  const int64_t frames0 = CameraFrames(service.Status(), 0);
  const double host0 = ProcessCpuSeconds(host.Pid());
  const double service0 = ProcessCpuSeconds(service.Pid());
  const double wall0 = MonotonicSeconds();
  SleepMs(static_cast<int>(kWindowSeconds * 1000));
  const double host1 = ProcessCpuSeconds(host.Pid());
  const double service1 = ProcessCpuSeconds(service.Pid());
  const double wall = MonotonicSeconds() - wall0;
  const int64_t frames1 = CameraFrames(service.Status(), 0);
  const double pictures = static_cast<double>(frames1 - frames0);
  if (frames0 < 0 || pictures <= 0 || host0 < 0 || host1 < 0 || service0 < 0 || service1 < 0) {
    r.error = "no pictures reached the camera";
    return r;
  }
  r.hostMs = 1e3 * (host1 - host0) / pictures;
  r.serviceMs = 1e3 * (service1 - service0) / pictures;
  r.fps = pictures / wall;
  return r;
}

// A tool's command line for one file.
using ToolArgs = std::vector<std::string> (*)(const std::string& path);

std::vector<std::string> GstArgs(const std::string& path) {
  return {"gst-launch-1.0",
          "-q",
          "filesrc",
          "location=" + path,
          "!",
          "h264parse",
          "!",
          "avdec_h264",
          "!",
          "videoconvert",
          "!",
          "video/x-raw,format=YUY2",
          "!",
          "fakesink"};
}

std::vector<std::string> FfmpegArgs(const std::string& path) {
  return {"ffmpeg",   "-nostdin", "-loglevel", "error", "-i", path,
          "-pix_fmt", "yuyv422",  "-f",        "null",  "-"};
}

// CPU milliseconds per picture of a tool on the recording, its start-up
// taken off; negative when it failed.
double RunTool(ToolArgs args, const Recording& recording) {
  auto run = [&](const std::string& path) {
    Child tool(args(path));
    return tool.Wait();
  };
  const double all = run(recording.path);
  const double first = run(recording.firstPath);
  if (all < 0 || first < 0) return -1.0;
  return 1e3 * (all - first) / static_cast<double>(recording.pictures - 1);
}

void BM_EndToEnd(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int64_t bits = state.range(2);
  const int slices = static_cast<int>(state.range(3));
  if (!InPrivateNetwork(state)) return;
  const Recording& recording = Record(width, height, bits, kFps, slices);
  if (recording.path.empty()) {
    state.SkipWithError("libx264 did not record the busy pattern");
    return;
  }
  // GStreamer builds its plugin registry on its first run: not measured.
  RunTool(GstArgs, recording);
  std::vector<double> host, service, engine, gst, ffmpeg, fps, baseEngine;
  for (auto _ : state) {
    const double start = MonotonicSeconds();
    for (int round = 0; round < kRounds; ++round) {
      EngineRound e = RunEngine(width, height, recording);
      if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
      }
      host.push_back(e.hostMs);
      service.push_back(e.serviceMs);
      engine.push_back(e.hostMs + e.serviceMs);
      fps.push_back(e.fps);
      if (!BaselineHostProgram().empty()) {
        EngineRound b = RunEngine(width, height, recording, BaselineHostProgram());
        if (!b.error.empty()) {
          state.SkipWithError(("baseline: " + b.error).c_str());
          return;
        }
        baseEngine.push_back(b.hostMs + b.serviceMs);
      }
      const double g = RunTool(GstArgs, recording);
      const double f = RunTool(FfmpegArgs, recording);
      if (g < 0 || f < 0) {
        state.SkipWithError(g < 0 ? "gst-launch-1.0 failed (gstreamer1.0-libav installed?)"
                                  : "ffmpeg failed");
        return;
      }
      gst.push_back(g);
      ffmpeg.push_back(f);
    }
    state.SetIterationTime(MonotonicSeconds() - start);
  }
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + " at " +
                 std::to_string(bits / 1000000) + " Mbit/s, " + std::to_string(slices) +
                 " slice(s), medians of " + std::to_string(kRounds));
  state.counters["host_ms"] = Median(host);
  state.counters["service_ms"] = Median(service);
  state.counters["engine_ms"] = Median(engine);
  state.counters["gst_ms"] = Median(gst);
  state.counters["ffmpeg_ms"] = Median(ffmpeg);
  // Ratios of the medians: below 1 the engine and its service spend less.
  state.counters["engine_over_gst"] = Median(engine) / Median(gst);
  state.counters["engine_over_ffmpeg"] = Median(engine) / Median(ffmpeg);
  state.counters["camera_fps"] = Median(fps);
  if (!baseEngine.empty()) {
    state.counters["base_engine_ms"] = Median(baseEngine);
    state.counters["base_engine_over_gst"] = Median(baseEngine) / Median(gst);
  }
}
BENCHMARK(BM_EndToEnd)
    ->ArgNames({"width", "height", "bits", "slices"})
    ->Args({1920, 1080, 10000000, 1})
    ->Args({1920, 1080, 10000000, 8})
    ->Args({3840, 2160, 35000000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// BM_FourK/FPS/LOAD: the 2160p busy pattern (35 Mbit/s at 30 a second, the
// same bits a picture at 60) replayed at FPS pictures a second; with LOAD,
// every core but one kept busy by spinning threads of the bench. Pictures
// acknowledged a second, the share of the sent pictures acknowledged, and
// the phone's send-to-FrameAck round trip (median, p99, max) over the
// window. With ZELVO_BENCH_BASELINE=BUILD_DIR the host of that build runs
// the same rounds, interleaved, its figures prefixed "base_".
struct RateRound {
  double ackedPerSecond = 0, ackedShare = 0, medianMs = 0, p99Ms = 0, maxMs = 0;
  std::string error;
};

RateRound RunAtRate(const std::string& host, const Recording& recording, int fps, bool load) {
  RateRound r;
  zelvo::test::DeviceService service({"--format", "3840x2160:yuy2:" + std::to_string(fps)});
  if (!service.Ready()) {
    r.error = "device service: " + service.Failure();
    return r;
  }
  auto phone = StartPhone(0, Env("ZELVO_NETNS_IPV4_B"), recording.path, {"frame_ack"});
  if (!phone->Ready()) {
    r.error = "the phone did not start";
    return r;
  }
  Child hostProcess({host, "--engines", "1", "--no-stdin"});
  if (hostProcess.Pid() <= 0 || !Streaming(*phone, 3840, 2160)) {
    r.error = "the phone did not stream to the host";
    return r;
  }
  std::atomic<bool> spinning{load};
  std::vector<std::thread> spinners;
  if (load) {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < cores; ++i) {
      spinners.emplace_back([&spinning] {
        volatile uint64_t n = 0;
        while (spinning.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  SleepMs(static_cast<int>(kWarmUpSeconds * 1000));
  const size_t sent0 = phone->Count("sent");
  const size_t events0 = phone->Events().size();
  const double wall0 = MonotonicSeconds();
  SleepMs(static_cast<int>(kWindowSeconds * 1000));
  const double wall = MonotonicSeconds() - wall0;
  const size_t sent = phone->Count("sent") - sent0;
  spinning.store(false);
  for (std::thread& t : spinners) t.join();
  std::vector<double> rtt;
  const std::vector<nlohmann::json> events = phone->Events();
  for (size_t i = events0; i < events.size(); ++i) {
    const nlohmann::json& e = events[i];
    if (e.value("event", "") == "frame_ack" && e.value("matched", false)) {
      rtt.push_back(e.value("rtt_ms", 0.0));
    }
  }
  if (sent == 0 || rtt.empty()) {
    r.error = "no picture was acknowledged";
    return r;
  }
  std::sort(rtt.begin(), rtt.end());
  r.ackedPerSecond = static_cast<double>(rtt.size()) / wall;
  r.ackedShare = static_cast<double>(rtt.size()) / static_cast<double>(sent);
  r.medianMs = Median(rtt);
  r.p99Ms =
      rtt[std::min(rtt.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(rtt.size())))];
  r.maxMs = rtt.back();
  return r;
}

// A round's figures by name, or why it failed.
struct Figures {
  std::map<std::string, double> values;
  std::string error;
};

// kRounds rounds of `round(build)` with this build's programs and, with
// ZELVO_BENCH_BASELINE, that build's, interleaved; the medians become the
// counters, the baseline's prefixed "base_". False after a failed round.
template <typename Round>
bool InterleavedRounds(benchmark::State& state, Round round) {
  std::vector<std::pair<std::string, Build>> builds = {
      {"", {HostProgram(), zelvo::test::DeviceService::Program()}}};
  if (!BaselineHostProgram().empty()) {
    builds.emplace_back(
        "base_", Build{BaselineHostProgram(), Env("ZELVO_BENCH_BASELINE") + "/bin/zelvo-devices"});
  }
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    const double start = MonotonicSeconds();
    for (int i = 0; i < kRounds; ++i) {
      for (const auto& [prefix, build] : builds) {
        Figures f = round(build);
        if (!f.error.empty()) {
          state.SkipWithError((prefix + f.error).c_str());
          return false;
        }
        for (const auto& [name, value] : f.values) figures[prefix + name].push_back(value);
      }
    }
    state.SetIterationTime(MonotonicSeconds() - start);
  }
  for (const auto& [name, values] : figures) state.counters[name] = Median(values);
  return true;
}

void BM_FourK(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  const bool load = state.range(1) != 0;
  if (!InPrivateNetwork(state)) return;
  const Recording& recording =
      Record(3840, 2160, static_cast<int64_t>(35000000.0 * fps / 30), static_cast<float>(fps));
  if (recording.path.empty()) {
    state.SkipWithError("libx264 did not record the busy pattern");
    return;
  }
  // The baseline's host with this build's service, as before.
  const bool ran = InterleavedRounds(state, [&](const Build& build) {
    RateRound r = RunAtRate(build.host, recording, fps, load);
    return Figures{{{"acked_per_s", r.ackedPerSecond},
                    {"acked_share", r.ackedShare},
                    {"rtt_median_ms", r.medianMs},
                    {"rtt_p99_ms", r.p99Ms},
                    {"rtt_max_ms", r.maxMs}},
                   r.error};
  });
  if (!ran) return;
  state.SetLabel(std::string("2160p at ") + std::to_string(fps) + " fps" +
                 (load ? ", other cores busy" : ", quiet") + ", medians of " +
                 std::to_string(kRounds));
}
BENCHMARK(BM_FourK)
    ->ArgNames({"fps", "load"})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// BM_PhoneToReader/WIDTH/HEIGHT: the latency a video call sees, from the
// phone handing a picture to its link to a PipeWire reader of the camera
// holding it. The service publishes the camera to a private PipeWire stack;
// the reader (the PipeWire tests' StreamReader, which stamps and decodes
// each buffer as it is dequeued) asks for the camera's own size and format
// (YUY2), which the engine then asks the phone for. The recording's picture
// i shows frame code i (the simulator's pattern numbered from 0), and the
// phone reports each picture it sends with its index in the file and the
// send time on CLOCK_MONOTONIC, the clock the reader stamps arrivals with.
// An arrival showing code c is the latest send of picture c before it (the
// recording loops every eight seconds, far longer than any latency); a
// picture sent in the window that no reader buffer showed is lost. Latency
// median, p99 and max, pictures lost and the pictures sent in the window;
// with ZELVO_BENCH_BASELINE=BUILD_DIR that build's host and service run the
// same rounds with this build's phone, interleaved, prefixed "base_".
struct Send {
  int64_t atNs = 0;
  int picture = 0;
  bool seen = false;
};

struct ReaderLatency {
  std::vector<double> latencyMs;  // one per picture sent in the window and seen, sorted
  int lost = 0, sent = 0, repeats = 0, unreadable = 0;
};

// Matches the reader's arrivals to the phone's sends (all on
// CLOCK_MONOTONIC), as above; the figures are of the sends in the window
// [window0, window1) and of the buffers that arrived in it.
ReaderLatency MatchArrivals(std::vector<Send> sends,
                            const std::vector<zelvo::test::StreamReader::Picture>& arrivals,
                            int64_t window0, int64_t window1) {
  auto inWindow = [&](int64_t t) { return t >= window0 && t < window1; };
  ReaderLatency r;
  std::sort(sends.begin(), sends.end(),
            [](const Send& a, const Send& b) { return a.atNs < b.atNs; });
  std::map<int, std::vector<size_t>> byPicture;  // each picture's sends, in time order
  for (size_t i = 0; i < sends.size(); ++i) byPicture[sends[i].picture].push_back(i);
  for (const auto& a : arrivals) {
    if (a.code < 0) {
      if (inWindow(a.arrivedNs)) ++r.unreadable;
      continue;
    }
    auto it = byPicture.find(a.code);
    if (it == byPicture.end()) continue;
    // The latest send of this picture at or before the arrival.
    const std::vector<size_t>& order = it->second;
    auto after = std::upper_bound(order.begin(), order.end(), a.arrivedNs,
                                  [&](int64_t t, size_t i) { return t < sends[i].atNs; });
    if (after == order.begin()) continue;
    Send& send = sends[*(after - 1)];
    if (send.seen) {
      if (inWindow(a.arrivedNs)) ++r.repeats;  // the same picture handed out again
      continue;
    }
    send.seen = true;
    if (inWindow(send.atNs))
      r.latencyMs.push_back(static_cast<double>(a.arrivedNs - send.atNs) / 1e6);
  }
  for (const Send& send : sends) {
    if (!inWindow(send.atNs)) continue;
    ++r.sent;
    if (!send.seen) ++r.lost;
  }
  std::sort(r.latencyMs.begin(), r.latencyMs.end());
  return r;
}

Figures RunToReader(const Build& build, int width, int height, const Recording& recording) {
  Figures r;
  const std::string format = std::to_string(width) + "x" + std::to_string(height) + ":yuy2:30";
  zelvo::test::DeviceService service({"--output", "pipewire", "--format", format}, build.service);
  if (!service.Ready()) {
    r.error = "device service: " + service.Failure();
    return r;
  }
  zelvo::test::PipeWireStack stack(service.Environment().RuntimeDir());
  if (!stack.Ready()) {
    r.error = "PipeWire: " + stack.Failure();
    return r;
  }
  auto phone = StartPhone(0, Env("ZELVO_NETNS_IPV4_B"), recording.path, {"sent"});
  if (!phone->Ready()) {
    r.error = "the phone did not start";
    return r;
  }
  Child host({build.host, "--engines", "1", "--no-stdin"});
  if (host.Pid() <= 0 || !stack.WaitForNode("zelvo-webcam")) {
    r.error = "the camera node did not appear";
    return r;
  }
  zelvo::test::StreamReader reader("zelvo-webcam", width, height, "");
  if (!reader.Failure().empty()) {
    r.error = "reader: " + reader.Failure();
    return r;
  }
  if (!Streaming(*phone, width, height)) {
    r.error = "the phone did not stream to the host";
    return r;
  }
  SleepMs(static_cast<int>(kWarmUpSeconds * 1000));
  const int64_t window0 = zelvo::phone::MonotonicNanoseconds();
  SleepMs(static_cast<int>(kWindowSeconds * 1000));
  const int64_t window1 = zelvo::phone::MonotonicNanoseconds();
  // The last pictures of the window on their way.
  SleepMs(1000);
  std::vector<Send> sends;
  for (const nlohmann::json& e : phone->Events()) {
    if (e.value("event", "") != "sent" || e.value("message", "") != "video_packet" ||
        !e.contains("picture") || !e.contains("monotonic_ns")) {
      continue;
    }
    Send send;
    send.atNs = e["monotonic_ns"].get<int64_t>();
    send.picture = e["picture"].get<int>();
    sends.push_back(send);
  }
  const std::vector<zelvo::test::StreamReader::Picture> arrivals = reader.Pictures();
  ReaderLatency m = MatchArrivals(std::move(sends), arrivals, window0, window1);
  if (m.latencyMs.empty()) {
    r.error = "the reader saw no picture of the window (" + std::to_string(arrivals.size()) +
              " buffers, " + std::to_string(m.unreadable) + " of the window without a code)";
    return r;
  }
  const std::vector<double>& l = m.latencyMs;
  r.values["latency_median_ms"] = Median(l);
  r.values["latency_p99_ms"] =
      l[std::min(l.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(l.size())))];
  r.values["latency_max_ms"] = l.back();
  r.values["pictures_sent"] = m.sent;
  r.values["pictures_lost"] = m.lost;
  r.values["buffers_repeated"] = m.repeats;
  r.values["buffers_without_code"] = m.unreadable;
  return r;
}

// The benchmarks of one stream at each size, WIDTH/HEIGHT: 1080p and 2160p,
// one run of rounds each.
void AtBothSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"width", "height"})
      ->Args({1920, 1080})
      ->Args({3840, 2160})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
}

// The busy recording of the benchmark's size at a phone's bit rate for it
// (10 Mbit/s at 1080p, 35 at 2160p); null, with the benchmark skipped,
// outside the private network or without libx264.
const Recording* SizedRecording(benchmark::State& state) {
  if (!InPrivateNetwork(state)) return nullptr;
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Recording& recording = Record(width, height, height > 1080 ? 35000000 : 10000000);
  if (recording.path.empty()) {
    state.SkipWithError("libx264 did not record the busy pattern");
    return nullptr;
  }
  return &recording;
}

void BM_PhoneToReader(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  std::string missing;
  if (!zelvo::test::PipeWireStack::Installed(&missing)) {
    state.SkipWithError((missing + " is not installed").c_str());
    return;
  }
  const Recording* recording = SizedRecording(state);
  if (recording == nullptr) return;
  const bool ran = InterleavedRounds(
      state, [&](const Build& build) { return RunToReader(build, width, height, *recording); });
  if (!ran) return;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) +
                 " YUY2 reader, medians of " + std::to_string(kRounds));
}
BENCHMARK(BM_PhoneToReader)->Apply(AtBothSizes);

// BM_FourPhonesOnTwoCores/BITS: the phones replay the busy pattern recorded
// at BITS bits a second, or (0) stream the simulator's own test pattern,
// which barely moves.
void BM_FourPhonesOnTwoCores(benchmark::State& state) {
  constexpr int kPhones = 4, kWidth = 1920, kHeight = 1080;
  if (!InPrivateNetwork(state)) return;
  const int64_t bits = state.range(0);
  std::string video = "h264";
  if (bits > 0) {
    const Recording& recording = Record(kWidth, kHeight, bits);
    if (recording.path.empty()) {
      state.SkipWithError("libx264 did not record the busy pattern");
      return;
    }
    video = recording.path;
  }
  zelvo::test::DeviceService service({"--format", "1920x1080:yuy2:30"});
  if (!service.Ready()) {
    state.SkipWithError("device service did not start");
    return;
  }
  // Each phone under an address of its own on the far end of the pair: the
  // engine links to the sender of an announcement.
  const std::string far = Env("ZELVO_NETNS_IPV4_B");
  const std::string prefix = far.substr(0, far.rfind('.') + 1);
  const std::string device = Env("ZELVO_NETNS_IF_B");
  std::vector<std::unique_ptr<zelvo::test::PhoneProcess>> phones;
  for (int i = 0; i < kPhones; ++i) {
    std::string address = i == 0 ? far : prefix + std::to_string(20 + i);
    if (i > 0) {
      Child ip({"ip", "addr", "replace", address + "/24", "dev", device});
      if (ip.Wait() < 0) {
        state.SkipWithError("cannot add an address to the private network");
        return;
      }
    }
    phones.push_back(StartPhone(i, address, video));
    if (!phones.back()->Ready()) {
      state.SkipWithError("a phone did not start");
      return;
    }
  }
  const std::string cores = Env("ZELVO_BENCH_CORES", "0,1");
  Child host({"taskset", "-c", cores, HostProgram(), "--engines", "4", "--no-stdin"});
  for (auto& phone : phones) {
    if (host.Pid() <= 0 || !Streaming(*phone, kWidth, kHeight)) {
      state.SkipWithError("a phone did not stream to the host");
      return;
    }
  }
  SleepMs(static_cast<int>(kWarmUpSeconds * 1000));
  struct Counts {
    size_t sent, acked, skipped;
  };
  auto counts = [&](zelvo::test::PhoneProcess& p) {
    return Counts{p.Count("sent"), p.Count("frame_ack"), p.Count("video_skipped")};
  };
  for (auto _ : state) {
    std::vector<Counts> before;
    for (auto& p : phones) before.push_back(counts(*p));
    nlohmann::json status0 = service.Status();
    const double cpu0 = ProcessCpuSeconds(host.Pid());
    const double wall0 = MonotonicSeconds();
    SleepMs(static_cast<int>(kWindowSeconds * 2 * 1000));
    const double cpu1 = ProcessCpuSeconds(host.Pid());
    const double wall = MonotonicSeconds() - wall0;
    nlohmann::json status1 = service.Status();
    double minFps = 1e9, maxFps = 0, lost = 0;
    for (int i = 0; i < kPhones; ++i) {
      const double fps =
          static_cast<double>(CameraFrames(status1, i) - CameraFrames(status0, i)) / wall;
      minFps = std::min(minFps, fps);
      maxFps = std::max(maxFps, fps);
      Counts after = counts(*phones[static_cast<size_t>(i)]);
      const Counts& b = before[static_cast<size_t>(i)];
      // A picture in flight at either end of the window is no loss.
      const double unacked =
          static_cast<double>(after.sent - b.sent) - static_cast<double>(after.acked - b.acked);
      lost += std::max(0.0, unacked - 2.0) + static_cast<double>(after.skipped - b.skipped);
    }
    state.SetIterationTime(wall);
    state.SetLabel("host on cores " + cores + (bits > 0 ? ", busy pattern" : ", test pattern"));
    state.counters["min_camera_fps"] = minFps;
    state.counters["max_camera_fps"] = maxFps;
    state.counters["pictures_lost"] = lost;
    state.counters["host_percent_of_one_core"] = 100.0 * (cpu1 - cpu0) / wall;
  }
}
BENCHMARK(BM_FourPhonesOnTwoCores)
    ->Arg(10000000)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A field of /proc/PID/status ("VmRSS", "RssAnon", "RssShmem") in MiB;
// negative when it cannot be read.
double StatusMiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1.0;
}

// BM_StreamingMemory/WIDTH/HEIGHT: the resident memory of a host with one
// engine while a phone streams the busy pattern at that size, above the same
// host with no engine opened, split into private and shared (the frame area handed
// to the service), and the device service's with one camera streaming.
// Read after the warm-up and the window; with ZELVO_BENCH_BASELINE=BUILD_DIR
// that build's host runs the same rounds, interleaved, prefixed "base_".
Figures RunForMemory(const std::string& host, int width, int height, const Recording& recording) {
  Figures r;
  const std::string format = std::to_string(width) + "x" + std::to_string(height) + ":yuy2:30";
  zelvo::test::DeviceService service({"--format", format});
  if (!service.Ready()) {
    r.error = "device service: " + service.Failure();
    return r;
  }
  const double serviceIdle = StatusMiB(service.Pid(), "VmRSS");
  double bare = -1.0;
  {
    // One engine made and never opened: the host takes no count of 0 any
    // more, and an engine not opened has no camera output, decoder or pump.
    Child none({host, "--engines", "1", "--open", "0", "--no-stdin"});
    SleepMs(static_cast<int>(kWarmUpSeconds * 1000));
    bare = StatusMiB(none.Pid(), "VmRSS");
  }
  auto phone = StartPhone(0, Env("ZELVO_NETNS_IPV4_B"), recording.path);
  if (!phone->Ready()) {
    r.error = "the phone did not start";
    return r;
  }
  Child hostProcess({host, "--engines", "1", "--no-stdin"});
  if (hostProcess.Pid() <= 0 || !Streaming(*phone, width, height)) {
    r.error = "the phone did not stream to the host";
    return r;
  }
  SleepMs(static_cast<int>((kWarmUpSeconds + kWindowSeconds) * 1000));
  const pid_t pid = hostProcess.Pid();
  const double rss = StatusMiB(pid, "VmRSS");
  if (bare < 0 || rss < 0) {
    r.error = "the host's memory could not be read";
    return r;
  }
  r.values["host_no_engine_mib"] = bare;
  r.values["host_streaming_mib"] = rss;
  r.values["per_engine_mib"] = rss - bare;
  r.values["host_private_mib"] = StatusMiB(pid, "RssAnon");
  r.values["host_shared_mib"] = StatusMiB(pid, "RssShmem");
  r.values["host_peak_mib"] = StatusMiB(pid, "VmHWM");
  r.values["service_idle_mib"] = serviceIdle;
  r.values["service_streaming_mib"] = StatusMiB(service.Pid(), "VmRSS");
  return r;
}

void BM_StreamingMemory(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const Recording* recording = SizedRecording(state);
  if (recording == nullptr) return;
  const bool ran = InterleavedRounds(state, [&](const Build& build) {
    return RunForMemory(build.host, width, height, *recording);
  });
  if (!ran) return;
  state.SetLabel(std::to_string(width) + "x" + std::to_string(height) + ", medians of " +
                 std::to_string(kRounds));
}
BENCHMARK(BM_StreamingMemory)->Apply(AtBothSizes);

}  // namespace

BENCHMARK_MAIN();
