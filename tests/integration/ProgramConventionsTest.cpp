// The three programs as a user meets them on the command line: --help and
// --version answer on stdout and exit 0, a command line they refuse gets one
// line on stderr naming what is wrong and exit code 2, and the service's
// fault switches are refused unless the tests' environment switch is set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

const std::string kBin = ZELVO_BUILD_DIR "/bin/";

struct Answer {
  std::string program;
  std::vector<std::string> args;
  bool help;  // the help text; else the version line
};

// "Usage: ..." naming -h, --help and -V, --version.
bool IsHelp(const std::string& out) {
  return out.starts_with("Usage: ") && out.find("-h, --help") != std::string::npos &&
         out.find("-V, --version") != std::string::npos;
}

// "PROGRAM MAJOR.MINOR.PATCH\n", nothing else.
bool IsVersion(const std::string& out, const std::string& program) {
  if (!out.starts_with(program + " ") || !out.ends_with("\n")) return false;
  std::string version = out.substr(program.size() + 1, out.size() - program.size() - 2);
  int dots = 0;
  for (char c : version) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 2 && !version.starts_with(".") && !version.ends_with(".") &&
         version.find("..") == std::string::npos;
}

TEST(ProgramConventions, HelpAndVersionAnswerOnStdoutAndExitZero) {
  TestEnvironment environment;  // no service of the machine's is reached
  const bool help = true, version = false;
  for (const Answer& a : std::vector<Answer>{
           {"zelvo-devices", {"--help"}, help},
           {"zelvo-devices", {"-h"}, help},
           {"zelvo-devices", {"serve", "--help"}, help},
           {"zelvo-devices", {"grab", "0", "--help"}, help},
           {"zelvo-devices", {"--version"}, version},
           {"zelvo-devices", {"-V"}, version},
           {"zelvo-phone", {"--help"}, help},
           {"zelvo-phone", {"-h"}, help},
           {"zelvo-phone", {"--version"}, version},
           {"zelvo-phone", {"--name", "X", "-V"}, version},
           {"zelvo-host", {"--help"}, help},
           {"zelvo-host", {"-h"}, help},
           {"zelvo-host", {"--version"}, version},
           {"zelvo-host", {"-V"}, version},
       }) {
    CommandResult r = RunProgram(kBin + a.program, a.args);
    std::string what = a.program + " " + testing::PrintToString(a.args);
    EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    EXPECT_TRUE(a.help ? IsHelp(r.out) : IsVersion(r.out, a.program)) << what << "\n" << r.out;
    EXPECT_EQ(r.err, "") << what;
  }
}

struct Refusal {
  std::string program;
  std::vector<std::string> args;
  std::string line;  // the one line on stderr
};

TEST(ProgramConventions, ARefusedCommandLineSaysWhyInOneLineAndExitsTwo) {
  TestEnvironment environment;
  for (const Refusal& c : std::vector<Refusal>{
           {"zelvo-devices", {"serve", "--bogus"}, "zelvo-devices: serve has no option --bogus"},
           // The tests' fault switches are not the shipped program's options.
           {"zelvo-devices",
            {"serve", "--generation", "3"},
            "zelvo-devices: serve has no option --generation"},
           {"zelvo-devices",
            {"serve", "--unopenable-first"},
            "zelvo-devices: serve has no option --unopenable-first"},
           {"zelvo-devices", {"serve", "--output"}, "zelvo-devices: --output needs a value"},
           {"zelvo-devices",
            {"serve", "--no-format=1"},
            "zelvo-devices: --no-format takes no value"},
           {"zelvo-devices",
            {"serve", "--output=v4l2"},
            "zelvo-devices: bad value for --output: v4l2"},
           {"zelvo-devices", {"serve", "extra"}, "zelvo-devices: serve takes no operand: extra"},
           {"zelvo-devices",
            {"grab", "0", "--png=a.png", "--png", "b.png"},
            "zelvo-devices: --png is given twice"},
           {"zelvo-devices",
            {"record", "0", "--seconds", "1", "--wav"},
            "zelvo-devices: --wav needs a value"},
           {"zelvo-phone", {"--bogus"}, "zelvo-phone: unknown option --bogus (see --help)"},
           {"zelvo-phone", {"extra"}, "zelvo-phone: unexpected argument extra (see --help)"},
           {"zelvo-phone", {"--name"}, "zelvo-phone: --name needs a value (see --help)"},
           {"zelvo-phone", {"--dnssd=yes"}, "zelvo-phone: --dnssd takes no value (see --help)"},
           // The engine builds one to four engines: nothing else runs as something else.
           {"zelvo-host",
            {"--engines", "9"},
            "error: --engines needs a count from 1 to 4, not \"9\""},
           {"zelvo-host",
            {"--engines", "0"},
            "error: --engines needs a count from 1 to 4, not \"0\""},
           {"zelvo-host",
            {"--engines=-1"},
            "error: --engines needs a count from 1 to 4, not \"-1\""},
           {"zelvo-host", {"--engines"}, "error: --engines needs a value"},
           {"zelvo-host", {"--json=1"}, "error: --json takes no value"},
           {"zelvo-host", {"--bogus"}, "error: unknown option --bogus (see --help)"},
           {"zelvo-host", {"extra"}, "error: unexpected argument extra (see --help)"},
       }) {
    CommandResult r = RunProgram(kBin + c.program, c.args);
    std::string what = c.program + " " + testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, 2) << what;
    EXPECT_EQ(r.err, c.line + "\n") << what;
    // The simulator's stdout is its event log, which records the error too.
    if (c.program != "zelvo-phone") {
      EXPECT_EQ(r.out, "") << what;
    }
  }
}

// With the switch the tests set, the service takes its fault switches.
TEST(ProgramConventions, TheServiceTakesItsFaultSwitchesOnlyWithTheTestSwitch) {
  DeviceService service({"--unopenable-first"});
  ASSERT_TRUE(service.Ready()) << service.Failure();
  // The directory names camera 0 twice: first where nothing listens.
  std::string directory = ReadFileBytes(service.DirectoryFile());
  std::string first = directory.substr(0, directory.find('\n'));
  std::string rest = directory.substr(first.size() + 1);
  std::string second = rest.substr(0, rest.find('\n'));
  EXPECT_TRUE(first.starts_with("Zelvo Webcam\t")) << directory;
  EXPECT_TRUE(second.starts_with("Zelvo Webcam\t")) << directory;
  EXPECT_NE(first, second) << directory;
}

}  // namespace
}  // namespace zelvo::test
