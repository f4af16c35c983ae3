// Command lines for CreateProcess: each table row's words quoted into one
// line, which the system's own parser (CommandLineToArgvW) must split into
// exactly the same words again.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/windows/CommandLine.h"

namespace zelvo::platform {
namespace {

// An empty result means the system could not parse the line. The first word follows other rules
// than the rest: in it a backslash does not escape a quote.
std::vector<std::string> SplitBySystem(const std::string& line) {
  std::wstring wide(line.begin(), line.end());  // the table is ASCII
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::string> out;
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    std::wstring w = words[i];
    out.emplace_back(w.begin(), w.end());
  }
  // The array and its strings are one allocation, so this single call frees them all; the words
  // were copied out before it.
  LocalFree(words);
  return out;
}

struct Case {
  const char* what;
  std::vector<std::string> argv;
  const char* line;
};

const Case kCases[] = {
    {"plain words stay as they are", {"adb", "devices"}, "adb devices"},
    {"a serial with a space is one argument",
     {"adb", "-s", "my phone", "get-state"},
     "adb -s \"my phone\" get-state"},
    {"a network serial",
     {"adb", "-s", "192.168.1.5:5555", "forward", "tcp:4600", "tcp:4697"},
     "adb -s 192.168.1.5:5555 forward tcp:4600 tcp:4697"},
    {"an empty argument survives", {"adb", "", "x"}, "adb \"\" x"},
    {"a tab quotes", {"p", "a\tb"}, "p \"a\tb\""},
    {"a quote inside is escaped", {"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
    {"a lone quote", {"p", "\""}, "p \"\\\"\""},
    {"backslashes without quotes stand", {"p", "C:\\path\\to"}, "p C:\\path\\to"},
    {"a trailing backslash in quotes doubles", {"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
    {"backslashes before a quote double and escape it", {"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
    {"two backslashes before a quote", {"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
    {"only backslashes with a space", {"p", "\\\\ \\\\"}, "p \"\\\\ \\\\\\\\\""},
    {"a line feed quotes", {"p", "a\nb"}, "p \"a\nb\""},
    {"a program with a space is quoted",
     {"C:\\Program Files\\adb.exe", "x y"},
     "\"C:\\Program Files\\adb.exe\" \"x y\""},
    {"a program alone", {"adb"}, "adb"},
    {"an injected second command stays an argument",
     {"adb", "-s", "x & del *", "get-state"},
     "adb -s \"x & del *\" get-state"},
};

TEST(CommandLineTest, QuotesSoThatTheSystemSplitsTheSameWords) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string line;
    ASSERT_TRUE(BuildCommandLine(c.argv, &line));
    // Checks the exact text as well as the round trip, since needless quoting would split back
    // correctly and go unnoticed.
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(SplitBySystem(line), c.argv);
  }
}

TEST(CommandLineTest, RefusesWhatTheFirstWordCannotCarry) {
  // No words at all, an empty program name, and a quote in the program name, which the first word
  // has no way to escape.
  const std::vector<std::vector<std::string>> refused = {{}, {""}, {"ad\"b", "x"}};
  for (const auto& argv : refused) {
    // Filled beforehand to show that a refusal clears the output and leaves no old line to be run.
    std::string line = "left over";
    EXPECT_FALSE(BuildCommandLine(argv, &line));
    EXPECT_TRUE(line.empty());
  }
}

}  // namespace
}  // namespace zelvo::platform
