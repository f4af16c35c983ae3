// A host linked against engine.dll's import library, as a Windows developer
// links it: it includes engine.h and calls every control and preview
// function by name, no GetProcAddress. Built twice, against libengine.dll.a
// and against engine.lib. Prints one line per call with its result, then
// "done"; a missing or misdeclared import would not link or not load.
#include <windows.h>

#include <cstdio>

#include "zelvo/engine.h"

namespace {

volatile LONG gStatus = -1;

void ZELVO_CALLBACK OnStatus(int32_t, int32_t code) {
  InterlockedExchange(&gStatus, code);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  EInitialize(1, OnStatus);
  SetCallback(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ESetVideoFormat(0, 4);
  ESetActiveIdx(0);
  int32_t opened = EOpen();
  // The status arrives on the engine's callback thread.
  for (int waited = 0; gStatus == -1 && waited < 10000; waited += 10) Sleep(10);
  std::printf("EOpen %d status %ld\n", static_cast<int>(opened), static_cast<long>(gStatus));
  // No phone streams: these are dropped, and must return.
  ButtonEvent(0, 7, 2500);
  EFocus(0, 0.5f, 0.5f);
  ESelectPhone(0, "no such phone");
  ESetPhoneFilter("12345\n-678");
  ESetPhoneFilter(nullptr);
  EPhoneTransport("no such phone");
  EPhoneTransport(nullptr);
  ESetBlank(1);
  ERefresh();
  std::printf("controls returned\n");
  std::printf("SetSize %ld\n", static_cast<long>(SetSize(64, 48)));
  std::printf("SetAlpha %ld\n", static_cast<long>(SetAlpha(1)));
  std::printf("SetNumDesiredSamples %ld\n", static_cast<long>(SetNumDesiredSamples(0)));
  std::printf("SetAdapter %ld\n", static_cast<long>(SetAdapter(0, 0)));
  PreviewSurface* surface = nullptr;
  ZelvoHResult r = GetBackBufferNoRef(&surface);
  std::printf("GetBackBufferNoRef %ld %s\n", static_cast<long>(r), surface ? "surface" : "none");
  std::printf("Render %ld\n", static_cast<long>(Render()));
  Destroy();
  EUninitialize(0);
  std::printf("done\n");
  return 0;
}
