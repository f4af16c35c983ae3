// zelvo-host: a command-line stand-in for the desktop user interface. It
// loads the engine library with dlopen, drives every export from stdin
// commands (or, with --daemon, from its command socket) and prints every
// callback (see --help). --send talks to a daemon; --doctor checks the set-up.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CommandSocket.h"
#include "Doctor.h"
#include "EngineExports.h"
#include "EventWriter.h"
#include "Host.h"
#include "HostOptions.h"
#include "SocketHostReader.h"
#include "platform/Paths.h"

namespace {

// Set by the signal handler, on whichever thread the signal lands; the main
// thread polls it. Relaxed: it carries no other data.
std::atomic<bool> gStopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnStopSignal(int) {
  gStopRequested.store(true, std::memory_order_relaxed);
}

void InstallSignalHandlers() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader that goes away must not kill the host halfway through shutting
  // the engines down; writes then just fail.
  signal(SIGPIPE, SIG_IGN);
}

// The engine library beside this program: the installed one
// (<program folder>/<the library folder relative to bin>/libzelvo-engine.so.N)
// when it is there, else the build tree's <program folder>/../lib/libengine.so.
// Empty when /proc/self/exe cannot be read.
std::string DefaultLibraryPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  std::string exe(buf.data(), static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  std::string folder = exe.substr(0, slash);
#ifdef ZELVO_INSTALLED_LIBRARY
  std::string installed = folder + "/" + ZELVO_INSTALLED_LIBRARY;
  if (access(installed.c_str(), F_OK) == 0) return installed;
#endif
  return folder + "/../lib/libengine.so";
}

// --send: one command to the daemon, its reply on stdout.
int SendToDaemon(const std::string& line) {
  std::string reply, error, refusal;
  std::string folder = zelvo::platform::RuntimeDirectory(&refusal);
  if (folder.empty()) {
    fprintf(stderr, "error: refusing the runtime folder: %s\n", refusal.c_str());
    return 1;
  }
  if (!zelvo::host::SendCommand(folder, line, &reply, &error)) {
    fprintf(stderr, "error: %s\n", error.c_str());
    return 1;
  }
  fputs(reply.c_str(), stdout);
  return reply.starts_with("error:") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  zelvo::host::HostOptions options;
  std::string error;
  if (!zelvo::host::ParseHostOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "error: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(zelvo::host::HostUsage(argc > 0 ? argv[0] : "zelvo-host").c_str(), stdout);
    return 0;
  }
  if (options.version) {
    printf("zelvo-host %s\n", ZELVO_VERSION);
    return 0;
  }
  if (options.send) return SendToDaemon(*options.send);
  if (options.doctor) {
    // The doctor learns the daemon's state over its command socket.
    zelvo::host::SocketHostReader host;
    return zelvo::host::RunDoctor({options.listenSeconds}, host, stdout);
  }
  // The daemon's events go to stderr: the journal, under a service manager.
  zelvo::host::EventWriter writer(options.json, options.daemon ? stderr : stdout, stderr, start);
  std::string path = options.libraryPath.empty() ? DefaultLibraryPath() : options.libraryPath;
  if (path.empty()) {
    writer.Error("cannot find the program's own folder (/proc/self/exe); pass --lib PATH");
    return 1;
  }
  InstallSignalHandlers();
  // A second daemon stops here, before it builds any engine that would
  // fight the first over the cameras.
  zelvo::host::CommandServer server;
  if (options.daemon) {
    std::string refusal;
    std::string folder = zelvo::platform::RuntimeDirectory(&refusal);
    if (folder.empty()) {
      writer.Error("refusing the runtime folder: " + refusal);
      return 1;
    }
    if (!zelvo::platform::MakeDirectories(folder, 0700) || !server.Start(folder, &error)) {
      writer.Error(error.empty() ? "cannot create " + folder + ": " + strerror(errno) : error);
      return 1;
    }
  }

  zelvo::host::EngineExports exports;
  std::vector<std::string> missingPreview;
  if (!exports.Load(path, &error, &missingPreview)) {
    writer.Error(error);
    return 1;
  }
  if (!missingPreview.empty()) {
    std::string names;
    for (const std::string& name : missingPreview) names += (names.empty() ? "" : ", ") + name;
    writer.Warning(path + " lacks the preview export(s) " + names +
                   "; preview commands that need them will fail");
  }

  zelvo::host::Host host(options, exports, writer, gStopRequested, start,
                         options.daemon ? &server : nullptr);
  int code = host.Run();
  exports.Unload();
  return code;
}
