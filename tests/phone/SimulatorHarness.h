// Shared by the zelvo-phone tests: the simulator as a child process whose
// JSON lines are read in order, the engine's end of a link as a plain TCP
// socket, and the test phone's identity and opening messages.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/WireFormat.h"
#include "support/TestEnvironment.h"

namespace zelvo::phonetest {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
namespace link = zelvo::link;

// Generous: only a broken simulator takes this long.
constexpr int kTimeoutMs = 10000;

template <size_t N>
Bytes ToBytes(const link::Message<N>& m) {
  return Bytes(m.begin(), m.end());
}

inline std::string HexOf(const Bytes& bytes) {
  std::string out;
  char two[4];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  return out;
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

inline bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

// zelvo-phone as a child process with its standard input and output piped.
class SimulatorProcess {
 public:
  // Starts the simulator, with both ports at 0 unless `choosePorts` is false;
  // `environment` holds NAME=VALUE settings added to the test's own.
  explicit SimulatorProcess(std::vector<std::string> args, bool choosePorts = true,
                            const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv = {ZELVO_BUILD_DIR "/bin/zelvo-phone"};
    if (choosePorts) {
      argv.insert(argv.end(),
                  {"--address", "127.0.0.1", "--announce-port", "0", "--link-port", "0"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The simulator must not outlive a test that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (const std::string& setting : environment) {
        size_t eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
      }
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = Fd(in[1]);
    stdout_ = Fd(out[0]);
    signal(SIGPIPE, SIG_IGN);
  }

  ~SimulatorProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the listening line and reads the ports from it.
  bool WaitListening() {
    std::optional<json> e = WaitFor("listening");
    if (!e) return false;
    announcePort_ = (*e)["announce_port"].get<uint16_t>();
    linkPort_ = (*e)["link_port"].get<uint16_t>();
    listening_ = *e;
    return true;
  }
  uint16_t AnnouncePort() const { return announcePort_; }
  uint16_t LinkPort() const { return linkPort_; }
  const json& Listening() const { return listening_; }

  void Command(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(stdin_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next event (in order) that has "event" == name and passes `match`;
  // the events passed over stay in History().
  std::optional<json> WaitFor(const std::string& name,
                              const std::function<bool(const json&)>& match = nullptr) {
    for (;;) {
      while (next_ < history_.size()) {
        const json& e = history_[next_++];
        if (e.value("event", "") == name && (!match || match(e))) return e;
      }
      if (!ReadLine()) {
        ADD_FAILURE() << "no \"" << name << "\" event from zelvo-phone";
        return std::nullopt;
      }
    }
  }

  // Index in History() of the first event for which `match` holds, or -1.
  long IndexOf(const std::function<bool(const json&)>& match) const {
    for (size_t i = 0; i < history_.size(); ++i) {
      if (match(history_[i])) return static_cast<long>(i);
    }
    return -1;
  }
  const std::vector<json>& History() const { return history_; }

  // Waits for the process to end; its exit status (-1 on time-out).
  int WaitExit() {
    if (exited_) return exitCode_;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        while (ReadLine(0)) {
        }
        return exitCode_;
      }
      // Keep reading its output so it never blocks on a full pipe.
      if (!ReadLine(10)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int number) { kill(pid_, number); }

 private:
  // Reads until one more line is in history_; false on end of output or time-out.
  bool ReadLine(int timeoutMs = kTimeoutMs) {
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        json parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
        history_.push_back(parsed.is_discarded() ? json::object() : parsed);
        return true;
      }
      if (!WaitReadable(stdout_.get(), timeoutMs)) return false;
      char chunk[4096];
      ssize_t n = read(stdout_.get(), chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
  Fd stdin_, stdout_;
  std::string buffer_;
  std::vector<json> history_;
  size_t next_ = 0;
  uint16_t announcePort_ = 0, linkPort_ = 0;
  json listening_;
};

// The engine's end of a connection: a plain blocking TCP socket.
class EngineSocket {
 public:
  explicit EngineSocket(uint16_t port) {
    fd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  bool Connected() const { return connected_; }

  void Send(const Bytes& bytes) {
    ASSERT_EQ(send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Exactly `count` bytes; fewer when the connection ends or the time-out passes.
  Bytes Read(size_t count) {
    Bytes out(count);
    size_t got = 0;
    while (got < count && WaitReadable(fd_.get(), kTimeoutMs)) {
      ssize_t n = recv(fd_.get(), out.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // One whole message as the header frames it (a length of 4 or less is 4).
  Bytes ReadMessage() {
    Bytes m = Read(4);
    if (m.size() < 4) return m;
    size_t length = std::max<size_t>(4, link::HeaderLength(m.data()));
    Bytes rest = Read(length - 4);
    m.insert(m.end(), rest.begin(), rest.end());
    return m;
  }

  // Everything that arrives until the simulator closes; nullopt when it does
  // not close within the time-out.
  std::optional<Bytes> ReadUntilClosed() {
    Bytes out;
    for (;;) {
      if (!WaitReadable(fd_.get(), kTimeoutMs)) return std::nullopt;
      uint8_t chunk[4096];
      ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.insert(out.end(), chunk, chunk + n);
    }
  }

 private:
  Fd fd_;
  bool connected_ = false;
};

inline const char kTestId[] = "00112233445566778899aabbccddeeff";

// The 280-byte announcement of the phone kTestId, kind 3, named "Bench Phone".
inline Bytes TestAnnouncement() {
  Bytes a = {
      0x18, 0x01, 0x00, 0x01,                          // header: 280 bytes, type 0x01
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,  // id, bytes 0-7
      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,  // id, bytes 8-15
      0x03, 0x00,                                      // kind 3
      0x00, 0x00,                                      // unused uint16
      'B',  'e',  'n',  'c',  'h',  ' ',  'P',  'h',  'o', 'n', 'e',  // name
  };
  a.resize(280, 0x00);  // NUL padding to 256 name bytes
  return a;
}

inline const std::vector<std::string> kTestIdentity = {"--id", kTestId,  "--kind",
                                                       "3",    "--name", "Bench Phone"};

inline std::vector<std::string> With(std::vector<std::string> args,
                                     const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The default Hello: 640x480, 1280x720 and 1920x1080, all at 30 fps.
inline const Bytes kDefaultHello = {
    0x30, 0x00, 0x00, 0x0A,  // header: 48 bytes, type 0x0A
    0x00, 0x00, 0x00, 0x00,  // uint32 0
    0x03, 0x00, 0x00, 0x00,  // count 3
    0x80, 0x02, 0x00, 0x00, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41,  // 640x480 @30
    0x00, 0x05, 0x00, 0x00, 0xD0, 0x02, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41,  // 1280x720 @30
    0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x41,  // 1920x1080 @30
};

// A simulator per test, in fresh runtime and settings folders.
class SimulatorTest : public ::testing::Test {
 protected:
  // A simulator with the test identity and `args`, already listening.
  std::unique_ptr<SimulatorProcess> StartPhone(const std::vector<std::string>& args) {
    auto phone = std::make_unique<SimulatorProcess>(With(kTestIdentity, args));
    EXPECT_TRUE(phone->WaitListening());
    return phone;
  }

  // Connects to the link port and takes the announcement and (unless
  // `hello` is empty) the hello that open it.
  std::unique_ptr<EngineSocket> OpenLink(SimulatorProcess& phone,
                                         const Bytes& hello = kDefaultHello) {
    auto engine = std::make_unique<EngineSocket>(phone.LinkPort());
    EXPECT_TRUE(engine->Connected());
    EXPECT_EQ(engine->Read(280), TestAnnouncement());
    if (!hello.empty()) {
      EXPECT_EQ(engine->ReadMessage(), hello);
    }
    return engine;
  }

  zelvo::test::TestEnvironment environment_;
};

}  // namespace zelvo::phonetest
