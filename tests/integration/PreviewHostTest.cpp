// zelvo-host's --preview: the render loop through the real library's preview
// exports, and the PNG it writes at the end, read back with the tests' PNG
// reader. Most runs have no device service, so no engine opens: the
// surface keeps its first contents, and what matters is the loop, the file
// and the errors. In a private network, a phone simulator found by multicast
// streams to the host, and its picture must be in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/phone/FrameCode.h"
#include "netns/NetNamespace.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/PngFile.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";

std::vector<nlohmann::json> Events(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    events.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
  }
  return events;
}

std::vector<nlohmann::json> Named(const std::vector<nlohmann::json>& events, const char* name) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& e : events) {
    if (e.is_object() && e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

// Runs zelvo-host with `input` on its standard input (in printf's form: \n
// for a line end); the host stops at the end of the input.
CommandResult RunHostWithInput(const std::string& input, const std::vector<std::string>& args) {
  std::string script = "printf '" + input + "' | \"$0\"";
  for (size_t i = 0; i < args.size(); ++i) script += " \"$" + std::to_string(i + 1) + "\"";
  std::vector<std::string> all = {"-c", script, kHost};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", all);
}

// Sets ZELVO_GRAPHICS for the programs a test starts, and removes it again.
class GraphicsVariable {
 public:
  explicit GraphicsVariable(const char* value) {
    if (value != nullptr) setenv("ZELVO_GRAPHICS", value, 1);
  }
  ~GraphicsVariable() { unsetenv("ZELVO_GRAPHICS"); }
};

TEST(PreviewHost, RunsTheRenderLoopAndWritesTheSurfaceAsPng) {
  TestEnvironment env;
  GraphicsVariable graphics(nullptr);
  const std::string path = env.Root() + "/preview.png";
  // A sleep command keeps the host running for a while after its opens.
  CommandResult run =
      RunHostWithInput("sleep 0.5\\n", {"--json", "--preview", path, "--preview-size", "320x200"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<nlohmann::json> events = Events(run.out);

  std::vector<nlohmann::json> calls = Named(events, "preview");
  ASSERT_EQ(calls.size(), 1u) << run.out;
  EXPECT_EQ(calls[0].value("call", ""), "SetSize");
  EXPECT_EQ(calls[0].value("result", ""), "0x00000000");
  // Only changes are printed: one frame line for a steady loop.
  std::vector<nlohmann::json> frames = Named(events, "preview_frame");
  ASSERT_EQ(frames.size(), 1u) << run.out;
  EXPECT_EQ(frames[0].value("back_buffer", ""), "0x00000000");
  EXPECT_EQ(frames[0].value("width", 0), 320);
  EXPECT_EQ(frames[0].value("height", 0), 200);
  EXPECT_EQ(frames[0].value("format", 0), 22);
  EXPECT_EQ(frames[0].value("render", ""), "0x00000000");
  std::vector<nlohmann::json> saved = Named(events, "preview_saved");
  ASSERT_EQ(saved.size(), 1u) << run.out;
  EXPECT_EQ(saved[0].value("path", ""), path);
  EXPECT_GT(saved[0].value("frames", 0), 1);  // a loop, not a single call
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("event", ""), "stopped");

  PngPicture png = ReadPng(ReadFileBytes(path));
  ASSERT_EQ(png.error, "");
  EXPECT_EQ(png.width, 320u);
  EXPECT_EQ(png.height, 200u);
  EXPECT_FALSE(png.alpha);
  // No engine opened, so nothing was ever painted: the surface's first black.
  EXPECT_EQ(std::count(png.pixels.begin(), png.pixels.end(), 0),
            static_cast<std::ptrdiff_t>(png.pixels.size()));
}

// Commands on stdin change the preview while the loop runs; the file shows
// the surface as it is at the end.
struct StdinCase {
  const char* name;
  const char* input;
  bool alpha;
  size_t setSizeCalls;
};

class PreviewHostStdin : public testing::TestWithParam<StdinCase> {};

TEST_P(PreviewHostStdin, TheFileShowsTheSurfaceAsItIsAtTheEnd) {
  TestEnvironment env;
  GraphicsVariable graphics(nullptr);
  const std::string path = env.Root() + "/preview.png";
  CommandResult run =
      RunHostWithInput(GetParam().input, {"--json", "--preview", path, "--preview-size", "64x48"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<nlohmann::json> events = Events(run.out);
  size_t setSize = 0;
  for (const nlohmann::json& e : Named(events, "preview"))
    setSize += e.value("call", "") == "SetSize";
  EXPECT_EQ(setSize, GetParam().setSizeCalls) << run.out;
  PngPicture png = ReadPng(ReadFileBytes(path));
  ASSERT_EQ(png.error, "") << run.out << run.err;
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 48u);
  EXPECT_EQ(png.alpha, GetParam().alpha);
  std::vector<nlohmann::json> saved = Named(events, "preview_saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].value("format", 0), GetParam().alpha ? 21 : 22);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewHostStdin,
    testing::Values(StdinCase{"Alpha", "preview alpha 1\\nsleep 0.3\\n", true, 1},
                    // Destroy ends the preview; the loop starts afresh with its SetSize.
                    StdinCase{"DestroyStartsAfresh",
                              "preview alpha 1\\nsleep 0.3\\npreview destroy\\nsleep 0.3\\n", false,
                              2}),
    [](const testing::TestParamInfo<StdinCase>& param) { return std::string(param.param.name); });

// Graphics the preview cannot use: the loop reports the hand-out's result,
// and with no surface at the end there is no file and the exit code is 1.
struct NoSurfaceCase {
  const char* name;
  const char* graphics;
  const char* backBuffer;
};

class PreviewHostNoSurface : public testing::TestWithParam<NoSurfaceCase> {};

TEST_P(PreviewHostNoSurface, ReportsTheResultAndWritesNoFile) {
  TestEnvironment env;
  GraphicsVariable graphics(GetParam().graphics);
  const std::string path = env.Root() + "/preview.png";
  CommandResult run =
      RunProgram(kHost, {"--json", "--no-stdin", "--seconds", "0.5", "--preview", path});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("error: preview: no surface to write to " + path), std::string::npos)
      << run.err;
  std::vector<nlohmann::json> frames = Named(Events(run.out), "preview_frame");
  ASSERT_EQ(frames.size(), 1u) << run.out;
  EXPECT_EQ(frames[0].value("back_buffer", ""), GetParam().backBuffer);
  EXPECT_TRUE(frames[0]["width"].is_null());
  EXPECT_TRUE(frames[0]["render"].is_null());
  EXPECT_EQ(ReadFileBytes(path), "");
}

INSTANTIATE_TEST_SUITE_P(
    Graphics, PreviewHostNoSurface,
    testing::Values(NoSurfaceCase{"Absent", "absent", "0x80004005"},
                    // A setting that does not parse leaves no graphics at all.
                    NoSurfaceCase{"Unparsable", "monitors=oops", "0x80004005"},
                    NoSurfaceCase{"NoWindowClass", "noclass", "0x80004005"},
                    // Lost is S_OK with no surface: the host just tries again.
                    NoSurfaceCase{"DeviceLost", "device=lost", "0x00000000"},
                    NoSurfaceCase{"DeviceRemoved", "device=removed", "0x88760870"},
                    NoSurfaceCase{"BackBufferFormatRefused", "refuse-format=22", "0x8876086a"}),
    [](const testing::TestParamInfo<NoSurfaceCase>& param) {
      return std::string(param.param.name);
    });

TEST(PreviewHost, AFileThatCannotBeWrittenIsAnError) {
  TestEnvironment env;
  GraphicsVariable graphics(nullptr);
  const std::string path = env.Root() + "/missing-folder/preview.png";
  CommandResult run = RunProgram(kHost, {"--no-stdin", "--seconds", "0.2", "--preview", path});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("error: preview: cannot write " + path), std::string::npos) << run.err;
}

TEST(PreviewHost, BadPreviewOptionsAreRefusedBeforeAnythingRuns) {
  TestEnvironment env;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--preview-size", "640x360"},
                                             {"--preview", "a.png", "--preview-size", "640"},
                                             {"--preview", "a.png", "--preview-size", "0x360"},
                                             {"--preview", "a.png", "--preview-size", "640x-1"},
                                             {"--preview", "a.png", "--preview-size", "640x360x2"},
                                             {"--preview", "a.png", "--preview-size", "9000x10"},
                                             {"--preview", ""},
                                             {"--preview"}}) {
    std::vector<std::string> all = {"--no-stdin"};
    all.insert(all.end(), args.begin(), args.end());
    CommandResult run = RunProgram(kHost, all);
    EXPECT_EQ(run.exitCode, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_TRUE(run.err.starts_with("error: --preview")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// zelvo-host as a running program: lines go to its standard input, its
// JSON lines are collected by a reader thread. The test's thread drives it.
class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& args) {
    signal(SIGPIPE, SIG_IGN);  // a host that ended must not end the test with it
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<char*> argv{const_cast<char*>(kHost.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with the test, whatever happens to it
      if (getppid() != parent) _exit(1);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ > 0) reader_ = std::thread(&HostProcess::Read, this);
  }
  ~HostProcess() {
    Finish(5000);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void Command(const std::string& line) {
    std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) < 0) {
      ADD_FAILURE() << "cannot write to the host";
    }
  }

  // Waits (at most timeoutMs) for a line that matches.
  bool WaitFor(const std::function<bool(const nlohmann::json&)>& match, int timeoutMs = 60000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::any_of(lines_.begin(), lines_.end(), match) || ended_;
    }) && std::any_of(lines_.begin(), lines_.end(), match);
  }

  // Ends its input and waits for it (SIGKILL after timeoutMs); its exit code
  // or -1. Later calls give the same.
  int Finish(int timeoutMs = 60000) {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    if (pid_ <= 0) return exitCode_;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return exitCode_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
    return exitCode_;
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(lock_);
    std::string all;
    for (const nlohmann::json& j : lines_) all += j.dump() + "\n";
    return all;
  }

 private:
  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        nlohmann::json j =
            nlohmann::json::parse(pending.substr(0, nl), nullptr, /*allow_exceptions=*/false);
        pending.erase(0, nl + 1);
        std::lock_guard<std::mutex> lock(lock_);
        lines_.push_back(std::move(j));
        changed_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int exitCode_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;  // guarded by lock_
  bool ended_ = false;                 // guarded by lock_
};

// Which engine the host makes active, with a phone streaming to engine 0.
struct NetworkCase {
  const char* name;
  int activeEngine;
  bool phonePicture;  // the PNG shows the phone's picture (else it stays black)
};

class PreviewHostInPrivateNetwork : public testing::TestWithParam<NetworkCase> {
 protected:
  void SetUp() override {
    if (!netns::InPrivateNetwork()) GTEST_SKIP() << "run by PreviewHost.*InPrivateNetwork";
    service_.emplace();
    ASSERT_TRUE(service_->Ready()) << service_->Failure();
    // An adb that knows no device, so no Android tool is looked for.
    std::string bin = netns::WorkFolder() + "/bin";
    mkdir(bin.c_str(), 0755);
    std::ofstream(bin + "/adb") << "#!/bin/sh\necho 'List of devices attached'\n";
    chmod((bin + "/adb").c_str(), 0755);
    if (netns::Variable("PATH").rfind(bin, 0) != 0) {
      setenv("PATH", (bin + ":" + netns::Variable("PATH")).c_str(), 1);
    }
  }
  void TearDown() override {
    if (!HasFailure() && !IsSkipped()) netns::MarkChildRan();
  }

  std::optional<DeviceService> service_;  // made once inside the private network
};

TEST_P(PreviewHostInPrivateNetwork, PngShowsTheActiveEnginesPhone) {
  PhoneProcess phone({"--address", netns::Ipv4B(), "--multicast", netns::InterfaceB(),
                      "--multicast-interval", "500", "--link-port", "4699", "--announce-port",
                      "4697", "--modes", "640x480@30", "--no-audio"});
  ASSERT_TRUE(phone.Ready());
  const std::string path = service_->Environment().Root() + "/preview.png";
  HostProcess host({"--json", "--engines", "2", "--preview", path, "--preview-size", "480x360"});
  // The host reads commands only after its opens, by which time the phone
  // may stream already. SetAlpha with the current value changes nothing but
  // prints a line: once it is out, the active engine is set.
  host.Command("active " + std::to_string(GetParam().activeEngine));
  host.Command("preview alpha 0");
  ASSERT_TRUE(host.WaitFor([](const nlohmann::json& j) {
    return j.value("event", "") == "preview" && j.value("call", "") == "SetAlpha";
  })) << host.Output();
  // Engine 0 claims the phone. Two more acknowledged pictures mean one was
  // produced whole after that (the producer acknowledges a picture before it
  // feeds the preview): an active engine has left it for the preview, and
  // the host's last frame paints it.
  const size_t acked = phone.Count("frame_ack");
  ASSERT_TRUE(phone.WaitForEvent("frame_ack", acked + 2, 60000)) << host.Output();
  host.Command("quit");
  ASSERT_EQ(host.Finish(), 0) << host.Output();
  ASSERT_TRUE(host.WaitFor(
      [](const nlohmann::json& j) { return j.value("event", "") == "preview_saved"; }, 0))
      << host.Output();

  PngPicture png = ReadPng(ReadFileBytes(path));
  ASSERT_EQ(png.error, "");
  ASSERT_EQ(png.width, 480u);
  ASSERT_EQ(png.height, 360u);
  ASSERT_FALSE(png.alpha);
  int code =
      phone::framecode::ReadFrameCodeRgb24(png.pixels.data(), png.width, png.height, png.width * 3);
  if (GetParam().phonePicture) {
    EXPECT_GE(code, 0) << "the PNG does not show the phone's picture";
  } else {
    EXPECT_EQ(std::count(png.pixels.begin(), png.pixels.end(), 0),
              static_cast<std::ptrdiff_t>(png.pixels.size()))
        << "an engine that is not active fed the preview";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewHostInPrivateNetwork,
                         testing::Values(NetworkCase{"ActiveEngineWithThePhone", 0, true},
                                         NetworkCase{"ActiveEngineWithoutAPhone", 1, false}),
                         [](const testing::TestParamInfo<NetworkCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(PreviewHost, PhonePictureInPrivateNetwork) {
  netns::ExpectPassInPrivateNetwork("Cases/PreviewHostInPrivateNetwork.*");
}

}  // namespace
}  // namespace zelvo::test
