// Runs the phone simulator `zelvo-phone` for a test, on loopback ports of
// its own choosing, reads its JSON lines as they come and feeds its command
// input. The test's thread drives it; a reader thread collects the lines.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::test {

// The arguments of a simulator at one end of the private network of
// tests/netns, announcing itself by multicast there every 300 ms and serving
// its link on the ports the announcement implies (4699, 4697). `address`
// and `interface` name the variables netns-run.sh sets
// (ZELVO_NETNS_IPV4_A/B, ZELVO_NETNS_IF_A/B).
std::vector<std::string> AnnouncingPhone(const std::string& id, const std::string& name,
                                         const char* address, const char* interface);

class PhoneProcess {
 public:
  using Match = std::function<bool(const nlohmann::json&)>;

  // Starts build/bin/zelvo-phone with `args`; "--announce-port 0" and
  // "--link-port 0" are added unless the arguments name those ports. Events
  // named in `countOnly` are counted but not kept (a long run of a streaming
  // phone would otherwise pile up its lines): Count gives their number, the
  // waits and Events do not see them.
  explicit PhoneProcess(const std::vector<std::string>& args = {},
                        const std::vector<std::string>& countOnly = {});
  // Ends it (SIGTERM) and waits for it.
  ~PhoneProcess();
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;

  // True once it listens; the ports it chose.
  bool Ready() const { return linkPort_ != 0; }
  uint16_t LinkPort() const { return linkPort_; }
  uint16_t AnnouncePort() const { return announcePort_; }

  // Waits (at most timeoutMs) for a line that matches; its copy in `found`.
  bool WaitFor(const Match& match, int timeoutMs = 20000, nlohmann::json* found = nullptr);
  // Waits for `count` lines with this "event".
  bool WaitForEvent(const std::string& event, size_t count = 1, int timeoutMs = 20000);
  size_t Count(const std::string& event);
  std::vector<nlohmann::json> Events();

  // One command line on its standard input.
  void Command(const std::string& line);
  // Sends `signal` to the simulator (SIGSTOP: it stays up but answers
  // nothing, while the system still accepts connections to its ports).
  void Signal(int signal);
  // Ends it at once (SIGKILL), as a phone that dies does, and reaps it.
  void Kill();

 private:
  void Read();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  uint16_t linkPort_ = 0, announcePort_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;  // guarded by lock_
  const std::vector<std::string> countOnly_;
  std::map<std::string, size_t> counted_;  // guarded by lock_: of countOnly_
  bool ended_ = false;                     // guarded by lock_
};

}  // namespace zelvo::test
