// zelvo-devices: the virtual camera and microphone device service, and the
// commands that talk to it.
#include <cstdio>
#include <string>
#include <vector>

#include "DeviceServer.h"
#include "ServiceOptions.h"
#include "commands/Commands.h"
#include "commands/GrabCommand.h"
#include "commands/RecordCommand.h"

namespace {

// Kept to one line without a newline at its end, because it also closes the unknown-command
// message in main.
constexpr const char* kUsage =
    "usage: zelvo-devices serve [--output none|pipewire,v4l2loopback] [--v4l2-format "
    "WxH[:yuyv|i420][@fps]] [--node-linger MS] [options] | status [--json] | set-format "
    "CAMERA FORMAT | "
    "set-control CAMERA VALUE SWITCH | grab CAMERA [--png FILE] [--raw FILE] [--wait-frames N] "
    "[--timeout-ms T] | record MIC --seconds S --wav FILE; zelvo-devices --help says more";

// The text starts right after the opening parenthesis, since a line break there would be printed
// as an empty first line.
constexpr const char* kHelp = R"(Usage: zelvo-devices COMMAND [OPTION...]

The virtual cameras "Zelvo Webcam" (to "#4") and microphones "Zelvo Webcam
Audio" (to "#4") that the engine feeds, and the commands that look at them.
A CAMERA or MIC is its index 0..3 or its exact name.

Commands:
  serve                 run the service (what zelvo-devices.service runs)
    --output none|pipewire|v4l2loopback|pipewire,v4l2loopback
                        where the devices are published; by default both,
                        each waiting for PipeWire or for the v4l2loopback
                        devices to appear
    --v4l2-format WxH[:yuyv|i420][@fps]
                        what the v4l2loopback devices are written in
                        (default 1280x720:yuyv@30)
    --v4l2-root DIR     the folder holding sys/ and dev/ (default /)
    --format WxH:PIXEL:FPS
                        the cameras' format until a program asks for another
    --node-linger MS    how long a device's PipeWire node stays after its
                        engine went (default 10000)
    --without cameras|microphones
                        serve only the other kind
    --events FILE       append one JSON line per device event to FILE
    --no-format, --no-shared-frames, --no-modes, --no-take-back
                        behave as an older service (for the engine's tests)
  status [--json]       frames and bytes each device received
  set-format CAMERA FORMAT
                        act as a program that wants FORMAT from CAMERA
  set-control CAMERA VALUE SWITCH
                        send a control value to the engine of CAMERA
  grab CAMERA [--png FILE] [--raw FILE] [--wait-frames N] [--timeout-ms T]
                        write the camera's next picture
  record MIC --seconds S --wav FILE
                        record the microphone

  -h, --help            print this help and exit
  -V, --version         print the version and exit

Exit status: 0 on success, 1 when the service fails or is not running,
2 for a command line it does not understand.
See zelvo-devices(1).
)";

}  // namespace

// Answers help and version requests first, then hands the words after the command to that
// command's function, whose result becomes the process's exit code.
int main(int argc, char** argv) {
  using namespace zelvo::devices;
  // Everything below relies on this check: `argv[1]` exists, and with no further arguments `words`
  // is simply empty.
  if (argc < 2) return UsageError(kUsage);
  std::string command = argv[1];
  std::vector<std::string> words(argv + 2, argv + argc);
  // The long name counts as the command or as a later word up to a `--`; the short name counts
  // only as the command. So `grab --help` prints the help, while `grab -h` and `grab -- --help` go
  // to GrabCommand.
  auto asks = [&](const char* longName, const char* shortName) {
    if (command == longName || command == shortName) return true;
    for (const std::string& word : words) {
      if (word == "--") break;
      if (word == longName) return true;
    }
    return false;
  };
  // Asked before any command parses its words, so `serve --help` prints the help without starting
  // a service, even beside options that would be refused. Being first, it also wins over the
  // version: `--version --help` prints the help.
  if (asks("--help", "-h")) {
    fputs(kHelp, stdout);
    return 0;
  }
  if (asks("--version", "-V")) {
    printf("zelvo-devices %s\n", ZELVO_VERSION);
    return 0;
  }
  if (command == "serve") {
    std::string error;
    // An empty result means the words were refused, and `error` then holds the message for
    // UsageError; no server is made in that case.
    std::optional<ServiceOptions> options = ParseServiceOptions(words, &error);
    if (!options) return UsageError(error);
    DeviceServer server(*options);
    // The service lives inside this call: `server` is a local, destroyed as main returns, after
    // Run has given the exit code.
    return server.Run();
  }
  if (command == "status") return StatusCommand(words);
  if (command == "set-format") return SetFormatCommand(words);
  if (command == "set-control") return SetControlCommand(words);
  if (command == "grab") return GrabCommand(words);
  if (command == "record") return RecordCommand(words);
  // Reached only when no name above matched, since each branch returns. A new command needs its
  // branch before this line, and its words in both kUsage and kHelp.
  return UsageError("unknown command " + command + "; " + kUsage);
}
