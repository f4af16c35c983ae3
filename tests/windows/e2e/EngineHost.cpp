// A small Windows host for the end-to-end run under Wine: it loads
// engine.dll with LoadLibrary as the desktop host does, finds every export
// with GetProcAddress, and drives one engine while the Linux phone simulator
// streams to it over the private network (e2e-run.sh starts both). It checks
// what a host sees: the status and video-size callbacks, a control echoed
// back through the state callback, the error trail stored in the registry,
// the microphone fed with decoded sound, and the preview surface showing the
// phone's own picture (compared with the picture the simulator painted).
// Every callback is declared with ZELVO_CALLBACK (stdcall): a convention the
// engine did not keep would unbalance the stack of its threads.
//
// Prints one line per finding; "e2e: ok" and exit code 0 when all held.
#include <d3d9.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/TestCaptureDriver.h"
#include "phone/FrameCode.h"
#include "support/PhonePicture.h"
#include "zelvo/engine.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr float kFps = 30.0f;

// What the callbacks saw; written on engine threads, read by the main one.
std::atomic<int> gStatusOpen{0};  // status 0 reports
std::atomic<int> gStatusLive{0};  // status 1 reports
std::atomic<int> gVideoWidth{0}, gVideoHeight{0};
std::atomic<int> gControl4{0};     // the last value of control 4
std::atomic<int> gWrongEngine{0};  // callbacks that named another engine

void ZELVO_CALLBACK OnStatus(int32_t engine, int32_t code) {
  if (engine != 0) gWrongEngine.fetch_add(1);
  if (code == 0) gStatusOpen.fetch_add(1);
  if (code == 1) gStatusLive.fetch_add(1);
}
void ZELVO_CALLBACK OnState(int32_t engine, int32_t control, int32_t value) {
  if (engine != 0) gWrongEngine.fetch_add(1);
  if (control == 4) gControl4.store(value);
}
void ZELVO_CALLBACK OnVideoSize(int32_t engine, int32_t width, int32_t height) {
  if (engine != 0) gWrongEngine.fetch_add(1);
  gVideoWidth.store(width);
  gVideoHeight.store(height);
}
void ZELVO_CALLBACK OnPhoneList(int32_t, int32_t, const char*, const char*, int32_t) {}
void ZELVO_CALLBACK OnRelayA(int32_t, int32_t, int32_t, int32_t, int32_t) {}
void ZELVO_CALLBACK OnRelayB(int32_t, float, float, float, int32_t) {}
void ZELVO_CALLBACK OnRelayC(int32_t, float, float, float, float) {}
void ZELVO_CALLBACK OnRelayD(int32_t, int32_t, int32_t, int32_t, int32_t) {}

// The exports, by the names hosts look them up with.
struct Engine {
  HMODULE module = nullptr;
  void (*initialize)(int32_t, ZelvoStatusCallback) = nullptr;
  void (*uninitialize)(uint32_t) = nullptr;
  int32_t (*open)() = nullptr;
  void (*setCallback)(uint32_t, ZelvoStateCallback, ZelvoVideoSizeCallback, ZelvoPhoneListCallback,
                      ZelvoUiRelayACallback, ZelvoUiRelayBCallback, ZelvoUiRelayCCallback,
                      ZelvoUiRelayDCallback) = nullptr;
  void (*buttonEvent)(uint32_t, int32_t, int32_t) = nullptr;
  void (*setActive)(uint32_t) = nullptr;
  ZelvoHResult(__stdcall* setSize)(uint32_t, uint32_t) = nullptr;
  ZelvoHResult(__stdcall* getBackBuffer)(IDirect3DSurface9**) = nullptr;
  ZelvoHResult(__stdcall* render)() = nullptr;
  void(__stdcall* destroy)() = nullptr;

  template <typename F>
  bool Find(F* slot, const char* name) {
    *slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (*slot == nullptr) std::printf("e2e: export %s missing\n", name);
    return *slot != nullptr;
  }
  bool Load(const std::string& path) {
    module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
      std::printf("e2e: LoadLibrary(%s) failed: %lu\n", path.c_str(), GetLastError());
      return false;
    }
    return Find(&initialize, "EInitialize") && Find(&uninitialize, "EUninitialize") &&
           Find(&open, "EOpen") && Find(&setCallback, "SetCallback") &&
           Find(&buttonEvent, "ButtonEvent") && Find(&setActive, "ESetActiveIdx") &&
           Find(&setSize, "_SetSize@8") && Find(&getBackBuffer, "_GetBackBufferNoRef@4") &&
           Find(&render, "_Render@0") && Find(&destroy, "_Destroy@0");
  }
};

std::string Beside(const char* relative) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string self(path, n);
  return self.substr(0, self.find_last_of("\\/") + 1) + relative;
}

template <typename Done>
bool WaitFor(Done done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    Sleep(50);
  }
  return done();
}

// The error trail as the registry holds it; empty when there is none.
std::string StoredTrail() {
  char text[256] = {};
  DWORD size = sizeof text;
  if (RegGetValueA(HKEY_CURRENT_USER, "Software\\Zelvo\\webcam", "erd", RRF_RT_REG_SZ, nullptr,
                   text, &size) != ERROR_SUCCESS) {
    return {};
  }
  return text;
}

void ForgetTrail() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zelvo\\webcam", 0, KEY_SET_VALUE, &key) ==
      ERROR_SUCCESS) {
    RegDeleteValueA(key, "erd");
    RegCloseKey(key);
  }
}

// The render target's pixels as packed B, G, R rows, top row first.
std::vector<uint8_t> ReadBack(IDirect3DSurface9* target, int* width, int* height) {
  std::vector<uint8_t> bgr;
  D3DSURFACE_DESC desc{};
  target->GetDesc(&desc);
  IDirect3DDevice9* device = nullptr;
  if (FAILED(target->GetDevice(&device))) return bgr;
  IDirect3DSurface9* copy = nullptr;
  if (SUCCEEDED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                    D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
      SUCCEEDED(device->GetRenderTargetData(target, copy))) {
    D3DLOCKED_RECT locked{};
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
      bgr.resize(static_cast<size_t>(desc.Width) * desc.Height * 3);
      for (UINT y = 0; y < desc.Height; ++y) {
        const auto* row = static_cast<const uint8_t*>(locked.pBits) + y * locked.Pitch;
        for (UINT x = 0; x < desc.Width; ++x) {
          std::memcpy(&bgr[(static_cast<size_t>(y) * desc.Width + x) * 3], row + 4 * x, 3);
        }
      }
      copy->UnlockRect();
    }
  }
  if (copy != nullptr) copy->Release();
  device->Release();
  *width = static_cast<int>(desc.Width);
  *height = static_cast<int>(desc.Height);
  return bgr;
}

// Renders until two preview pictures of different frames carry their frame
// codes and match the phone's painting of those frames (the picture is the
// phone's and it moves); the worst of the two matches in dB goes to `psnr`.
bool PreviewShowsThePhone(Engine& e, double* psnr, int* frames) {
  *psnr = 0;
  *frames = 0;
  if (e.setSize(kWidth, kHeight) != 0) {
    std::printf("e2e: _SetSize@8 failed\n");
    return false;
  }
  int first = -1;
  for (int attempt = 0; attempt < 600; ++attempt) {
    Sleep(50);
    IDirect3DSurface9* surface = nullptr;
    if (e.getBackBuffer(&surface) != 0 || surface == nullptr) continue;
    if (e.render() != 0) continue;
    int w = 0, h = 0;
    std::vector<uint8_t> shown = ReadBack(surface, &w, &h);
    if (shown.empty() || w != kWidth || h != kHeight) continue;
    int n = zelvo::test::ReadPhoneFrameNumber(shown.data(), w, h, false);
    if (n < 0 || n == first) continue;
    std::vector<uint8_t> painted = zelvo::test::ToCameraPixels(
        zelvo::test::PhoneSourcePicture(w, h, static_cast<uint64_t>(n), kFps), false);
    double p = zelvo::test::Psnr(shown.data(), painted.data(), shown.size());
    std::printf("e2e: preview shows frame %d at %.1f dB\n", n, p);
    if (p < 30.0) continue;
    *psnr = *frames == 0 ? p : std::min(*psnr, p);
    first = n;
    if (++*frames == 2) return true;
  }
  return false;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool ok = true;
  auto check = [&](bool held, const char* what) {
    std::printf("e2e: %s: %s\n", held ? "ok" : "FAILED", what);
    ok = ok && held;
  };

  // The devices the engine opens: the test capture driver's camera 0 and
  // microphone 0 under the product's friendly names.
  zelvo::test::TestCaptureDriver driver;
  if (!driver.Error().empty()) {
    std::printf("e2e: FAILED: the test capture driver: %s\n", driver.Error().c_str());
    return 1;
  }
  zelvo::test::RegisterMonikers({{L"Zelvo Webcam", zelvo::test::TestDevicePath(true, 0)},
                                 {L"Zelvo Webcam Audio", zelvo::test::TestDevicePath(false, 0)}});
  zelvo::test::ResetDevices();
  ForgetTrail();

  Engine e;
  if (!e.Load(Beside("..\\engine.dll"))) return 1;
  e.initialize(1, OnStatus);
  e.setCallback(0, OnState, OnVideoSize, OnPhoneList, OnRelayA, OnRelayB, OnRelayC, OnRelayD);
  check(e.open() == 0, "EOpen opened engine 0");
  check(gStatusOpen.load() >= 1, "status 0 came inside EOpen");
  e.setActive(0);

  // adb.exe is nowhere under Wine: starting it fails with the system's
  // "file not found", the first failure the engine meets, which it keeps.
  check(WaitFor([] { return StoredTrail() == "we:mc.2:94"; }, 30),
        "the error trail we:mc.2:94 is stored in the registry");

  check(WaitFor([] { return gStatusLive.load() > 0; }, 60),
        "the phone was found by its announcement and linked (status 1)");
  check(WaitFor([] { return gVideoWidth.load() == kWidth && gVideoHeight.load() == kHeight; }, 60),
        "the video size callback reported 640 x 480");
  // Reported to the phone when it said Hello, and deleted then.
  check(WaitFor([] { return StoredTrail().empty(); }, 30),
        "the error trail was taken for the report");

  // Control 4 carries its value to the phone, which confirms it by sending it back.
  e.buttonEvent(0, 4, 42);
  check(WaitFor([] { return gControl4.load() == 42; }, 30),
        "control 4 = 42 went to the phone and came back through the state callback");

  double psnr = 0;
  int frames = 0;
  bool shown = PreviewShowsThePhone(e, &psnr, &frames);
  check(shown, "the preview shows two of the phone's pictures (decoded H.264, at least 30 dB)");

  ZelvoTestReport camera{};
  ZelvoTestReport microphone{};
  check(zelvo::test::ReportDevice(true, 0, &camera) && camera.writes > 0,
        "the camera driver was written frames");
  check(
      WaitFor(
          [&] { return zelvo::test::ReportDevice(false, 0, &microphone) && microphone.writes > 0; },
          30),
      "the microphone driver was written decoded sound");
  check(gWrongEngine.load() == 0, "every callback named engine 0");

  e.destroy();
  e.uninitialize(0);
  FreeLibrary(e.module);
  zelvo::test::RemoveMonikers();
  std::printf("e2e: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
