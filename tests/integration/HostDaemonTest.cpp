// zelvo-host --daemon driven as the user service runs it, on a private
// session bus, against the real device service and phone simulators
// announcing themselves by multicast in the test's private network: the
// objects and properties of org.zelvo.Webcam1, calls reaching the engine and
// the phone, named errors, one daemon per bus, change signals, the preview
// for clients, bus activation, quiet while nothing changes, and SIGTERM
// taking every engine down. Clients are busctl, gdbus, zelvo-host --send and
// (for the preview's descriptors) sd-bus in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "previewring/PreviewRingReader.h"
#include "support/DeviceService.h"
#include "support/NotifySocket.h"
#include "support/PhonePicture.h"
#include "support/PhoneProcess.h"
#include "support/SessionBus.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";
// The clients a script would use (RunProgram does not search PATH).
const std::string kBusctl = "/usr/bin/busctl";
const std::string kGdbus = "/usr/bin/gdbus";

std::string EnvValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The phone most tests use: "Pixel" on the second end of the private network.
std::vector<std::string> PixelPhone() {
  return AnnouncingPhone("2a000000000000000000000000000001", "Pixel", "ZELVO_NETNS_IPV4_B",
                         "ZELVO_NETNS_IF_B");
}

// One program run in the background (the daemon, a `--send watch`, a
// gdbus call), its stderr (the journal's lines) and stdout in files.
class Daemon {
 public:
  Daemon(const std::string& folder, const std::vector<std::string>& args,
         const char* mode = "--daemon", const std::string& program = kHost) {
    static int count = 0;
    log_ = folder + "/daemon-" + std::to_string(++count) + ".log";
    out_ = log_ + ".stdout";
    std::vector<std::string> all = {program, mode};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Log() const { return ReadFileBytes(log_); }
  std::string Stdout() const { return ReadFileBytes(out_); }
  // Waits (generously) for `text` in the log (or in stdout).
  bool WaitFor(const std::string& text, int seconds = 30, bool inStdout = false) const {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if ((inStdout ? Stdout() : Log()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits up to `seconds` for the daemon to end: its exit code, -1 when it
  // ended by a signal, -2 when it still runs.
  int WaitExit(double seconds) {
    for (auto end = Clock::now() + std::chrono::duration<double>(seconds);;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() >= end) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  std::string log_, out_;
};

constexpr const char* kCamera = "org.zelvo.Webcam1.Camera";
constexpr const char* kManager = "org.zelvo.Webcam1.Manager";
const std::string kCamera0 = "/org/zelvo/Webcam1/Camera0";

CommandResult Send(const std::string& line) {
  return RunProgram(kHost, {"--send", line});
}

CommandResult Busctl(std::vector<std::string> args) {
  args.insert(args.begin(), {"--user", "--json=short"});
  return RunProgram(kBusctl, args);
}

// A property's value as busctl gives it in JSON ("data"); null when it
// cannot be read.
nlohmann::json Property(const std::string& path, const char* interface, const char* name) {
  CommandResult r = Busctl({"get-property", "org.zelvo.Webcam1", path, interface, name});
  if (r.exitCode != 0) return nullptr;
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  return j.is_object() && j.contains("data") ? j["data"] : nlohmann::json();
}

// Polls a property until `done` holds for its value.
bool PropertyBecomes(const std::string& path, const char* interface, const char* name,
                     const std::function<bool(const nlohmann::json&)>& done, int seconds = 30) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (done(Property(path, interface, name))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Waits until camera 0 has a phone of its own.
bool Camera0HasAPhone() {
  return PropertyBecomes(kCamera0, kCamera, "PhoneKey",
                         [](const nlohmann::json& v) { return v.is_string() && v != ""; });
}

// The key of the phone named `name` in a Phones value ("" when none).
std::string KeyOf(const nlohmann::json& phones, const std::string& name) {
  if (!phones.is_array()) return "";
  for (const auto& row : phones) {
    if (row.at(1) == name) return row.at(0).get<std::string>();
  }
  return "";
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class HostDaemon : public testing::Test {
 protected:
  void SetUp() override {
    if (EnvValue("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
    ASSERT_TRUE(service.Ready()) << service.Failure();
    ASSERT_TRUE(bus.Ready()) << bus.Failure();
  }
  size_t AttachedCameras() {
    nlohmann::json status = service.Status();
    size_t n = 0;
    for (const auto& c : status.at("cameras")) n += c.at("attached").get<bool>() ? 1 : 0;
    return n;
  }
  static constexpr const char* kReady = "listening for commands on the session bus";
  DeviceService service;  // also gives the test its own runtime and settings folders
  std::string folder = service.Environment().Root();
  SessionBus bus{folder};
};

TEST_F(HostDaemon, OwnsTheNameAndExportsTheManagerAndOneCameraPerEngine) {
  Daemon daemon(folder, {"--engines", "2"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  CommandResult owner = RunProgram(kBusctl, {"--user", "status", "org.zelvo.Webcam1"});
  EXPECT_NE(owner.out.find("PID=" + std::to_string(daemon.Pid()) + "\n"), std::string::npos)
      << owner.out << owner.err;

  const std::string manager = "/org/zelvo/Webcam1";
  EXPECT_EQ(Property(manager, kManager, "Version"), "1.0.0");
  EXPECT_EQ(Property(manager, kManager, "Cameras"),
            nlohmann::json({"/org/zelvo/Webcam1/Camera0", "/org/zelvo/Webcam1/Camera1"}));
  EXPECT_EQ(Property(manager, kManager, "Blank"), false);
  struct Case {
    std::string path;
    const char* name;
    nlohmann::json value;
  };
  const std::string camera1 = "/org/zelvo/Webcam1/Camera1";
  for (const Case& c : {
           Case{kCamera0, "Index", 0},
           Case{camera1, "Index", 1},
           Case{kCamera0, "Name", "Zelvo Webcam"},
           Case{camera1, "Name", "Zelvo Webcam #2"},
           Case{camera1, "Status", 0},
           Case{camera1, "StatusText", "looking for a phone"},
           Case{camera1, "Phones", nlohmann::json::array()},
           Case{camera1, "PhoneKey", ""},
           Case{camera1, "VideoWidth", 0},
           Case{camera1, "FormatIndex", 0},
       }) {
    EXPECT_EQ(Property(c.path, kCamera, c.name), c.value) << c.path << " " << c.name;
  }
  // Every index of the engine's table with its size; 0 is automatic.
  nlohmann::json formats = Property(kCamera0, kCamera, "Formats");
  ASSERT_EQ(formats.size(), 9u) << formats;
  EXPECT_EQ(formats[0], nlohmann::json({0, 0, 0, 0.0}));
  EXPECT_EQ(formats[6], nlohmann::json({6, 1920, 1080, 30.0}));
  EXPECT_EQ(formats[8], nlohmann::json({8, 3840, 2160, 30.0}));
  // No third engine, no third object.
  EXPECT_NE(
      Busctl({"get-property", "org.zelvo.Webcam1", "/org/zelvo/Webcam1/Camera2", kCamera, "Index"})
          .exitCode,
      0);
  EXPECT_EQ(daemon.Stdout(), "");
}

TEST_F(HostDaemon, CallsOverTheBusReachTheEngineAndThePhone) {
  PhoneProcess pixel(PixelPhone());
  PhoneProcess galaxy(AnnouncingPhone("2b000000000000000000000000000002", "Galaxy",
                                      "ZELVO_NETNS_IPV4_A", "ZELVO_NETNS_IF_A"));
  ASSERT_TRUE(pixel.Ready() && galaxy.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor("engine 0: status 1 (streaming)")) << daemon.Log();
  // Both phones are listed before the test picks the one not in use.
  nlohmann::json phones;
  ASSERT_TRUE(PropertyBecomes(kCamera0, kCamera, "Phones", [&](const nlohmann::json& v) {
    phones = v;
    return !KeyOf(v, "Pixel").empty() && !KeyOf(v, "Galaxy").empty();
  })) << phones;
  const std::string inUse = Property(kCamera0, kCamera, "PhoneKey").get<std::string>();
  const bool onPixel = inUse == KeyOf(phones, "Pixel");
  const std::string other = onPixel ? "Galaxy" : "Pixel";
  PhoneProcess& otherPhone = onPixel ? galaxy : pixel;
  const std::string key = KeyOf(phones, other);

  CommandResult select = Send("select 0 " + key);
  EXPECT_EQ(select.exitCode, 0) << select.err;
  EXPECT_EQ(select.out, "ok\n");
  EXPECT_TRUE(PropertyBecomes(kCamera0, kCamera, "Phones", [&](const nlohmann::json& v) {
    return v.is_array() && std::any_of(v.begin(), v.end(), [&](const nlohmann::json& row) {
             return row == nlohmann::json({key, other, "wifi", true});
           });
  })) << Property(kCamera0, kCamera, "Phones");
  EXPECT_EQ(Property(kCamera0, kCamera, "PhoneKey"), key);
  ASSERT_TRUE(otherPhone.WaitForEvent("format_request"));

  // SetVideoFormat(6): the phone is asked for 1920x1080.
  CommandResult format =
      Busctl({"call", "org.zelvo.Webcam1", kCamera0, kCamera, "SetVideoFormat", "i", "6"});
  EXPECT_EQ(format.exitCode, 0) << format.err;
  EXPECT_TRUE(otherPhone.WaitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "format_request" && e.value("width", 0) == 1920 &&
           e.value("height", 0) == 1080;
  })) << "the phone was not asked for mode 6 (1920x1080)";
  EXPECT_TRUE(PropertyBecomes(kCamera0, kCamera, "VideoWidth",
                              [](const nlohmann::json& v) { return v == 1920; }));
  EXPECT_EQ(Property(kCamera0, kCamera, "FormatIndex"), 6);
  EXPECT_EQ(Property(kCamera0, kCamera, "StatusText"), "streaming from " + other);
  // A format named by its size.
  EXPECT_EQ(Send("format 0 1280x720").out, "ok\n");
  EXPECT_TRUE(otherPhone.WaitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "format_request" && e.value("width", 0) == 1280 &&
           e.value("height", 0) == 720;
  }));
  EXPECT_EQ(Property(kCamera0, kCamera, "FormatIndex"), 4);

  // Controls and the focus point reach the phone as sent.
  struct Call {
    std::vector<std::string> args;
    std::function<bool(const nlohmann::json&)> seen;
  };
  for (const Call& c : {
           Call{{"ButtonEvent", "ii", "4", "17"},
                [](const nlohmann::json& e) {
                  return e.value("event", "") == "control" && e.value("number", 0) == 4 &&
                         e.value("value", 0) == 17;
                }},
           Call{{"ButtonEvent", "ii", "7", "2500"},
                [](const nlohmann::json& e) {
                  return e.value("event", "") == "control" && e.value("number", 0) == 7 &&
                         e.value("value_float", 0.0) == 0.25;
                }},
           Call{{"Focus", "dd", "0.25", "0.75"},
                [](const nlohmann::json& e) {
                  return e.value("event", "") == "focus" && e.value("x", 0.0) == 0.25 &&
                         e.value("y", 0.0) == 0.75;
                }},
       }) {
    std::vector<std::string> args = {"call", "org.zelvo.Webcam1", kCamera0, kCamera};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = Busctl(args);
    EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_TRUE(otherPhone.WaitFor(c.seen)) << c.args[0] << " " << c.args[2];
  }

  // A control the phone reports shows in Controls, with a change signal.
  Daemon watch(folder, {"watch"}, "--send");
  ASSERT_TRUE(watch.WaitFor("watching org.zelvo.Webcam1\n", 30, true)) << watch.Log();
  otherPhone.Command("control 10 3");
  // (The simulator reported control 4 back when it was sent.)
  EXPECT_TRUE(watch.WaitFor("Camera0 Controls {4: 17, 10: 3}\n", 30, true)) << watch.Stdout();
  // The phone's UiRelay messages become UiRelay signals, integers and floats as sent.
  otherPhone.Command("relay a 1 -2 3 40000");
  otherPhone.Command("relay b 0.5 1.5 -2.25 7");
  EXPECT_TRUE(watch.WaitFor("Camera0 UiRelay A [1, -2, 3, 40000]\n", 30, true)) << watch.Stdout();
  EXPECT_TRUE(watch.WaitFor("Camera0 UiRelay B [0.5, 1.5, -2.25, 7]\n", 30, true))
      << watch.Stdout();
  CommandResult controls = RunProgram(
      kBusctl, {"--user", "get-property", "org.zelvo.Webcam1", kCamera0, kCamera, "Controls"});
  EXPECT_EQ(controls.out, "a{ii} 2 4 17 10 3\n") << controls.err;

  // Each call is one line of the daemon's log.
  for (std::string line : {"command \"Camera0.SelectPhone " + key + "\"",
                           std::string("command \"Camera0.SetVideoFormat 6\"")}) {
    EXPECT_NE(daemon.Log().find(line), std::string::npos) << line << "\n" << daemon.Log();
  }
  EXPECT_EQ(daemon.Stdout(), "");
}

TEST_F(HostDaemon, BadArgumentsAreAnsweredWithNamedErrorsAndChangeNothing) {
  PhoneProcess pixel(PixelPhone());
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(Camera0HasAPhone()) << daemon.Log();
  const std::string key = Property(kCamera0, kCamera, "PhoneKey").get<std::string>();
  struct Case {
    std::vector<std::string> call;  // method, arguments (gdbus syntax)
    const char* error;
  };
  for (const Case& c : {
           Case{{"SelectPhone", "'12345'"},
                "org.zelvo.Webcam1.Error.UnknownPhone: no phone with the key \"12345\" is known "
                "(known: "},
           Case{{"SetVideoFormat", "9"},
                "org.zelvo.Webcam1.Error.FormatOutOfRange: format index 9 is out of range: 0 "
                "(automatic) to 8"},
           Case{{"ButtonEvent", "1", "5"},
                "org.zelvo.Webcam1.Error.InvalidArgument: control 1 is out of range: 2 to 11"},
           Case{{"ButtonEvent", "12", "5"}, "org.zelvo.Webcam1.Error.InvalidArgument: "},
           Case{{"Focus", "nan", "0.5"}, "org.zelvo.Webcam1.Error.InvalidArgument: "},
           Case{{"OpenPreview", "0", "360"},
                "org.zelvo.Webcam1.Error.InvalidArgument: a preview is 16x16 to 3840x2160 "
                "pixels; 0x360 is not"},
           Case{{"OpenPreview", "4000", "2160"}, "org.zelvo.Webcam1.Error.InvalidArgument: "},
       }) {
    std::vector<std::string> args = {
        "call",          "--session", "--dest",   "org.zelvo.Webcam1",
        "--object-path", kCamera0,    "--method", std::string(kCamera) + "." + c.call[0]};
    args.insert(args.end(), c.call.begin() + 1, c.call.end());
    CommandResult r = RunProgram(kGdbus, args);
    EXPECT_NE(r.exitCode, 0) << c.call[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.call[0] << "\n" << r.err;
  }
  // A wrong signature is refused by the library before any handler runs.
  CommandResult wrong =
      Busctl({"call", "org.zelvo.Webcam1", kCamera0, kCamera, "SetVideoFormat", "s", "six"});
  EXPECT_NE(wrong.exitCode, 0);

  // zelvo-host --send: one error line, exit code 1.
  struct SendCase {
    std::string line;
    std::string err;
  };
  for (const SendCase& c : {
           SendCase{"select 0 nope",
                    "error: no phone with the key \"nope\" is known (known: " + key + ")\n"},
           SendCase{"format 0 9", "error: format index 9 is out of range: 0 (automatic) to 8\n"},
           SendCase{"format 0 -1", "error: format index -1 is out of range: 0 (automatic) to 8\n"},
           SendCase{"format 0 1000x1000",
                    "error: format: no format is 1000x1000 (there are 640x360, 640x480, "
                    "960x540, 1280x720, 1280x960, 1920x1080, 2560x1440, 3840x2160)\n"},
           SendCase{"format 0 six", "error: format: \"six\" is not a format index\n"},
           SendCase{"select 3 " + key,
                    "error: the daemon has no /org/zelvo/Webcam1/Camera3 (fewer cameras?)\n"},
           SendCase{"fly 0", "error: unknown command \"fly\"\n"},
           SendCase{"status\nquit", "error: a command is one line\n"},
           // The daemon stops as a service does (SIGTERM), not on a client's word.
           SendCase{"quit",
                    "error: quit is not a call of the service: stop it with systemctl --user "
                    "stop zelvo-webcam (or SIGTERM)\n"},
       }) {
    CommandResult r = Send(c.line);
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
  }
  EXPECT_EQ(Property(kCamera0, kCamera, "FormatIndex"), 0);
  EXPECT_EQ(Property(kCamera0, kCamera, "PhoneKey"), key);
  EXPECT_EQ(daemon.WaitExit(0), -2) << "the daemon ended";
}

TEST_F(HostDaemon, ASecondDaemonOnTheBusRefusesNamingTheFirst) {
  Daemon first(folder, {"--engines", "1"});
  ASSERT_TRUE(first.WaitFor(kReady)) << first.Log();
  ASSERT_EQ(AttachedCameras(), 1u);
  Daemon second(folder, {"--engines", "4"});
  EXPECT_EQ(second.WaitExit(30), 1);
  const std::string log = second.Log();
  EXPECT_TRUE(
      log.starts_with("error: org.zelvo.Webcam1 is already owned on the session bus by pid " +
                      std::to_string(first.Pid()) + ", :1."))
      << log;
  EXPECT_TRUE(
      log.ends_with("(another zelvo-host --daemon?); send it commands with zelvo-host "
                    "--send\n"))
      << log;
  EXPECT_EQ(CountOf(log, "\n"), 1u) << log;
  // It built no engine: the cameras are as the first left them.
  EXPECT_EQ(AttachedCameras(), 1u);
  CommandResult status = Send("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("camera 0: status 0 (looking for a phone)"), std::string::npos)
      << status.out;
  EXPECT_EQ(first.WaitExit(0), -2);
}

TEST_F(HostDaemon, WithoutASessionBusTheDaemonAndItsClientsSaySoInOneLine) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the runtime folder has no bus socket either
  Daemon daemon(folder, {"--engines", "1"});
  EXPECT_EQ(daemon.WaitExit(30), 1);
  EXPECT_TRUE(daemon.Log().starts_with("error: no session bus to serve on (")) << daemon.Log();
  EXPECT_EQ(CountOf(daemon.Log(), "\n"), 1u) << daemon.Log();
  EXPECT_EQ(AttachedCameras(), 0u);
  CommandResult r = Send("status");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: no session bus to reach the daemon on (")) << r.err;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
}

TEST_F(HostDaemon, BlankTrueGivesEveryCameraWithoutAPhoneTheBlankPicture) {
  Daemon daemon(folder, {"--engines", "2"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  const std::string file = folder + "/camera.raw";
  // The blank picture is written once, then only kept: the last frame written.
  auto uniform = [&](int camera, const char* waitFrames = "0") {
    CommandResult grab =
        service.Run({"grab", std::to_string(camera), "--raw", file, "--wait-frames", waitFrames});
    std::string raw = ReadFileBytes(file);
    if (grab.exitCode != 0 || raw.size() < 12) return false;
    // One colour: the same pixel (RGB 3 bytes) or pixel pair (YUY2 4 bytes) throughout.
    for (size_t period : {3, 4}) {
      bool same = true;
      for (size_t i = period; same && i + period <= raw.size(); i += period) {
        same = raw.compare(i, period, raw, 0, period) == 0;
      }
      if (same) return true;
    }
    return false;
  };
  ASSERT_FALSE(uniform(1, "2")) << "the idle screen is one colour";
  CommandResult set = Busctl(
      {"set-property", "org.zelvo.Webcam1", "/org/zelvo/Webcam1", kManager, "Blank", "b", "true"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "Blank"), true);
  bool blank = false;
  for (auto end = Clock::now() + std::chrono::seconds(30); !blank && Clock::now() < end;) {
    blank = uniform(0) && uniform(1);
  }
  EXPECT_TRUE(blank);
  EXPECT_EQ(Send("blank 0").out, "ok\n");
  EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "Blank"), false);
}

// AllowedPhones: only phone keys are taken, the list is kept as a setting,
// a daemon started again claims only those phones by itself, and an empty
// list lets it claim any phone again.
TEST_F(HostDaemon, AllowedPhonesIsKeptAndTheEnginesClaimOnlyThosePhones) {
  const std::string setting = service.Environment().ConfigDir() + "/zelvo-webcam/allowed-phones";
  const nlohmann::json none = nlohmann::json::array();
  {
    Daemon daemon(folder, {"--engines", "1"});
    ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
    EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "AllowedPhones"), none);
    for (const char* bad : {"x1", "07", "4294967296", "-0"}) {
      // "--": a key may start with a minus sign.
      CommandResult r = Busctl({"--", "set-property", "org.zelvo.Webcam1", "/org/zelvo/Webcam1",
                                kManager, "AllowedPhones", "as", "2", "7", bad});
      EXPECT_NE(r.exitCode, 0) << bad;
      EXPECT_NE(r.err.find("is not a phone key"), std::string::npos)
          << bad << ": " << r.err << r.out;
    }
    EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "AllowedPhones"), none);
    EXPECT_EQ(Send("allow 7 -3 7").out, "ok\n");
    EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "AllowedPhones"),
              nlohmann::json::array({"7", "-3"}));
    EXPECT_EQ(ReadFileBytes(setting), "7\n-3\n");
    kill(daemon.Pid(), SIGTERM);
    EXPECT_EQ(daemon.WaitExit(30), 0) << daemon.Log();
  }
  // The Pixel's key (42) is not on the kept list.
  PhoneProcess pixel(PixelPhone());
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "AllowedPhones"),
            nlohmann::json::array({"7", "-3"}));
  // Long enough for several announcements and re-checks.
  EXPECT_FALSE(PropertyBecomes(
      kCamera0, kCamera, "PhoneKey", [](const nlohmann::json& v) { return v != ""; }, 4));
  EXPECT_EQ(pixel.Count("connected"), 0u);
  EXPECT_EQ(Send("allow").out, "ok\n");
  EXPECT_EQ(Property("/org/zelvo/Webcam1", kManager, "AllowedPhones"), none);
  EXPECT_TRUE(Camera0HasAPhone()) << daemon.Log();
  EXPECT_FALSE(std::filesystem::exists(setting));
}

TEST_F(HostDaemon, AWatcherOfPhonesSeesANewPhoneSoonAfterItsFirstAnnouncement) {
  PhoneProcess pixel(PixelPhone());
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(Camera0HasAPhone()) << daemon.Log();
  Daemon watch(folder, {"watch"}, "--send");
  ASSERT_TRUE(watch.WaitFor("watching org.zelvo.Webcam1\n", 30, true)) << watch.Log();
  const auto announced = Clock::now();
  PhoneProcess galaxy(AnnouncingPhone("2b000000000000000000000000000002", "Galaxy",
                                      "ZELVO_NETNS_IPV4_A", "ZELVO_NETNS_IF_A"));
  ASSERT_TRUE(galaxy.Ready());
  // The phone announces itself as it starts; the watcher is told at once
  // (the engine refreshes its list about once a second). Measured, not
  // judged: the figure is in the log for who wants it.
  // Never linked, it shows how it was found: by its announcements.
  ASSERT_TRUE(watch.WaitFor("\"Galaxy\", \"wifi\", false)]", 30, true)) << watch.Stdout();
  const double seconds = std::chrono::duration<double>(Clock::now() - announced).count();
  RecordProperty("seconds_to_new_phone", std::to_string(seconds));
  EXPECT_NE(watch.Stdout().find("Camera0 Phones [(\""), std::string::npos) << watch.Stdout();
  kill(watch.Pid(), SIGINT);
  EXPECT_EQ(watch.WaitExit(30), 0);
}

// OpenPreview from this process, through sd-bus: the descriptors come in
// the reply.
struct PreviewClient {
  sd_bus* bus = nullptr;
  int frames = -1, ready = -1;
  uint32_t stride = 0;
  std::string error;
  bool Open(uint32_t width, uint32_t height) {
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.zelvo.Webcam1", kCamera0.c_str(), kCamera, "OpenPreview",
                               &e, &reply, "uu", width, height);
    if (r < 0) error = e.message != nullptr ? e.message : strerror(-r);
    int f = -1, d = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "hhu", &f, &d, &stride);
    if (r >= 0) {
      frames = fcntl(f, F_DUPFD_CLOEXEC, 3);
      ready = fcntl(d, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return r >= 0;
  }
  void Leave() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    bus = nullptr;
  }
  void Close() {
    if (ready >= 0) close(ready);
    if (frames >= 0) close(frames);
    ready = frames = -1;
  }
  ~PreviewClient() {
    Close();
    Leave();
  }
};

TEST_F(HostDaemon, PreviewFramesShowThePhonesPictureOnlyWhileAClientHoldsThem) {
  PhoneProcess pixel(PixelPhone());
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(PropertyBecomes(kCamera0, kCamera, "VideoWidth", [](const nlohmann::json& v) {
    return v.is_number() && v != 0;
  })) << daemon.Log();
  const int width = Property(kCamera0, kCamera, "VideoWidth").get<int>();
  const int height = Property(kCamera0, kCamera, "VideoHeight").get<int>();
  EXPECT_EQ(daemon.Log().find("preview started"), std::string::npos) << "rendered unasked";

  for (bool leaveTheBus : {false, true}) {
    PreviewClient client;
    ASSERT_TRUE(client.Open(static_cast<uint32_t>(width), static_cast<uint32_t>(height)))
        << client.error;
    EXPECT_EQ(client.stride, static_cast<uint32_t>(width) * 4);
    previewring::PreviewRingReader reader;
    std::string error;
    ASSERT_TRUE(reader.Map(client.frames, &error)) << error;
    EXPECT_EQ(reader.Width(), static_cast<uint32_t>(width));
    // The area is sealed (it cannot shrink under a mapping) and read-only.
    EXPECT_NE(fcntl(client.frames, F_GET_SEALS) & F_SEAL_SHRINK, 0);
    EXPECT_EQ(fcntl(client.frames, F_GETFL) & O_ACCMODE, O_RDONLY);

    // Frames come with a byte each; the picture is the phone's own.
    double best = 0;
    std::vector<uint8_t> frame;
    for (int n = 0; n < 60 && best <= 30; ++n) {
      pollfd p{client.ready, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "no frame\n" << daemon.Log();
      char bytes[64];
      (void)!read(client.ready, bytes, sizeof bytes);
      if (reader.Latest(&frame) == 0) continue;
      std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
      for (size_t i = 0, o = 0; i < frame.size(); i += 4, o += 3) {
        bgr[o] = frame[i];
        bgr[o + 1] = frame[i + 1];
        bgr[o + 2] = frame[i + 2];
      }
      int number = ReadPhoneFrameNumber(bgr.data(), width, height, false);
      if (number < 0) continue;
      std::vector<uint8_t> source = ToCameraPixels(
          PhoneSourcePicture(width, height, static_cast<uint64_t>(number), 30), false);
      best = std::max(best, Psnr(bgr.data(), source.data(), std::min(bgr.size(), source.size())));
    }
    EXPECT_GT(best, 30) << "the preview does not show the phone's pattern";

    // The client goes (closing its pipe, or leaving the bus with it open):
    // rendering stops.
    const size_t stops = CountOf(daemon.Log(), "preview stopped");
    if (leaveTheBus) {
      client.Leave();
    } else {
      client.Close();
    }
    for (auto end = Clock::now() + std::chrono::seconds(30);
         CountOf(daemon.Log(), "preview stopped") == stops && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(CountOf(daemon.Log(), "preview stopped"), stops + 1)
        << (leaveTheBus ? "left the bus" : "closed") << "\n"
        << daemon.Log();
  }
}

// A phone whose pictures come in pairs, the second right after the first:
// each picture the engine takes (and acknowledges to the phone) reaches a
// preview client as a byte on its pipe, also the second of a pair that
// comes before the daemon rendered the first. Counted over the same 150
// acknowledgements; a few may be on their way at either end of the stretch.
TEST_F(HostDaemon, APreviewClientGetsEveryPictureTheEngineTakesFromThePhone) {
  std::vector<std::string> args = PixelPhone();
  args.push_back("--pairs");
  PhoneProcess pixel(args, {"frame_ack", "video_packet", "sent", "stats"});
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(Camera0HasAPhone()) << daemon.Log();
  // 1280x720, the size the app asks for.
  ASSERT_EQ(
      Busctl({"call", "org.zelvo.Webcam1", kCamera0, kCamera, "SetVideoFormat", "i", "4"}).exitCode,
      0);
  ASSERT_TRUE(PropertyBecomes(kCamera0, kCamera, "VideoWidth", [](const nlohmann::json& v) {
    return v == 1280;
  })) << daemon.Log();
  PreviewClient client;
  ASSERT_TRUE(client.Open(1280, 720)) << client.error;
  auto readBytes = [&](int timeoutMs) {
    pollfd p{client.ready, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return 0;
    char bytes[256];
    ssize_t n = read(client.ready, bytes, sizeof bytes);
    return n > 0 ? static_cast<int>(n) : 0;
  };
  ASSERT_GT(readBytes(10000), 0) << "no frame\n" << daemon.Log();
  while (readBytes(0) > 0) {
  }
  constexpr size_t kPictures = 150;
  const size_t acks = pixel.Count("frame_ack");
  size_t frames = 0;
  for (auto end = Clock::now() + std::chrono::seconds(60);
       pixel.Count("frame_ack") - acks < kPictures && Clock::now() < end;) {
    frames += static_cast<size_t>(readBytes(100));
  }
  const size_t acked = pixel.Count("frame_ack") - acks;
  ASSERT_GE(acked, kPictures) << "the phone's pictures stopped\n" << daemon.Log();
  RecordProperty("preview_frames_per_150_pictures", std::to_string(frames));
  EXPECT_GE(frames + 4, acked) << "pictures the preview lost";
  EXPECT_LE(frames, acked + 4) << "frames the phone never sent";
}

// The engines link no phone during their warm-up; the daemon says it is
// listening only after it. A phone that starts announcing itself then, ten
// times a second, is linked after its first few announcements, not after
// the twenty of a warm-up still under way.
TEST_F(HostDaemon, APhoneAnnouncingOnceTheDaemonIsListeningIsLinkedAtOnce) {
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  std::vector<std::string> args = PixelPhone();
  args.insert(args.end(), {"--multicast-interval", "100"});
  PhoneProcess pixel(args);
  ASSERT_TRUE(pixel.Ready());
  nlohmann::json connected;
  ASSERT_TRUE(
      pixel.WaitFor([](const nlohmann::json& e) { return e.value("event", "") == "connected"; },
                    30000, &connected))
      << daemon.Log();
  const int announcements = connected.value("announcements", -1);
  RecordProperty("announcements_before_the_link", std::to_string(announcements));
  EXPECT_GE(announcements, 1);
  EXPECT_LE(announcements, 8) << daemon.Log();
}

TEST_F(HostDaemon, DiagnoseAnswersTheDoctorsChecksWhileOtherCallsAreServed) {
  Daemon daemon(folder, {"--engines", "1", "--listen", "2"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  // Diagnose listens for phone announcements for seconds; meanwhile the
  // daemon answers others, and a client that floods it with calls and never
  // reads an answer holds up nobody.
  Daemon diagnose(folder,
                  {"--session", "--dest", "org.zelvo.Webcam1", "--object-path",
                   "/org/zelvo/Webcam1", "--method", "org.zelvo.Webcam1.Manager.Diagnose"},
                  "call", kGdbus);
  sd_bus* flood = nullptr;
  ASSERT_GE(sd_bus_open_user(&flood), 0);
  for (int i = 0; i < 2000; ++i) {
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(flood, &m, "org.zelvo.Webcam1", kCamera0.c_str(),
                                             "org.freedesktop.DBus.Properties", "GetAll"),
              0);
    sd_bus_message_append(m, "s", kCamera);
    sd_bus_send(flood, m, nullptr);
    sd_bus_message_unref(m);
  }
  CommandResult status = Send("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("camera 0: status 0 (looking for a phone)"), std::string::npos);
  EXPECT_EQ(diagnose.WaitExit(0), -2) << "Diagnose was answered before the status";
  EXPECT_EQ(diagnose.WaitExit(60), 0) << diagnose.Log();
  // One (name, verdict, text) per check, as the doctor prints them.
  const std::string answer = diagnose.Stdout();
  EXPECT_TRUE(answer.starts_with("([('device service', 'ok', 'runs with 4 cameras")) << answer;
  for (const char* check : {"('PipeWire', 'fix', ", "('adb', ", "('network', "}) {
    EXPECT_NE(answer.find(check), std::string::npos) << check << "\n" << answer;
  }
  sd_bus_flush_close_unref(flood);
  EXPECT_EQ(daemon.WaitExit(0), -2) << daemon.Log();
}

TEST(HostDaemonAlone, ACallToTheNameStartsTheDaemonThroughBusActivation) {
  if (EnvValue("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  const std::string folder = service.Environment().Root();
  const std::string services = folder + "/services";
  ASSERT_EQ(mkdir(services.c_str(), 0700), 0);
  // The installed file's form, pointing at this build's program.
  {
    std::ofstream file(services + "/org.zelvo.Webcam1.service");
    file << "[D-BUS Service]\nName=org.zelvo.Webcam1\nExec=" << kHost
         << " --daemon --engines 1\nSystemdService=zelvo-webcam.service\n";
  }
  SessionBus bus(folder, services);
  ASSERT_TRUE(bus.Ready()) << bus.Failure();
  CommandResult status = Send("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("camera 0: status 0 (looking for a phone)"), std::string::npos)
      << status.out;
  CommandResult pid =
      Busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", "s", "org.zelvo.Webcam1"});
  nlohmann::json j = nlohmann::json::parse(pid.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << pid.out << pid.err;
  const pid_t daemon = j["data"][0].get<pid_t>();
  EXPECT_EQ(kill(daemon, SIGTERM), 0);
  for (auto end = Clock::now() + std::chrono::seconds(30);
       kill(daemon, 0) == 0 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST_F(HostDaemon, SigtermUninitialisesEveryEngineWithinFiveSeconds) {
  Daemon daemon(folder, {"--engines", "3"});
  ASSERT_TRUE(daemon.WaitFor(kReady)) << daemon.Log();
  ASSERT_EQ(AttachedCameras(), 3u);
  kill(daemon.Pid(), SIGTERM);
  EXPECT_EQ(daemon.WaitExit(5), 0) << daemon.Log();
  std::string log = daemon.Log();
  EXPECT_TRUE(
      log.ends_with("engine 2: uninitialised\nengine 1: uninitialised\n"
                    "engine 0: uninitialised\nstopped\n"))
      << log;
  EXPECT_EQ(AttachedCameras(), 0u);
  // The name went with it; --send says so.
  CommandResult r = Send("status");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.err.starts_with("error: no zelvo-host --daemon serves org.zelvo.Webcam1 on the "
                        "session bus, and it could not be started ("))
      << r.err;
  // A new daemon takes the name.
  Daemon next(folder, {"--engines", "1"});
  EXPECT_TRUE(next.WaitFor(kReady)) << next.Log();
}

TEST_F(HostDaemon, QuietWhileNothingChanges) {
  PhoneProcess pixel(PixelPhone());
  ASSERT_TRUE(pixel.Ready());
  Daemon daemon(folder, {"--engines", "2"});
  ASSERT_TRUE(daemon.WaitFor("engine 0: video size")) << daemon.Log();
  // The engines report their status and phone list about once a second; an
  // interactive host prints each. The daemon prints what changed only.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::string log = daemon.Log();
  EXPECT_EQ(CountOf(log, "engine 0: status 1 (streaming)"), 1u) << log;
  EXPECT_EQ(CountOf(log, "engine 0: status "), 2u) << log;  // 0 at the open, then 1
  EXPECT_EQ(CountOf(log, "engine 1: status "), 1u) << log;  // 0 at the open
  EXPECT_EQ(CountOf(log, "engine 0: phone 0 "), 1u) << log;
  EXPECT_LE(CountOf(log, "engine 1: phone 0 "), 1u) << log;
}

TEST(HostDaemonAlone, BothServicesTellTheServiceManagerWhenTheyAreReadyAndWhenTheyStop) {
  if (EnvValue("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
  TestEnvironment outer;
  NotifySocket manager(outer.Root() + "/notify", 30);
  ASSERT_TRUE(manager.Bound());
  setenv("NOTIFY_SOCKET", (outer.Root() + "/notify").c_str(), 1);
  {
    DeviceService service;
    ASSERT_TRUE(service.Ready()) << service.Failure();
    // Ready only once its devices are published: the host ordered after it finds them.
    EXPECT_EQ(manager.Receive(), "READY=1");
    SessionBus bus(service.Environment().Root());
    ASSERT_TRUE(bus.Ready()) << bus.Failure();
    Daemon daemon(service.Environment().Root(), {"--engines", "1"});
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(RunProgram(kBusctl, {"--user", "status", "org.zelvo.Webcam1"}).exitCode, 0)
        << "ready before it owns its name";
    EXPECT_NE(daemon.Log().find("engine 0: status 0 (idle)"), std::string::npos) << daemon.Log();
    kill(daemon.Pid(), SIGTERM);
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
    EXPECT_EQ(daemon.WaitExit(30), 0);
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
  }
  unsetenv("NOTIFY_SOCKET");
}

TEST(HostDaemonAlone, WithoutTheDeviceServiceItExitsWithAFailureForTheServiceManager) {
  if (EnvValue("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
  TestEnvironment env;
  SessionBus bus(env.Root());
  ASSERT_TRUE(bus.Ready()) << bus.Failure();
  for (int round = 0; round < 2; ++round) {  // the second finds the name free again
    Daemon daemon(env.Root(), {"--engines", "2"});
    EXPECT_EQ(daemon.WaitExit(30), 1) << daemon.Log();
    std::string log = daemon.Log();
    for (const char* line :
         {"error: engine 0 could not be opened: is the device service (zelvo-devices serve, the "
          "zelvo-devices user service) running?\n",
          "error: engine 1 could not be opened",
          "engine 1: uninitialised\nengine 0: uninitialised\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("listening for commands"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace zelvo::test
