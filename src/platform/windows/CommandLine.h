// Command lines for CreateProcess, quoted so that the standard parsing
// (CommandLineToArgvW, and the C runtime's start-up, which follows the same
// rules) gives back exactly the words given: a serial or a path with spaces,
// quotes or backslashes is always one argument. Windows half; any thread.
#pragma once

#include <string>
#include <vector>

namespace zelvo::platform {

// One argument after the first, quoted when it must be: empty, or holding a
// space, tab, line feed, vertical tab or double quote. Inside quotes a run
// of backslashes is doubled where a quote (or the closing quote) follows
// it, and a quote is escaped with a backslash; elsewhere backslashes stand
// as they are.
std::string QuoteArgument(const std::string& argument);

// The whole line: the program (quoted when it holds a space or tab; the
// first word is parsed without backslash escapes, so it cannot hold a
// quote), then each argument quoted as above, separated by single spaces.
// False (and `line` empty) when the program is empty or holds a quote.
bool BuildCommandLine(const std::vector<std::string>& argv, std::string* line);

}  // namespace zelvo::platform
