// The doctor: what a phone needs to show up on this computer, checked one by
// one. Each check has a verdict: "ok", "note" (an optional part is missing;
// the text says what it is for) or "fix" (something the user needs is
// broken; the text says what to do). `zelvo-host --doctor` prints them and
// the daemon's Diagnose() returns them; both run RunDoctorChecks.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "EngineHostReader.h"
#include "PortalPermissions.h"

namespace zelvo::host {

enum class Verdict { kOk, kNote, kFix };

// "ok", "note" or "fix".
const char* VerdictName(Verdict verdict);

struct DoctorCheck {
  std::string name;  // what was checked, e.g. "device service"
  Verdict verdict = Verdict::kFix;
  std::string text;  // what was found and, for a note or a fix, what to do
  bool operator==(const DoctorCheck&) const = default;
};

struct DoctorSettings {
  // How long the announcement check listens for phones when no engine lists
  // one already.
  double listenSeconds = 3;
};

// Runs every check in turn, calling `each` (when set) with each check as it
// is made. Blocks for up to settings.listenSeconds plus a few seconds per
// program it asks (zelvo-devices, adb) and the bus calls: run it where that
// wait holds nothing else up. Any one thread at a time.
std::vector<DoctorCheck> RunDoctorChecks(const DoctorSettings& settings, EngineHostReader& host,
                                         const std::function<void(const DoctorCheck&)>& each = {});

// "verdict: name: text".
std::string DoctorLineText(const DoctorCheck& check);

// 1 when any check says fix, else 0.
int DoctorExitCode(const std::vector<DoctorCheck>& checks);

// --doctor: prints each line to `out` as it comes; returns the exit code.
int RunDoctor(const DoctorSettings& settings, EngineHostReader& host, FILE* out);

// ---- the pure pieces, for tests ----

// What `zelvo-devices status --json` said.
struct ServiceStatus {
  bool running = false;
  std::string failure;  // when not running: its output's first line
  size_t cameras = 0, microphones = 0, attached = 0;
  std::vector<std::string> outputs;  // each output named once, "none" left out
  // Of those, the ones no device is published through yet (PipeWire not
  // connected, no v4l2loopback device written): they wait for their daemon
  // or devices.
  std::vector<std::string> waiting;
};
ServiceStatus ParseServiceStatus(const std::string& output);

// The device service and its outputs.
std::vector<DoctorCheck> DeviceServiceChecks(const ServiceStatus& service);

// The engine host: running, its engines, the cameras it feeds.
DoctorCheck EngineHostCheck(const HostReport& host, const ServiceStatus& service);

// The adb check from `adb devices` output.
DoctorCheck AdbDevicesCheck(const std::string& output);

// The camera permission of the desktop portal.
DoctorCheck CameraPermissionCheck(const CameraPermissions& permissions);

// The first phone any engine lists, as "engine N lists "NAME""; empty when none.
std::string ListedPhone(const HostReport& host);

}  // namespace zelvo::host
