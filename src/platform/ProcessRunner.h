// Runs an outside program as a child process with its output captured: the
// program is looked up on PATH and given an argument vector (never a shell
// command line), its standard output and standard error share one pipe, and
// its standard input is /dev/null. On Windows only PATH's folders given by
// full path count (never the host's own or the current folder), and the
// child inherits its pipe and no other handle of the host.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zelvo::platform {

class ProcessRunner {
 public:
  enum class Outcome {
    kFinished,    // the program ended within the time limit
    kKilled,      // it was still running at the limit: its process group was killed
    kNoPipe,      // the pipe could not be made; `error` holds the errno
    kNotStarted,  // the program could not be started; `error` holds the errno (ENOENT: not found)
  };

  struct Result {
    Outcome outcome = Outcome::kNotStarted;
    int error = 0;
    std::string output;  // what was read while `keepReading` held
  };

  // Caller's thread; blocks for at most about `timeoutMs` from the start.
  // `argv[0]` names the program. Output is appended while `keepReading()`
  // returns true (asked at least every 100 ms); afterwards it is read and
  // dropped, so the program never blocks on a full pipe. A program still
  // running at the limit is killed, with every process it started in its
  // group, and reaped.
  static Result Run(const std::vector<std::string>& argv, int timeoutMs,
                    const std::function<bool()>& keepReading);
};

}  // namespace zelvo::platform
