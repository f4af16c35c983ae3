// zelvo-host --daemon driven as the user service runs it, against the real
// device service and phone simulators announcing themselves by multicast in
// the test's private network: commands over its socket, one daemon per user,
// quiet while nothing changes, and SIGTERM taking every engine down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/UnixSocket.h"
#include "support/DeviceService.h"
#include "support/NotifySocket.h"
#include "support/PhoneProcess.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";

std::string EnvValue(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// A phone simulator on one end of the private network, announcing itself by
// multicast there and serving its link on the port the announcement implies.
std::vector<std::string> AnnouncingPhone(const std::string& id, const std::string& name,
                                         const char* address, const char* interface) {
  return {"--id",
          id,
          "--name",
          name,
          "--address",
          EnvValue(address),
          "--link-port",
          "4699",
          "--announce-port",
          "4697",
          "--multicast",
          EnvValue(interface),
          "--multicast-interval",
          "300"};
}

// One zelvo-host --daemon, its stderr (the journal's lines) in a file.
class Daemon {
 public:
  Daemon(const std::string& folder, const std::vector<std::string>& args) {
    static int count = 0;
    log_ = folder + "/daemon-" + std::to_string(++count) + ".log";
    out_ = log_ + ".stdout";
    std::vector<std::string> all = {kHost, "--daemon"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, kHost.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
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
  // Waits (generously) for `text` in the log.
  bool WaitFor(const std::string& text, int seconds = 30) const {
    for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
      if (Log().find(text) != std::string::npos) return true;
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

CommandResult Send(const std::string& line) {
  return RunProgram(kHost, {"--send", line});
}

std::string SocketPath() {
  return EnvValue("XDG_RUNTIME_DIR") + "/zelvo-webcam/host.sock";
}

// Polls `--send status` until its reply contains `text`.
bool StatusShows(const std::string& text, int seconds = 30) {
  for (auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
    if (Send("status").out.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The phone key `status` shows for the phone named `name` ("" when none).
std::string KeyOf(const std::string& status, const std::string& name) {
  size_t at = status.find("name=\"" + name);
  if (at == std::string::npos) return "";
  size_t key = status.rfind("key=", at);
  return status.substr(key + 4, at - 1 - (key + 4));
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
  }
  size_t AttachedCameras() {
    nlohmann::json status = service.Status();
    size_t n = 0;
    for (const auto& c : status.at("cameras")) n += c.at("attached").get<bool>() ? 1 : 0;
    return n;
  }
  DeviceService service;  // also gives the test its own runtime and settings folders
  std::string folder = service.Environment().Root();
};

TEST_F(HostDaemon, CommandsOverTheSocketTakeEffect) {
  PhoneProcess pixel(AnnouncingPhone("2a000000000000000000000000000001", "Pixel",
                                     "ZELVO_NETNS_IPV4_B", "ZELVO_NETNS_IF_B"));
  PhoneProcess galaxy(AnnouncingPhone("2b000000000000000000000000000002", "Galaxy",
                                      "ZELVO_NETNS_IPV4_A", "ZELVO_NETNS_IF_A"));
  ASSERT_TRUE(pixel.Ready() && galaxy.Ready());
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor("engine 0: status 1 (streaming)")) << daemon.Log();
  // Both phones are listed before the test picks one.
  ASSERT_TRUE(StatusShows("name=\"Pixel") && StatusShows("name=\"Galaxy")) << Send("status").out;
  std::string status = Send("status").out;
  const bool onPixel = status.find("name=\"Pixel [WiFi]\" connected=1") != std::string::npos;
  const std::string other = onPixel ? "Galaxy" : "Pixel";
  PhoneProcess& otherPhone = onPixel ? galaxy : pixel;
  const std::string key = KeyOf(status, other);
  ASSERT_FALSE(key.empty()) << status;

  CommandResult select = Send("select 0 " + key);
  EXPECT_EQ(select.exitCode, 0) << select.err;
  EXPECT_EQ(select.out, "ok\n");
  EXPECT_TRUE(StatusShows("key=" + key + " name=\"" + other + " [WiFi]\" connected=1"))
      << Send("status").out;
  ASSERT_TRUE(otherPhone.WaitForEvent("format_request"));

  CommandResult format = Send("format 0 6");
  EXPECT_EQ(format.exitCode, 0) << format.err;
  EXPECT_EQ(format.out, "ok\n");
  EXPECT_TRUE(otherPhone.WaitFor([](const nlohmann::json& e) {
    return e.value("event", "") == "format_request" && e.value("width", 0) == 1920 &&
           e.value("height", 0) == 1080;
  })) << "the phone was not asked for mode 6 (1920x1080)";
  EXPECT_TRUE(StatusShows("engine 0: status 1 (streaming), format 6, video 1920x1080"))
      << Send("status").out;

  // Each command the daemon took is one line of its log.
  for (const char* line : {"command \"status\"", "command \"format 0 6\""}) {
    EXPECT_NE(daemon.Log().find(line), std::string::npos) << line << "\n" << daemon.Log();
  }
  EXPECT_NE(daemon.Log().find("command \"select 0 " + key + "\""), std::string::npos);
  EXPECT_EQ(daemon.Stdout(), "");
}

TEST_F(HostDaemon, BadCommandsAreAnsweredWithTheErrorAndChangeNothing) {
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor("listening for commands")) << daemon.Log();
  struct Case {
    const char* line;
    const char* reply;
  };
  for (const Case& c : {
           Case{"fly 0", "error: unknown command \"fly\"\n"},
           Case{"format 0 six", "error: format: \"six\" is not a format index\n"},
           Case{"select 0", "error: select takes ENGINE KEY\n"},
           Case{"sleep 1",
                "error: sleep is not taken over the socket: it would hold up every other "
                "command\n"},
       }) {
    CommandResult r = Send(c.line);
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_EQ(r.out, c.reply) << c.line;
  }
  EXPECT_NE(Send("status").out.find("engine 0: status 0 (idle), format 0\n"), std::string::npos)
      << Send("status").out;
  // A command is one line.
  CommandResult twoLines = Send("status\nquit");
  EXPECT_EQ(twoLines.exitCode, 1);
  EXPECT_EQ(twoLines.err, "error: a command is one line\n");
  EXPECT_EQ(daemon.WaitExit(0), -2) << "the daemon ended";
}

// Connects to the daemon's socket as a client of our own.
platform::UniqueFd Connect() {
  return platform::ConnectUnix(SocketPath());
}

TEST_F(HostDaemon, ASilentOrFloodingClientDoesNotHoldUpOthers) {
  Daemon daemon(folder, {"--engines", "1"});
  ASSERT_TRUE(daemon.WaitFor("listening for commands")) << daemon.Log();
  platform::UniqueFd silent = Connect();
  ASSERT_TRUE(silent);
  // While that one says nothing, others are answered.
  CommandResult status = Send("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("engine 0: status 0 (idle)"), std::string::npos) << status.out;

  // More than a line's worth without a line end: answered with an error.
  platform::UniqueFd flooding = Connect();
  ASSERT_TRUE(flooding);
  std::string junk(5000, 'x');
  ASSERT_EQ(write(flooding.get().value, junk.data(), junk.size()),
            static_cast<ssize_t>(junk.size()));
  std::string reply;
  char buf[256];
  for (ssize_t n; (n = read(flooding.get().value, buf, sizeof buf)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply, "error: a command is one line of at most 4096 bytes\n");

  // The silent client is dropped after a while, unanswered.
  timeval timeout{30, 0};
  setsockopt(silent.get().value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  EXPECT_EQ(read(silent.get().value, buf, sizeof buf), 0);
}

TEST_F(HostDaemon, ASecondDaemonForTheSameUserRefusesAndTheFirstServesOn) {
  Daemon first(folder, {"--engines", "1"});
  ASSERT_TRUE(first.WaitFor("listening for commands")) << first.Log();
  ASSERT_EQ(AttachedCameras(), 1u);
  // The socket and the lock are this user's alone.
  struct stat socketInfo {
  }, lockInfo{};
  ASSERT_EQ(stat(SocketPath().c_str(), &socketInfo), 0);
  EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
  EXPECT_EQ(socketInfo.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((EnvValue("XDG_RUNTIME_DIR") + "/zelvo-webcam/host.lock").c_str(), &lockInfo), 0);
  EXPECT_EQ(lockInfo.st_mode & 0777, 0600u);

  Daemon second(folder, {"--engines", "4"});
  EXPECT_EQ(second.WaitExit(30), 1);
  EXPECT_EQ(second.Log(),
            "error: another zelvo-host --daemon is already running for this user (pid " +
                std::to_string(first.Pid()) + "); send it commands with zelvo-host --send\n");
  // It built no engine: the cameras are as the first left them.
  EXPECT_EQ(AttachedCameras(), 1u);
  CommandResult status = Send("status");
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("engine 0: status 0 (idle)"), std::string::npos) << status.out;
  EXPECT_EQ(first.WaitExit(0), -2);
}

TEST_F(HostDaemon, SigtermUninitialisesEveryEngineWithinFiveSeconds) {
  Daemon daemon(folder, {"--engines", "3"});
  ASSERT_TRUE(daemon.WaitFor("listening for commands")) << daemon.Log();
  ASSERT_EQ(AttachedCameras(), 3u);
  kill(daemon.Pid(), SIGTERM);
  EXPECT_EQ(daemon.WaitExit(5), 0) << daemon.Log();
  std::string log = daemon.Log();
  EXPECT_TRUE(
      log.ends_with("engine 2: uninitialised\nengine 1: uninitialised\n"
                    "engine 0: uninitialised\nstopped\n"))
      << log;
  EXPECT_EQ(AttachedCameras(), 0u);
  // The socket went with it; --send says so.
  EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
  CommandResult r = Send("status");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: no zelvo-host --daemon is running for this user ("))
      << r.err;
  // The lock went too: a new daemon starts.
  Daemon next(folder, {"--engines", "1"});
  EXPECT_TRUE(next.WaitFor("listening for commands")) << next.Log();
}

TEST_F(HostDaemon, QuitOverTheSocketEndsTheDaemonCleanly) {
  Daemon daemon(folder, {"--engines", "2"});
  ASSERT_TRUE(daemon.WaitFor("listening for commands")) << daemon.Log();
  EXPECT_EQ(Send("quit").out, "ok\n");
  EXPECT_EQ(daemon.WaitExit(30), 0) << daemon.Log();
  EXPECT_TRUE(daemon.Log().ends_with("engine 1: uninitialised\nengine 0: uninitialised\nstopped\n"))
      << daemon.Log();
}

TEST_F(HostDaemon, QuietWhileNothingChanges) {
  PhoneProcess pixel(AnnouncingPhone("2a000000000000000000000000000001", "Pixel",
                                     "ZELVO_NETNS_IPV4_B", "ZELVO_NETNS_IF_B"));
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
    Daemon daemon(service.Environment().Root(), {"--engines", "1"});
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(access(SocketPath().c_str(), F_OK), 0) << "ready before its socket";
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
  TestEnvironment env;
  for (int round = 0; round < 2; ++round) {  // the second finds the lock free again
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
