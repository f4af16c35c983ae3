/*
 * Starts a session bus and then the PipeWire daemons as child processes, and judges their progress
 * by polling for socket files and by reading what pw-dump prints. The bus address goes into the
 * process environment before anything is spawned, because the children and the reader programs
 * find the stack through it. Start order matters: the bus, then pipewire, then its two clients,
 * with the stop running the other way. A step that fails leaves its reason in failure_, and
 * whatever had started stays recorded for the destructor to end.
 */
#include "support/PipeWireStack.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace zelvo::test {
namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string Which(const std::string& program) {
  const char* path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/usr/bin:/bin", `start` goes 0, 9, 14 and the loop ends, as 14 is past the length of 13.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Polls every 10 ms for up to 10 s, then uses SIGKILL and waits without a limit. A pid of 0 or
// less is skipped, which covers a Spawn that returned -1 and keeps kill from reaching a whole
// process group.
void EndAndReap(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, means there is nothing left to wait for.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

bool PipeWireStack::Installed(std::string* missing) {
  for (const char* program :
       {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-dump", "pw-record",
        "pw-play", "pw-cli", "parec", "pactl", "gst-launch-1.0", "timeout"}) {
    if (Which(program).empty()) {
      *missing = program;
      return false;
    }
  }
  return true;
}

PipeWireStack::PipeWireStack(const std::string& runtimeDir) : runtime_(runtimeDir) {
  // Saved before the first early return, since the destructor restores the variable even when
  // nothing was started.
  if (const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadBus_ = true;
    oldBus_ = bus;
  }
  std::string missing;
  if (!Installed(&missing)) {
    failure_ = missing + " is not installed";
    return;
  }
  std::string socket = runtime_ + "/bus";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // No PulseAudio client may find a server of the machine's own.
  unsetenv("PULSE_SERVER");
  // This variable would send PipeWire's clients to another daemon than the one in this folder.
  unsetenv("PIPEWIRE_REMOTE");
  bus_ = Spawn("dbus-daemon",
               {"--session", "--address=unix:path=" + socket, "--nofork", "--nopidfile"},
               runtime_ + "/dbus.log");
  if (!WaitUntil([&] { return Exists(socket); }, 10000)) {
    failure_ = "dbus-daemon did not start";
    return;
  }
  ready_ = StartDaemons();
}

PipeWireStack::~PipeWireStack() {
  // The daemons go before the bus they are connected to.
  StopDaemons(SIGTERM);
  EndAndReap(bus_, SIGTERM);
  if (hadBus_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// Returns -1 when the program is not found or the fork fails. A program that fails to start in the
// child still yields a pid; StartDaemons notices it only because the expected socket or metadata
// never appears.
pid_t PipeWireStack::Spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log) {
  std::string path = Which(program);
  if (path.empty()) return -1;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The daemon ends with the test process, whatever happens to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Appending keeps the output from before a RestartDaemons in the same log.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (chdir(runtime_.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  return pid;
}

bool PipeWireStack::StartDaemons() {
  std::string socket = runtime_ + "/pipewire-0";
  // Recorded at once, so that a daemon is ended later even if the wait after it fails. The order
  // in daemons_ is what StopDaemons reverses.
  daemons_.push_back(Spawn("pipewire", {}, runtime_ + "/pipewire.log"));
  if (!WaitUntil([&] { return Exists(socket); }, 10000)) {
    failure_ = "pipewire did not start";
    return false;
  }
  daemons_.push_back(Spawn("wireplumber", {}, runtime_ + "/wireplumber.log"));
  daemons_.push_back(Spawn("pipewire-pulse", {}, runtime_ + "/pipewire-pulse.log"));
  // WirePlumber is at work once it has made the default metadata, and the
  // PulseAudio server once its socket is there.
  bool up = WaitUntil(
      [&] {
        // The cheap file check comes first, so pw-dump is not run until the PulseAudio socket
        // exists.
        if (!Exists(runtime_ + "/pulse/native")) return false;
        for (const auto& object : Dump()) {
          if (object.value("type", "") == "PipeWire:Interface:Metadata" &&
              object["props"].value("metadata.name", "") == "default") {
            return true;
          }
        }
        return false;
      },
      20000);
  if (!up) failure_ = "wireplumber or pipewire-pulse did not start";
  return up;
}

void PipeWireStack::StopDaemons(int signal) {
  // The session manager and the PulseAudio server first, the daemon last.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) EndAndReap(*it, signal);
  daemons_.clear();
}

bool PipeWireStack::RestartDaemons() {
  StopDaemons(SIGKILL);
  // A killed daemon cannot remove its socket files. Left in place, they would satisfy the
  // existence checks in StartDaemons before the new daemons listen.
  unlink((runtime_ + "/pipewire-0").c_str());
  unlink((runtime_ + "/pipewire-0.lock").c_str());
  unlink((runtime_ + "/pulse/native").c_str());
  ready_ = StartDaemons();
  return ready_;
}

bool PipeWireStack::AddStandInSoundCard(const std::string& name) {
  // object.linger keeps the node after pw-cli has gone; a driver priority
  // above any stream's makes it the graph's clock wherever it is linked.
  CommandResult made = RunFor(
      10, "pw-cli",
      {"create-node", "adapter",
       "{ factory.name=support.null-audio-sink node.name=" + name +
           " media.class=Audio/Sink audio.position=[FL FR] audio.rate=48000"
           " node.driver=true priority.driver=2000 priority.session=2000 object.linger=true }"});
  // Success of pw-cli alone is not enough: the node must also show up in the dump before a test
  // can link to it.
  if (made.exitCode != 0 || !WaitForNode(name, 10000)) {
    failure_ = "the stand-in sound card did not appear: " + made.err + made.out;
    return false;
  }
  RunFor(10, "pactl", {"set-default-sink", name});
  return true;
}

// A failed run, unreadable output and output that is not an array all give the empty array, so
// callers can loop over the result without a check.
nlohmann::json PipeWireStack::Dump() const {
  CommandResult r = RunFor(10, "pw-dump", {});
  if (r.exitCode != 0) return nlohmann::json::array();
  nlohmann::json parsed = nlohmann::json::parse(r.out, nullptr, false);
  return parsed.is_array() ? parsed : nlohmann::json::array();
}

nlohmann::json PipeWireStack::Node(const std::string& name) const {
  for (const auto& object : Dump()) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = object["info"]["props"];
    if (props.is_object() && props.value("node.name", "") == name) return object;
  }
  return nullptr;
}

bool PipeWireStack::WaitForNode(const std::string& name, int timeoutMs) const {
  return WaitUntil([&] { return !Node(name).is_null(); }, timeoutMs);
}

// The condition is tested before the clock, so even a timeout of 0 gets one try. A slow condition
// can overrun the limit: one that calls Dump may take over 10 s, and the deadline is looked at
// only between calls.
bool PipeWireStack::WaitUntil(const std::function<bool()>& done, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

CommandResult PipeWireStack::RunFor(int seconds, const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::vector<OutputPiece>* pieces) {
  // For pw-dump with 10 seconds this gives `timeout -s INT -k 5 10 pw-dump`. SIGINT comes first so
  // that a recorder can finish its file.
  std::vector<std::string> all{"-s", "INT", "-k", "5", std::to_string(seconds), program};
  all.insert(all.end(), args.begin(), args.end());
  std::string timeout = Which("timeout");
  return RunProgram(timeout.empty() ? "/usr/bin/timeout" : timeout, all, pieces);
}

}  // namespace zelvo::test
