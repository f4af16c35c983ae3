// What the device service spends on cameras read through PipeWire, as CPU
// time of the whole service process (every thread, from the kernel's
// per-thread run time) and as memory (smaps), for two builds of the service
// side by side, one run of each case after the other, round after round:
//
//   picture  one GStreamer reader (pipewiresrc, YUY2, fakesink) of camera 0
//            while this program writes distinct 1080p or 2160p YUY2 frames
//            at 30 a second into a shared frame area, naming each slot as
//            the engine's frame pump does: service CPU per picture written;
//   idle     four engines (in this process) showing their idle screen, no
//            phone, each camera read by its own GStreamer reader at 1080p
//            or 2160p YUY2: service CPU as a share of one core, and the
//            slowest reader's frame rate (pictures the node queued a second).
//
// Usage: bench_service_cost [--base PATH] [--rounds N] [--case NAME]
//   --base   another build's zelvo-devices (say, main's), run beside this one
//   --case   one case alone ("picture 1080p", ...)
// ZELVO_BENCH_PERF=FILE records a perf profile of the service in the
// picture cases.
// Run inside tests/netns/netns-run.sh, as `./run.sh bench` does.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/Engine.h"
#include "platform/SharedMemory.h"
#include "service/DeviceCalls.h"
#include "support/DeviceService.h"
#include "support/PipeWireStack.h"

namespace {

using namespace zelvo::test;
using Clock = std::chrono::steady_clock;

// CPU time of every thread of `pid` so far, in seconds (threads that ended
// are not counted: the service's live as long as their camera is used).
double ProcessCpuSeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (f >> ns) total += ns / 1e9;
  }
  closedir(d);
  return total;
}

// CPU seconds of each thread of `pid` by name (ZELVO_BENCH_THREADS=1 prints
// where a case's time went).
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> by;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return by;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    std::ifstream n(dir + "/" + e->d_name + "/comm");
    double ns = 0;
    std::string name;
    std::getline(n, name);
    if (f >> ns) by[name + "/" + e->d_name] += ns / 1e9;
  }
  closedir(d);
  return by;
}

struct Memory {
  double rssMb = 0, pssMb = 0, privateMb = 0, sharedMb = 0;
};

Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  std::getline(f, key);  // the range the rollup covers
  double kb = 0;
  std::string unit;
  while (f >> key >> kb >> unit) {
    if (key == "Rss:") m.rssMb = kb / 1024;
    if (key == "Pss:") m.pssMb = kb / 1024;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.privateMb += kb / 1024;
    if (key == "Shared_Clean:" || key == "Shared_Dirty:") m.sharedMb += kb / 1024;
  }
  return m;
}

pid_t StartReader(const std::string& node, int width, int height) {
  std::string caps = "video/x-raw,format=YUY2,width=" + std::to_string(width) +
                     ",height=" + std::to_string(height);
  pid_t pid = fork();
  if (pid == 0) {
    std::string target = "target-object=" + node;
    execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "pipewiresrc", target.c_str(), "!",
           caps.c_str(), "!", "fakesink", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void StopReader(pid_t pid) {
  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// A connection that names the modes camera `index` offers its readers, as
// an engine does while a phone is linked (the default set stops at 1080p);
// they hold while it stays open.
std::unique_ptr<zelvo::platform::DeviceConnection> OfferModes(int index) {
  auto c = OpenByName(CameraName(index));
  auto i = static_cast<uint32_t>(index);
  uint32_t fps = 0x41F00000;  // 30.0f
  if (!c || !Call(*c, 0x222030, Words({100, i, 2, 1920, 1080, fps, 3840, 2160, fps})).ok) {
    return nullptr;
  }
  return c;
}

double OutputPictures(const DeviceService& service, int camera) {
  nlohmann::json status = service.Status();
  if (!status.is_object()) return 0;
  return status["cameras"][camera]["output"].value("pictures", 0.0);
}

bool CameraAt(const DeviceService& service, int camera, int width, int height) {
  nlohmann::json status = service.Status();
  if (!status.is_object()) return false;
  const auto& f = status["cameras"][camera]["format"];
  return f.value("width", 0) == width && f.value("height", 0) == height &&
         f.value("pixel", "") == std::string("yuy2");
}

struct Figures {
  bool ok = false;
  double value = 0;  // CPU ms a picture, or % of a core
  double fps = 0;    // idle: the slowest reader's pictures a second
  Memory memory;
};

// Frames named by slot in an area shared with camera 0, as the engine's pump does.
class SlotWriter {
 public:
  SlotWriter(zelvo::platform::DeviceConnection& camera, size_t frameBytes)
      : camera_(camera),
        frameBytes_(frameBytes),
        slotBytes_(static_cast<uint32_t>((frameBytes + 64 + 4095) / 4096 * 4096)) {
    memory_ = zelvo::platform::CreateSharedMemory(size_t{kSlots} * slotBytes_);
    std::vector<uint8_t> in = Words({100, 0, kSlots, slotBytes_});
    uint32_t got = 0;
    if (memory_ && !camera.ControlSharing(*memory_, 0x22200C, in.data(), 16, nullptr, 0, &got)) {
      memory_.reset();
    }
  }
  bool Ready() const { return memory_ != nullptr; }
  // A new picture (the slot's fill stands for the engine's conversion).
  void Write(uint32_t seed) {
    uint32_t k = 0;
    while (k < kSlots && (held_ & (1u << k)) != 0) ++k;
    if (k == kSlots) return;
    uint8_t* slot = memory_->Data() + size_t{k} * slotBytes_;
    std::memset(slot, static_cast<int>(16 + seed % 200), frameBytes_);
    Answer a = Call(camera_, 0x222020, Words({k, static_cast<uint32_t>(frameBytes_)}), 32);
    held_ = a.output.size() == 32 ? WordAt(a.output, 7) : held_ | 1u << k;
  }

 private:
  static constexpr uint32_t kSlots = 4;
  zelvo::platform::DeviceConnection& camera_;
  size_t frameBytes_;
  uint32_t slotBytes_;
  std::unique_ptr<zelvo::platform::SharedMemory> memory_;
  uint32_t held_ = 0;
};

Figures PictureCase(int width, int height) {
  Figures f;
  DeviceService service({"--output", "pipewire"});
  if (!service.Ready()) return f;
  PipeWireStack stack(service.Environment().RuntimeDir());
  if (!stack.Ready()) return f;
  auto camera = OpenByName(CameraName(0));
  if (!camera || !Call(*camera, kAttach, Words({100, 0})).ok) return f;
  auto modes = OfferModes(0);
  if (!modes || !stack.WaitForNode("zelvo-webcam")) return f;
  pid_t reader = StartReader("zelvo-webcam", width, height);
  bool wanted = false;
  for (auto end = Clock::now() + std::chrono::seconds(30); !wanted && Clock::now() < end;) {
    wanted = CameraAt(service, 0, width, height);
    if (!wanted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const size_t bytes = static_cast<size_t>(width) * height * 2;
  SlotWriter writer(*camera, bytes);
  if (wanted && writer.Ready()) {
    auto next = Clock::now();
    uint32_t seed = 0;
    for (int i = 0; i < 60; ++i) {  // two seconds: the reader streams, buffers settle
      writer.Write(++seed);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    constexpr int kPictures = 300;
    // ZELVO_BENCH_PERF=FILE: a profile of the service over the measured frames.
    pid_t perf = -1;
    if (const char* file = getenv("ZELVO_BENCH_PERF")) {
      std::string target = std::to_string(service.Pid());
      perf = fork();
      if (perf == 0) {
        execlp("perf", "perf", "record", "-g", "-o", file, "-p", target.c_str(), "--", "sleep", "9",
               static_cast<char*>(nullptr));
        _exit(127);
      }
    }
    double sent0 = OutputPictures(service, 0);
    std::map<std::string, double> threads0 = ThreadCpuSeconds(service.Pid());
    double cpu0 = ProcessCpuSeconds(service.Pid());
    for (int i = 0; i < kPictures; ++i) {
      writer.Write(++seed);
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    double cpu = ProcessCpuSeconds(service.Pid()) - cpu0;
    double sent = OutputPictures(service, 0) - sent0;
    if (perf > 0) waitpid(perf, nullptr, 0);
    if (getenv("ZELVO_BENCH_THREADS") != nullptr) {
      for (const auto& [name, seconds] : ThreadCpuSeconds(service.Pid())) {
        fprintf(stderr, "  %-28s %.3f ms a picture\n", name.c_str(),
                (seconds - threads0[name]) * 1000.0 / kPictures);
      }
    }
    f.memory = MemoryOf(service.Pid());
    f.ok = sent >= kPictures * 0.9;
    f.value = cpu * 1000.0 / kPictures;
    f.fps = sent / (kPictures / 30.0);
  }
  StopReader(reader);
  return f;
}

Figures IdleCase(int width, int height) {
  Figures f;
  DeviceService service({"--output", "pipewire"});
  if (!service.Ready()) return f;
  PipeWireStack stack(service.Environment().RuntimeDir());
  if (!stack.Ready()) return f;
  std::vector<std::unique_ptr<zelvo::engine::Engine>> engines;
  for (int i = 0; i < 4; ++i) {
    engines.push_back(std::make_unique<zelvo::engine::Engine>(i, nullptr));
    if (!engines.back()->Open()) return f;
  }
  std::vector<std::unique_ptr<zelvo::platform::DeviceConnection>> modes;
  for (int i = 0; i < 4; ++i) {
    modes.push_back(OfferModes(i));
    if (!modes.back()) return f;
  }
  std::vector<pid_t> readers;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    std::string node = i == 0 ? "zelvo-webcam" : "zelvo-webcam-" + std::to_string(i + 1);
    ok = stack.WaitForNode(node);
    if (ok) readers.push_back(StartReader(node, width, height));
  }
  for (int i = 0; i < 4 && ok; ++i) {
    bool at = false;
    for (auto end = Clock::now() + std::chrono::seconds(30); !at && Clock::now() < end;) {
      at = CameraAt(service, i, width, height);
      if (!at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ok = at;
  }
  if (ok) {
    // Past a loop of the animation at the readers' size, and the buffers settled.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double sent0[4];
    for (int i = 0; i < 4; ++i) sent0[i] = OutputPictures(service, i);
    double cpu0 = ProcessCpuSeconds(service.Pid());
    auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(8));
    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    double cpu = ProcessCpuSeconds(service.Pid()) - cpu0;
    f.fps = 1e9;
    for (int i = 0; i < 4; ++i)
      f.fps = std::min(f.fps, (OutputPictures(service, i) - sent0[i]) / wall);
    f.value = 100.0 * cpu / wall;
    f.memory = MemoryOf(service.Pid());
    f.ok = true;
  }
  for (pid_t r : readers) StopReader(r);
  for (auto& e : engines) e->Stop();
  engines.clear();
  return f;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  int rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--base") base = argv[i + 1];
    if (std::string(argv[i]) == "--case") only = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, atoi(argv[i + 1]));
  }
  std::string missing;
  if (!PipeWireStack::Installed(&missing)) {
    fprintf(stderr, "bench_service_cost: %s is not installed\n", missing.c_str());
    return 1;
  }
  // The service as installed runs without an events file.
  setenv("ZELVO_DEVICES_NO_EVENTS", "1", 1);
  const std::string own = DeviceService::Program();
  std::vector<std::pair<std::string, std::string>> builds = {{"this", own}};
  if (!base.empty()) builds.insert(builds.begin(), {"base", base});
  struct Case {
    const char* name;
    bool idle;
    int width, height;
  };
  const Case cases[] = {{"picture 1080p", false, 1920, 1080},
                        {"picture 2160p", false, 3840, 2160},
                        {"idle x4 1080p", true, 1920, 1080},
                        {"idle x4 2160p", true, 3840, 2160}};
  // [case][build] -> figures of every round
  std::map<std::string, std::map<std::string, std::vector<Figures>>> all;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      if (!only.empty() && only != c.name) continue;
      for (const auto& [name, program] : builds) {
        setenv("ZELVO_DEVICES_PROGRAM", program.c_str(), 1);
        Figures f = c.idle ? IdleCase(c.width, c.height) : PictureCase(c.width, c.height);
        fprintf(stderr, "round %d %-14s %-5s %s %.3f fps %.1f rss %.0f MB\n", round + 1, c.name,
                name.c_str(), f.ok ? "ok" : "FAILED", f.value, f.fps, f.memory.rssMb);
        all[c.name][name].push_back(f);
      }
    }
  }
  unsetenv("ZELVO_DEVICES_PROGRAM");
  printf("%-14s %-5s %12s %9s %8s %8s %9s %8s\n", "case", "build", "cpu", "fps", "rss MB", "pss MB",
         "private", "shared");
  bool ok = true;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    for (const auto& [name, program] : builds) {
      const auto& runs = all[c.name][name];
      std::vector<double> v, fps, rss, pss, priv, shared;
      for (const Figures& f : runs) {
        ok = ok && f.ok;
        if (!f.ok) continue;
        v.push_back(f.value);
        fps.push_back(f.fps);
        rss.push_back(f.memory.rssMb);
        pss.push_back(f.memory.pssMb);
        priv.push_back(f.memory.privateMb);
        shared.push_back(f.memory.sharedMb);
      }
      printf("%-14s %-5s %9.3f %s %9.1f %8.0f %8.0f %9.0f %8.0f\n", c.name, name.c_str(), Median(v),
             c.idle ? "%  " : "ms ", Median(fps), Median(rss), Median(pss), Median(priv),
             Median(shared));
    }
  }
  printf(
      "picture: service CPU per picture written (median of %d rounds); idle: service CPU as %% "
      "of one core, fps the slowest of the four readers\n",
      rounds);
  return ok ? 0 : 1;
}
