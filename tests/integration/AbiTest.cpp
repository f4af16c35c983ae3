// The engine library through its C interface only, as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineLibrary.h"
#include "support/DeviceService.h"
#include "support/TestEnvironment.h"

namespace zelvo::test {
namespace {

// The tests act as a host process: inside RunInChild they load the library, call its exports and
// print each outcome to a stream, and the parent compares the collected text as a whole. Statuses
// reach the host through OnStatus, which appends them to the list under this lock, and Statuses()
// turns the list into text for the same stream. With the device service running, its event log is
// checked as well, after the child is done.
std::mutex gStatusLock;
// Nothing clears this list. The tests stay apart because engines are opened only in the child, so
// the parent's copy remains empty.
std::vector<std::pair<int32_t, int32_t>> gStatuses;  // guarded by gStatusLock

void OnStatus(int32_t engine, int32_t code) {
  std::lock_guard<std::mutex> lock(gStatusLock);
  gStatuses.emplace_back(engine, code);
}

// Pairs follow one another in order of arrival without a separator, as in "(0,3)(1,3)"; with no
// status the result is an empty string.
std::string Statuses() {
  std::lock_guard<std::mutex> lock(gStatusLock);
  std::ostringstream s;
  for (auto [e, c] : gStatuses) s << "(" << e << "," << c << ")";
  return s.str();
}

TEST(Abi, WithoutDevicesEveryOpenFailsWithStatus3AndTheTrailNamesTheMicrophone) {
  TestEnvironment env;
  UseQuietAdb(env.Root());
  std::string out = RunInChild(
      [](FILE* o) {
        EngineLibrary lib;
        std::string error;
        if (!lib.Load(&error)) {
          // A failed load is printed instead of asserted, so its reason appears in the parent's
          // comparison of the output.
          fprintf(o, "load failed: %s\n", error.c_str());
          return;
        }
        // Counted after the load and before EInitialize, so the difference printed at the end
        // covers just what the engines started and did not stop.
        int before = ThreadCount();  // a sanitizer may run a thread of its own
        lib.EInitialize(6, OnStatus);
        // Six engines were asked for, yet the fifth open returns -1: four is the limit. The first
        // four return their index although their devices fail; the failure shows only in the
        // status.
        for (int i = 0; i < 5; ++i) fprintf(o, "open %d\n", lib.EOpen());
        // There is no wait here, so the expected text holds only if each status was delivered by
        // the time its EOpen returned.
        fprintf(o, "statuses %s\n", Statuses().c_str());
        // Last engine first here; the device service test closes them first to last. No thread may
        // remain either way.
        for (int i = 3; i >= 0; --i) lib.EUninitialize(i);
        fprintf(o, "threads left %d\n", ThreadCount() - before);
        lib.Unload();
      },
      60);
  EXPECT_EQ(out,
            "open 0\nopen 1\nopen 2\nopen 3\nopen -1\n"
            "statuses (0,3)(1,3)(2,3)(3,3)\n"
            "threads left 0\n");
  // 01 00 00 00 = REG_SZ, then the text and its terminating zero.
  EXPECT_EQ(ReadFileBytes(env.TrailFile()), std::string("\x01\x00\x00\x00we:s:187\x00", 13));
}

TEST(Abi, CountZeroMakesNoEngineAndBadIndexesDoNothing) {
  TestEnvironment env;
  std::string out = RunInChild(
      [](FILE* o) {
        EngineLibrary lib;
        std::string error;
        if (!lib.Load(&error)) {
          fprintf(o, "load failed: %s\n", error.c_str());
          return;
        }
        int before = ThreadCount();
        lib.ERefresh();  // before any engine exists
        lib.EInitialize(0, OnStatus);
        fprintf(o, "open %d\n", lib.EOpen());
        // Every export with an index of no engine returns at once.
        for (uint32_t index : {0u, 3u, 4u, 0xFFFFFFFFu}) {
          // 0 and 3 lie within the four possible engines but were never opened, 4 is one past
          // them, and 0xFFFFFFFF is -1 read as unsigned.
          lib.SetCallback(index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
          lib.ButtonEvent(index, 7, 2500);
          lib.EFocus(index, 0.5f, 0.5f);
          lib.ESetActiveIdx(index);
          lib.ESetVideoFormat(index, 4);
          lib.ESelectPhone(index, "1");
          lib.EUninitialize(index);
        }
        lib.ESetBlank(1);
        fprintf(o, "statuses %s threads left %d\n", Statuses().c_str(), ThreadCount() - before);
      },
      30);
  // The two spaces after "statuses" enclose the empty list.
  EXPECT_EQ(out, "open -1\nstatuses  threads left 0\n");
}

}  // namespace
}  // namespace zelvo::test

namespace zelvo::test {
namespace {

// Keeps the log's order, so callers can check the sequence by position. An event without an index
// counts as -1 and matches no engine.
std::vector<nlohmann::json> AttachEvents(const std::vector<nlohmann::json>& events, int index) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    std::string kind = e.value("event", "");
    if (e.value("index", -1) == index &&
        (kind == "attach" || kind == "query" || kind == "detach")) {
      out.push_back(e);
    }
  }
  return out;
}

// A host that ends without tearing down: exit() with an engine open and
// the preview made, also after it has dlclose()d the library, ends the
// process at once (nothing hangs, nothing runs in unmapped code). Torn down
// first, the library really unloads at dlclose: the engines and the preview
// hold it loaded only while they exist.
TEST(Abi, AHostEndsOrUnloadsWithOrWithoutTearingDown) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  UseQuietAdb(service.Environment().Root());
  struct Case {
    const char* name;
    bool preview;   // SetSize and GetBackBufferNoRef
    bool unload;    // dlclose
    bool tearDown;  // EUninitialize and Destroy first, then no exit()
  };
  for (const Case& c :
       {Case{"exit", false, false, false}, Case{"exit with the preview", true, false, false},
        Case{"dlclose, then exit", true, true, false},
        Case{"torn down, then dlclose", true, true, true}}) {
    SCOPED_TRACE(c.name);
    std::string out = RunInChild(
        [&](FILE* o) {
          EngineLibrary lib;
          std::string error;
          if (!lib.Load(&error)) {
            fprintf(o, "load failed: %s\n", error.c_str());
            return;
          }
          lib.EInitialize(1, OnStatus);
          fprintf(o, "open %d\n", lib.EOpen());
          if (c.preview) {
            // decltype only borrows the declared type; the function itself comes from the loaded
            // library, so the test needs no link to it.
            auto setSize = reinterpret_cast<decltype(&::SetSize)>(dlsym(lib.handle, "SetSize"));
            auto backBuffer = reinterpret_cast<decltype(&::GetBackBufferNoRef)>(
                dlsym(lib.handle, "GetBackBufferNoRef"));
            PreviewSurface* surface = nullptr;
            fprintf(o, "preview %d %d\n", setSize(64, 48), backBuffer(&surface));
          }
          // This must come before Unload, since Destroy is looked up in the library and runs its
          // code.
          if (c.tearDown) {
            lib.EUninitialize(0);
            reinterpret_cast<decltype(&::Destroy)>(dlsym(lib.handle, "Destroy"))();
          }
          if (c.unload) lib.Unload();
          if (c.tearDown) {
            std::string path = std::string(ZELVO_BUILD_DIR) + "/lib/libengine.so";
            // RTLD_NOLOAD loads nothing: it gives null once the library has left the process.
            bool gone = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr;
            fprintf(o, "%s\n", gone ? "unloaded" : "still loaded");
            return;
          }
          // Written out before exit() runs its handlers, so a crash or hang there cannot lose the
          // lines.
          fflush(o);
          // exit() runs exit handlers and static destructors but does not unwind this function, so
          // lib's destructor is skipped and the library stays loaded unless c.unload was set.
          std::exit(0);
        },
        60);
    EXPECT_EQ(out, std::string("open 0\n") + (c.preview ? "preview 0 0\n" : "") +
                       (c.tearDown ? "unloaded\n" : ""));
  }
}

TEST(Abi, WithTheDeviceServiceEveryEngineAttachesQueriesAndDetaches) {
  DeviceService service;
  ASSERT_TRUE(service.Ready()) << service.Failure();
  UseQuietAdb(service.Environment().Root());
  std::string out = RunInChild(
      [](FILE* o) {
        EngineLibrary lib;
        std::string error;
        if (!lib.Load(&error)) {
          fprintf(o, "load failed: %s\n", error.c_str());
          return;
        }
        int before = ThreadCount();
        lib.EInitialize(4, OnStatus);
        for (int i = 0; i < 5; ++i) fprintf(o, "open %d\n", lib.EOpen());
        fprintf(o, "statuses %s\n", Statuses().c_str());
        for (int i = 0; i < 4; ++i) lib.EUninitialize(i);
        fprintf(o, "threads left %d\n", ThreadCount() - before);
        lib.Unload();
      },
      60);
  EXPECT_EQ(out,
            "open 0\nopen 1\nopen 2\nopen 3\nopen -1\n"
            "statuses (0,0)(1,0)(2,0)(3,0)\n"
            "threads left 0\n");
  // Opens that succeed leave no trail file, unlike the failed ones in the first test.
  EXPECT_FALSE(std::filesystem::exists(service.Environment().TrailFile()));
  auto events = service.Events();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto seq = AttachEvents(events, i);
    // Fatal on a mismatch, because the checks below index all six entries.
    ASSERT_EQ(seq.size(), 6u);
    auto is = [&](size_t k, const char* dev, const char* event) {
      EXPECT_EQ(seq[k].value("dev", ""), dev) << k;
      EXPECT_EQ(seq[k].value("event", ""), event) << k;
    };
    is(0, "microphone", "attach");
    // The second number is the engine's index, which shows that each engine attached its own
    // input.
    EXPECT_EQ(seq[0]["input"], nlohmann::json::array({1, i}));
    is(1, "microphone", "query");
    is(2, "camera", "attach");
    EXPECT_EQ(seq[2]["input"], nlohmann::json::array({100, i}));
    is(3, "camera", "query");
    EXPECT_EQ(seq[3]["input"], nlohmann::json::array({100, i}));
    // Detaching reverses the attach order: the camera came last and goes first.
    is(4, "camera", "detach");
    EXPECT_EQ(seq[4]["input"], nlohmann::json::array({100, i}));
    is(5, "microphone", "detach");
  }
}

}  // namespace
}  // namespace zelvo::test
