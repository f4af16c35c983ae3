#include "platform/windows/CommandLine.h"

namespace zelvo::platform {

std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote doubles, and the quote itself is escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  // Backslashes before the closing quote double, so it stays a closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

bool BuildCommandLine(const std::vector<std::string>& argv, std::string* line) {
  line->clear();
  if (argv.empty() || argv[0].empty() || argv[0].find('"') != std::string::npos) return false;
  const std::string& program = argv[0];
  if (program.find_first_of(" \t") != std::string::npos) {
    *line = "\"" + program + "\"";
  } else {
    *line = program;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    line->push_back(' ');
    line->append(QuoteArgument(argv[i]));
  }
  return true;
}

}  // namespace zelvo::platform
