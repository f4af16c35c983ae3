// A host that loads engine.dll with LoadLibrary, as the desktop host does,
// and then does the steps its command line names, in order, and returns
// from main with whatever is still open:
//   init      EInitialize(1, status callback)
//   open      EOpen(); prints "open INDEX status CODE ms ELAPSED" (the time
//             EOpen took, the status it raised)
//   preview   _SetSize@8(64, 48) and _GetBackBufferNoRef@4; prints "preview HRESULT"
//   destroy   _Destroy@0
//   uninit    EUninitialize(0)
//   free      FreeLibrary; prints "freed"
//   exit      exit(0) at once (the C runtime's exit, as returning from main does)
// Every step prints a line when it has returned, so a run that stalls shows
// where. Exit code 0, or 2 for a bad argument or a library that cannot be loaded.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using StatusCallback = void(__stdcall*)(int32_t engine, int32_t code);
using InitializeFunction = void (*)(int32_t, StatusCallback);
using UninitializeFunction = void (*)(uint32_t);
using OpenFunction = int32_t (*)();
using SetSizeFunction = int32_t(__stdcall*)(uint32_t, uint32_t);
using GetBackBufferFunction = int32_t(__stdcall*)(void**);
using DestroyFunction = void(__stdcall*)();

volatile LONG gLastStatus = -1;

void __stdcall OnStatus(int32_t, int32_t code) {
  InterlockedExchange(&gLastStatus, code);
}

// The status raised by EOpen arrives on the engine's callback thread.
long AwaitStatus() {
  for (int waited = 0; gLastStatus == -1 && waited < 10000; waited += 10) Sleep(10);
  return gLastStatus;
}

template <typename F>
F Find(HMODULE module, const char* name) {
  F f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (f == nullptr) {
    std::printf("no export %s\n", name);
    std::fflush(stdout);
    std::exit(2);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: ExitHost ENGINE_DLL STEP...\n");
    return 2;
  }
  HMODULE engine = LoadLibraryA(argv[1]);
  if (engine == nullptr) {
    std::printf("LoadLibrary(%s) failed: %lu\n", argv[1], GetLastError());
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "init") {
      Find<InitializeFunction>(engine, "EInitialize")(1, OnStatus);
      std::printf("init\n");
    } else if (step == "open") {
      ULONGLONG start = GetTickCount64();
      int32_t index = Find<OpenFunction>(engine, "EOpen")();
      ULONGLONG took = GetTickCount64() - start;
      std::printf("open %d status %ld ms %llu\n", static_cast<int>(index), AwaitStatus(), took);
    } else if (step == "preview") {
      int32_t r = Find<SetSizeFunction>(engine, "_SetSize@8")(64, 48);
      void* surface = nullptr;
      if (r == 0) r = Find<GetBackBufferFunction>(engine, "_GetBackBufferNoRef@4")(&surface);
      std::printf("preview %08lx %s\n", static_cast<unsigned long>(r),
                  surface != nullptr ? "surface" : "none");
    } else if (step == "destroy") {
      Find<DestroyFunction>(engine, "_Destroy@0")();
      std::printf("destroyed\n");
    } else if (step == "uninit") {
      Find<UninitializeFunction>(engine, "EUninitialize")(0);
      std::printf("uninit\n");
    } else if (step == "free") {
      BOOL freed = FreeLibrary(engine);
      std::printf("freed %d\n", freed ? 1 : 0);
    } else if (step == "exit") {
      std::printf("exit\n");
      std::exit(0);
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
  }
  std::printf("return\n");
  return 0;
}
