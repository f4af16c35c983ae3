// zelvo-host --doctor: what a phone needs to show up on this computer,
// checked one by one, each printed as one line "ok: ..." or "fix: ...".
// Runs on the main thread on its own: no engine is loaded.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "HostOptions.h"

namespace zelvo::host {

struct DoctorLine {
  bool ok = false;
  std::string check;  // what was checked, e.g. "device service"
  std::string text;   // what was found and, for a fix, what to do
};

// Runs every check (listening for phone announcements for
// options.listenSeconds), handing each line to `each` as it comes. Any
// thread: it touches no engine.
void RunDoctorChecks(const HostOptions& options,
                     const std::function<void(const DoctorLine&)>& each);

// Runs every check (listening for phone announcements for
// options.listenSeconds) and prints the lines to `out` as they come.
// Returns the exit code: 0 when every line is ok, else 1.
int RunDoctor(const HostOptions& options, FILE* out);

// The lines of the device service check, from what `zelvo-devices status
// --json` printed (its JSON answer, or why it failed). Pure; for tests.
std::vector<DoctorLine> DeviceServiceLines(const std::string& output);

// The adb check from `adb devices` output. Pure; for tests.
DoctorLine AdbDevicesLine(const std::string& output);

}  // namespace zelvo::host
