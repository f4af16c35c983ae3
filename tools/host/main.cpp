// zelvo-host: a command-line stand-in for the desktop user interface. It
// loads the engine library with dlopen, drives every export from stdin
// commands (or, with --daemon, from the session bus) and prints every
// callback (see --help). --send is a client of the daemon; --doctor checks the set-up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BusClient.h"
#include "BusHostReader.h"
#include "BusService.h"
#include "Doctor.h"
#include "EngineExports.h"
#include "EventWriter.h"
#include "Host.h"
#include "HostOptions.h"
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
  if (options.send) {
    InstallSignalHandlers();  // `watch` runs until interrupted
    return zelvo::host::SendToService(*options.send, stdout, stderr, gStopRequested);
  }
  if (options.doctor) {
    // The doctor learns the daemon's state from org.zelvo.Webcam1 on the bus.
    zelvo::host::BusHostReader host;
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

  // A second daemon stops here, before it builds any engine that would
  // fight the first over the cameras: the bus name is the daemon's lock.
  std::unique_ptr<zelvo::host::BusService> service;
  if (options.daemon) {
    // A runtime folder someone else planted is refused before any engine
    // would publish or look for devices there.
    std::string refusal;
    if (zelvo::platform::RuntimeDirectory(&refusal).empty()) {
      writer.Error("refusing the runtime folder: " + refusal);
      return 1;
    }
    service = std::make_unique<zelvo::host::BusService>(
        exports, writer, std::clamp(options.engines, 0, 4),
        [listen = options.listenSeconds](const zelvo::host::HostReport& report) {
          // The daemon knows its own state: the cameras as it shows them.
          zelvo::host::ReportedHost host(report);
          return zelvo::host::RunDoctorChecks({listen}, host);
        });
    if (!service->Start(&error)) {
      writer.Error(error);
      return 1;
    }
  }

  zelvo::host::Host host(options, exports, writer, gStopRequested, start, service.get());
  int code = host.Run();
  service.reset();
  exports.Unload();
  return code;
}
