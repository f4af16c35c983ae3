// The subcommands that talk to a running service over its control socket:
// status, set-format, set-control. Each returns the process's exit code:
// 0 done, 1 the service is not running (or refused), 2 bad usage; messages
// go to stderr as one line.
#pragma once

#include <string>
#include <vector>

namespace zelvo::devices {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotRunning = 1;
inline constexpr int kExitUsage = 2;

// `words` are the arguments after the subcommand's name.
int StatusCommand(const std::vector<std::string>& words);
int SetFormatCommand(const std::vector<std::string>& words);
int SetControlCommand(const std::vector<std::string>& words);

// A usage message on stderr; returns kExitUsage.
int UsageError(const std::string& message);

}  // namespace zelvo::devices
