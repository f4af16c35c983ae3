// zelvo-host --doctor over the set-ups a user meets, in the test's private
// network with real peers: the device service, a private PipeWire stack, the
// engine host (zelvo-host --daemon), the phone simulator, a private Avahi,
// and the desktop portal's permission store on a private session bus. Each
// set-up is checked for the verdict of every line that matters to it and for
// the exit code: 0 unless some line says fix.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns/NetNamespace.h"
#include "peers/FakeAdb.h"
#include "platform/UnixSocket.h"
#include "support/DeviceService.h"
#include "support/PhoneProcess.h"
#include "support/PipeWireStack.h"
#include "support/SessionBus.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";
constexpr const char* kStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kStorePath = "/org/freedesktop/impl/portal/PermissionStore";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// Expects each of `starts` to begin one line of `out`.
void ExpectLines(const std::string& out, const std::vector<std::string>& starts) {
  for (const std::string& start : starts) {
    EXPECT_TRUE(out.starts_with(start) || out.find("\n" + start) != std::string::npos)
        << "no line starting with: " << start << "\n"
        << out;
  }
}

// A program of the set-up, its output in `log`; ended (SIGTERM) with the object.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const std::string& log) : log_(log) {
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  bool Started() const { return pid_ > 0; }
  std::string Log() const { return ReadFileBytes(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

bool WaitUntil(const std::function<bool()>& done, int seconds = 30) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The desktop portal's permission store (xdg-permission-store, as the portal
// starts it) on the test's session bus, its database in `folder`.
class PermissionStore {
 public:
  explicit PermissionStore(const std::string& folder) {
    setenv("XDG_DATA_HOME", (folder + "/store-data").c_str(), 1);
    store_ = std::make_unique<Spawned>(
        std::vector<std::string>{"/usr/libexec/xdg-permission-store", "--replace"},
        folder + "/store.log");
    unsetenv("XDG_DATA_HOME");
    ready_ = WaitUntil([] {
      return RunProgram("/usr/bin/busctl", {"--user", "status", kStore}).exitCode == 0;
    });
  }
  static bool Installed() { return access("/usr/libexec/xdg-permission-store", X_OK) == 0; }
  bool Ready() const { return ready_; }
  std::string Log() const { return store_->Log(); }
  // As the portal stores the answer of its camera dialog for `app`.
  bool Set(const std::string& app, const std::string& answer) {
    return RunProgram("/usr/bin/busctl",
                      {"--user", "call", kStore, kStorePath, kStore, "SetPermission", "sbssas",
                       "devices", "true", "camera", app, "1", answer})
               .exitCode == 0;
  }

 private:
  std::unique_ptr<Spawned> store_;
  bool ready_ = false;
};

// The parts a set-up runs. Each test starts with none of the optional
// parts: no adb on PATH, no usbmuxd, a session bus of its own with no
// desktop portal on it.
struct Parts {
  std::unique_ptr<DeviceService> service;
  std::unique_ptr<PipeWireStack> pipewire;
  std::unique_ptr<Spawned> host;
  std::unique_ptr<PhoneProcess> phone;
  std::unique_ptr<PermissionStore> store;
  std::string root;
};

struct DoctorRun {
  CommandResult result;
  std::string Lines() const { return result.out; }
};

class HostDoctor : public testing::Test {
 protected:
  void SetUp() override {
    if (Env("ZELVO_NETNS") != "1") GTEST_SKIP() << "needs the private network of tests/netns";
    ASSERT_TRUE(adb.Ready());
    ASSERT_TRUE(environment.Root().size() > 0);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + environment.Root() + "/no-usbmuxd").c_str(), 1);
    bus = std::make_unique<SessionBus>(environment.Root());
    ASSERT_TRUE(bus->Ready()) << bus->Failure();
  }
  void TearDown() override {
    parts = {};
    bus.reset();
    unsetenv("USBMUXD_SOCKET_ADDRESS");
  }

  // The device service, with a real PipeWire stack beside it when `pipewire`.
  void StartService(bool pipewire) {
    parts.service = std::make_unique<DeviceService>(
        pipewire ? std::vector<std::string>{"--output", "pipewire"} : std::vector<std::string>{});
    ASSERT_TRUE(parts.service->Ready()) << parts.service->Failure();
    if (!pipewire) return;
    parts.pipewire = std::make_unique<PipeWireStack>(parts.service->Environment().RuntimeDir());
    ASSERT_TRUE(parts.pipewire->Ready()) << parts.pipewire->Failure();
    // The nodes appear only while an engine feeds them; the daemon is connected first.
    ASSERT_TRUE(WaitUntil([&] {
      return parts.service->Status()["cameras"][0]["output"].value("daemon", false);
    })) << parts.service->ErrorOutput();
    // The stack brings a bus of its own; the daemon and the doctor use the test's.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
  }
  // A phone announcing itself by multicast on the private network's far end.
  void StartAnnouncingPhone() {
    parts.phone = std::make_unique<PhoneProcess>(std::vector<std::string>{
        "--id", "3e000000000000000000000000000026", "--name", "Doctor Phone", "--address",
        Env("ZELVO_NETNS_IPV4_B"), "--link-port", "4699", "--announce-port", "4697", "--multicast",
        Env("ZELVO_NETNS_IF_B"), "--multicast-interval", "200"});
    ASSERT_TRUE(parts.phone->Ready());
  }
  // The engine host as the user service runs it (on the test's session
  // bus), streaming from the phone.
  void StartHost() {
    parts.host = std::make_unique<Spawned>(std::vector<std::string>{kHost, "--daemon"},
                                           environment.Root() + "/host.log");
    ASSERT_TRUE(parts.host->Started());
    ASSERT_TRUE(WaitUntil([&] {
      return parts.host->Log().find("engine 0: status 1 (streaming)") != std::string::npos;
    })) << parts.host->Log();
  }

  DoctorRun Doctor(const std::string& listen = "1") {
    return {RunProgram(kHost, {"--doctor", "--listen", listen})};
  }

  TestEnvironment environment;
  FakeAdb adb{/*installed=*/false};
  std::unique_ptr<SessionBus> bus;
  Parts parts;
};

// Each line is "ok: ", "note: " or "fix: ", then the check and what was found.
void ExpectVerdictLines(const std::string& out) {
  std::stringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("ok: ") || line.starts_with("note: ") || line.starts_with("fix: "))
        << line;
  }
}

const std::vector<std::string> kOptionalNotes = {
    "note: v4l2loopback: ",
    "note: adb: not on PATH: optional, Android phones on USB need it",
    "note: usbmuxd: nothing answers at ",
    "note: camera permission: the desktop portal's permission store does not answer",
};

TEST_F(HostDoctor, WithNothingThereSaysWhatToFixAndNotesTheOptionalParts) {
  DoctorRun run = Doctor();
  EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  ExpectVerdictLines(run.Lines());
  ExpectLines(run.Lines(), kOptionalNotes);
  ExpectLines(run.Lines(),
              {
                  "fix: device service: not running (zelvo-devices: the device service is not "
                  "running): start it with systemctl --user enable --now zelvo-devices",
                  "fix: engine host: not running (",
                  "fix: PipeWire: PipeWire is not running for this user (nothing answers at " +
                      Env("XDG_RUNTIME_DIR") + "/pipewire-0",
                  "note: Avahi: the Avahi daemon does not answer",
                  "ok: network: discovery listens on ",
                  "fix: phone announcements: none heard on UDP 4698 nor found by DNS-SD in 1 s: "
                  "open the Zelvo app on the phone, on the same network as this computer; a "
                  "firewall here must let in UDP 4698",
              });
  // Both ends of the private network, nothing else.
  EXPECT_NE(run.Lines().find(Env("ZELVO_NETNS_IF_A") + " (" + Env("ZELVO_NETNS_IPV4_A")),
            std::string::npos)
      << run.Lines();
  EXPECT_NE(run.Lines().find(Env("ZELVO_NETNS_IF_B") + " (" + Env("ZELVO_NETNS_IPV4_B")),
            std::string::npos)
      << run.Lines();
  EXPECT_EQ(run.Lines().find("lo ("), std::string::npos) << run.Lines();
}

// The healthy Wi-Fi set-up: service, PipeWire, host streaming from a phone.
// The optional parts that are missing are notes, and the doctor exits 0.
TEST_F(HostDoctor, AHealthySetUpWithoutTheOptionalPartsPasses) {
  ASSERT_NO_FATAL_FAILURE(StartService(/*pipewire=*/true));
  ASSERT_NO_FATAL_FAILURE(StartAnnouncingPhone());
  ASSERT_NO_FATAL_FAILURE(StartHost());
  DoctorRun run = Doctor();
  std::printf("%s", run.Lines().c_str());
  EXPECT_EQ(run.result.exitCode, 0) << run.Lines();
  ExpectVerdictLines(run.Lines());
  ExpectLines(run.Lines(), kOptionalNotes);
  ExpectLines(
      run.Lines(),
      {
          "ok: device service: runs with 4 cameras and 4 microphones",
          "ok: device outputs: pipewire",
          "ok: engine host: runs 1 engine (engine 0 streaming from \"Doctor Phone\"), "
          "feeding 1 camera, phones seen: \"Doctor Phone\"",
          "ok: PipeWire: answers at " + parts.service->Environment().RuntimeDir() + "/pipewire-0",
          "ok: phone announcements: engine 0 lists \"Doctor Phone\"",
      });
  EXPECT_EQ(run.Lines().find("fix: "), std::string::npos) << run.Lines();
}

// The service up, the phone announcing, but no engine host: no camera gets
// a picture, so that is a fix however healthy the rest looks.
TEST_F(HostDoctor, WithoutTheEngineHostSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartService(/*pipewire=*/true));
  ASSERT_NO_FATAL_FAILURE(StartAnnouncingPhone());
  DoctorRun run = Doctor("20");
  std::printf("%s", run.Lines().c_str());
  EXPECT_EQ(run.result.exitCode, 1);
  ExpectLines(run.Lines(), {
                               "ok: device service: runs with 4 cameras and 4 microphones",
                               "fix: engine host: not running (",
                               "ok: phone announcements: heard \"Doctor Phone\" from " +
                                   Env("ZELVO_NETNS_IPV4_B") + " on UDP 4698",
                           });
  EXPECT_NE(run.Lines().find("no camera gets a picture without it; start it with systemctl "
                             "--user enable --now zelvo-webcam"),
            std::string::npos)
      << run.Lines();
}

// The host streaming, the service without PipeWire: the cameras reach no
// program, and the doctor names PipeWire as what to fix.
TEST_F(HostDoctor, WithoutPipeWireSaysItIsNotRunning) {
  ASSERT_NO_FATAL_FAILURE(StartService(/*pipewire=*/false));
  ASSERT_NO_FATAL_FAILURE(StartAnnouncingPhone());
  ASSERT_NO_FATAL_FAILURE(StartHost());
  DoctorRun run = Doctor();
  EXPECT_EQ(run.result.exitCode, 1);
  ExpectLines(
      run.Lines(),
      {
          "ok: engine host: runs 1 engine (engine 0 streaming from \"Doctor Phone\")",
          "fix: device outputs: waiting: pipewire (for a PipeWire daemon), v4l2loopback (for "
          "its devices); ",
          "fix: PipeWire: PipeWire is not running for this user (nothing answers at " +
              parts.service->Environment().RuntimeDir() + "/pipewire-0",
      });
}

// adb with phones on USB, usbmuxd answering: the optional parts say ok, an
// unauthorized phone alone is a fix (the user is trying USB).
TEST_F(HostDoctor, OptionalPartsThatArePresentAreChecked) {
  adb.Install();
  adb.SetDevices({{"R58M1234", "device"}, {"EMU5554", "unauthorized"}});
  std::string error;
  const std::string usbmuxdPath = environment.Root() + "/usbmuxd";
  platform::UniqueFd usbmuxd = platform::ListenUnix(usbmuxdPath, &error);
  ASSERT_TRUE(usbmuxd) << error;
  setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + usbmuxdPath).c_str(), 1);
  DoctorRun run = Doctor("0");
  ExpectLines(run.Lines(), {
                               "ok: adb: " + adb.BinDir() + "/adb: R58M1234 (device)",
                               "ok: usbmuxd: answers at " + usbmuxdPath,
                           });
  adb.SetDevices({{"EMU5554", "unauthorized"}});
  ExpectLines(Doctor("0").Lines(),
              {"fix: adb: " + adb.BinDir() +
               "/adb: EMU5554 (unauthorized): accept \"Allow USB debugging\""});
}

// A program refused the camera in the portal's store: a fix naming it, with
// a command that, run as printed, lets the portal ask again.
TEST_F(HostDoctor, ACameraRefusedByThePortalIsFoundAndTheResetCommandWorks) {
  if (!PermissionStore::Installed()) GTEST_SKIP() << "xdg-desktop-portal is not installed";
  PermissionStore store(environment.Root());
  ASSERT_TRUE(store.Ready()) << store.Log();
  ExpectLines(Doctor("0").Lines(),
              {"ok: camera permission: the desktop portal has stored none yet"});
  ASSERT_TRUE(store.Set("org.example.Browser", "no"));
  ASSERT_TRUE(store.Set("org.example.Call", "yes"));
  DoctorRun run = Doctor("0");
  EXPECT_EQ(run.result.exitCode, 1);
  const std::string prefix =
      "fix: camera permission: the desktop portal refuses the camera to \"org.example.Browser\"";
  ExpectLines(run.Lines(), {prefix});
  size_t at = run.Lines().find("reset with: ");
  ASSERT_NE(at, std::string::npos) << run.Lines();
  std::string command = run.Lines().substr(at + 12, run.Lines().find('\n', at) - at - 12);
  CommandResult reset = RunProgram("/bin/sh", {"-c", command});
  EXPECT_EQ(reset.exitCode, 0) << command << "\n" << reset.err;
  ExpectLines(Doctor("0").Lines(), {"ok: camera permission: the desktop portal lets "
                                    "\"org.example.Call\" use the camera"});
}

// A phone that announces itself by DNS-SD alone (no multicast), with no
// engine host to list it: the doctor finds it through Avahi.
TEST(HostDoctorInPrivateNetwork, APhoneFoundByDnsSdOnlyPasses) {
  if (!netns::InPrivateNetwork()) GTEST_SKIP() << "runs inside the private network";
  ASSERT_FALSE(netns::Variable("ZELVO_NETNS_AVAHI_PID").empty());
  PhoneProcess phone({"--name", "Bonjour Phone", "--dnssd"});
  ASSERT_TRUE(phone.Ready());
  ASSERT_TRUE(phone.WaitForEvent("dnssd_registered"));
  CommandResult r = RunProgram(kHost, {"--doctor", "--listen", "20"});
  ExpectLines(r.out, {"ok: Avahi: ", "ok: phone announcements: DNS-SD finds \""});
  EXPECT_EQ(r.out.find("fix: phone announcements"), std::string::npos) << r.out;
  MarkChildRan();
}

TEST(HostDoctorParent, FindsAPhoneByDnsSdInAPrivateAvahi) {
  netns::ExpectPassInPrivateNetwork("HostDoctorInPrivateNetwork.*", {.avahi = true});
}

}  // namespace
}  // namespace zelvo::test
