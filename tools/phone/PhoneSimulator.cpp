/*
 * Plays the phone around one poll loop that serves signals, two listening sockets, standard input
 * and at most one link. Setup opens the descriptors first; each pass then sleeps until one is
 * ready or the nearest deadline comes, and runs the link, the timers, new connections and commands
 * in that order. quitReason_ is empty while the program runs, and setting it ends the loop and
 * supplies the reason logged at exit. A call that blocked inside the loop would hold up everything
 * else.
 */
#include "PhoneSimulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "PhoneCommand.h"
#include "PhoneMessages.h"
#include "SimulatorClock.h"

namespace zelvo::phone {

namespace {
// A command line longer than this is refused rather than buffered forever.
constexpr size_t kMaxCommandLine = 4096;
}  // namespace

// The factories are called once per accepted link, so a link gets its own sources. An empty audio
// factory means no sound, but media is called without a test.
PhoneSimulator::PhoneSimulator(PhoneOptions options, MediaSourceFactory media,
                               AudioSourceFactory audio, JsonLines& log)
    : options_(std::move(options)), media_(std::move(media)), audio_(std::move(audio)), log_(log) {}

void PhoneSimulator::Fail(const std::string& message) {
  Json e = PhoneEvent("error");
  e["message"] = message;
  log_.Write(e);
}

// signalfd delivers only blocked signals, so the caller must have blocked SIGINT and SIGTERM in
// every thread before Run. Otherwise they take their default action and the program dies without
// its exit event.
bool PhoneSimulator::SetUp() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signals_ = platform::UniqueFd(platform::Fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)));
  if (!signals_) {
    Fail(std::string("signalfd: ") + std::strerror(errno));
    return false;
  }
  std::string error;
  announceListener_ = TcpListener::Open(options_.address, options_.announcePort, &error);
  if (!announceListener_) {
    Fail("announcement port: " + error);
    return false;
  }
  linkListener_ = TcpListener::Open(options_.address, options_.linkPort, &error);
  if (!linkListener_) {
    Fail("link port: " + error);
    return false;
  }
  // Written once both ports are open, so a reader may connect on seeing it. The ports come from
  // the listeners because the options may hold 0.
  Json e = PhoneEvent("listening");
  e["address"] = options_.address;
  e["announce_port"] = announceListener_->Port();
  e["link_port"] = linkListener_->Port();
  e["id"] = IdHex(options_.id);
  e["kind"] = options_.kind;
  e["name"] = options_.name;
  log_.Write(e);
  return SetUpAnnouncing();
}

// Must follow the opening of the listeners: the service carries the link port, and an engine may
// connect as soon as it hears an announcement.
bool PhoneSimulator::SetUpAnnouncing() {
  std::string error;
  if (!options_.multicastInterface.empty()) {
    MulticastAnnouncer::Settings settings{options_.multicastInterface, options_.multicastIpv4,
                                          options_.multicastIpv6, options_.multicastIntervalSeconds,
                                          options_.address};
    multicast_ = MulticastAnnouncer::Open(
        settings, BuildAnnouncement(options_.id, options_.kind, options_.name), log_,
        SecondsSinceStart(), &error);
    if (!multicast_) {
      Fail("multicast: " + error);
      return false;
    }
  }
  if (options_.dnssd) {
    // The engine takes the id from the first 32 characters of the name.
    DnsSdPublisher::Settings settings{IdHex(options_.id), linkListener_->Port(),
                                      options_.dnssdInterface};
    dnssd_ = DnsSdPublisher::Start(settings, log_, &error);
    if (!dnssd_) {
      Fail("dnssd: " + error);
      return false;
    }
  }
  return true;
}

void PhoneSimulator::ServeAnnouncements() {
  for (;;) {
    std::string error;
    AcceptedConnection c = announceListener_->Accept(&error);
    // An empty error means that no connection is waiting, which is the normal way out of this
    // loop.
    if (!c.fd) {
      if (!error.empty()) Fail("announcement port: " + error);
      return;
    }
    // A fresh socket's send buffer always takes the 280 bytes whole.
    Bytes announcement = BuildAnnouncement(options_.id, options_.kind, options_.name);
    // MSG_NOSIGNAL turns a peer that has already gone into an EPIPE result instead of a fatal
    // SIGPIPE.
    ssize_t n = send(c.fd.get().value, announcement.data(), announcement.size(),
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    Json e = PhoneEvent("announcement_served");
    e["peer"] = c.host;
    e["peer_port"] = c.port;
    e["sent"] = n < 0 ? 0 : n;
    if (n != static_cast<ssize_t>(announcement.size())) {
      e["error"] = n < 0 ? std::strerror(errno) : "short send";
    }
    log_.Write(e);
    // Read away anything the peer sent, so the close is a FIN and not a reset.
    uint8_t scratch[1024];
    while (recv(c.fd.get().value, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
  }
}

// When several connections wait, each replaces the one before, and the last accepted stays.
void PhoneSimulator::AcceptLinks(double now) {
  for (;;) {
    std::string error;
    AcceptedConnection c = linkListener_->Accept(&error);
    if (!c.fd) {
      if (!error.empty()) Fail("link port: " + error);
      return;
    }
    // One link at a time: an engine that reconnects replaces the old link.
    if (session_ && session_->IsOpen()) session_->Close("replaced by a new connection");
    ++links_;
    Json e = PhoneEvent("connected");
    e["link"] = links_;
    e["peer"] = c.host;
    e["peer_port"] = c.port;
    // How long the engine took to come, in the phone's own terms.
    e["announcements"] = multicast_ ? multicast_->Rounds() : 0;
    log_.Write(e);
    session_ = std::make_unique<LinkSession>(std::move(c.fd), links_, options_, media_(),
                                             audio_ ? audio_() : nullptr, log_);
    session_->Start(now);
  }
}

void PhoneSimulator::ReadCommands(double now) {
  char chunk[1024];
  // One read per wakeup, because a second could block; anything left makes the next poll return at
  // once.
  ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // End of input doesn't end the program, which runs on until a signal or the time limit. A last
  // line without its newline isn't run.
  if (n <= 0) {
    stdinOpen_ = false;
    Json e = PhoneEvent("stdin_closed");
    log_.Write(e);
    return;
  }
  // A read may end in mid-line, so "clo" waits here until "se\n" completes the command.
  stdinBuffer_.append(chunk, static_cast<size_t>(n));
  size_t newline;
  // Testing quitReason_ keeps lines typed after quit from running.
  while (quitReason_.empty() && (newline = stdinBuffer_.find('\n')) != std::string::npos) {
    std::string line = stdinBuffer_.substr(0, newline);
    stdinBuffer_.erase(0, newline + 1);
    std::string error;
    std::optional<PhoneCommand> command = ParsePhoneCommand(line, &error);
    if (command) {
      RunCommand(*command, now);
    } else if (!error.empty()) {
      Json e = PhoneEvent("command_error");
      e["line"] = line;
      e["message"] = error;
      log_.Write(e);
    }
  }
  if (stdinBuffer_.size() > kMaxCommandLine) {
    Json e = PhoneEvent("command_error");
    e["message"] = "command line longer than " + std::to_string(kMaxCommandLine) + " bytes";
    log_.Write(e);
    stdinBuffer_.clear();
  }
}

void PhoneSimulator::RunCommand(const PhoneCommand& command, double now) {
  // Handled before the link check, so quit works with no link.
  if (command.kind == PhoneCommand::Kind::kQuit) {
    quitReason_ = "quit";
    return;
  }
  if (!session_ || !session_->IsOpen()) {
    Json e = PhoneEvent("command_error");
    e["message"] = "no live link";
    log_.Write(e);
    return;
  }
  switch (command.kind) {
    case PhoneCommand::Kind::kControl:
      for (uint32_t i = 0; i < command.count; ++i) {
        // "control 1 5 3" sends 5, 6 and 7. The sum is unsigned so that counting past 2147483647
        // wraps instead of overflowing a signed integer.
        session_->SendControl(command.number, static_cast<uint32_t>(command.value) + i, "command");
      }
      break;
    case PhoneCommand::Kind::kRelay:
      session_->SendRelay(command);
      break;
    case PhoneCommand::Kind::kGoodbye:
      session_->SendGoodbye("command");
      break;
    case PhoneCommand::Kind::kClose:
      session_->CloseAfterFlush("closed by command", now);
      break;
    case PhoneCommand::Kind::kQuit:
      break;
  }
}

int PhoneSimulator::Run() {
  if (!SetUp()) return 1;
  // The time limit counts from the end of setup, not from program start.
  const double start = SecondsSinceStart();
  const double endAt =
      options_.seconds ? start + *options_.seconds : std::numeric_limits<double>::infinity();

  while (quitReason_.empty()) {
    double now = SecondsSinceStart();
    // A closed session is dropped only here, so the handlers below can still ask it IsOpen after
    // one of them closed it.
    if (session_ && !session_->IsOpen()) session_.reset();
    double deadline = endAt;
    if (session_) deadline = std::min(deadline, session_->NextDeadline());
    if (multicast_) deadline = std::min(deadline, multicast_->NextDeadline());
    int timeoutMs = -1;
    if (std::isfinite(deadline)) {
      // Rounding up keeps poll from waking just short of the deadline and spinning: 2.3 ms left
      // waits 3 ms. A past deadline gives 0, and none at all leaves -1, which waits without limit.
      timeoutMs = static_cast<int>(std::ceil(std::max(0.0, deadline - now) * 1000.0));
    }

    std::vector<pollfd> fds = {{signals_.get().value, POLLIN, 0},
                               {announceListener_->Fd(), POLLIN, 0},
                               {linkListener_->Fd(), POLLIN, 0}};
    size_t stdinIndex = fds.size();
    if (stdinOpen_) fds.push_back({STDIN_FILENO, POLLIN, 0});
    size_t sessionIndex = fds.size();
    if (session_) {
      short events = POLLIN;
      // Asked for only with data pending, since a socket with room is writable at once and poll
      // would never sleep.
      if (session_->WantsWrite()) events |= POLLOUT;
      fds.push_back({session_->Fd(), events, 0});
    }
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      Fail(std::string("poll: ") + std::strerror(errno));
      quitReason_ = "error";
      break;
    }
    now = SecondsSinceStart();

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signals_.get().value, &info, sizeof info) == sizeof info) {
        quitReason_ = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
      }
    }
    // The current link first: an accept below may replace it.
    if (session_ && sessionIndex < fds.size()) {
      short revents = fds[sessionIndex].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) session_->OnReadable(now);
      // OnReadable may have closed the link, so it's asked again.
      if (session_->IsOpen() && (revents & POLLOUT)) session_->OnWritable();
    }
    if (session_ && session_->IsOpen()) session_->OnTimer(now);
    if (multicast_) multicast_->OnTimer(now);
    if (fds[1].revents & POLLIN) ServeAnnouncements();
    if (fds[2].revents & POLLIN) AcceptLinks(now);
    // Commands come after accepts, so one arriving along with a new connection acts on that link.
    // A closed pipe may report only POLLHUP, and the read then finds the end.
    if (stdinOpen_ && (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) ReadCommands(now);
    // A signal or quit in the same pass keeps its own reason.
    if (quitReason_.empty() && now >= endAt) quitReason_ = "seconds";
  }

  if (session_) session_->Close("exit");
  // Withdraw the service and stop announcing before saying the program ends.
  dnssd_.reset();
  multicast_.reset();
  Json e = PhoneEvent("exit");
  e["reason"] = quitReason_;
  log_.Write(e);
  return quitReason_ == "error" ? 1 : 0;
}

}  // namespace zelvo::phone
