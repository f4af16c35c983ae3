/*
 * Writes a bus configuration into the given folder, starts dbus-daemon on it and polls the file
 * that receives its standard output until the address is there. Only then is the address exported
 * to this process, for programs started later. The destructor ends the daemon and puts the earlier
 * address back, or removes the variable if there was none.
 */
#include "support/SessionBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zelvo::test {

SessionBus::SessionBus(const std::string& folder, const std::string& serviceDir) {
  if (const char* old = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    previous_ = old;
    hadPrevious_ = true;
  }
  const std::string config = folder + "/session-bus.conf";
  const std::string socket = folder + "/session-bus";
  const std::string addressFile = folder + "/session-bus.address";
  {
    // The enclosing block closes and so flushes the file before the daemon is started to read it.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << socket << "</listen>\n";
    if (!serviceDir.empty()) out << "  <servicedir>" << serviceDir << "</servicedir>\n";
    out << "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
  }
  std::string configArg = "--config-file=" + config;
  std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--print-address=1",
                                   "--nopidfile"};
  std::vector<char*> argv;
  // The pointers lead into `args`, which must not change until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncating drops an address left by an earlier bus in this folder, which the wait below could
  // otherwise take for the new one.
  posix_spawn_file_actions_addopen(&actions, 1, addressFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, (folder + "/session-bus.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // dbus-daemon tells a service manager it is ready: not the one a test
  // plays for the programs under test.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("NOTIFY_SOCKET=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. pid_ is set back because its value is
  // unspecified after a failure.
  if (r != 0) {
    pid_ = -1;
    failure_ = "cannot start dbus-daemon (is the dbus-daemon package installed?)";
    return;
  }
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    std::ifstream in(addressFile);
    std::string line;
    // getline reaches the end of the file when the line has no newline yet, so a half-written
    // address is not taken and the next round reads the file afresh.
    if (std::getline(in, line) && !line.empty() && !in.eof()) {
      address_ = line;
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      return;
    }
    // A daemon that has already ended is reaped here, and pid_ is cleared so that the destructor
    // does not signal its old number. After a plain timeout pid_ stays set and the destructor ends
    // the process.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure_ = "dbus-daemon did not print its address; see " + folder + "/session-bus.log";
}

SessionBus::~SessionBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Blocks until the daemon is gone, so its files in the folder are no longer in use afterwards.
    waitpid(pid_, nullptr, 0);
  }
  if (hadPrevious_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace zelvo::test
