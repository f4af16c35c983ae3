#include "CommandSocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/StreamIo.h"
#include "platform/UnixSocket.h"

namespace zelvo::host {
namespace {

using platform::Fd;
using platform::UniqueFd;

// A command line is short; more than this without a line end is not one.
constexpr size_t kMaxLine = 4096;
// A client that connected must send its line within this time.
constexpr std::chrono::seconds kLineTimeout{5};
// Connections served at once; more wait in the listen queue.
constexpr size_t kMaxClients = 8;
// How long --send waits for the reply: commands return at once.
constexpr int kReplyTimeoutMs = 10000;

// The pid the running daemon wrote into the lock file, or "?".
std::string LockHolder(const std::string& path) {
  std::string text;
  UniqueFd fd(Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  char buf[32];
  ssize_t n = fd ? read(fd.get().value, buf, sizeof buf - 1) : -1;
  if (n > 0) text.assign(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "?" : text;
}

}  // namespace

std::string CommandSocketPath(const std::string& folder) {
  return folder + "/host.sock";
}

std::string CommandLockPath(const std::string& folder) {
  return folder + "/host.lock";
}

CommandServer::~CommandServer() {
  // The socket file goes with the daemon; the lock file stays (unlocked),
  // so a starting daemon never races a leaving one over it.
  if (listener_) unlink(socketPath_.c_str());
}

bool CommandServer::Start(const std::string& folder, std::string* error) {
  const std::string lockPath = CommandLockPath(folder);
  UniqueFd lock(Fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)));
  if (!lock) {
    *error = "cannot open " + lockPath + ": " + strerror(errno);
    return false;
  }
  if (flock(lock.get().value, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      *error = "another zelvo-host --daemon is already running for this user (pid " +
               LockHolder(lockPath) + "); send it commands with zelvo-host --send";
    } else {
      *error = "cannot lock " + lockPath + ": " + strerror(errno);
    }
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lock.get().value, 0) != 0 ||
      pwrite(lock.get().value, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    *error = "cannot write " + lockPath + ": " + strerror(errno);
    return false;
  }
  // Holding the lock, any socket file left there is a dead daemon's.
  socketPath_ = CommandSocketPath(folder);
  UniqueFd listener = platform::ListenUnix(socketPath_, error, 0600);
  if (!listener) return false;
  fcntl(listener.get().value, F_SETFL, fcntl(listener.get().value, F_GETFL) | O_NONBLOCK);
  lock_ = std::move(lock);
  listener_ = std::move(listener);
  return true;
}

void CommandServer::AddPollFds(std::vector<pollfd>* fds) const {
  if (clients_.size() < kMaxClients) fds->push_back({listener_.get().value, POLLIN, 0});
  for (const Client& c : clients_) fds->push_back({c.fd.get().value, POLLIN, 0});
}

void CommandServer::Service(const std::vector<pollfd>& fds, const Handler& handler) {
  const auto now = std::chrono::steady_clock::now();
  auto ready = [&](int fd) {
    for (const pollfd& p : fds) {
      if (p.fd == fd) return p.revents != 0;
    }
    return false;
  };
  std::erase_if(clients_, [&](Client& c) {
    if (ready(c.fd.get().value)) return !Read(c, handler);
    return now >= c.deadline;  // no line in time: dropped unanswered
  });
  if (listener_ && ready(listener_.get().value)) Accept();
}

void CommandServer::Accept() {
  while (clients_.size() < kMaxClients) {
    UniqueFd fd(Fd(accept4(listener_.get().value, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
    if (!fd) return;  // EAGAIN: none waiting; anything else: the client is gone
    // The socket's mode keeps other users out; the peer's credentials say
    // so for certain (root can connect to any file).
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd.get().value, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != geteuid()) {
      continue;
    }
    clients_.push_back({std::move(fd), {}, std::chrono::steady_clock::now() + kLineTimeout});
  }
}

bool CommandServer::Read(Client& client, const Handler& handler) {
  const int fd = client.fd.get().value;
  // Blocking for the reply, which is short: a client that stops reading
  // holds the host for at most a second.
  auto answer = [fd](const std::string& reply) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    platform::SendAll(fd, reply.data(), reply.size());
  };
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // more to come
    if (n <= 0) {
      // End of input (or a broken connection) before a line end: a last
      // line without its line end still counts.
      if (n == 0 && !client.input.empty()) answer(handler(client.input));
      return false;
    }
    client.input.append(buf, static_cast<size_t>(n));
    size_t end = client.input.find('\n');
    if (end != std::string::npos) {
      answer(handler(std::string_view(client.input).substr(0, end)));
      return false;
    }
    if (client.input.size() > kMaxLine) {
      answer("error: a command is one line of at most " + std::to_string(kMaxLine) + " bytes\n");
      return false;
    }
  }
}

bool SendCommand(const std::string& folder, const std::string& line, std::string* reply,
                 std::string* error) {
  const std::string path = CommandSocketPath(folder);
  if (line.find('\n') != std::string::npos) {
    *error = "a command is one line";
    return false;
  }
  int why = 0;
  UniqueFd fd = platform::ConnectUnix(path, &why);
  if (!fd) {
    *error =
        "no zelvo-host --daemon is running for this user (" + path + ": " + strerror(why) + ")";
    return false;
  }
  timeval timeout{kReplyTimeoutMs / 1000, 0};
  setsockopt(fd.get().value, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.get().value, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string request = line + "\n";
  if (!platform::SendAll(fd.get().value, request.data(), request.size())) {
    *error = "cannot send the command to " + path + ": " + strerror(errno);
    return false;
  }
  shutdown(fd.get().value, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get().value, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "no reply from the daemon: " + std::string(strerror(errno));
      return false;
    }
    if (n == 0) break;
    reply->append(buf, static_cast<size_t>(n));
  }
  if (reply->empty()) {
    *error = "the daemon closed the connection without a reply";
    return false;
  }
  return true;
}

}  // namespace zelvo::host
