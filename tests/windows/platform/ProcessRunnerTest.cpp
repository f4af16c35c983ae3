// Child processes through CreateProcessA under Wine: the arguments arrive
// as given, both output streams are captured, a missing program and a
// program that outlives its time are told apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ChildPrograms.h"
#include "platform/ProcessRunner.h"

namespace zelvo::platform {
namespace {

// Each test hands ProcessRunner::Run an argument list and checks the outcome and captured text of
// the child. Most put Echo() first, so the child is the echo program beside the test; EchoLines
// then works out on its own what that child must print for the remaining arguments.
std::string Echo() {
  return test::ProgramBesideThisOne("win_echo_arguments.exe");
}

// What the echo program writes for these arguments.
std::string EchoLines(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) {
    out += "arg:";
    for (unsigned char c : a) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      out += hex;
    }
    // The child ends its lines with \n on a text-mode stream, which the C runtime writes as CR LF.
    // The arguments "" and "x" thus give "arg:\r\narg:78\r\n".
    out += "\r\n";
  }
  return out;
}

const auto kKeep = [] { return true; };

TEST(ProcessRunnerTest, EveryArgumentArrivesWhole) {
  // The hard cases for quoting: empty arguments at both ends, embedded quotes, and a path with
  // spaces ending in a backslash, which, if not doubled, would escape the closing quote and
  // swallow the next argument.
  const std::vector<std::vector<std::string>> table = {
      {"devices"},
      {"-s", "phone with spaces", "forward", "tcp:4600", "tcp:4697"},
      {"-s", "quote\"d", "x"},
      {"", "between", ""},
      {"C:\\dir with space\\", "a\\\\\"b", "\\\\server\\share"},
      {"x & echo injected", "|", ">out.txt"},
  };
  for (const auto& arguments : table) {
    std::vector<std::string> argv{Echo()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessRunner::Result r = ProcessRunner::Run(argv, 30000, kKeep);
    ASSERT_EQ(r.outcome, ProcessRunner::Outcome::kFinished);
    EXPECT_EQ(r.output, EchoLines(arguments));
  }
}

TEST(ProcessRunnerTest, StandardErrorSharesThePipe) {
  ProcessRunner::Result r = ProcessRunner::Run({Echo(), "--stderr", "adb: oops"}, 30000, kKeep);
  ASSERT_EQ(r.outcome, ProcessRunner::Outcome::kFinished);
  EXPECT_EQ(r.output, "adb: oops");
}

TEST(ProcessRunnerTest, OutputAfterReadingStopsIsDropped) {
  // A callback that returns false ends the reading, not the child, so the outcome is still
  // kFinished.
  ProcessRunner::Result r = ProcessRunner::Run({Echo(), "one", "two"}, 30000, [] { return false; });
  EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kFinished);
  EXPECT_EQ(r.output, "");
}

TEST(ProcessRunnerTest, AMissingProgramIsNotStartedWithTheSystemError) {
  ProcessRunner::Result r = ProcessRunner::Run({"zelvo-no-such-program", "devices"}, 5000, kKeep);
  EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kNotStarted);
  EXPECT_EQ(r.error, 2);  // ERROR_FILE_NOT_FOUND, which the trail records as mc.2
  r = ProcessRunner::Run({}, 5000, kKeep);
  EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kNotStarted);
}

TEST(ProcessRunnerTest, AProgramStillRunningAtTheLimitIsKilled) {
  ProcessRunner::Result r = ProcessRunner::Run({Echo(), "--sleep", "120000"}, 500, kKeep);
  EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kKilled);
}

}  // namespace
}  // namespace zelvo::platform
