// The software graphics layer behind Graphics.h: adapters with monitor
// rectangles, devices with a state, render targets and staging surfaces in
// memory, StretchRect as a nearest-neighbour stretch, hidden windows as
// records. What it offers is configurable, so every path of the preview can
// be reached without a graphics card.
//
// The configuration is read from the environment variable ZELVO_GRAPHICS at
// first use in the process (see ParseSoftwareGraphicsConfig for its form);
// tests replace it with ConfigureSoftwareGraphics. A graphics object takes
// its adapters from the configuration when it is made; device states,
// injected call results and statistics are live and process-wide. All of it
// is guarded by one process-wide lock, so any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Graphics.h"

namespace zelvo::platform {

struct ScreenRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool operator==(const ScreenRect&) const = default;
};

struct SoftwareAdapter {
  // The screen rectangle of the adapter's monitor. Adapters with equal
  // rectangles share one monitor.
  ScreenRect monitor{0, 0, 1920, 1080};
  // Without it, devices need software vertex processing.
  bool hardwareTransformAndLight = true;
  // Formats this adapter refuses as back buffer and render target formats.
  std::vector<uint32_t> refusedFormats;
  // Multisample types CheckDeviceMultiSampleType and CreateRenderTarget
  // accept besides none. Type 1 is the non-maskable type, which real cards
  // accept too.
  std::vector<uint32_t> multisampleTypes{1, 2, 4, 8};
};

struct SoftwareGraphicsConfig {
  bool libraryPresent = true;         // false: LoadGraphicsLibrary finds nothing
  bool hasEx = true;                  // false: no 9Ex entry point
  bool createSucceeds = true;         // false: the graphics object cannot be made
  bool windowClassesAccepted = true;  // false: RegisterWindowClass refuses
  GfxResult deviceState = gfx::kOk;   // every adapter's initial device state
  std::vector<SoftwareAdapter> adapters{SoftwareAdapter{}};
};

// Parses the ZELVO_GRAPHICS form: words separated by spaces or semicolons,
// each changing the default configuration:
//   absent | no9ex | nocreate | noclass | software-tnl
//   device=ok|occluded|lost|removed|hung
//   monitors=X,Y,W,H[/X,Y,W,H...]   one adapter per rectangle
//   refuse-format=N[,N...]          on every adapter
//   samples=N[,N...]                accepted multisample types (empty: none)
// False with a one-line `error` for anything else. A ZELVO_GRAPHICS that does
// not parse leaves the process without a graphics library, so the mistake
// shows as E_FAIL instead of passing unnoticed.
bool ParseSoftwareGraphicsConfig(std::string_view text, SoftwareGraphicsConfig* config,
                                 std::string* error);

// Tests: replaces the configuration and resets device states and injected
// results (statistics run on). Objects made earlier keep their adapters.
void ConfigureSoftwareGraphics(const SoftwareGraphicsConfig& config);

// Sets the device state of `adapter` as its devices report it from now on:
// S_OK, a success code (kPresentOccluded), or a failure (kDeviceLost,
// kDeviceRemoved, kDeviceHung). A failure sticks to the devices that saw it:
// they report it even after the state is back to S_OK (a plain device that
// was lost reports kDeviceNotReset), while new devices work again. While the
// state is a failure, devices refuse work and device creation fails with it.
void SetSoftwareDeviceState(uint32_t adapter, GfxResult state);

// Calls whose result tests can force; kOk lets them work again.
enum class GraphicsCall {
  kCreateRenderTarget,
  kSetRenderTarget,
  kGetRenderTarget,
  kCreateOffscreenPlainSurface,
  kLockRect,
  kStretchRect,
  kCount
};
void SetSoftwareCallResult(GraphicsCall call, GfxResult result);

struct GraphicsStatistics {
  uint64_t librariesLoaded = 0;
  uint64_t devicesMade = 0;
  uint64_t renderTargetsMade = 0;
  uint64_t offscreenSurfacesMade = 0;
  uint64_t locks = 0;
  uint64_t stretches = 0;
  uint32_t liveDevices = 0;
  uint32_t liveSurfaces = 0;
  uint32_t liveWindows = 0;
  uint32_t registeredClasses = 0;
};
GraphicsStatistics SoftwareGraphicsStatistics();

}  // namespace zelvo::platform
