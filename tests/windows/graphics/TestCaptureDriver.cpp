/*
 * Installs the test driver as a kernel service, registers the capture monikers that lead to its
 * devices, and talks to those devices from the test. A TestCaptureDriver object must live, with an
 * empty Error(), before the device calls can work; its destructor takes away monikers and service
 * together. ConfigureDevice, ReportDevice and ResetDevices all go through Call, which opens a
 * device by the name TestDevicePath builds. The monikers live in the registry apart from the
 * service, so they can be replaced while the driver runs.
 */
#include "TestCaptureDriver.h"

#include <cstring>

namespace zelvo::test {

namespace {

constexpr wchar_t kServiceName[] = L"ZelvoTestCapture";
constexpr wchar_t kDriverFile[] = L"zelvo-test-capture.sys";
// The video and audio capture category's instance key.
constexpr wchar_t kInstanceKey[] = L"CLSID\\{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\Instance";

std::wstring BesideThisProgram(const wchar_t* file) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring full(path, length);
  return full.substr(0, full.find_last_of(L"\\/") + 1) + file;
}

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The size is in bytes and includes the terminating zero, as REG_SZ requires: two characters
  // make 6 bytes.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void StopAndDelete(SC_HANDLE manager) {
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) return;
  SERVICE_STATUS status{};
  // The result is ignored because the service may not be running; it is deleted either way.
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  DeleteService(service);
  CloseServiceHandle(service);
}

// False means either that the device could not be opened or that the driver refused the call. The
// number of bytes returned is not passed on.
bool Call(bool camera, int index, DWORD code, const void* in, DWORD inSize, void* out,
          DWORD outSize) {
  HANDLE h = CreateFileW(TestDevicePath(camera, index).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

}  // namespace

void RemoveMonikers() {
  HKEY instances = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kInstanceKey, 0, KEY_ALL_ACCESS, &instances) !=
      ERROR_SUCCESS) {
    return;
  }
  // Names are gathered first and deleted afterwards, because deleting a key during the enumeration
  // would shift the indexes and skip others.
  std::vector<std::wstring> ours;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Set again each round, since RegEnumKeyExW replaces it with the length of the name it found.
    DWORD length = 256;
    if (RegEnumKeyExW(instances, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    if (std::wcsncmp(name, kMonikerPrefix, std::wcslen(kMonikerPrefix)) == 0) ours.push_back(name);
  }
  for (const std::wstring& key : ours) RegDeleteKeyW(instances, key.c_str());
  RegCloseKey(instances);
}

void RegisterMonikers(const std::vector<TestMoniker>& monikers) {
  RemoveMonikers();
  for (size_t i = 0; i < monikers.size(); ++i) {
    wchar_t number[8];
    // The zero padding keeps the names in list order when sorted as text, 02 before 10, for up to
    // 100 monikers.
    wsprintfW(number, L"%02u", static_cast<unsigned>(i));
    std::wstring path = std::wstring(kInstanceKey) + L"\\" + kMonikerPrefix + number;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      continue;
    }
    SetText(key, L"FriendlyName", monikers[i].friendlyName);
    if (!monikers[i].devicePath.empty()) SetText(key, L"DevicePath", monikers[i].devicePath);
    RegCloseKey(key);
  }
}

std::wstring TestDevicePath(bool camera, int index) {
  return std::wstring(L"\\\\.\\ZelvoTest") + (camera ? L"Camera" : L"Microphone") +
         static_cast<wchar_t>(L'0' + index);
}

TestCaptureDriver::TestCaptureDriver() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    error_ = "no service manager";
    return;
  }
  StopAndDelete(manager);
  std::wstring driver = BesideThisProgram(kDriverFile);
  SC_HANDLE service =
      CreateServiceW(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, driver.c_str(), nullptr, nullptr,
                     nullptr, nullptr, nullptr);
  if (service == nullptr) {
    error_ = "CreateService failed: " + std::to_string(GetLastError());
  } else {
    // If the start fails the service stays installed until the destructor, or the next run's
    // constructor, deletes it.
    if (!StartServiceW(service, 0, nullptr)) {
      error_ = "StartService failed: " + std::to_string(GetLastError());
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

TestCaptureDriver::~TestCaptureDriver() {
  RemoveMonikers();
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  StopAndDelete(manager);
  CloseServiceHandle(manager);
}

// Holds the same values as Defaults in TestCaptureDriver.c; change both together, or a reset
// device will differ from a freshly started one.
ZelvoTestAnswers DefaultAnswers() {
  ZelvoTestAnswers a{};
  a.status[0] = 100;
  a.status[1] = 640;
  a.status[2] = 480;
  a.status[3] = 1;
  a.microphoneStatus = 1;
  a.replyBytes = 28;
  return a;
}

bool ConfigureDevice(bool camera, int index, const ZelvoTestAnswers& answers) {
  return Call(camera, index, ZELVO_TEST_CONFIGURE, &answers, sizeof answers, nullptr, 0);
}

bool ReportDevice(bool camera, int index, ZelvoTestReport* report) {
  // Cleared first, so a failed call leaves zeros and not an earlier report.
  std::memset(report, 0, sizeof *report);
  return Call(camera, index, ZELVO_TEST_REPORT, nullptr, 0, report, sizeof *report);
}

bool ResetDevices() {
  bool ok = true;
  for (int camera = 0; camera < 2; ++camera) {
    for (int i = 0; i < ZELVO_TEST_DEVICES_PER_KIND; ++i) {
      // The call stands before && so that the remaining devices are still reset after one has
      // failed.
      ok = ConfigureDevice(camera != 0, i, DefaultAnswers()) && ok;
    }
  }
  return ok;
}

}  // namespace zelvo::test
