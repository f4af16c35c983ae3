// The system's capture devices through the DirectShow system device
// enumerator (the video and audio capture category, each device's
// "FriendlyName" and "DevicePath"), opened with CreateFileW and driven with
// DeviceIoControl.
//
// Every control call has a deadline: the device is opened for overlapped
// calls, a call that is not done in time is cancelled, and the handle is
// then broken (a driver that stops answering holds no caller for longer than
// the time-out, as on Linux). The look-up has one too: it runs on a thread
// of its own, and one that has not answered in time finds no device (a
// capture driver that hangs in the enumerator, or COM that never starts,
// holds no caller).
#include <windows.h>
// windows.h first: the COM headers build on it.
#include <oaidl.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <strmif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CaptureDevices.h"
#include "platform/Clock.h"
#include "platform/windows/DesktopWindow.h"

namespace zelvo::platform {

namespace {

// {62BE5D10-60EB-11D0-BD3B-00A0C911CE86}: the DirectShow system device enumerator.
constexpr CLSID kSystemDeviceEnum = {
    0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// {29840822-5B84-11D0-BD3B-00A0C911CE86}: ICreateDevEnum.
constexpr IID kCreateDevEnum = {
    0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// {65E8773D-8F56-11D0-A3B9-00A0C9223196}: the video and audio capture category.
constexpr GUID kCaptureCategory = {
    0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {55272A00-42CB-11CE-8135-00AA004BB851}: IPropertyBag.
constexpr IID kPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

// The answer is staged here before it is copied out, so a failed call leaves
// the caller's buffer unchanged. Device outputs are a few words.
constexpr uint32_t kStagedOutputBytes = 256;

template <typename T>
struct ComRelease {
  void operator()(T* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

struct VariantCleaner {
  void operator()(VARIANT* v) const { VariantClear(v); }
};

std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0 || length > 0x7FFFFFFF) return {};
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::wstring Utf16(const std::string& text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return {};
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), size);
  return out;
}

// Reads one text property of a moniker's property bag; false when it is
// missing or is no text.
bool ReadText(IPropertyBag& bag, const wchar_t* name, std::string* value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  std::unique_ptr<VARIANT, VariantCleaner> clean(&v);
  if (FAILED(bag.Read(name, &v, nullptr)) || v.vt != VT_BSTR || v.bstrVal == nullptr) {
    return false;
  }
  *value = Utf8(v.bstrVal, SysStringLen(v.bstrVal));
  return !value->empty();
}

// COM for the calling thread for one look-up. The engine's own threads (the
// frame pump looks devices up again after an outage) have no COM of their
// own; a thread that has it keeps it as it is.
class ComForThisCall {
 public:
  ComForThisCall() {
    HRESULT r = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE: it was initialised already, and this call still counts.
    // RPC_E_CHANGED_MODE: the thread is in a single-threaded apartment, fine.
    balanced_ = r == S_OK || r == S_FALSE;
  }
  ~ComForThisCall() {
    if (balanced_) CoUninitialize();
  }
  ComForThisCall(const ComForThisCall&) = delete;
  ComForThisCall& operator=(const ComForThisCall&) = delete;

 private:
  bool balanced_ = false;
};

// Errors after which the handle carries no more calls: the device is gone.
bool DeviceGone(DWORD error) {
  switch (error) {
    case ERROR_INVALID_HANDLE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
      return true;
    default:
      return false;
  }
}

// What an overlapped call needs until it completes: the kernel writes the
// answer and the status here, so they must outlive a call that does not end.
struct PendingCall {
  OVERLAPPED overlapped{};
  uint8_t staged[kStagedOutputBytes];
  HANDLE event = nullptr;
  ~PendingCall() {
    if (event != nullptr) CloseHandle(event);
  }
};

// One open device. Used by one thread at a time (the caller guarantees it),
// so its fields need no lock.
class HandleDeviceConnection final : public DeviceConnection {
 public:
  HandleDeviceConnection(HANDLE handle, std::unique_ptr<PendingCall> call)
      : handle_(handle), call_(std::move(call)) {}

  ~HandleDeviceConnection() override {
    // Closing the handle cancels what it still has outstanding; a call that
    // the driver never finishes keeps its buffers (leaked on purpose: the
    // kernel may still write them).
    CloseHandle(handle_);
    if (outstanding_ &&
        WaitForSingleObject(call_->event, static_cast<DWORD>(kDeviceCallTimeoutMs)) !=
            WAIT_OBJECT_0) {
      call_.release();
    }
  }

  HandleDeviceConnection(const HandleDeviceConnection&) = delete;
  HandleDeviceConnection& operator=(const HandleDeviceConnection&) = delete;

  using DeviceConnection::Control;
  bool Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
               uint32_t outCapacity, uint32_t* returned, double deadline) override {
    if (returned != nullptr) *returned = 0;
    if (broken_ || (input == nullptr && inputSize != 0)) return false;
    if (output == nullptr) outCapacity = 0;
    // Larger answers than the stage holds are cut to it; no device gives any.
    const uint32_t capacity = std::min(outCapacity, kStagedOutputBytes);

    PendingCall& call = *call_;
    call.overlapped = OVERLAPPED{};
    call.overlapped.hEvent = call.event;
    ResetEvent(call.event);
    DWORD got = 0;
    BOOL done =
        DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize,
                        capacity != 0 ? call.staged : nullptr, capacity, nullptr, &call.overlapped);
    DWORD error = done ? ERROR_SUCCESS : GetLastError();
    if (!done && error == ERROR_IO_PENDING) {
      if (!Finish(deadline, &got, &error)) return false;
    } else if (done) {
      if (!GetOverlappedResult(handle_, &call.overlapped, &got, FALSE)) error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      // A device that refuses a call stays usable; one that is gone does not.
      if (DeviceGone(error)) broken_ = true;
      return false;
    }
    if (got > capacity) got = capacity;
    if (got != 0) std::memcpy(output, call.staged, got);
    if (returned != nullptr) *returned = got;
    return true;
  }

  bool Broken() override { return broken_; }

 private:
  // Waits for a pending call until `deadline`; one that is not done by then
  // is cancelled and the handle is broken. False when the call is over
  // without a result to look at (time-out, or the wait itself failed).
  bool Finish(double deadline, DWORD* got, DWORD* error) {
    PendingCall& call = *call_;
    double left = (deadline - MonotonicSeconds()) * 1000.0;
    DWORD wait = left <= 0                      ? 0
                 : left >= kDeviceCallTimeoutMs ? kDeviceCallTimeoutMs
                                                : static_cast<DWORD>(left);
    if (WaitForSingleObject(call.event, wait) == WAIT_OBJECT_0) {
      *error = GetOverlappedResult(handle_, &call.overlapped, got, FALSE) ? ERROR_SUCCESS
                                                                          : GetLastError();
      return true;
    }
    broken_ = true;
    CancelIoEx(handle_, &call.overlapped);
    // A driver that honours the cancel finishes at once; one that does not
    // leaves the call outstanding until the handle is closed.
    if (WaitForSingleObject(call.event, static_cast<DWORD>(kDeviceCallTimeoutMs)) !=
        WAIT_OBJECT_0) {
      outstanding_ = true;
    }
    return false;
  }

  const HANDLE handle_;
  std::unique_ptr<PendingCall> call_;
  bool broken_ = false;
  bool outstanding_ = false;  // a cancelled call that has not finished
};

// The capture category as the system device enumerator lists it, on the
// calling thread.
std::vector<CaptureDeviceInfo> EnumerateDevices() {
  EnsureDesktopWindow();
  ComForThisCall com;
  std::vector<CaptureDeviceInfo> devices;
  ICreateDevEnum* made = nullptr;
  if (FAILED(CoCreateInstance(kSystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, kCreateDevEnum,
                              reinterpret_cast<void**>(&made))) ||
      made == nullptr) {
    return devices;
  }
  ComPtr<ICreateDevEnum> enumerator(made);
  IEnumMoniker* monikersMade = nullptr;
  // S_FALSE and no enumerator: the category is empty.
  if (enumerator->CreateClassEnumerator(kCaptureCategory, &monikersMade, 0) != S_OK ||
      monikersMade == nullptr) {
    return devices;
  }
  ComPtr<IEnumMoniker> monikers(monikersMade);
  IMoniker* next = nullptr;
  while (monikers->Next(1, &next, nullptr) == S_OK) {
    ComPtr<IMoniker> moniker(next);
    IPropertyBag* bagMade = nullptr;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, kPropertyBag,
                                      reinterpret_cast<void**>(&bagMade))) ||
        bagMade == nullptr) {
      continue;
    }
    ComPtr<IPropertyBag> bag(bagMade);
    CaptureDeviceInfo info;
    // A device without a path cannot be opened: it is not listed.
    if (!ReadText(*bag, L"FriendlyName", &info.friendlyName)) continue;
    if (!ReadText(*bag, L"DevicePath", &info.devicePath)) continue;
    devices.push_back(std::move(info));
  }
  return devices;
}

// How long a look-up may take before it is taken to hang. A real one takes
// milliseconds, the first in a process (COM and the enumerator loading) a
// little longer.
constexpr double kLookupTimeoutSeconds = 2.0;

// One look-up on its own thread. `devices` is written by that thread before
// it sets `done`, and read by the waiters only after they saw `done` set.
struct Lookup {
  HANDLE done = nullptr;     // manual-reset
  double started = 0;        // MonotonicSeconds when it began
  HMODULE module = nullptr;  // the reference the look-up thread holds
  std::vector<CaptureDeviceInfo> devices;
  ~Lookup() {
    if (done != nullptr) CloseHandle(done);
  }
};

std::mutex gLookupLock;           // guards gLookup
std::shared_ptr<Lookup> gLookup;  // the look-up under way, or null; guarded by gLookupLock

// The look-up thread holds a reference on the module that holds this code
// and lets it go as it ends: a look-up that never answers keeps the library
// loaded rather than leaving a thread in unmapped code.
DWORD WINAPI LookupThread(void* parameter) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<std::shared_ptr<Lookup>> owned(
        static_cast<std::shared_ptr<Lookup>*>(parameter));
    const std::shared_ptr<Lookup>& lookup = *owned;
    module = lookup->module;
    try {
      lookup->devices = EnumerateDevices();
    } catch (...) {
      // Out of memory: it found nothing.
    }
    SetEvent(lookup->done);
    std::lock_guard<std::mutex> guard(gLookupLock);
    if (gLookup == lookup) gLookup.reset();
  }
  FreeLibraryAndExitThread(module, 0);
}

// gLookupLock held. A look-up begun on a thread of its own, or null when no
// thread could be had.
std::shared_ptr<Lookup> StartLookup() {
  auto lookup = std::make_shared<Lookup>();
  lookup->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (lookup->done == nullptr) return nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&LookupThread), &lookup->module)) {
    return nullptr;
  }
  lookup->started = MonotonicSeconds();
  auto* parameter = new std::shared_ptr<Lookup>(lookup);
  HANDLE thread = CreateThread(nullptr, 0, &LookupThread, parameter, 0, nullptr);
  if (thread == nullptr) {
    delete parameter;
    FreeLibrary(lookup->module);
    return nullptr;
  }
  CloseHandle(thread);
  return lookup;
}

class DirectShowCaptureDevices final : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> List() override {
    std::shared_ptr<Lookup> lookup;
    {
      std::lock_guard<std::mutex> guard(gLookupLock);
      if (!gLookup) gLookup = StartLookup();
      lookup = gLookup;
    }
    // Without a thread of its own, the look-up runs here, unbounded.
    if (!lookup) return EnumerateDevices();
    // A caller that finds a look-up under way waits for that one, until its
    // deadline: one past it is taken to hang, and finds nothing, at once.
    double left = (lookup->started + kLookupTimeoutSeconds - MonotonicSeconds()) * 1000.0;
    DWORD wait = left <= 0 ? 0 : static_cast<DWORD>(left) + 1;
    if (WaitForSingleObject(lookup->done, wait) != WAIT_OBJECT_0) return {};
    return lookup->devices;
  }

  std::unique_ptr<DeviceConnection> OpenDevice(const std::string& devicePath) override {
    std::wstring path = Utf16(devicePath);
    if (path.empty()) return nullptr;
    auto call = std::make_unique<PendingCall>();
    call->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (call->event == nullptr) return nullptr;
    // Write access, shared for writing, as the drivers expect; overlapped so
    // that every call can have a deadline.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<HandleDeviceConnection>(handle, std::move(call));
  }
};

}  // namespace

double DeviceCallDeadline() {
  return MonotonicSeconds() + kDeviceCallTimeoutMs / 1000.0;
}

CaptureDevices& SystemCaptureDevices() {
  // Stateless: every call enumerates and opens afresh.
  static DirectShowCaptureDevices devices;
  return devices;
}

}  // namespace zelvo::platform
