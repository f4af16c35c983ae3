// Test support under Wine: runs the test capture driver (TestCaptureDriver.c,
// built next to the test program) as a kernel driver service that Wine's
// winedevice.exe loads, and registers capture-category monikers that point
// at its devices, so DirectShow's device enumerator finds them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TestDeviceProtocol.h"

namespace zelvo::test {

// The test's own monikers are subkeys of the capture category's instance
// key named with this prefix; anything else there is left alone.
inline constexpr wchar_t kMonikerPrefix[] = L"ZelvoTest-";

struct TestMoniker {
  std::wstring friendlyName;
  std::wstring devicePath;  // empty: the moniker has no "DevicePath"
};

// Replaces the test's monikers with these, in this enumeration order.
void RegisterMonikers(const std::vector<TestMoniker>& monikers);
void RemoveMonikers();

// \\.\ZelvoTestCamera<index> or \\.\ZelvoTestMicrophone<index>.
std::wstring TestDevicePath(bool camera, int index);

// The driver service while it lives: installed and started on construction
// (an earlier run's leftover is removed first), stopped and deleted after.
class TestCaptureDriver {
 public:
  TestCaptureDriver();
  ~TestCaptureDriver();
  TestCaptureDriver(const TestCaptureDriver&) = delete;
  TestCaptureDriver& operator=(const TestCaptureDriver&) = delete;

  // Empty when the driver runs; else what went wrong.
  const std::string& Error() const { return error_; }

 private:
  std::string error_;
};

// Test-only calls on a device, each on a handle of its own.
bool ConfigureDevice(bool camera, int index, const ZelvoTestAnswers& answers);
bool ReportDevice(bool camera, int index, ZelvoTestReport* report);
// Answers as the driver starts: generation 100, 640 x 480 RGB24, microphone status 1.
ZelvoTestAnswers DefaultAnswers();
// Every device back to DefaultAnswers, counts cleared.
bool ResetDevices();

}  // namespace zelvo::test
