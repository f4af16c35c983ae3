// `zelvo-devices grab CAMERA [--png FILE] [--raw FILE] [--wait-frames N]
// [--timeout-ms T]`: takes one frame from a running service's camera, as a
// program reading the camera sees it, and writes it as a PNG and/or as the
// bytes received. Runs on the process's main thread.
#pragma once

#include <string>
#include <vector>

namespace zelvo::devices {

// `words` are the arguments after "grab". Exit code 0 done (one line on
// stdout: width, height, format, sequence, bytes), 1 the service is not
// running, refused, gave no frame within the time-out, or a file could not be
// written, 2 bad usage; messages go to stderr as one line.
int GrabCommand(const std::vector<std::string>& words);

}  // namespace zelvo::devices
