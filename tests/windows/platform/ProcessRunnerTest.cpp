// Child processes through CreateProcessA under Wine: the arguments arrive
// as given, both output streams are captured, a missing program and a
// program that outlives its time are told apart.
#include <gtest/gtest.h>
#include <windows.h>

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

// The folder of this test program, and a fresh folder of the test's own.
std::string OwnFolder() {
  std::string echo = Echo();
  return echo.substr(0, echo.find_last_of("\\/"));
}

class ProcessRunnerFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    scratch_ = std::string(temp) + "zelvo-runner-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(scratch_.c_str(), nullptr));
    GetCurrentDirectoryA(MAX_PATH, temp);
    oldFolder_ = temp;
    DWORD n = GetEnvironmentVariableA("PATH", temp, MAX_PATH);
    oldPath_ = std::string(temp, n < MAX_PATH ? n : 0);
  }
  void TearDown() override {
    SetCurrentDirectoryA(oldFolder_.c_str());
    SetEnvironmentVariableA("PATH", oldPath_.c_str());
    DeleteFileA((scratch_ + "\\adb.exe").c_str());
    RemoveDirectoryA(scratch_.c_str());
  }
  std::string scratch_, oldFolder_, oldPath_;
};

// A program of the name in the current folder, in the host's own folder or
// behind a relative PATH entry is never run: only PATH's folders given by
// full path count. The same file is run once its folder is on PATH.
TEST_F(ProcessRunnerFolders, AProgramIsFoundOnlyInPathFoldersGivenByFullPath) {
  ASSERT_TRUE(CopyFileA(Echo().c_str(), (scratch_ + "\\adb.exe").c_str(), FALSE));
  ASSERT_TRUE(SetCurrentDirectoryA(scratch_.c_str()));
  const std::string system = "C:\\windows\\system32";
  struct Case {
    const char* program;
    std::string path;
    bool runs;
  };
  for (const Case& c :
       {Case{"adb", system, false}, Case{"adb", ".;" + system, false},
        Case{"adb", ";" + system, false}, Case{"win_echo_arguments", system, false},
        Case{"adb", system + ";" + scratch_, true}, Case{"adb.exe", "\"" + scratch_ + "\"", true},
        Case{"win_echo_arguments", OwnFolder(), true}}) {
    SCOPED_TRACE(std::string(c.program) + " with PATH " + c.path);
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", c.path.c_str()));
    ProcessRunner::Result r = ProcessRunner::Run({c.program, "x"}, 30000, kKeep);
    if (c.runs) {
      EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kFinished);
      EXPECT_EQ(r.output, EchoLines({"x"}));
    } else {
      EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kNotStarted);
      EXPECT_EQ(r.error, 2);
    }
  }
}

// The child inherits its pipe and nothing else of the host's, not even a
// handle the host made inheritable: signalling that handle's value in the
// child does not reach the host's event.
TEST(ProcessRunnerTest, TheChildInheritsNoHandleButItsPipe) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  char value[32];
  std::snprintf(value, sizeof value, "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(event)));
  ProcessRunner::Result r = ProcessRunner::Run({Echo(), "--signal", value}, 30000, kKeep);
  ASSERT_EQ(r.outcome, ProcessRunner::Outcome::kFinished);
  EXPECT_EQ(r.output, "not set");
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(event);
}

TEST(ProcessRunnerTest, AProgramStillRunningAtTheLimitIsKilled) {
  ProcessRunner::Result r = ProcessRunner::Run({Echo(), "--sleep", "120000"}, 500, kKeep);
  EXPECT_EQ(r.outcome, ProcessRunner::Outcome::kKilled);
}

}  // namespace
}  // namespace zelvo::platform
