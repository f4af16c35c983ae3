// The headless host's command socket: `zelvo-host --daemon` listens on
// <runtime folder>/host.sock (mode 0600, in the 0700 runtime folder) and
// `zelvo-host --send TEXT` talks to it. One command per connection: the
// client writes one line, the host answers with its reply lines and closes.
// <runtime folder>/host.lock, held with flock while a daemon runs, keeps a
// second daemon of the same user from starting.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.h"

namespace zelvo::host {

// The socket and lock file in `folder` (the runtime folder).
std::string CommandSocketPath(const std::string& folder);
std::string CommandLockPath(const std::string& folder);

// The daemon's side. Used on the main thread only.
class CommandServer {
 public:
  // Answers one command line with the reply text (lines ending in "\n").
  using Handler = std::function<std::string(std::string_view line)>;

  CommandServer() = default;
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Takes the lock (false with an error naming the running daemon when
  // another holds it), then listens. False with a one-line `error`.
  bool Start(const std::string& folder, std::string* error);
  const std::string& SocketPath() const { return socketPath_; }

  // The descriptors to wait on, appended to `fds`, and the handling of what
  // the wait found: new connections are accepted, complete lines answered,
  // connections from another user or that send no line in time dropped.
  void AddPollFds(std::vector<pollfd>* fds) const;
  void Service(const std::vector<pollfd>& fds, const Handler& handler);

 private:
  struct Client {
    platform::UniqueFd fd;
    std::string input;
    std::chrono::steady_clock::time_point deadline;
  };
  void Accept();
  // False when the client is done with (answered or dropped).
  bool Read(Client& client, const Handler& handler);

  platform::UniqueFd lock_;
  platform::UniqueFd listener_;
  std::string socketPath_;
  std::vector<Client> clients_;
};

// The client's side: sends `line` and returns the reply. False with a
// one-line `error` when no daemon listens or the exchange fails.
bool SendCommand(const std::string& folder, const std::string& line, std::string* reply,
                 std::string* error);

}  // namespace zelvo::host
