// The graphics interface the preview draws with, shaped after Direct3D 9 and
// 9Ex so the renderer reads as the Windows algorithm: a graphics library that
// may be missing or may lack the 9Ex entry point, a graphics object that knows
// the adapters and their monitors, devices whose state can be lost, and
// surfaces with pixels. Results are HRESULT values with the Windows numbers.
// A std::shared_ptr stands for a COM reference: dropping it is Release.
//
// On Linux the software layer (SoftwareGraphics.h) implements all of it in
// memory. Every object may be used from any thread; devices are always
// created multithreaded (each serialises its own calls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zelvo/engine.h"

namespace zelvo::platform {

using GfxResult = int32_t;

namespace gfx {

// Results.
inline constexpr GfxResult kOk = 0;
inline constexpr GfxResult kFail = static_cast<GfxResult>(0x80004005);
inline constexpr GfxResult kPointer = static_cast<GfxResult>(0x80004003);  // E_POINTER
inline constexpr GfxResult kOutOfMemory = static_cast<GfxResult>(0x8007000E);
inline constexpr GfxResult kNotFound = static_cast<GfxResult>(0x88760866);
inline constexpr GfxResult kDeviceLost = static_cast<GfxResult>(0x88760868);
inline constexpr GfxResult kDeviceNotReset = static_cast<GfxResult>(0x88760869);
inline constexpr GfxResult kNotAvailable = static_cast<GfxResult>(0x8876086A);
inline constexpr GfxResult kInvalidCall = static_cast<GfxResult>(0x8876086C);
inline constexpr GfxResult kDeviceRemoved = static_cast<GfxResult>(0x88760870);
inline constexpr GfxResult kDeviceHung = static_cast<GfxResult>(0x88760874);
// A success code: the window is covered, nothing needs remaking.
inline constexpr GfxResult kPresentOccluded = static_cast<GfxResult>(0x08760868);

inline constexpr uint32_t kSdkVersion = 32;

// Pixel formats (D3DFORMAT numbers).
inline constexpr uint32_t kFormatUnknown = 0;
inline constexpr uint32_t kFormatA8R8G8B8 = 21;
inline constexpr uint32_t kFormatX8R8G8B8 = 22;

inline constexpr uint32_t kDeviceHal = 1;        // D3DDEVTYPE_HAL
inline constexpr uint32_t kResourceSurface = 1;  // D3DRTYPE_SURFACE
inline constexpr uint32_t kPoolDefault = 0;      // D3DPOOL_DEFAULT
inline constexpr uint32_t kPoolManaged = 1;
inline constexpr uint32_t kPoolSystemMemory = 2;
inline constexpr uint32_t kPoolScratch = 3;

inline constexpr uint32_t kUsageRenderTarget = 0x1;  // D3DUSAGE_RENDERTARGET
inline constexpr uint32_t kUsageDynamic = 0x200;     // D3DUSAGE_DYNAMIC

// Device creation flags (D3DCREATE_*).
inline constexpr uint32_t kCreateFpuPreserve = 0x2;
inline constexpr uint32_t kCreateMultithreaded = 0x4;
inline constexpr uint32_t kCreateSoftwareVertexProcessing = 0x20;
inline constexpr uint32_t kCreateHardwareVertexProcessing = 0x40;

// D3DDEVCAPS_HWTRANSFORMANDLIGHT in DeviceCaps::devCaps.
inline constexpr uint32_t kDevCapsHwTransformAndLight = 0x10000;

// Render states and their values.
inline constexpr uint32_t kRenderStateCullMode = 22;   // D3DRS_CULLMODE
inline constexpr uint32_t kRenderStateLighting = 137;  // D3DRS_LIGHTING
inline constexpr uint32_t kCullNone = 1;
inline constexpr uint32_t kCullCounterClockwise = 3;  // the initial cull mode

inline constexpr uint32_t kSwapEffectDiscard = 1;
inline constexpr uint32_t kPresentIntervalDefault = 0;

inline constexpr uint32_t kMultisampleNone = 0;
inline constexpr uint32_t kMultisampleNonMaskable = 1;  // a quality-levels type, not "one sample"

inline constexpr uint32_t kFilterNone = 0;  // D3DTEXF_NONE
inline constexpr uint32_t kFilterPoint = 1;
inline constexpr uint32_t kFilterLinear = 2;

// Window class and window styles.
inline constexpr uint32_t kClassVerticalRedraw = 0x1;      // CS_VREDRAW
inline constexpr uint32_t kClassHorizontalRedraw = 0x2;    // CS_HREDRAW
inline constexpr uint32_t kWindowOverlapped = 0x00CF0000;  // WS_OVERLAPPEDWINDOW

}  // namespace gfx

// Hidden windows: the devices need one as their focus window. They are never
// shown. The unique pointers unregister the class and destroy the window.
struct WindowClassObject;
struct WindowObject;
using WindowHandle = WindowObject*;
struct WindowClassCloser {
  void operator()(WindowClassObject* windowClass) const;
};
struct WindowCloser {
  void operator()(WindowObject* window) const;
};
using UniqueWindowClass = std::unique_ptr<WindowClassObject, WindowClassCloser>;
using UniqueWindow = std::unique_ptr<WindowObject, WindowCloser>;

// Null when a class of that name is registered already or registration is refused.
UniqueWindowClass RegisterWindowClass(const std::string& name, uint32_t classStyle);
// Null when the class is gone. The window belongs to the caller, not the class.
UniqueWindow CreateHiddenWindow(const WindowClassObject& windowClass, const std::string& title,
                                uint32_t style, int32_t x, int32_t y, int32_t width,
                                int32_t height);

// Monitors: 0 is none.
using MonitorHandle = uint32_t;
// The monitor whose screen rectangle holds the point, or 0 (never the nearest).
MonitorHandle MonitorFromPoint(int32_t x, int32_t y);

struct LockedRect {
  int32_t pitch = 0;  // bytes from one row to the next
  uint8_t* bits = nullptr;
};

struct SurfaceDesc {
  uint32_t format = gfx::kFormatUnknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t multisample = gfx::kMultisampleNone;
  bool lockable = false;
  bool renderTarget = false;
};

class GraphicsSurface {
 public:
  virtual ~GraphicsSurface() = default;
  virtual SurfaceDesc Desc() const = 0;
  // Locks the whole surface. Fails for a surface that is locked already, a
  // render target made without `lockable`, or a multisampled one.
  virtual GfxResult LockRect(LockedRect* locked, uint32_t flags) = 0;
  virtual GfxResult UnlockRect() = 0;
  // The pixels as the host reads them; valid as long as the surface lives.
  virtual PreviewSurface* HostView() = 0;
};
using SurfaceRef = std::shared_ptr<GraphicsSurface>;

struct DeviceCaps {
  uint32_t devCaps = 0;  // D3DDEVCAPS_* bits
};

struct PresentParameters {
  uint32_t backBufferWidth = 0;
  uint32_t backBufferHeight = 0;
  uint32_t backBufferFormat = gfx::kFormatUnknown;
  uint32_t backBufferCount = 0;
  uint32_t multisample = gfx::kMultisampleNone;
  uint32_t multisampleQuality = 0;
  uint32_t swapEffect = 0;
  WindowHandle deviceWindow = nullptr;
  bool windowed = false;
  bool autoDepthStencil = false;
  uint32_t flags = 0;
  uint32_t refreshRate = 0;
  uint32_t presentationInterval = gfx::kPresentIntervalDefault;
};

// What a device was made with (GetCreationParameters).
struct CreationParameters {
  uint32_t adapter = 0;
  uint32_t deviceType = 0;
  WindowHandle focusWindow = nullptr;
  uint32_t behaviorFlags = 0;
  bool extended = false;  // made by CreateDeviceEx
};

class GraphicsDevice {
 public:
  virtual ~GraphicsDevice() = default;
  // S_OK, a success code such as kPresentOccluded, or the failure that the
  // device met (lost, not reset, removed, hung).
  virtual GfxResult TestCooperativeLevel() = 0;
  virtual GfxResult GetCreationParameters(CreationParameters* parameters) = 0;
  virtual GfxResult CreateRenderTarget(uint32_t width, uint32_t height, uint32_t format,
                                       uint32_t multisample, uint32_t quality, bool lockable,
                                       SurfaceRef* surface) = 0;
  virtual GfxResult SetRenderTarget(uint32_t index, const SurfaceRef& surface) = 0;
  // A new reference to the render target at `index`.
  virtual GfxResult GetRenderTarget(uint32_t index, SurfaceRef* surface) = 0;
  virtual GfxResult CreateOffscreenPlainSurface(uint32_t width, uint32_t height, uint32_t format,
                                                uint32_t pool, SurfaceRef* surface) = 0;
  // Copies the whole source onto the whole destination, stretched.
  virtual GfxResult StretchRect(GraphicsSurface* source, GraphicsSurface* destination,
                                uint32_t filter) = 0;
  virtual GfxResult SetRenderState(uint32_t state, uint32_t value) = 0;
  virtual GfxResult GetRenderState(uint32_t state, uint32_t* value) = 0;
};

class GraphicsDeviceEx : public GraphicsDevice {
 public:
  // The 9Ex device's state; `window` may be null.
  virtual GfxResult CheckDeviceState(WindowHandle window) = 0;
};

class Graphics {
 public:
  virtual ~Graphics() = default;
  virtual uint32_t GetAdapterCount() = 0;
  // 0 for an adapter that does not exist.
  virtual MonitorHandle GetAdapterMonitor(uint32_t adapter) = 0;
  virtual GfxResult GetDeviceCaps(uint32_t adapter, uint32_t deviceType, DeviceCaps* caps) = 0;
  virtual GfxResult CheckDeviceType(uint32_t adapter, uint32_t deviceType, uint32_t displayFormat,
                                    uint32_t backBufferFormat, bool windowed) = 0;
  virtual GfxResult CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, uint32_t adapterFormat,
                                      uint32_t usage, uint32_t resourceType, uint32_t format) = 0;
  // `qualityLevels` may be null.
  virtual GfxResult CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType,
                                               uint32_t format, bool windowed, uint32_t multisample,
                                               uint32_t* qualityLevels) = 0;
  virtual GfxResult CreateDevice(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                                 uint32_t behaviorFlags, PresentParameters* parameters,
                                 std::shared_ptr<GraphicsDevice>* device) = 0;
};

class GraphicsEx : public Graphics {
 public:
  // Windowed devices only: there is no full-screen display mode argument.
  virtual GfxResult CreateDeviceEx(uint32_t adapter, uint32_t deviceType, WindowHandle focusWindow,
                                   uint32_t behaviorFlags, PresentParameters* parameters,
                                   std::shared_ptr<GraphicsDeviceEx>* device) = 0;
};

// The loaded graphics library ("d3d9.dll"). Dropping it releases the module
// reference; graphics objects made from it stay usable.
class GraphicsLibrary {
 public:
  virtual ~GraphicsLibrary() = default;
  // Whether the library has the 9Ex entry point.
  virtual bool HasCreateEx() const = 0;
  // The plain graphics object; null when it cannot be made.
  virtual std::shared_ptr<Graphics> Create(uint32_t sdkVersion) = 0;
  virtual GfxResult CreateEx(uint32_t sdkVersion, std::shared_ptr<GraphicsEx>* graphics) = 0;
};

// Null when the system has no graphics library.
std::unique_ptr<GraphicsLibrary> LoadGraphicsLibrary();

}  // namespace zelvo::platform
