// `zelvo-devices record MIC --seconds S --wav FILE`: records what a program
// reading a running service's microphone hears from now for S seconds of
// wall time, as a 48 kHz mono 16-bit WAV file of exactly S × 48,000 samples.
// Runs on the process's main thread.
#pragma once

#include <string>
#include <vector>

namespace zelvo::devices {

// `words` are the arguments after "record". Exit code 0 done (one line on
// stdout: the samples in the file, how many of them carried written sound,
// their peak level), 1 the service is not running, refused or went away, or
// the file could not be written, 2 bad usage; messages go to stderr as one line.
int RecordCommand(const std::vector<std::string>& words);

}  // namespace zelvo::devices
