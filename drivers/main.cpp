// zelvo-devices: the virtual camera and microphone device service, and the
// commands that talk to it.
#include <string>
#include <vector>

#include "Commands.h"
#include "DeviceServer.h"
#include "GrabCommand.h"
#include "RecordCommand.h"
#include "ServiceOptions.h"

namespace {

// Shown when no command is given and appended to the error for an unknown one; a new command needs
// its words here as well as a branch in main.
constexpr const char* kUsage =
    "usage: zelvo-devices serve [--output none|pipewire,v4l2loopback] [--v4l2-format "
    "WxH[:yuyv|i420][@fps]] [--node-linger MS] [options] | status [--json] | set-format "
    "CAMERA FORMAT | "
    "set-control CAMERA VALUE SWITCH | grab CAMERA [--png FILE] [--raw FILE] [--wait-frames N] "
    "[--timeout-ms T] | record MIC --seconds S --wav FILE";

}  // namespace

int main(int argc, char** argv) {
  using namespace zelvo::devices;
  if (argc < 2) return UsageError(kUsage);
  std::string command = argv[1];
  // With a command alone argc is 2, so both ends are argv + 2 and the list is empty; the check on
  // argc above keeps the range valid.
  std::vector<std::string> words(argv + 2, argv + argc);
  if (command == "serve") {
    std::string error;
    std::optional<ServiceOptions> options = ParseServiceOptions(words, &error);
    if (!options) return UsageError(error);
    // The server lives in this stack frame until Run returns, and Run's result becomes the exit
    // status.
    DeviceServer server(*options);
    return server.Run();
  }
  if (command == "status") return StatusCommand(words);
  if (command == "set-format") return SetFormatCommand(words);
  if (command == "set-control") return SetControlCommand(words);
  if (command == "grab") return GrabCommand(words);
  if (command == "record") return RecordCommand(words);
  return UsageError("unknown command " + command + "; " + kUsage);
}
