// zelvo-host driven as a program against the real engine library, with no
// device service running: every open fails, which the host must report, and
// it must still take commands and shut down cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

const std::string kHost = ZELVO_BUILD_DIR "/bin/zelvo-host";
const std::string kLibrary = ZELVO_BUILD_DIR "/lib/libengine.so";

struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) close(*fd);
    delete fd;
  }
};
using Fd = std::unique_ptr<int, FdCloser>;
Fd MakeFd(int fd) {
  return Fd(new int(fd));
}

struct HostRun {
  bool timedOut = false;
  int exitCode = -1;  // -1 when the host did not exit normally
  std::string out, err;
};

// How to run the host: its arguments, what it gets on stdin, and whether to
// signal it once it printed a given text.
struct HostLaunch {
  explicit HostLaunch(std::vector<std::string> a) : args(std::move(a)) {}
  std::vector<std::string> args;
  std::string input;       // written to the host's stdin at once
  bool closeInput = true;  // false: stdin stays open until the host exits
  std::string signalWhen;  // send `signal` once stdout contains this
  int signal = 0;
  int timeoutSeconds = 60;  // generous: the host runs for seconds at most
};

// Runs zelvo-host in a child process that inherits this process's environment
// (the test's XDG folders) and collects what it prints.
HostRun RunHost(const HostLaunch& launch) {
  HostRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    run.err = "pipe failed";
    return run;
  }
  Fd inRead = MakeFd(in[0]), inWrite = MakeFd(in[1]);
  Fd outRead = MakeFd(out[0]), outWrite = MakeFd(out[1]);
  Fd errRead = MakeFd(err[0]), errWrite = MakeFd(err[1]);
  std::vector<std::string> args = launch.args;
  args.insert(args.begin(), kHost);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    run.err = "fork failed";
    return run;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(*inRead, STDIN_FILENO);
    dup2(*outWrite, STDOUT_FILENO);
    dup2(*errWrite, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  signal(SIGPIPE, SIG_IGN);  // a host that exits early must not kill the test
  for (size_t done = 0; done < launch.input.size();) {
    ssize_t n = write(*inWrite, launch.input.data() + done, launch.input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (launch.closeInput) inWrite.reset();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeoutSeconds);
  bool signalled = false;
  bool outOpen = true, errOpen = true;
  char buf[4096];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd p[2] = {{outOpen ? *outRead : -1, POLLIN, 0}, {errOpen ? *errRead : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (!signalled && launch.signal != 0 && !launch.signalWhen.empty() &&
        run.out.find(launch.signalWhen) != std::string::npos) {
      kill(pid, launch.signal);
      signalled = true;
    }
  }
  if (run.timedOut) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines starting with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

const char* const kNoEngineOpened =
    "error: no engine could be opened: is the device service (zelvo-devices serve, the "
    "zelvo-devices user service) running?\n";

// Without the device service no engine opens: the host says so in one line
// and, though it runs to its end, exits with 1.
TEST(Host, JsonRunWithoutDevicesReportsFailedOpensForBothEnginesAndStopsByItself) {
  TestEnvironment env;
  // No --lib: the host finds the library beside its own folder.
  HostRun run = RunHost(HostLaunch({"--json", "--engines", "2", "--seconds", "3", "--no-stdin"}));
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.err, kNoEngineOpened);

  std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"event\":\"") && line.ends_with("}")) << line;
  }
  // EOpen call n opens engine n - 1 and reports status 3 (open failed).
  for (auto [engine, call] : {std::pair{"0", "1"}, std::pair{"1", "2"}}) {
    std::string status = std::string("{\"event\":\"status\",\"engine\":") + engine + ",\"code\":";
    std::vector<std::string> statuses = LinesStartingWith(run.out, status);
    ASSERT_EQ(statuses.size(), 1u) << run.out;
    EXPECT_TRUE(statuses[0].starts_with(status + "3,\"t\":")) << statuses[0];
    std::string open =
        std::string("{\"event\":\"open\",\"call\":") + call + ",\"result\":" + engine + ",\"t\":";
    EXPECT_EQ(LinesStartingWith(run.out, open).size(), 1u) << run.out;
  }
  EXPECT_TRUE(lines.back().starts_with("{\"event\":\"stopped\",\"t\":")) << run.out;
  // The engine wrote its first failure into the test's settings folder: the
  // child ran in this test's environment.
  EXPECT_NE(ReadFileBytes(env.TrailFile()), "");
}

struct CommandCase {
  const char* name;
  bool quit;  // end with `quit` and keep stdin open; otherwise end of input stops the host
};

class HostCommands : public testing::TestWithParam<CommandCase> {};

TEST_P(HostCommands, RunsCommandsReportsBadOnesOnStderrAndStops) {
  TestEnvironment env;
  std::string input =
      "active 0\n"
      "blank 1\n"
      "allow 43 -1\n"  // only these phones by themselves, then any again
      "allow\n"
      "allow 43 4x\n"
      "# a comment, then an empty line\n"
      "\n"
      "fly 0\n"
      "button 0 seven 1\n"
      "blank 2\n"
      "active 0 1\n";
  if (GetParam().quit) input += "quit\nalso-unknown\n";  // nothing after quit runs
  HostLaunch launch({"--lib", kLibrary, "--engines", "1"});
  launch.input = input;
  launch.closeInput = !GetParam().quit;
  HostRun run = RunHost(launch);
  ASSERT_FALSE(run.timedOut) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.err;  // no engine could be opened
  EXPECT_EQ(run.out,
            "engine 0: status 3 (open failed)\n"
            "open 1: engine 0\n"
            "stopped\n");
  EXPECT_EQ(run.err, std::string(kNoEngineOpened) +
                         "error: allow: \"4x\" is not a phone key\n"
                         "error: unknown command \"fly\"\n"
                         "error: button: \"seven\" is not a control number\n"
                         "error: blank: \"2\" is not 0 or 1\n"
                         "error: active takes ENGINE\n");
}

std::string CaseName(const testing::TestParamInfo<CommandCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Ends, HostCommands,
                         testing::Values(CommandCase{"Quit", true},
                                         CommandCase{"EndOfInput", false}),
                         CaseName);

TEST(Host, StopsOnSigtermOrSigintAfterTheEnginesOpened) {
  TestEnvironment env;
  for (int sig : {SIGTERM, SIGINT}) {
    HostLaunch launch({"--lib", kLibrary, "--engines", "2", "--no-stdin"});
    launch.signalWhen = "open 2:";
    launch.signal = sig;
    HostRun run = RunHost(launch);
    ASSERT_FALSE(run.timedOut) << "signal " << sig << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;  // no engine could be opened
    EXPECT_EQ(run.err, kNoEngineOpened);
    EXPECT_EQ(run.out,
              "engine 0: status 3 (open failed)\n"
              "open 1: engine 0\n"
              "engine 1: status 3 (open failed)\n"
              "open 2: engine 1\n"
              "stopped\n");
  }
}

TEST(Host, MissingLibraryOrControlExportFailsWithOneLine) {
  TestEnvironment env;
  struct Case {
    std::string lib;
    std::string message;  // the start of the one stderr line
  };
  // libm is a real library without any engine export.
  for (const Case& c :
       {Case{ZELVO_BUILD_DIR "/lib/no-such-engine.so", "error: cannot load the engine library: "},
        Case{"libm.so.6",
             "error: libm.so.6 lacks the engine export(s) EInitialize, "
             "EUninitialize, EOpen"}}) {
    HostRun run = RunHost(HostLaunch({"--lib", c.lib, "--no-stdin", "--seconds", "1"}));
    ASSERT_FALSE(run.timedOut) << c.lib;
    EXPECT_EQ(run.exitCode, 1) << c.lib;
    EXPECT_EQ(run.out, "") << c.lib;
    EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
    EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  }
}

TEST(Host, BadOptionsAreRefusedBeforeAnythingIsLoaded) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--engines", "two"}, {"--seconds", "-1"}, {"--open"}, {"--allow"}, {"--frobnicate"}}) {
    HostRun run = RunHost(HostLaunch(args));
    ASSERT_FALSE(run.timedOut) << args[0];
    EXPECT_EQ(run.exitCode, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  }
}

}  // namespace
}  // namespace zelvo::test
