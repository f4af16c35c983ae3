// A private session bus for a test: `dbus-daemon --session`-like, with a
// configuration of its own in a folder of its own (never the machine's
// buses), listening on a socket there; DBUS_SESSION_BUS_ADDRESS points at it
// while it lives (restored by the destructor). With `serviceDir`, the bus
// activates the services described by the .service files in that folder.
// Used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelvo::test {

class SessionBus {
 public:
  // `folder` holds the configuration and the socket.
  explicit SessionBus(const std::string& folder, const std::string& serviceDir = "");
  // Stops the bus (SIGTERM, waiting for it); the address is restored.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Ready() const { return !address_.empty(); }
  const std::string& Failure() const { return failure_; }
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string failure_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace zelvo::test
