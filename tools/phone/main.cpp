// zelvo-phone: plays the phone's side of the link for tests and by hand.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "EventLog.h"
#include "PhoneOptions.h"
#include "PhoneSimulator.h"
#include "PlaceholderMediaSource.h"
#include "SimulatorClock.h"

int main(int argc, char** argv) {
  using namespace zelvo::phone;
  SecondsSinceStart();  // fixes time zero
  EventLog log(stdout);
  // Sends use MSG_NOSIGNAL; this covers standard output read by a closed pipe.
  signal(SIGPIPE, SIG_IGN);
  // Delivered through a signalfd in the event loop instead.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  try {
    ParsedOptions parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
      Json e = EventLog::Event("error");
      e["message"] = parsed.error;
      log.Write(e);
      std::fprintf(stderr, "zelvo-phone: %s (see --help)\n", parsed.error.c_str());
      return 2;
    }
    if (parsed.options->help) {
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    }
    PhoneSimulator simulator(
        std::move(*parsed.options), [] { return std::make_unique<PlaceholderMediaSource>(); }, log);
    return simulator.Run();
  } catch (const std::exception& ex) {
    Json e = EventLog::Event("error");
    e["message"] = std::string("unexpected failure: ") + ex.what();
    log.Write(e);
    return 1;
  }
}
